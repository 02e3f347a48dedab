#include "transfer/download/DownloadListing.h"

#include <cwchar>
#include <limits>

#include "common/BoundedJson.h"
#include "common/JsonValue.h"
#include "common/StringConvert.h"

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

// A flag: a JSON boolean, absent gives false; any other kind refuses.
bool ReadFlag(const WJsonValue& object, const wchar_t* name, bool& out, std::wstring& refusal) {
  const auto member = object.FindMember(name);
  if (member == object.MemberEnd() || member->value.IsNull()) return true;
  if (!member->value.IsBool()) {
    refusal = std::wstring(L"\"") + name + L"\" is not a flag";
    return false;
  }
  out = member->value.GetBool();
  return true;
}

constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

RelayFileEntry ReadRelayFile(const WJsonValue& element) {
  RelayFileEntry file;
  if (!element.IsObject()) {
    file.refusal = L"the entry is not an object";
    return file;
  }
  std::wstring fileId, boxId;
  if (!ReadText(element, L"fileId", fileId, file.refusal)) return file;
  // The id names the entry in the refusal's log line.
  file.fileId = WideToUtf8(fileId);
  if (!ReadText(element, L"downloadUrl", file.downloadUrl, file.refusal) ||
      !ReadText(element, L"printFileName", file.printFileName, file.refusal) ||
      !ReadSize(element, L"fileSize", file.fileSize, file.refusal) ||
      !ReadText(element, L"subFolder", file.subFolder, file.refusal) ||
      !ReadFlag(element, L"isFolder", file.isFolder, file.refusal) ||
      !ReadText(element, L"boxId", boxId, file.refusal) ||
      !ReadFlag(element, L"isCompress", file.isCompress, file.refusal))
    return file;
  file.boxId = WideToUtf8(boxId);
  file.encrypt = WJsonValueToInt(WJsonMember(element, L"encrypt"), 0);
  if (file.fileId.empty()) {
    file.refusal = L"\"fileId\" is empty";
    return file;
  }
  if (file.fileSize > kMaxOffset) {
    file.refusal = L"\"fileSize\" is not a size";
    return file;
  }
  const auto mrtInfo = element.FindMember(L"mrtInfo");
  if (mrtInfo != element.MemberEnd() && mrtInfo->value.IsObject()) {
    file.mrtInfo = std::make_shared<WJsonDocument>();
    CopyWJsonValue(mrtInfo->value, *file.mrtInfo, file.mrtInfo->GetAllocator());
  }
  const auto slices = element.FindMember(L"slice");
  if (slices != element.MemberEnd() && slices->value.IsArray())
    for (const WJsonValue& slice : slices->value.GetArray()) file.slices.push_back(ReadRelaySlice(slice));
  return file;
}

}  // namespace

RelayAnswer ParseRelaySliceAnswer(const std::wstring& body) {
  RelayAnswer answer;
  if (body.empty()) {
    answer.kind = RelayAnswerKind::kEmpty;
    return answer;
  }
  if (body == L"finish") {
    answer.kind = RelayAnswerKind::kFinish;
    return answer;
  }
  WJsonDocument doc;
  if (!ParseBoundedWJson(body, doc) || !doc.IsArray() || doc.Empty()) return answer;
  for (const WJsonValue& element : doc.GetArray()) answer.files.push_back(ReadRelayFile(element));
  answer.kind = RelayAnswerKind::kFiles;
  return answer;
}

DownloadListingPage ParseDownloadListingPage(const std::wstring& body) {
  DownloadListingPage page;
  // Parsed without recursion and refused beyond a nesting depth: the page
  // is read on a job thread's small stack, where a page of a few thousand
  // "[" would otherwise overflow it.
  WJsonDocument doc;
  if (!ParseBoundedWJson(body, doc) || !doc.IsObject()) return page;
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

RelaySliceEntry ReadRelaySlice(const WJsonValue& element) {
  RelaySliceEntry slice;
  if (!element.IsObject()) {
    slice.refusal = L"the slice is not an object";
    return slice;
  }
  if (!ReadSize(element, L"startOffset", slice.startOffset, slice.refusal) ||
      !ReadSize(element, L"sliceSize", slice.sliceSize, slice.refusal) ||
      !ReadText(element, L"integrityType", slice.integrityType, slice.refusal) ||
      !ReadText(element, L"integrityValue", slice.integrityValue, slice.refusal))
    return slice;
  if (slice.sliceSize == 0)
    slice.refusal = L"\"sliceSize\" is 0";
  else if (slice.startOffset > kMaxOffset || slice.sliceSize > kMaxOffset - slice.startOffset)
    slice.refusal = L"the slice lies beyond any file size";
  return slice;
}
