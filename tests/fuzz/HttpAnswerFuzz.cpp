// libFuzzer target for the HTTP answer parser: whatever header lines and body
// pieces a server (or something pretending to be one) sends, the header
// callback takes every line, the body callbacks keep within their cap, and
// the body reads back as text in any announced charset, encrypted or not,
// without a crash.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "request/ResponseData.h"
#include "tests/fuzz/JobStack.h"

namespace {

constexpr uint64_t kSmallCap = 512;  // small, so that the cap is reached often

// The header part ends at the first empty line ("\r\n\r\n" or "\n\n"); each
// line goes to the callback with its line end, as libcurl hands it over.
void FeedHeaders(CResponseData& answer, const std::string& head) {
  size_t start = 0;
  while (start < head.size()) {
    size_t end = head.find('\n', start);
    end = end == std::string::npos ? head.size() : end + 1;
    std::string line = head.substr(start, end - start);
    if (ParseHeaderLine(line.data(), 1, line.size(), &answer) != line.size()) std::abort();
    start = end;
  }
}

// Body bytes in pieces of varying size, as they arrive from the network.
template <typename Callback>
void FeedBody(CResponseData& answer, std::string body, Callback callback) {
  size_t start = 0, piece = 1;
  while (start < body.size()) {
    const size_t n = std::min(piece, body.size() - start);
    const size_t taken = callback(body.data() + start, 1, n, &answer);
    if (taken != n && taken != 0) std::abort();
    if (taken == 0) break;  // the cap was reached: the transfer is aborted
    start += n;
    piece = piece * 3 + 1;
  }
}

}  // namespace

static int FuzzOne(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the charset and whether the body is enciphered.
  static const char* const kCharsets[] = {"UTF-8", "EUC-KR", "ISO-8859-1", "no-such-charset"};
  const uint8_t choice = data[0];
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t split = bytes.find("\r\n\r\n");
  size_t skip = 4;
  if (split == std::string::npos) {
    split = bytes.find("\n\n");
    skip = 2;
  }
  const std::string head = split == std::string::npos ? bytes : bytes.substr(0, split + skip);
  const std::string body = split == std::string::npos ? std::string() : bytes.substr(split + skip);

  const unsigned char key[32] = {1, 2, 3};
  const unsigned char iv[16] = {4, 5, 6};
  CResponseData buffered(kCharsets[choice % 4], (choice & 4) != 0, key, iv);
  buffered.maxBufferedBody = kSmallCap;
  FeedHeaders(buffered, head);
  FeedBody(buffered, body, WriteBodyToBuffer);
  if (buffered.bodySize > buffered.bodyCapacity || buffered.bodySize > kSmallCap) std::abort();
  (void)buffered.GetHeader(L"Content-Length");
  (void)buffered.GetHeader(L"transfer-encoding");

  CResponseData text(kCharsets[choice % 4], (choice & 4) != 0, key, iv);
  text.maxBufferedBody = kSmallCap;
  FeedHeaders(text, head);
  FeedBody(text, body, WriteBodyToText);
  if (text.bodyText.size() > kSmallCap) std::abort();
  if (text.GetStatusCode() != buffered.GetStatusCode()) std::abort();
  (void)text.GetBody();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunOnJobStack(FuzzOne, data, size);
}
