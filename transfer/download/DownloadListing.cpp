#include "transfer/download/DownloadListing.h"

#include <cwchar>
#include <limits>

#include "common/JsonValue.h"

namespace {

// A text member: absent gives an empty text; any other kind refuses.
bool ReadText(const WJsonValue& object, const wchar_t* name, std::wstring& out, std::wstring& refusal) {
  const auto member = object.FindMember(name);
  if (member == object.MemberEnd() || member->value.IsNull()) return true;
  if (!member->value.IsString()) {
    refusal = std::wstring(L"\"") + name + L"\" is not a text";
    return false;
  }
  out.assign(member->value.GetString(), member->value.GetStringLength());
  return true;
}

// A size: a whole number from 0 up, as a number or as decimal text; absent
// gives 0. Negative, fractional, overflowing or non-numeric values refuse.
bool ReadSize(const WJsonValue& object, const wchar_t* name, uint64_t& out, std::wstring& refusal) {
  const auto member = object.FindMember(name);
  if (member == object.MemberEnd() || member->value.IsNull()) return true;
  const WJsonValue& value = member->value;
  if (value.IsUint64()) {
    out = value.GetUint64();
    return true;
  }
  if (value.IsString() && value.GetStringLength() > 0) {
    uint64_t number = 0;
    bool digits = true;
    for (const wchar_t* p = value.GetString(); *p != L'\0' && digits; ++p) {
      if (*p < L'0' || *p > L'9') {
        digits = false;
      } else {
        const uint64_t digit = static_cast<uint64_t>(*p - L'0');
        if (number > (std::numeric_limits<uint64_t>::max() - digit) / 10) digits = false;
        number = number * 10 + digit;
      }
    }
    // A NUL inside the text leaves characters unread.
    if (digits && std::wcslen(value.GetString()) == value.GetStringLength()) {
      out = number;
      return true;
    }
  }
  refusal = std::wstring(L"\"") + name + L"\" is not a size";
  return false;
}

}  // namespace

DownloadListingPage ParseDownloadListingPage(const std::wstring& body) {
  DownloadListingPage page;
  WJsonDocument doc;
  doc.Parse(body.c_str());
  if (doc.HasParseError() || !doc.IsObject()) return page;
  const auto finish = doc.FindMember(L"isFinish");
  page.isFinish = finish != doc.MemberEnd() && finish->value.IsBool() && finish->value.GetBool();
  const auto files = doc.FindMember(L"files");
  if (files == doc.MemberEnd() || !files->value.IsArray()) {
    page.result = DownloadListingResult::kArrayError;
    return page;
  }
  for (const WJsonValue& element : files->value.GetArray()) {
    DownloadListingEntry entry;
    if (!element.IsObject()) {
      entry.refusal = L"the entry is not an object";
    } else if (ReadText(element, L"downloadUrl", entry.downloadUrl, entry.refusal) &&
               ReadText(element, L"printFileName", entry.printFileName, entry.refusal)) {
      ReadSize(element, L"fileSize", entry.fileSize, entry.refusal);
    }
    page.files.push_back(std::move(entry));
  }
  page.result = DownloadListingResult::kOk;
  return page;
}
