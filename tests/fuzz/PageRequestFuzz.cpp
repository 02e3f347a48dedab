// libFuzzer target for the JSON of page requests (and every other text read
// with the bounded parser): any body a page sends must parse or be refused
// with a reason, never crash or exhaust the stack, and what is accepted must
// read through the lenient accessors, copy, and write back to text that
// parses again to a value of the same shape.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/BoundedJson.h"
#include "common/JsonValue.h"
#include "common/StringConvert.h"
#include "tests/fuzz/JobStack.h"

namespace {

// Reads every member the way the request records do (each accessor on each
// value), one level deep, as they never walk further than that by hand.
void ReadLikeARequest(const WJsonValue& value) {
  if (!value.IsObject()) return;
  for (const auto& member : value.GetObject()) {
    const WJsonValue& field = WJsonMember(value, member.name.GetString());
    (void)WJsonValueToWString(field, L"");
    (void)WJsonValueToString(field, "");
    (void)WJsonValueToInt(field, 0);
    (void)WJsonValueToInt64(field, 0);
    (void)WJsonValueToUint64(field, 0);
    (void)WJsonValueToFloat(field, 0);
    (void)WJsonValueToBool(field, false);
  }
  (void)WJsonMember(value, L"_action");
}

void Check(const std::wstring& text) {
  WJsonDocument document;
  std::string error;
  if (!ParseBoundedWJson(text, document, &error)) {
    if (error.empty() || !document.IsNull()) std::abort();
    return;
  }
  if (!error.empty()) std::abort();
  if (velo::platform::JsonNestingDepth(document) > kMaxJsonNestingDepth) std::abort();
  ReadLikeARequest(document);

  WJsonDocument copy;
  CopyWJsonValue(document, copy, copy.GetAllocator());
  const std::wstring written = WJsonToText(copy);
  WJsonDocument again;
  if (!ParseBoundedWJson(written, again, &error)) std::abort();
  // Numbers may move by their last digit through "%.22f", so the shape is
  // compared, not the text.
  if (velo::platform::JsonNestingDepth(again) != velo::platform::JsonNestingDepth(document) ||
      again.GetType() != document.GetType())
    std::abort();

  // The narrow form of the same rule (state files) agrees on what it takes.
  rapidjson::Document narrow;
  const std::string utf8 = WideToUtf8(written);
  if (utf8.find('\0') == std::string::npos && !ParseBoundedJson(utf8, narrow, &error)) std::abort();
}

}  // namespace

static int FuzzOne(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // Page bodies reach the parser converted from UTF-8.
  Check(Utf8ToWide(bytes));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunOnJobStack(FuzzOne, data, size);
}
