/*
 * Reads an HTTP request into form values, a plain body or query parameters. For a POST, Parse
 * reads the body chunk by chunk and offers each chunk to ParseMultipart, which appends it to the
 * shared buffer and has ExtractPart and ParsePart cut out the complete parts. A refused chunk is
 * appended by Parse itself and ends up in bodyText. The first chunk settles which way the body
 * goes. The getters look up what Parse has stored, so they are of use once it has returned.
 */
#include "server/VeloParser.h"

#include <vector>

#include "common/StringConvert.h"
#include "server/HttpConnection.h"

void CBodyBuffer::Append(const char* data, std::size_t n) { bytes_.append(data, n); }

// Dropping bytes moves start_ alone until the dead space passes half of the storage: with 10 bytes
// stored, a start_ of 5 stays, while 6 erases the front and resets it to 0.
void CBodyBuffer::RemoveFront(std::uint64_t n) {
  if (n >= Length()) return Clear();
  start_ += static_cast<std::size_t>(n);
  if (start_ > bytes_.size() / 2) {
    bytes_.erase(0, start_);
    start_ = 0;
  }
}

void CBodyBuffer::Clear() {
  bytes_.clear();
  bytes_.shrink_to_fit();
  start_ = 0;
}

std::string CBodyBuffer::Take(std::size_t offset, std::size_t n, std::size_t keepFrom) {
  // Bytes that stay after the value. With 100000 bytes held, n 70000 at offset 100 and keepFrom
  // 70200, kept is 29800, so the value is the larger share and is moved out in place.
  const std::size_t kept = keepFrom == std::string::npos ? 0 : Length() - keepFrom;
  // A value that is most of what the buffer holds keeps the buffer's
  // memory: the bytes around it go, it stays where it is.
  if (n > kept && n >= (1u << 16)) {
    // The rest is copied before the erases shift its bytes; the tail then goes before the front,
    // because erasing the front first would make offset + n point elsewhere.
    std::string rest = keepFrom == std::string::npos ? std::string() : std::string(View().substr(keepFrom));
    bytes_.erase(start_ + offset + n);
    bytes_.erase(0, start_ + offset);
    std::string value = std::move(bytes_);
    bytes_ = std::move(rest);
    start_ = 0;
    return value;
  }
  std::string value(View().substr(offset, n));
  if (keepFrom == std::string::npos)
    Clear();
  else
    RemoveFront(keepFrom);
  return value;
}

std::string CBodyBuffer::TakeAll() {
  if (start_ == 0) {
    std::string all = std::move(bytes_);
    // A moved-from string has unspecified content, so it is set to empty explicitly.
    bytes_ = std::string();
    return all;
  }
  std::string all(View());
  Clear();
  return all;
}

