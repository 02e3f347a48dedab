#include "transfer/download/DownloadListing.h"

#include <boost/locale/encoding_utf.hpp>
#include <cstring>
#include <cwchar>
#include <limits>
#include <string_view>
#include <vector>

#include "common/BoundedJson.h"
#include "common/JsonValue.h"
#include "common/StreamedJson.h"
#include "common/StringConvert.h"
#include "request/AnswerBounds.h"

namespace {

// A member by its (ASCII) name, in a wide or a narrow value.
template <typename Value>
typename Value::ConstMemberIterator FindNamed(const Value& object, const char* name) {
  const std::basic_string<typename Value::Ch> key(name, name + std::strlen(name));
  return object.FindMember(key.c_str());
}

std::wstring NameText(const char* name) { return std::wstring(name, name + std::strlen(name)); }

// A string value's whole text (NULs inside it kept) as wide text.
std::wstring WholeText(const WJsonValue& value) { return std::wstring(value.GetString(), value.GetStringLength()); }
// UTF-8 text (NULs inside it kept) as wide text.
std::wstring WideText(std::string_view utf8) {
  try {
    return boost::locale::conv::utf_to_utf<wchar_t>(utf8.data(), utf8.data() + utf8.size(),
                                                    boost::locale::conv::skip);
  } catch (...) {
    return {};
  }
}
std::wstring WholeText(const JsonValue& value) {
  return WideText(std::string_view(value.GetString(), value.GetStringLength()));
}

// A name that a file or folder is made of: a name past the bounds of a
// local name (request/AnswerBounds.h) is never widened whole; only its
// start is kept, marked as cut, so that the file made of it is refused
// with a readable name.
std::wstring BoundedName(const JsonValue& value) {
  const std::string_view text(value.GetString(), value.GetStringLength());
  if (NameBoundProblem(text).empty()) return WideText(text);
  return WideText(Utf8Prefix(text, kKeptLongNameBytes)) + L"\u2026";
}

// Characters of a string value before its first NUL.
size_t LengthToNul(const WJsonValue& value) { return std::wcslen(value.GetString()); }
size_t LengthToNul(const JsonValue& value) { return std::strlen(value.GetString()); }

int IntOf(const JsonValue& value) { return JsonValueToInt(value, 0); }

// A text member: absent gives an empty text; any other kind refuses.
template <typename Value>
bool ReadText(const Value& object, const char* name, std::wstring& out, std::wstring& refusal) {
  const auto member = FindNamed(object, name);
  if (member == object.MemberEnd() || member->value.IsNull()) return true;
  if (!member->value.IsString()) {
    refusal = L"\"" + NameText(name) + L"\" is not a text";
    return false;
  }
  out = WholeText(member->value);
  return true;
}

// A name member: as ReadText, through BoundedName.
bool ReadName(const JsonValue& object, const char* name, std::wstring& out, std::wstring& refusal) {
  const auto member = FindNamed(object, name);
  if (member == object.MemberEnd() || member->value.IsNull()) return true;
  if (!member->value.IsString()) {
    refusal = L"\"" + NameText(name) + L"\" is not a text";
    return false;
  }
  out = BoundedName(member->value);
  return true;
}

// A size: a whole number from 0 up, as a number or as decimal text; absent
// gives 0. Negative, fractional, overflowing or non-numeric values refuse.
template <typename Value>
bool ReadSize(const Value& object, const char* name, uint64_t& out, std::wstring& refusal) {
  const auto member = FindNamed(object, name);
  if (member == object.MemberEnd() || member->value.IsNull()) return true;
  const Value& value = member->value;
  if (value.IsUint64()) {
    out = value.GetUint64();
    return true;
  }
  if (value.IsString() && value.GetStringLength() > 0) {
    uint64_t number = 0;
    bool digits = true;
    for (const auto* p = value.GetString(); *p != 0 && digits; ++p) {
      if (*p < '0' || *p > '9') {
        digits = false;
      } else {
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (number > (std::numeric_limits<uint64_t>::max() - digit) / 10) digits = false;
        number = number * 10 + digit;
      }
    }
    // A NUL inside the text leaves characters unread.
    if (digits && LengthToNul(value) == value.GetStringLength()) {
      out = number;
      return true;
    }
  }
  refusal = L"\"" + NameText(name) + L"\" is not a size";
  return false;
}

// A flag: a JSON boolean, absent gives false; any other kind refuses.
template <typename Value>
bool ReadFlag(const Value& object, const char* name, bool& out, std::wstring& refusal) {
  const auto member = FindNamed(object, name);
  if (member == object.MemberEnd() || member->value.IsNull()) return true;
  if (!member->value.IsBool()) {
    refusal = L"\"" + NameText(name) + L"\" is not a flag";
    return false;
  }
  out = member->value.GetBool();
  return true;
}

constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

template <typename Value>
RelaySliceEntry ReadSlice(const Value& element) {
  RelaySliceEntry slice;
  if (!element.IsObject()) {
    slice.refusal = L"the slice is not an object";
    return slice;
  }
  if (!ReadSize(element, "startOffset", slice.startOffset, slice.refusal) ||
      !ReadSize(element, "sliceSize", slice.sliceSize, slice.refusal) ||
      !ReadText(element, "integrityType", slice.integrityType, slice.refusal) ||
      !ReadText(element, "integrityValue", slice.integrityValue, slice.refusal))
    return slice;
  if (slice.sliceSize == 0)
    slice.refusal = L"\"sliceSize\" is 0";
  else if (slice.startOffset > kMaxOffset || slice.sliceSize > kMaxOffset - slice.startOffset)
    slice.refusal = L"the slice lies beyond any file size";
  return slice;
}

RelayFileEntry ReadRelayFile(const JsonValue& element) {
  RelayFileEntry file;
  if (!element.IsObject()) {
    file.refusal = L"the entry is not an object";
    return file;
  }
  std::wstring fileId, boxId;
  if (!ReadText(element, "fileId", fileId, file.refusal)) return file;
  // The id names the entry in the refusal's log line.
  file.fileId = WideToUtf8(fileId);
  if (!ReadText(element, "downloadUrl", file.downloadUrl, file.refusal) ||
      !ReadName(element, "printFileName", file.printFileName, file.refusal) ||
      !ReadSize(element, "fileSize", file.fileSize, file.refusal) ||
      !ReadName(element, "subFolder", file.subFolder, file.refusal) ||
      !ReadFlag(element, "isFolder", file.isFolder, file.refusal) ||
      !ReadText(element, "boxId", boxId, file.refusal) ||
      !ReadFlag(element, "isCompress", file.isCompress, file.refusal))
    return file;
  file.boxId = WideToUtf8(boxId);
  file.encrypt = IntOf(JsonMember(element, "encrypt"));
  if (file.fileId.empty()) {
    file.refusal = L"\"fileId\" is empty";
    return file;
  }
  if (file.fileSize > kMaxOffset) {
    file.refusal = L"\"fileSize\" is not a size";
    return file;
  }
  const auto mrtInfo = element.FindMember("mrtInfo");
  if (mrtInfo != element.MemberEnd() && mrtInfo->value.IsObject()) {
    // The page's record keeps it as a wide document; it is small, and its
    // text was read within the bounds already.
    auto copy = std::make_shared<WJsonDocument>();
    if (ParseBoundedWJson(Utf8ToWide(JsonToText(mrtInfo->value)), *copy)) file.mrtInfo = std::move(copy);
  }
  const auto slices = element.FindMember("slice");
  if (slices != element.MemberEnd() && slices->value.IsArray())
    for (const JsonValue& slice : slices->value.GetArray()) file.slices.push_back(ReadSlice(slice));
  return file;
}

}  // namespace

