#pragma once
// An incremental multipart/form-data reader: the body is fed in pieces as it
// arrives and parts are handed on piece by piece. A part's bytes are handed
// on where they lie in the fed piece (no copy); only part headers,
// delimiters and the few bytes at a piece's end that may begin a delimiter
// pass through the reader's own small buffer.
#include <cstddef>
#include <string>

namespace velo::testkit {

struct MultipartPart {
  std::string name;         // the form field's name
  std::string fileName;     // the "filename" parameter, when given
  bool hasFileName = false;
  std::string contentType;
};

class MultipartListener {
 public:
  virtual ~MultipartListener() = default;
  // Each returns false to stop reading (the reader then reports an error).
  virtual bool OnPartBegin(const MultipartPart& part) = 0;
  virtual bool OnPartData(const char* data, size_t size) = 0;
  virtual bool OnPartEnd() = 0;
};

class MultipartReader {
 public:
  MultipartReader(const std::string& boundary, MultipartListener& listener);

  // Reads the boundary parameter of a multipart/form-data Content-Type.
  static bool BoundaryOf(const std::string& contentType, std::string& boundary);

  // The data need not outlive the call.
  bool Feed(const char* data, size_t size);
  // True when the closing delimiter was read.
  bool complete() const { return state_ == State::kDone; }
  bool failed() const { return state_ == State::kFailed; }
  const std::string& error() const { return error_; }

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kBody, kDone, kFailed };
  bool Fail(const std::string& why);
  bool ParseHeaders(const std::string& text, MultipartPart& part);
  bool Step(bool& progressed);
  // Reads part bytes in place until the delimiter or the piece's end.
  bool BodyInPlace(const char*& data, size_t& size);

  const std::string delimiter_;  // CR LF "--" boundary
  MultipartListener& listener_;
  State state_ = State::kPreamble;
  std::string buffer_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace velo::testkit