namespace {

// A Content-Length value: decimal digits only, no sign, no blanks inside.
bool ParseContentLength(const std::string& text, std::uint64_t& value) {
  const std::size_t first = text.find_first_not_of(" \t");
  const std::size_t last = text.find_last_not_of(" \t");
  if (first == std::string::npos) return false;
  value = 0;
  for (std::size_t i = first; i <= last; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    // Checked before multiplying, so that value * 10 + 9 still fits in 64 bits and a long number
    // fails instead of wrapping to a small length.
    if (value > (UINT64_MAX - 9) / 10) return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of a part's value after its header's end at `from`: the rest
// less the line end before the next delimiter (its last two characters; a
// rest of fewer characters is the value whole).
std::size_t PartValueLength(std::string_view text, std::size_t from) {
  // "abc" plus a line end gives 3. Without the line end two characters go, each whole, by stepping
  // back over UTF-8 continuation bytes: "abcdé" is 6 bytes and gives 3.
  const std::size_t end = text.size();
  if (end - from >= 2 && text.substr(end - 2) == "\r\n") return end - 2 - from;
  std::size_t cut = end;
  for (int characters = 0; characters < 2; ++characters) {
    if (cut == from) return end - from;
    --cut;
    while (cut > from && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  }
  return cut - from;
}

}  // namespace

std::string CVeloParser::DecodeQuery(const std::string& query) {
  std::string out;
  for (std::size_t i = 0; i < query.size() && out.size() + 1 < kQueryBufferSize; ++i) {
    const char c = query[i];
    // An escape needs both hex digits inside the string; otherwise the percent sign is kept as it
    // stands. "a%2Bb+c" becomes "a+b c".
    if (c == '%' && i + 2 < query.size() && HexValue(query[i + 1]) >= 0 && HexValue(query[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(query[i + 1]) * 16 + HexValue(query[i + 2]));
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool CVeloParser::Parse(CHttpConnection& connection) {
  if (const auto origin = connection.Header("Origin")) originHeader = *origin;
  const std::string& method = connection.Method();
  if (method == "POST") {
    const auto lengthHeader = connection.Header("Content-Length");
    if (!lengthHeader) return true;
    std::uint64_t length = 0;
    if (!ParseContentLength(*lengthHeader, length)) return false;
    if (length > kMaxBodySize) return false;
    {
      // The body is kept in one buffer that never moves as it grows.
      std::lock_guard<std::mutex> lock(bodyLock);
      bodyBuffer.Reserve(static_cast<std::size_t>(length));
    }
    std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunkSize)));
    std::uint64_t done = 0;
    while (done < length) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, kChunkSize));
      std::size_t got = 0;
      // Read may return less than asked, so the chunk is filled before it is parsed: the choice
      // between multipart and plain rests on what the first chunk holds.
      while (got < want) {
        const long long n = connection.Read(chunk.data() + got, want - got);
        if (n < 1) return false;
        got += static_cast<std::size_t>(n);
      }
      done += got;
      if (!ParseMultipart(chunk.data(), got)) {
        std::lock_guard<std::mutex> lock(bodyLock);
        bodyBuffer.Append(chunk.data(), got);
      }
    }
    if (!isMultipart) {
      std::lock_guard<std::mutex> lock(bodyLock);
      bodyText = bodyBuffer.TakeAll();
    }
    return true;
  }
  if (method == "GET" && !connection.QueryString().empty()) {
    const std::string decoded = DecodeQuery(connection.QueryString());
    std::size_t start = 0;
    while (start <= decoded.size()) {
      std::size_t end = decoded.find('&', start);
      if (end == std::string::npos) end = decoded.size();
      const std::string piece = decoded.substr(start, end - start);
      if (!piece.empty()) {
        const std::size_t equals = piece.find('=');
        if (equals == std::string::npos)
          parameters[piece] = "";
        else
          parameters[piece.substr(0, equals)] = piece.substr(equals + 1);
      }
      // After the last piece start becomes size + 1, which ends the loop. "a=1&&b" yields a as "1"
      // and b as empty; a repeated name keeps its last value.
      start = end + 1;
    }
  }
  return true;
}

bool CVeloParser::ParseMultipart(const char* data, std::uint64_t length) {
  if (length == 0) return false;
  // Once the body proved plain it stays plain: a later chunk that happens to
  // hold a line end is body text, not a new delimiter.
  if (!isMultipart) return false;
  // If the first chunk has no line end, or starts with one, there is no delimiter and the body is
  // plain.
  if (boundary.empty()) boundary = FirstLine(data, length);
  if (boundary.empty()) {
    isMultipart = false;
    return false;
  }
  std::lock_guard<std::mutex> lock(bodyLock);
  bodyBuffer.Append(data, static_cast<std::size_t>(length));
  std::wstring name;
  std::string value;
  while (ExtractPart(bodyBuffer, boundary, name, value)) formValues[name] = std::move(value);
  return true;
}

std::string CVeloParser::FirstLine(const char* data, std::uint64_t length) {
  const std::string_view chunk(data, static_cast<std::size_t>(length));
  const std::size_t end = chunk.find("\r\n");
  return end == std::string_view::npos ? std::string() : std::string(chunk.substr(0, end));
}

bool CVeloParser::ExtractPart(CBodyBuffer& buffer, const std::string& boundary, std::wstring& name,
                              std::string& value) {
  const std::string_view s = buffer.View();
  if (s.find(boundary) == std::string_view::npos) return false;
  const std::string open = boundary + "\r\n";
  const std::string close = boundary + "--\r\n";
  const std::size_t p = s.find(open);
  if (p == std::string_view::npos) return false;
  std::size_t end = s.find(open, p + open.size());
  std::size_t keepFrom = end;
  if (end == std::string_view::npos) {
    end = s.find(close);
    if (end == std::string_view::npos || end < p) return false;
  }
  // Take gets offsets, not views, since it changes the storage s looks into. Afterwards the buffer
  // starts at the next opening delimiter, or is empty after the closing one.
  std::size_t valueAt = 0, valueLength = 0;
  // A refused part stays in the buffer, so each later call meets it first and stops there too.
  if (!ParsePart(s.substr(p, end - p), name, valueAt, valueLength)) return false;
  // After the closing delimiter nothing more is taken.
  value = buffer.Take(p + valueAt, valueLength, keepFrom);
  return true;
}

bool CVeloParser::ParsePart(std::string_view part, std::wstring& name, std::size_t& valueAt,
                            std::size_t& valueLength) {
  static constexpr std::string_view kPrefix = "Content-Disposition: form-data; name=\"";
  static constexpr std::string_view kFilePrefix = "Content-Disposition: form-data; name=\"_file\"; filename=\"";
  const std::size_t a = part.find(kPrefix);
  if (a == std::string_view::npos) return false;
  if (part.find(kFilePrefix) != std::string_view::npos) return false;
  const std::size_t start = a + kPrefix.size();
  name.clear();
  valueAt = valueLength = 0;
  std::size_t m = part.find("\"\r\n\r\n", start);
  if (m != std::string_view::npos) {
    name = Utf8ToWide(std::string(part.substr(start, m - start)));
    // Skips the quote and two line ends, 5 bytes. For delimiter "--X", name "a" and value "hi",
    // start is 43, m 44 and valueAt 49; the part's size is 53, so the length is 2.
    valueAt = m + 5;
    valueLength = PartValueLength(part, valueAt);
    return true;
  }
  // A part with a header line after the name line: the value follows the
  // blank line after it.
  static constexpr std::pair<std::string_view, std::size_t> kHeaderLines[] = {
      {"\"\r\nContent-Type: ", 17}, {"\"\r\nContent-Length: ", 19}};
  // cut is the marker's length, so the search for the blank line starts after the marker. With no
  // blank line the name is kept with an empty value.
  for (const auto& [marker, cut] : kHeaderLines) {
    m = part.find(marker, start);
    if (m == std::string_view::npos) continue;
    name = Utf8ToWide(std::string(part.substr(start, m - start)));
    const std::size_t h = part.find("\r\n\r\n", m + cut);
    if (h != std::string_view::npos) {
      valueAt = h + 4;
      valueLength = PartValueLength(part, valueAt);
    } else {
      valueAt = part.size();
    }
    return true;
  }
  // Neither layout matched: the part is still consumed, with an empty name and value, so that the
  // parts after it are reached.
  valueAt = part.size();
  return true;
}

std::wstring CVeloParser::GetFormValue(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(bodyLock);
  const auto found = formValues.find(name);
  return found == formValues.end() ? std::wstring() : Utf8ToWide(found->second);
}

std::wstring CVeloParser::TakeFormValue(const std::wstring& name) { return Utf8ToWide(TakeFormValueUtf8(name)); }

// The value is moved out before its entry is erased; a second take of the name returns empty, just
// as for a field that was not sent.
std::string CVeloParser::TakeFormValueUtf8(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(bodyLock);
  const auto found = formValues.find(name);
  if (found == formValues.end()) return std::string();
  std::string value = std::move(found->second);
  formValues.erase(found);
  return value;
}

std::string CVeloParser::GetParameter(const std::string& name) const {
  const auto found = parameters.find(name);
  return found == parameters.end() ? std::string() : found->second;
}
