#include "testkit/transfer/MultipartReader.h"

#include <string.h>

#include <algorithm>
#include <cctype>

namespace velo::testkit {

namespace {

constexpr size_t kMaxHeaderBlock = 16 * 1024;
// Bytes taken into the buffer at a time outside a part's body: part headers
// and delimiter lines are short, and what follows them is read in place.
constexpr size_t kBufferedPiece = 4096;

// The first place of needle in [data, data + size), or null. The needles
// here (a delimiter, a blank line) begin with CR, which part data holds about
// once in 256 bytes: a vectorised memchr for it and a memcmp where it
// stands go through a part's bytes several times faster than a general
// substring search, and that search was the largest share of the server's
// time for uploads.
const char* Search(const char* data, size_t size, const std::string& needle) {
  if (needle.empty()) return data;
  const char first = needle[0];
  const size_t rest = needle.size() - 1;
  while (size > rest) {
    const char* at = static_cast<const char*>(memchr(data, first, size - rest));
    if (!at) return nullptr;
    if (memcmp(at + 1, needle.data() + 1, rest) == 0) return at;
    size -= static_cast<size_t>(at + 1 - data);
    data = at + 1;
  }
  return nullptr;
}

size_t Find(const std::string& haystack, size_t from, const std::string& needle) {
  if (from >= haystack.size()) return std::string::npos;
  const char* hit = Search(haystack.data() + from, haystack.size() - from, needle);
  return hit ? static_cast<size_t>(hit - haystack.data()) : std::string::npos;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  return text.substr(b, e - b);
}

// Reads the parameters of a header value such as
// form-data; name="a"; filename="b.bin"
void ReadParameter(const std::string& value, const std::string& wanted, std::string& out, bool& found) {
  size_t i = 0;
  while (i < value.size()) {
    size_t semicolon = value.find(';', i);
    if (semicolon == std::string::npos) return;
    i = semicolon + 1;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    const size_t equals = value.find('=', i);
    if (equals == std::string::npos) return;
    const std::string key = Lower(Trim(value.substr(i, equals - i)));
    i = equals + 1;
    std::string parsed;
    if (i < value.size() && value[i] == '"') {
      ++i;
      while (i < value.size() && value[i] != '"') {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        parsed += value[i++];
      }
      ++i;
    } else {
      const size_t end = value.find(';', i);
      parsed = Trim(value.substr(i, end == std::string::npos ? std::string::npos : end - i));
      i = end == std::string::npos ? value.size() : end;
    }
    if (key == wanted) {
      out = parsed;
      found = true;
      return;
    }
  }
}

}  // namespace

MultipartReader::MultipartReader(const std::string& boundary, MultipartListener& listener)
    : delimiter_("\r\n--" + boundary), listener_(listener) {
  // The first delimiter has no line break before it; one is supplied so that
  // every delimiter looks the same.
  buffer_ = "\r\n";
}

bool MultipartReader::BoundaryOf(const std::string& contentType, std::string& boundary) {
  const std::string lower = Lower(contentType);
  if (lower.rfind("multipart/form-data", 0) != 0) return false;
  bool found = false;
  ReadParameter(contentType, "boundary", boundary, found);
  return found && !boundary.empty() && boundary.size() <= 200;
}

bool MultipartReader::Fail(const std::string& why) {
  state_ = State::kFailed;
  error_ = why;
  return false;
}

bool MultipartReader::ParseHeaders(const std::string& text, MultipartPart& part) {
  bool disposition = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 2;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return Fail("part header line without a colon");
    const std::string name = Lower(Trim(line.substr(0, colon)));
    const std::string value = Trim(line.substr(colon + 1));
    if (name == "content-disposition") {
      if (Lower(value).rfind("form-data", 0) != 0) return Fail("part is not form-data");
      bool hasName = false;
      ReadParameter(value, "name", part.name, hasName);
      ReadParameter(value, "filename", part.fileName, part.hasFileName);
      if (!hasName) return Fail("part without a name");
      disposition = true;
    } else if (name == "content-type") {
      part.contentType = value;
    }
  }
  if (!disposition) return Fail("part without Content-Disposition");
  return true;
}

