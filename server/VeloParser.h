#pragma once
// CVeloParser: reads one request of the local HTTP server and keeps what the
// request modules need: the form values of a multipart POST body, the whole
// body when it is not multipart, the URL parameters of a GET, the "Origin"
// header, and the answer text the module builds. The base of every request
// module of the server.
//
// The multipart reader is built for the forms pages and tray programs post
// ("_action", "_param" and further text fields) arriving in several chunks:
// the first line of the body is the delimiter; a part is taken once the next
// delimiter (or the closing one) has arrived; a file part ("_file" with a
// filename) stops the taking, and it and everything after it are ignored.
// Values are kept as the UTF-8 bytes that came; a value that is most of the
// body (a large "_param") is taken out of the body's buffer in place, so a
// request costs about its body once, not a copy or a wide text of it.
//
// One object per request, used by the worker thread serving it. bodyLock
// guards bodyBuffer and formValues.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

class CHttpConnection;

// The unconsumed body bytes. Appending adds at the end and taking from the
// front only moves a start index, so a chunk never copies the whole buffer;
// the space before the start is given back once it is the larger half.
class CBodyBuffer {
 public:
  // Room for a body of n bytes, so that appending never moves it.
  void Reserve(std::size_t n) { bytes_.reserve(n); }
  void Append(const char* data, std::size_t n);
  void RemoveFront(std::uint64_t n);
  void Clear();
  // The n bytes at `offset` of the view, as a string; the buffer then holds
  // the view's bytes from `keepFrom` on (none for npos). A range that is
  // most of the buffer is moved out, not copied.
  std::string Take(std::size_t offset, std::size_t n, std::size_t keepFrom);
  // Every byte of the view, moved out; the buffer is empty after.
  std::string TakeAll();
  std::string_view View() const { return std::string_view(bytes_).substr(start_); }
  std::uint64_t Length() const { return bytes_.size() - start_; }

 private:
  std::string bytes_;
  std::size_t start_ = 0;
};

class CVeloParser {
 public:
  // Bodies are read in chunks of this size.
  static constexpr std::size_t kChunkSize = 262144;
  // A larger Content-Length fails the request without reading the body.
  static constexpr std::uint64_t kMaxBodySize = 64ull << 20;
  // Decoded query strings are cut to this many bytes less one.
  static constexpr std::size_t kQueryBufferSize = 12288;

  CVeloParser() = default;
  virtual ~CVeloParser() = default;
  CVeloParser(const CVeloParser&) = delete;
  CVeloParser& operator=(const CVeloParser&) = delete;

  virtual std::string GetAnswer() { return answer; }
  // One body chunk: false when the body is not multipart (the caller keeps
  // the chunk as plain body).
  virtual bool ParseMultipart(const char* data, std::uint64_t length);

  // Reads the request. False when the body could not be read whole, or its
  // Content-Length is not a decimal number or is above kMaxBodySize.
  bool Parse(CHttpConnection& connection);
  // The form value as wide text (invalid UTF-8 left out).
  std::wstring GetFormValue(const std::wstring& name);
  // The form value, moved out (the form no longer has it): a large value
  // is then held once while the request is served. As wide text, or as
  // the UTF-8 bytes that came.
  std::wstring TakeFormValue(const std::wstring& name);
  std::string TakeFormValueUtf8(const std::wstring& name);
  std::string GetParameter(const std::string& name) const;

  // Internal steps, public for their tests.
  static std::string FirstLine(const char* data, std::uint64_t length);
  // Takes the first complete part out of the buffer.
  static bool ExtractPart(CBodyBuffer& buffer, const std::string& boundary, std::wstring& name,
                          std::string& value);
  // Reads a part's name and where its value lies in the part (valueAt,
  // valueLength); false for a part that stops the taking.
  static bool ParsePart(std::string_view partText, std::wstring& name, std::size_t& valueAt,
                        std::size_t& valueLength);
  // Decodes a query string as a form ("+" is a blank), cut as Parse cuts it.
  static std::string DecodeQuery(const std::string& query);

  std::string boundary;
  std::mutex bodyLock;
  std::map<std::wstring, std::string> formValues;  // UTF-8 values; guarded by bodyLock
  CBodyBuffer bodyBuffer;                           // guarded by bodyLock
  std::string answer;
  std::string originHeader;
  bool isMultipart = true;
  std::map<std::string, std::string> parameters;
  std::string bodyText;
};