RelayAnswer ParseRelaySliceAnswer(std::string body) {
  RelayAnswer answer;
  if (body.empty()) {
    answer.kind = RelayAnswerKind::kEmpty;
    return answer;
  }
  if (body == "finish") {
    answer.kind = RelayAnswerKind::kFinish;
    return answer;
  }
  StreamedJsonText parsed;
  std::vector<RelayFileEntry> files;
  const bool read = ParseStreamedJson(body, nullptr, {}, parsed, [&](const JsonValue& element) {
    files.push_back(ReadRelayFile(element));
  });
  if (!read || parsed.root != StreamedJsonText::Root::kArray || files.empty()) return answer;
  answer.files = std::move(files);
  answer.kind = RelayAnswerKind::kFiles;
  return answer;
}

DownloadListingPage ParseDownloadListingPage(std::string body) {
  DownloadListingPage page;
  // Parsed without recursion and refused beyond a nesting depth: the page
  // is read on a job thread's small stack, where a page of a few thousand
  // "[" would otherwise overflow it.
  StreamedJsonText parsed;
  std::vector<DownloadListingEntry> files;
  const bool read = ParseStreamedJson(body, "files", {"isFinish"}, parsed, [&](const JsonValue& element) {
    if (parsed.root != StreamedJsonText::Root::kObject) return;
    DownloadListingEntry entry;
    if (!element.IsObject()) {
      entry.refusal = L"the entry is not an object";
    } else if (ReadText(element, "downloadUrl", entry.downloadUrl, entry.refusal) &&
               ReadName(element, "printFileName", entry.printFileName, entry.refusal)) {
      ReadSize(element, "fileSize", entry.fileSize, entry.refusal);
    }
    files.push_back(std::move(entry));
  });
  if (!read || parsed.root != StreamedJsonText::Root::kObject) return page;
  const auto finish = parsed.head.FindMember("isFinish");
  page.isFinish = finish != parsed.head.MemberEnd() && finish->value.IsBool() && finish->value.GetBool();
  if (!parsed.streamedIsArray) {
    page.result = DownloadListingResult::kArrayError;
    return page;
  }
  page.files = std::move(files);
  page.result = DownloadListingResult::kOk;
  return page;
}

RelaySliceEntry ReadRelaySlice(const WJsonValue& element) { return ReadSlice(element); }

RelaySliceEntry ReadRelaySlice(const JsonValue& element) { return ReadSlice(element); }
