#pragma once
// URL texts of the HTTP client: the request URL normaliser, the proxy URL
// rebuild, and the query strings that download and speed-check requests
// append to their URLs.
#include <cstdint>
#include <map>
#include <string>

// libcurl's escape: every byte but letters, digits, "-", ".", "_" and "~"
// becomes %XX (upper-case hexadecimal).
std::string CurlEscape(const std::string& bytes);
// Percent-decodes the text (libcurl's unescape).
std::string CurlUnescape(const std::string& text);

// The URL given to CVeloCURL::SetUrl, normalised to what libcurl is sent:
// "scheme://host:port/escaped/path?query", the port always written.
// `keepEscapes` false takes a finished URL: each piece between its
// separators is decoded and escaped anew, so its escapes keep their meaning.
// True takes the path as plain text (a "%" in a segment is escaped as any
// other byte) and keeps the escapes already present in query values. A non-empty `port` replaces
// the URL's own. `isHttps` chooses the default port (443, else 80).
// `scheme` receives the URL's scheme ("http" when it has none).
std::string NormalizeRequestUrl(bool keepEscapes, const std::wstring& url, const std::wstring& port,
                                bool isHttps, std::string& scheme);

// One proxy text ("host", "host:port", "scheme://host:port/path?query")
// rebuilt as a libcurl proxy URL. Without a port, the request's scheme
// chooses it (443 for https requests, else 80). `portText` receives the
// port as written in the result.
std::string RebuildProxyUrl(const std::wstring& entry, bool requestIsHttps, std::string& portText);

// "_StartOffset=..&_EndOffset=.." for a slice download, with a leading "&"
// unless `url` ends with "?"; `isSlice` adds the original start.
std::wstring MakeSliceRangeQuery(int64_t start, int64_t end, int64_t origStart,
                                 const std::wstring& url, bool isSlice);

// name=value pairs in the map's order, names and values percent-encoded
// (UTF-8), "&" before each pair except the first when `url` ends with "?".
std::wstring MakeQueryString(const std::map<std::wstring, std::wstring>& fields,
                             const std::wstring& url);
