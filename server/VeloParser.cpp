#include "server/VeloParser.h"

#include <vector>

#include "common/StringConvert.h"
#include "server/HttpConnection.h"

void CBodyBuffer::Append(const char* data, std::size_t n) { bytes_.append(data, n); }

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

// The value of a part after its header's end at `from`: the rest less the
// line end before the next delimiter.
std::wstring PartValue(const std::wstring& text, std::size_t from) {
  std::wstring rest = text.substr(from);
  if (rest.size() >= 2) rest.resize(rest.size() - 2);
  return rest;
}

}  // namespace

std::string CVeloParser::DecodeQuery(const std::string& query) {
  std::string out;
  for (std::size_t i = 0; i < query.size() && out.size() + 1 < kQueryBufferSize; ++i) {
    const char c = query[i];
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
    std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunkSize)));
    std::uint64_t done = 0;
    while (done < length) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, kChunkSize));
      std::size_t got = 0;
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
      bodyText.assign(bodyBuffer.View());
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
  if (boundary.empty()) boundary = FirstLine(data, length);
  if (boundary.empty()) {
    isMultipart = false;
    return false;
  }
  std::lock_guard<std::mutex> lock(bodyLock);
  bodyBuffer.Append(data, static_cast<std::size_t>(length));
  std::wstring name, value;
  while (ExtractPart(bodyBuffer, boundary, name, value)) formValues[name] = std::move(value);
  return true;
}

std::string CVeloParser::FirstLine(const char* data, std::uint64_t length) {
  const std::string_view chunk(data, static_cast<std::size_t>(length));
  const std::size_t end = chunk.find("\r\n");
  return end == std::string_view::npos ? std::string() : std::string(chunk.substr(0, end));
}

bool CVeloParser::ExtractPart(CBodyBuffer& buffer, const std::string& boundary, std::wstring& name,
                              std::wstring& value) {
  const std::string_view s = buffer.View();
  if (s.find(boundary) == std::string_view::npos) return false;
  const std::string open = boundary + "\r\n";
  const std::string close = boundary + "--\r\n";
  const std::size_t p = s.find(open);
  if (p == std::string_view::npos) return false;
  const std::size_t q = s.find(open, p + open.size());
  if (q != std::string_view::npos) {
    if (!ParsePart(s.substr(p, q - p), name, value)) return false;
    buffer.RemoveFront(q);
    return true;
  }
  const std::size_t c = s.find(close);
  if (c == std::string_view::npos || c < p) return false;
  if (!ParsePart(s.substr(p, c - p), name, value)) return false;
  buffer.Clear();
  return true;
}

bool CVeloParser::ParsePart(std::string_view partText, std::wstring& name, std::wstring& value) {
  static const std::wstring kPrefix = L"Content-Disposition: form-data; name=\"";
  static const std::wstring kFilePrefix = L"Content-Disposition: form-data; name=\"_file\"; filename=\"";
  std::wstring w = Utf8ToWide(std::string(partText));
  const std::size_t a = w.find(kPrefix);
  if (a == std::wstring::npos) return false;
  if (w.find(kFilePrefix) != std::wstring::npos) return false;
  const std::size_t start = a + kPrefix.size();
  name.clear();
  value.clear();
  std::size_t m = w.find(L"\"\r\n\r\n", start);
  if (m != std::wstring::npos) {
    name = w.substr(start, m - start);
    value = PartValue(w, m + 5);
    return true;
  }
  // A part with a header line after the name line: the value follows the
  // blank line after it.
  static const std::pair<const wchar_t*, std::size_t> kHeaderLines[] = {
      {L"\"\r\nContent-Type: ", 17}, {L"\"\r\nContent-Length: ", 19}};
  for (const auto& [marker, cut] : kHeaderLines) {
    m = w.find(marker, start);
    if (m == std::wstring::npos) continue;
    name = w.substr(start, m - start);
    w.erase(0, m + cut);
    const std::size_t h = w.find(L"\r\n\r\n");
    if (h != std::wstring::npos) value = PartValue(w, h + 4);
    return true;
  }
  return true;
}

std::wstring CVeloParser::GetFormValue(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(bodyLock);
  const auto found = formValues.find(name);
  return found == formValues.end() ? std::wstring() : found->second;
}

std::wstring CVeloParser::TakeFormValue(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(bodyLock);
  const auto found = formValues.find(name);
  if (found == formValues.end()) return std::wstring();
  std::wstring value = std::move(found->second);
  formValues.erase(found);
  return value;
}

std::string CVeloParser::GetParameter(const std::string& name) const {
  const auto found = parameters.find(name);
  return found == parameters.end() ? std::string() : found->second;
}
