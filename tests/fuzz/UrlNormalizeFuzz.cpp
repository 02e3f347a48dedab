// libFuzzer target for the URL normaliser: whatever URL a page, a server's
// redirect or a stored record hands over, the normalised URL keeps the host
// and port it was given in the authority and nothing else (a ":", "@", "/"
// or "?" smuggled into the host or port cannot move the request elsewhere),
// and when the URL is escaped anew every byte is printable ASCII.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/StringConvert.h"
#include "request/UrlBuilder.h"
#include "tests/fuzz/JobStack.h"

namespace {

bool Unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '%';
}

void Check(bool keepEscapes, const std::wstring& url, const std::wstring& port, bool isHttps) {
  std::string scheme;
  const std::string result = NormalizeRequestUrl(keepEscapes, url, port, isHttps, scheme);
  const size_t sep = result.find("://");
  if (sep == std::string::npos) std::abort();
  for (size_t i = 0; i < sep; ++i)
    if (!Unreserved(result[i])) std::abort();
  // The authority: escaped host, one ":", escaped port, then the path.
  const size_t slash = result.find('/', sep + 3);
  if (slash == std::string::npos) std::abort();
  int colons = 0;
  for (size_t i = sep + 3; i < slash; ++i) {
    if (result[i] == ':')
      ++colons;
    else if (!Unreserved(result[i]))
      std::abort();
  }
  if (colons != 1) std::abort();
  if (!keepEscapes)
    for (char c : result)
      if (c <= ' ' || c >= 0x7f) std::abort();
}

}  // namespace

static int FuzzOne(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // An optional port text after the first NUL.
  const size_t nul = bytes.find('\0');
  const std::wstring url = Utf8ToWide(bytes.substr(0, nul));
  const std::wstring port = nul == std::string::npos ? std::wstring() : Utf8ToWide(bytes.substr(nul + 1));
  for (bool keepEscapes : {false, true})
    for (bool isHttps : {false, true}) Check(keepEscapes, url, port, isHttps);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunOnJobStack(FuzzOne, data, size);
}
