#include "request/UrlBuilder.h"

#include <curl/curl.h>

#include "common/StringConvert.h"

std::string CurlEscape(const std::string& bytes) {
  if (bytes.empty()) return {};
  char* escaped = curl_easy_escape(nullptr, bytes.data(), static_cast<int>(bytes.size()));
  if (escaped == nullptr) return {};
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

std::string CurlUnescape(const std::string& text) {
  if (text.empty()) return {};
  int length = 0;
  char* raw = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length);
  if (raw == nullptr) return {};
  std::string out(raw, static_cast<size_t>(length));
  curl_free(raw);
  return out;
}

namespace {

struct UrlPieces {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;  // without its leading "/"
  std::string query;
};

// Cuts "scheme://authority/path?query". The port is looked for only in the
// authority, so a ":" in the path or query never becomes one.
UrlPieces SplitUrl(std::string u, bool isHttps) {
  UrlPieces pieces;
  if (const auto sep = u.find("://"); sep != std::string::npos) {
    pieces.scheme = u.substr(0, sep);
    u.erase(0, sep + 3);
  } else {
    pieces.scheme = "http";
  }
  if (const auto question = u.find('?'); question != std::string::npos) {
    pieces.query = u.substr(question + 1);
    u.erase(question);
  }
  const auto slash = u.find('/');
  const std::string authority = u.substr(0, slash);
  if (slash != std::string::npos) pieces.path = u.substr(slash + 1);
  if (const auto colon = authority.find(':'); colon != std::string::npos) {
    pieces.host = authority.substr(0, colon);
    pieces.port = authority.substr(colon + 1);
  } else {
    pieces.host = authority;
    pieces.port = isHttps ? "443" : "80";
  }
  return pieces;
}

// "/seg/seg" with each segment escaped, empty segments dropped; the trailing
// "/" stays only when the path had one. `decode` decodes each segment before
// it is escaped, so an escaped "/" stays inside its segment.
std::string EscapedPath(const std::string& path, bool decode) {
  std::string out;
  size_t start = 0;
  while (start < path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) {
      const std::string segment = path.substr(start, slash - start);
      out += "/" + CurlEscape(decode ? CurlUnescape(segment) : segment);
    }
    start = slash + 1;
  }
  if (!path.empty() && path.back() == '/') out += "/";
  return out;
}

// The whole query escaped, its "=" and "&" separators given back.
std::string EscapedQueryKeepingSeparators(const std::string& query) {
  std::string escaped = CurlEscape(query);
  std::string out;
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped.compare(i, 3, "%3D") == 0) {
      out += '=';
      i += 2;
    } else if (escaped.compare(i, 3, "%26") == 0) {
      out += '&';
      i += 2;
    } else {
      out += escaped[i];
    }
  }
  return out;
}

// A finished query written anew: each name and value between the "&" and
// "=" separators decoded and escaped, the separators kept. An escaped "&"
// or "=" inside a value (a storage signature's) so stays data.
std::string ReescapedQuery(const std::string& query) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t separator = query.find_first_of("&=", start);
    out += CurlEscape(CurlUnescape(query.substr(start, separator == std::string::npos ? std::string::npos
                                                                                      : separator - start)));
    if (separator == std::string::npos) break;
    out += query[separator];
    start = separator + 1;
  }
  return out;
}

// A port text that is not a plain number (a server's "redirect_port", a
// malformed URL) is escaped, so it can never reshape the URL's host part.
std::string PortText(const std::string& port) {
  return CurlEscape(port);
}

}  // namespace

std::string NormalizeRequestUrl(bool keepEscapes, const std::wstring& url, const std::wstring& port,
                                bool isHttps, std::string& scheme) {
  // `keepEscapes` false takes the URL as a finished one, escapes included:
  // it is cut at its separators first and each piece is decoded on its own,
  // so an escaped "?", "/", "&" or "=" never becomes a separator.
  UrlPieces pieces = SplitUrl(WideToUtf8(url), isHttps);
  if (!keepEscapes) {
    pieces.scheme = CurlUnescape(pieces.scheme);
    pieces.host = CurlUnescape(pieces.host);
    pieces.port = CurlUnescape(pieces.port);
  }
  if (!port.empty()) pieces.port = WideToUtf8(port);
  scheme = pieces.scheme;

  std::string result = CurlEscape(pieces.scheme) + "://" + CurlEscape(pieces.host) + ":" +
                       PortText(pieces.port);
  const std::string path = EscapedPath(pieces.path, !keepEscapes);
  result += path.empty() ? "/" : path;

  if (!pieces.query.empty()) {
    result += "?";
    if (keepEscapes) {
      std::string query;
      size_t start = 0;
      while (start < pieces.query.size()) {
        auto amp = pieces.query.find('&', start);
        if (amp == std::string::npos) amp = pieces.query.size();
        const std::string piece = pieces.query.substr(start, amp - start);
        start = amp + 1;
        const auto eq = piece.find('=');
        if (eq == std::string::npos) continue;  // a piece without "=" is dropped
        const std::string value = piece.substr(eq + 1);
        query += piece.substr(0, eq) + "=" +
                 (value.find('%') != std::string::npos ? value : CurlEscape(value)) + "&";
      }
      if (!query.empty() && query.back() == '&') query.pop_back();
      result += query;
    } else {
      result += ReescapedQuery(pieces.query);
    }
  }
  return result;
}

std::string RebuildProxyUrl(const std::wstring& entry, bool requestIsHttps, std::string& portText) {
  const UrlPieces pieces = SplitUrl(WideToUtf8(entry), requestIsHttps);
  portText = PortText(pieces.port);
  std::string result =
      CurlEscape(pieces.scheme) + "://" + CurlEscape(pieces.host) + ":" + portText;
  result += EscapedPath(pieces.path, false);
  if (!pieces.query.empty()) result += "?" + EscapedQueryKeepingSeparators(pieces.query);
  return result;
}

std::wstring MakeSliceRangeQuery(int64_t start, int64_t end, int64_t origStart,
                                 const std::wstring& url, bool isSlice) {
  std::wstring query;
  if (url.empty() || url.back() != L'?') query = L"&";
  query += L"_StartOffset=" + std::to_wstring(start) + L"&_EndOffset=" + std::to_wstring(end);
  if (isSlice)
    query += L"&_IsSliceTransfer=true&_OrigStartOffset=" + std::to_wstring(origStart);
  return query;
}

std::wstring MakeQueryString(const std::map<std::wstring, std::wstring>& fields,
                             const std::wstring& url) {
  std::wstring query;
  bool first = true;
  const bool endsWithQuestion = !url.empty() && url.back() == L'?';
  for (const auto& [name, value] : fields) {
    if (!(first && endsWithQuestion)) query += L"&";
    query += Utf8ToWide(CurlEscape(WideToUtf8(name))) + L"=" +
             Utf8ToWide(CurlEscape(WideToUtf8(value)));
    first = false;
  }
  return query;
}
