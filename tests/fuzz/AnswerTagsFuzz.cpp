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

void Check(const std::wstring& answer) {
  AnswerTagMap map;
  const bool found = ParseAnswerTags(map, answer);
  if (found != !map.empty()) std::abort();
  for (const auto& [tag, value] : map) {
    if (answer.find(value) == std::wstring::npos) std::abort();
    if (GetAnswerTag(map, tag) != value) std::abort();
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
  // Bodies reach the parser converted from UTF-8.
  Check(Utf8ToWide(bytes));
  // And as raw units, so that invalid UTF-8 and NULs reach the parser too.
  Check(std::wstring(bytes.begin(), bytes.end()));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunOnJobStack(FuzzOne, data, size);
}
