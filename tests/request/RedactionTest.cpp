// What the request trace, the HTTP log and error texts mask, and where
// redirects may lead.
#include <gtest/gtest.h>

#include "request/RedirectPolicy.h"
#include "request/Redaction.h"

namespace {

// Tag names match in any case and keep their spelling; only the value between them is replaced. An
// unclosed tag masks everything to the end of the text, and an empty value stays empty. In the
// last row the mask runs to the closing tag of the outer meta_key, so the meta_iv inside
// disappears with it instead of being masked separately.
TEST(RedactionTest, AnswerTextMasksMetaKeys) {
  const struct {
    std::wstring in, out;
  } cases[] = {
      {L"<file_code>0</file_code>", L"<file_code>0</file_code>"},
      {L"<meta_key>QUJD</meta_key><meta_iv>REVG</meta_iv><file_code>0</file_code>",
       L"<meta_key><redacted></meta_key><meta_iv><redacted></meta_iv><file_code>0</file_code>"},
      {L"<META_KEY>abc</META_KEY>", L"<META_KEY><redacted></META_KEY>"},
      {L"<meta_key>a</meta_key> <meta_key>b</meta_key>", L"<meta_key><redacted></meta_key> <meta_key><redacted></meta_key>"},
      {L"<meta_key>no close tag", L"<meta_key><redacted>"},
      {L"<meta_key></meta_key>", L"<meta_key></meta_key>"},
      {L"<meta_key>x<meta_iv>y</meta_iv>z</meta_key>", L"<meta_key><redacted></meta_key>"},
  };
  // Narrowing character by character is enough for the failure message, since the inputs are plain
  // ASCII.
  for (const auto& c : cases) EXPECT_EQ(RedactAnswerText(c.in), c.out) << std::string(c.in.begin(), c.in.end());
}

TEST(RedactionTest, HeaderBlockMasksSecretsAndCustomHeaders) {
  const std::string block =
      "POST /x HTTP/1.1\r\nHost: a\r\nCookie: c=1\r\nX-Job-Token: t\r\nJSESSIONID: s\r\nAccept: */*\r\n\r\n";
  // Cookie and JSESSIONID are masked without being listed, while X-Job-Token is masked because the
  // caller names it, here in lower case against mixed case in the block. The request line and the
  // other headers pass through unchanged.
  EXPECT_EQ(RedactHeaderBlock(block, {"x-job-token"}),
            "POST /x HTTP/1.1\r\nHost: a\r\nCookie: <redacted>\r\nX-Job-Token: <redacted>\r\n"
            "JSESSIONID: <redacted>\r\nAccept: */*\r\n\r\n");
  EXPECT_TRUE(IsSecretFieldName(L"_cookie"));
  EXPECT_TRUE(IsSecretFieldName(L"_verifyKey"));
  EXPECT_FALSE(IsSecretFieldName(L"_transferId"));
}

// Credentials follow only when the target has the same scheme, host and port as the original URL.
// Host case and an explicit default port make no difference, so A.EXAMPLE:80 equals a.example. A
// step from https down to http is refused, even when the chain began on http, and so is a target
// that is neither http nor https. An address without a scheme counts as http.
TEST(RedirectPolicyTest, WhereARedirectMayGoAndWhatGoesWithIt) {
  const struct {
    // `original` is the first URL requested and `current` the one that answered with the redirect.
    // They differ in the row a -> b -> a, where credentials are allowed again because the target
    // is compared with `original`, not `current`.
    const wchar_t *original, *current, *target;
    bool follow, credentials;
  } cases[] = {
      {L"http://a.example/x", L"http://a.example/x", L"http://a.example/y", true, true},
      {L"http://a.example/x", L"http://a.example/x", L"http://A.EXAMPLE:80/y", true, true},
      {L"http://a.example/x", L"http://a.example/x", L"http://b.example/y", true, false},
      {L"http://a.example/x", L"http://a.example/x", L"http://a.example:8080/y", true, false},
      {L"http://a.example/x", L"http://a.example/x", L"https://a.example/y", true, false},
      {L"https://a.example/x", L"https://a.example/x", L"http://a.example/y", false, false},
      {L"http://a.example/x", L"https://b.example/x", L"http://a.example/y", false, false},
      {L"http://a.example/x", L"http://b.example/x", L"http://a.example/z", true, true},
      {L"http://a.example/x", L"http://a.example/x", L"ftp://a.example/y", false, false},
      {L"http://a.example/x", L"http://a.example/x", L"file:///etc/passwd", false, false},
      {L"http://a.example/x", L"http://a.example/x", L"gopher://a.example/", false, false},
      {L"a.example/x", L"a.example/x", L"http://a.example/y", true, true},
  };
  for (const auto& c : cases) {
    const RedirectDecision decision = DecideRedirect(c.original, c.current, c.target);
    const std::wstring what = std::wstring(c.current) + L" -> " + c.target;
    EXPECT_EQ(decision.follow, c.follow) << std::string(what.begin(), what.end());
    EXPECT_EQ(decision.credentials, c.credentials) << std::string(what.begin(), what.end());
    // A refusal text is present exactly when the redirect is not followed.
    EXPECT_EQ(decision.refusal.empty(), c.follow);
  }
}

// Three functions cut queries in texts of different shape. The check after the table adds tagged
// answers: the URL loses its query even with an escaped &amp;, and the key "k?ey" must be masked
// whole, not merely cut at its question mark.
TEST(RedactionTest, SignedQueriesStayOutOfLoggedUrlsAndTexts) {
  const struct {
    // A null column means that function is not checked for the row.
    const wchar_t *text, *url, *requestText, *anyText;
  } cases[] = {
      {L"http://s.example/o?sig=abc", L"http://s.example/o", nullptr, nullptr},
      {L"http://s.example/o", L"http://s.example/o", nullptr, nullptr},
      {L"GET /o?sig=abc HTTP/1.1\r\nHost: s\r\n", nullptr, L"GET /o HTTP/1.1\r\nHost: s\r\n", nullptr},
      {L"GET /o HTTP/1.1\r\nX: a?b\r\n", nullptr, L"GET /o HTTP/1.1\r\nX: a?b\r\n", nullptr},
      {L"GET /o?sig=abc\r\n", nullptr, L"GET /o\r\n", nullptr},
      {L"{\"presignedUrl\":\"http://s/o?sig=abc&x=1\"}", nullptr, nullptr, L"{\"presignedUrl\":\"http://s/o\"}"},
      {L"http://s/o?sig=abc\r\nnext <a?b> 'c?d' e", nullptr, nullptr, L"http://s/o\r\nnext <a> 'c' e"},
  };
  for (const auto& c : cases) {
    const std::wstring what(c.text);
    if (c.url) {
      EXPECT_EQ(UrlWithoutQuery(c.text), c.url) << std::string(what.begin(), what.end());
    }
    if (c.requestText) {
      // Only the request line is cut, with or without a protocol version behind the query; a
      // question mark in a later header, as in "X: a?b", stays.
      EXPECT_EQ(RequestTextWithoutQuery(c.text), c.requestText) << std::string(what.begin(), what.end());
    }
    if (c.anyText) {
      // Here a query may sit anywhere and ends at a quote, an angle bracket or a line break, so
      // "<a?b> 'c?d' e" becomes "<a> 'c' e" and the text around it survives.
      EXPECT_EQ(TextWithoutQueries(c.text), c.anyText) << std::string(what.begin(), what.end());
    }
  }
  // A tagged answer that hands out a storage URL, escaped or not, and a
  // meta key.
  EXPECT_EQ(RedactSignedAnswerText(L"<file_code>0</file_code><file_presignedurl>http://s/put/7?sig=abc&amp;e=1"
                                   L"</file_presignedurl><meta_key>k?ey</meta_key>"),
            L"<file_code>0</file_code><file_presignedurl>http://s/put/7</file_presignedurl>"
            L"<meta_key><redacted></meta_key>");
}

}  // namespace
