// libFuzzer target for the tagged answer parser: any body a server (or
// something pretending to be one) sends must parse without a crash, and every
// value found must be a piece of the answer itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/StringConvert.h"
#include "request/AnswerTags.h"
#include "tests/fuzz/JobStack.h"

namespace {

// The map's values against the text they were read from (as UTF-8).
void CheckValues(const AnswerTagMap& map, bool found, const std::string& utf8) {
  if (found != !map.empty()) std::abort();
  for (const auto& [tag, value] : map) {
    if (utf8.find(value) == std::string::npos) std::abort();
    if (GetAnswerTagUtf8(map, tag) != value) std::abort();
    int number = 0;
    std::wstring error;
    if (!GetAnswerTagInt(map, tag, number, error) && error.empty()) std::abort();
  }
  int code = 0;
  std::wstring error;
  if (!GetAnswerCode(map, code, error) && error.empty()) std::abort();
}

}  // namespace

static int FuzzOne(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // Bodies reach the parser as their UTF-8 text, invalid sequences and NULs
  // included.
  AnswerTagMap narrow;
  CheckValues(narrow, ParseAnswerTags(narrow, bytes), bytes);
  // And converted to wide text: each value is a piece of it.
  const std::wstring wide = Utf8ToWide(bytes);
  AnswerTagMap map;
  const bool found = ParseAnswerTags(map, wide);
  CheckValues(map, found, WideToUtf8(wide));
  for (const auto& entry : map)
    if (wide.find(GetAnswerTag(map, entry.first)) == std::wstring::npos) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunOnJobStack(FuzzOne, data, size);
}
