#pragma once
// The answer to one request sent by CVeloCURL: status, header lines and body.
// ParseHeaderLine fills the status and headers; WriteBodyToText (text
// answers) or WriteBodyToBuffer (binary answers) the body. The object must
// outlive the send; it belongs to the sending thread.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <boost/shared_array.hpp>
#include <cryptopp/rsa.h>

class CResponseData {
 public:
  // Largest body WriteBodyToBuffer or WriteBodyToText keeps. An answer announcing more is not
  // allocated up front; the buffer grows with the data and the transfer is
  // aborted once it would pass the cap.
  static constexpr uint64_t kDefaultMaxBufferedBody = 256ull * 1024 * 1024;

  // An answer whose body is AES-encrypted (when `encrypted`) with the given
  // 32-byte key and 16-byte IV; null pointers leave them zero.
  CResponseData(const std::string& charset, bool encrypted, const unsigned char* aesKey,
                const unsigned char* aesIv);
  // An answer whose body may be RSA-encrypted with the agent's public key
  // (getVerifyKey, getServerInfo).
  CResponseData(const std::string& charset, bool encrypted, bool publicKeyEncrypted,
                const CryptoPP::RSA::PrivateKey& privateKey);
  virtual ~CResponseData() = default;

  // The final response's status (interim 1xx and a proxy's CONNECT reply do
  // not count); 0 until a status line was read.
  int GetStatusCode() const { return statusCode; }
  bool IsStatusOk() const { return statusCode / 100 == 2; }
  // The value of the header `name`, whatever the case of either; empty when
  // there is none.
  std::wstring GetHeader(const std::wstring& name) const;
  std::wstring GetHeaderText() const { return headerText; }
  // The body text, decrypted when the answer is encrypted, converted from
  // `charset` to wide text.
  std::wstring GetBody() const;
  // The same text as UTF-8 (invalid sequences left out, as GetBody leaves
  // them out). For a large answer: its text is held in its narrow form
  // only, a quarter of the wide one.
  std::string GetBodyUtf8() const;
  // Appends bytes to `body`, growing it as needed.
  void AppendBody(const char* data, size_t count);
  // A piece of an error answer's body (a status other than 2xx): its first
  // kErrorBodyKept bytes (at most maxBufferedBody) go to `bodyText`, the rest is read and dropped.
  // Returns 0 (abort: the connection closes) once more than kErrorBodyDrain
  // bytes came, with errorBodyCut set; else count. A huge or endless error
  // page thus neither fills memory nor holds the request.
  size_t KeepErrorBody(const char* data, size_t count);

  static constexpr size_t kErrorBodyKept = 64 * 1024;
  static constexpr uint64_t kErrorBodyDrain = 1024 * 1024;
  // Sets the status from a decimal text; anything else changes nothing.
  void SetStatusText(const std::wstring& text);

  boost::shared_array<char> body;  // WriteBodyToBuffer's bytes; null until the first
  uint64_t bodySize = 0;           // bytes used in body
  uint64_t bodyCapacity = 0;       // bytes allocated in body
  // One entry per header line of the final response, the name as received;
  // a repeated name keeps the last value.
  std::map<std::wstring, std::wstring> headers;
  int statusCode = 0;
  bool statusSeen = false;   // a status line has been read
  std::wstring headerText;   // every header line received, with its CR LF
  std::string bodyText;      // WriteBodyToText's bytes
  std::string charset;
  bool encrypted = false;
  bool publicKeyEncrypted = false;
  CryptoPP::RSA::PrivateKey privateKey;
  unsigned char aesIv[16] = {};
  unsigned char aesKey[32] = {};
  uint64_t maxBufferedBody = kDefaultMaxBufferedBody;
  // The body went past maxBufferedBody and the transfer was aborted for it
  // (the request then fails with CURLE_WRITE_ERROR).
  bool bodyCapReached = false;
  // An error body was cut by KeepErrorBody: the abort that followed is no
  // transport failure, the answer is its status and its kept start.
  bool errorBodyCut = false;
  uint64_t errorBodyRead = 0;  // bytes of the error body seen
  // The body's layout, read from the headers at its first piece.
  bool bodyLayoutKnown = false;
  bool bodyFixedLength = false;   // Content-Length given, within the cap, not chunked
  uint64_t bodyAnnounced = 0;     // that Content-Length

 private:
  // bodyText decrypted when the answer is encrypted (a copy either way).
  std::string DecryptedBody() const;
};

// CURLOPT_HEADERFUNCTION: one header line (with its CR LF) per call, `answer`
// the CResponseData. Returns size * count.
size_t ParseHeaderLine(char* data, size_t size, size_t count, void* answer);
// CURLOPT_WRITEFUNCTION appending to `bodyText`. Returns 0, which aborts the
// transfer, when the text would pass `maxBufferedBody`.
size_t WriteBodyToText(char* data, size_t size, size_t count, void* answer);
// CURLOPT_WRITEFUNCTION keeping the raw body in `body`. Returns 0, which
// aborts the transfer, when the body would pass `maxBufferedBody`.
size_t WriteBodyToBuffer(char* data, size_t size, size_t count, void* answer);