bool MultipartReader::Step(bool& progressed) {
  progressed = false;
  switch (state_) {
    case State::kPreamble: {
      const size_t hit = Find(buffer_, pos_, delimiter_);
      if (hit == std::string::npos) {
        if (buffer_.size() > delimiter_.size()) pos_ = buffer_.size() - delimiter_.size();
        return true;
      }
      pos_ = hit + delimiter_.size();
      state_ = State::kAfterDelimiter;
      progressed = true;
      return true;
    }
    case State::kAfterDelimiter: {
      if (buffer_.size() - pos_ < 2) return true;
      if (buffer_.compare(pos_, 2, "--") == 0) {
        pos_ = buffer_.size();  // the epilogue is ignored
        state_ = State::kDone;
        return true;
      }
      if (buffer_.compare(pos_, 2, "\r\n") != 0) return Fail("malformed delimiter line");
      state_ = State::kHeaders;
      progressed = true;
      return true;
    }
    case State::kHeaders: {
      const size_t end = Find(buffer_, pos_, "\r\n\r\n");
      if (end == std::string::npos) {
        if (buffer_.size() - pos_ > kMaxHeaderBlock) return Fail("part header block too large");
        return true;
      }
      MultipartPart part;
      const std::string text = end > pos_ + 2 ? buffer_.substr(pos_ + 2, end - pos_ - 2) : std::string();
      if (!ParseHeaders(text, part)) return false;
      pos_ = end + 4;
      if (!listener_.OnPartBegin(part)) return Fail("part refused");
      state_ = State::kBody;
      progressed = true;
      return true;
    }
    case State::kBody: {
      const size_t hit = Find(buffer_, pos_, delimiter_);
      if (hit != std::string::npos) {
        if (hit > pos_ && !listener_.OnPartData(buffer_.data() + pos_, hit - pos_)) return Fail("part data refused");
        if (!listener_.OnPartEnd()) return Fail("part refused at its end");
        pos_ = hit + delimiter_.size();
        state_ = State::kAfterDelimiter;
        progressed = true;
        return true;
      }
      // Bytes that may begin a delimiter stay until the next piece decides.
      const size_t keep = delimiter_.size() - 1;
      if (buffer_.size() - pos_ > keep) {
        const size_t safe = buffer_.size() - keep;
        if (!listener_.OnPartData(buffer_.data() + pos_, safe - pos_)) return Fail("part data refused");
        pos_ = safe;
      }
      return true;
    }
    case State::kDone:
      pos_ = buffer_.size();
      return true;
    case State::kFailed:
      return false;
  }
  return false;
}

bool MultipartReader::BodyInPlace(const char*& data, size_t& size) {
  const char* hit = Search(data, size, delimiter_);
  if (hit) {
    const size_t n = static_cast<size_t>(hit - data);
    if (n > 0 && !listener_.OnPartData(data, n)) return Fail("part data refused");
    if (!listener_.OnPartEnd()) return Fail("part refused at its end");
    data += n + delimiter_.size();
    size -= n + delimiter_.size();
    state_ = State::kAfterDelimiter;
    return true;
  }
  // A delimiter cut by the piece's end begins in its last bytes, with the
  // delimiter's first byte: from there on the bytes wait for the next piece.
  const size_t window = std::min(size, delimiter_.size() - 1);
  const void* start = memchr(data + size - window, delimiter_[0], window);
  const size_t keep = start ? static_cast<size_t>(data + size - static_cast<const char*>(start)) : 0;
  if (size > keep && !listener_.OnPartData(data, size - keep)) return Fail("part data refused");
  buffer_.assign(data + size - keep, keep);
  pos_ = 0;
  data += size;
  size = 0;
  return true;
}

bool MultipartReader::Feed(const char* data, size_t size) {
  while (size > 0 && state_ != State::kDone) {
    if (state_ == State::kFailed) return false;
    if (state_ == State::kBody && pos_ == buffer_.size()) {
      buffer_.clear();
      pos_ = 0;
      if (!BodyInPlace(data, size)) return false;
      continue;
    }
    // Through the buffer: a piece no longer than a delimiter while bytes of
    // a part wait there, so that the part goes back to in-place reading at
    // once; a few KiB for headers and delimiter lines.
    const size_t take = std::min(size, state_ == State::kBody ? delimiter_.size() : kBufferedPiece);
    if (pos_ > 0) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    buffer_.append(data, take);
    data += take;
    size -= take;
    bool progressed = true;
    while (progressed) {
      if (!Step(progressed)) return false;
    }
    // Part bytes still waiting that all came from this piece are read again
    // in place.
    const size_t waiting = buffer_.size() - pos_;
    if (state_ == State::kBody && waiting <= take) {
      data -= waiting;
      size += waiting;
      buffer_.clear();
      pos_ = 0;
    }
  }
  return state_ != State::kFailed;
}

}  // namespace velo::testkit
