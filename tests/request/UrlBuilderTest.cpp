/*
 * Checks, through tables of input and expected text, how request URLs, proxy URLs and query
 * strings are put together. The two URL functions return the finished URL and hand back a second
 * result through their last argument, the scheme for a request and the port for a proxy, so each
 * loop compares both. The query functions return parameters only; the URL passed to them shows up
 * in the result just as the presence or absence of a leading "&". No case depends on another.
 */
#include "request/UrlBuilder.h"

#include <gtest/gtest.h>

#include "common/StringConvert.h"

namespace {

struct UrlCase {
  bool keepEscapes;
  std::wstring url;
  std::wstring port;
  std::string expected;
  std::string expectedScheme;
};

TEST(UrlBuilder, NormalisesRequestUrls) {
  const UrlCase cases[] = {
      {false, L"https://srv/a b/c?x=1&y=2", L"", "https://srv:443/a%20b/c?x=1&y=2", "https"},
      {false, L"https://srv/a b/c?x=1&y=2", L"8443", "https://srv:8443/a%20b/c?x=1&y=2", "https"},
      {false, L"http://srv:8080", L"", "http://srv:8080/", "http"},
      {false, L"http://srv", L"", "http://srv:80/", "http"},
      {false, L"http://srv/a/b", L"", "http://srv:80/a/b", "http"},
      {false, L"http://srv/a/b/", L"", "http://srv:80/a/b/", "http"},
      {false, L"http://srv//a//b", L"", "http://srv:80/a/b", "http"},
      {true, L"http://srv/p?a=%41&b=c d&flag", L"", "http://srv:80/p?a=%41&b=c%20d", "http"},
      {false, L"http://srv/x%20y", L"", "http://srv:80/x%20y", "http"},
      {true, L"http://srv/x%20y", L"", "http://srv:80/x%2520y", "http"},
      {false, L"srv/path", L"", "http://srv:80/path", "http"},
      {false, L"http://srv/up load/x.jsp?a=1 2&b=3", L"", "http://srv:80/up%20load/x.jsp?a=1%202&b=3",
       "http"},
      {false, L"http://srv/\uD55C", L"", "http://srv:80/%ED%95%9C", "http"},
      // The port is looked for only in the authority.
      {false, L"http://srv/a:b/c", L"", "http://srv:80/a%3Ab/c", "http"},
      {false, L"http://srv?q=1:2", L"", "http://srv:80/?q=1%3A2", "http"},
      {false, L"https://srv/t?u=http://x:9/", L"", "https://srv:443/t?u=http%3A%2F%2Fx%3A9%2F", "https"},
      // A path with "%" and "#" is plain text when escapes are kept; only a
      // query value keeps its escapes.
      {true, L"http://srv/f/p%20q#.bin?tok=a%26b%3Dc&n=x y", L"", "http://srv:80/f/p%2520q%23.bin?tok=a%26b%3Dc&n=x%20y",
       "http"},
      // A finished URL keeps what its escapes mean: an escaped "/" or "?" in
      // a segment and an escaped "&" or "=" in a value stay data.
      {false, L"http://srv/s/a%2Fb%3Fc/p%2520q%23.bin?sig=x%2By%3D%26z&e=1 2", L"",
       "http://srv:80/s/a%2Fb%3Fc/p%2520q%23.bin?sig=x%2By%3D%26z&e=1%202", "http"},
      // A port that is not a number cannot move the request to another host.
      {false, L"http://srv/x", L"81@evil.example", "http://srv:81%40evil.example/x", "http"},
  };
  for (const auto& c : cases) {
    std::string scheme;
    const bool https = c.url.compare(0, 8, L"https://") == 0;
    EXPECT_EQ(NormalizeRequestUrl(c.keepEscapes, c.url, c.port, https, scheme), c.expected)
        << WideToUtf8(c.url) << " keepEscapes=" << c.keepEscapes << " port=" << WideToUtf8(c.port);
    // Filled by the call above, so this check has to come after it.
    EXPECT_EQ(scheme, c.expectedScheme) << WideToUtf8(c.url);
  }
}

struct ProxyCase {
  std::wstring entry;
  bool https;
  // A lone trailing slash is dropped, so "p.lan:3128/" ends at the port, while the longer path
  // "/x/" keeps its last slash.
  std::string expected;
  std::string port;
};

TEST(UrlBuilder, RebuildsProxyEntries) {
  const ProxyCase cases[] = {
      {L"10.0.0.5:8080", false, "http://10.0.0.5:8080", "8080"},
      {L"proxy.lan", true, "http://proxy.lan:443", "443"},
      {L"proxy.lan", false, "http://proxy.lan:80", "80"},
      {L"https://p.lan:3129/a/b?x=1&y=2", false, "https://p.lan:3129/a/b?x=1&y=2", "3129"},
      {L"p.lan:3128/", false, "http://p.lan:3128", "3128"},
      {L"p.lan:3128/x/", false, "http://p.lan:3128/x/", "3128"},
      {L"p.lan:abc", false, "http://p.lan:abc", "abc"},
  };
  for (const auto& c : cases) {
    std::string port;
    EXPECT_EQ(RebuildProxyUrl(c.entry, c.https, port), c.expected) << WideToUtf8(c.entry);
    EXPECT_EQ(port, c.port) << WideToUtf8(c.entry);
  }
}

TEST(UrlBuilder, SliceRangeQuery) {
  EXPECT_EQ(MakeSliceRangeQuery(0, 1048575, 0, L"http://s/d?", false),
            L"_StartOffset=0&_EndOffset=1048575");
  // The URL already has a parameter, so the result starts with "&". The flag adds the last two
  // fields, and only then does the third argument appear, as _OrigStartOffset.
  EXPECT_EQ(MakeSliceRangeQuery(0, 1048575, 5242880, L"http://s/d?a=1", true),
            L"&_StartOffset=0&_EndOffset=1048575&_IsSliceTransfer=true&_OrigStartOffset=5242880");
  // A URL without any "?" gets the leading "&" too; what drops it in the first case is the "?" at
  // the very end.
  EXPECT_EQ(MakeSliceRangeQuery(7, 9, 0, L"http://s/d", false), L"&_StartOffset=7&_EndOffset=9");
}

TEST(UrlBuilder, QueryStringEncodesNamesAndValues) {
  // std::map iterates in key order, so "a" comes out first although "b" is listed first.
  const std::map<std::wstring, std::wstring> fields = {{L"b", L"2"}, {L"a", L"1"}};
  EXPECT_EQ(MakeQueryString(fields, L"http://s/x?"), L"a=1&b=2");
  EXPECT_EQ(MakeQueryString(fields, L"http://s/x"), L"&a=1&b=2");
  EXPECT_EQ(MakeQueryString({}, L"http://s/x?"), L"");
  // "&" and "=" inside a value become %26 and %3D, which keeps them apart from the raw separators.
  // U+D55C is encoded as its three UTF-8 bytes.
  EXPECT_EQ(MakeQueryString({{L"a b", L"1&2=3"}, {L"k", L"\uD55C"}}, L"?"),
            L"a%20b=1%262%3D3&k=%ED%95%9C");
}

}  // namespace
