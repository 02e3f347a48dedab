// libFuzzer target for the local server's multipart reader (CVeloParser):
// any body a page or tray posts, in chunks of any size, must be taken or
// kept without a crash, the buffer never holding more than was given, and a
// body that proved plain must keep every byte. The first input byte picks
// the chunk size (1 to 256); the rest is the body. Each input runs on a
// thread with a job thread's stack, as the other parsers of outside input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/VeloParser.h"
#include "tests/fuzz/JobStack.h"

static int FuzzOne(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = static_cast<std::size_t>(data[0]) + 1;
  const char* body = reinterpret_cast<const char*>(data + 1);
  const std::size_t length = size - 1;
  CVeloParser parser;
  std::string plain;
  for (std::size_t offset = 0; offset < length; offset += chunk) {
    const std::size_t n = std::min(chunk, length - offset);
    if (!parser.ParseMultipart(body + offset, n)) plain.append(body + offset, n);
  }
  if (parser.bodyBuffer.Length() > length) std::abort();
  if (!parser.isMultipart && (plain.size() != length || !parser.formValues.empty())) std::abort();
  if (parser.isMultipart && !plain.empty()) std::abort();
  for (const auto& [name, value] : parser.formValues) {
    (void)parser.GetFormValue(name);
    if (value.size() > length) std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return RunOnJobStack(FuzzOne, data, size);
}
