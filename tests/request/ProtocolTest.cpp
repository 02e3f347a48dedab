// Requests and redirects speak http and https only: a page-given URL of
// another scheme, or a redirect to one, fails as an error and never reaches a
// listener or a file.
#include <gtest/gtest.h>

#include "tests/request/RawHttpServer.h"
#include "tests/request/RequestTestHelpers.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace velo::test;

TEST(Protocols, OtherSchemesFailWithoutReachingAListener) {
  RawHttpServer target("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  const std::string port = std::to_string(target.port());
  const std::vector<std::string> urls = {
      "gopher://127.0.0.1:" + port + "/_SET%20key%20value",
      "dict://127.0.0.1:" + port + "/info",
      "file:///etc/hostname",
      "ftp://127.0.0.1:" + port + "/x",
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    auto curl = NewRequest(false);
    CResponseData answer("UTF-8", false, nullptr, nullptr);
    Prepare(*curl, answer, url);
    // file:// does not even form a URL with a host; the rest are refused as
    // schemes.
    const int code = curl->SendRequest(false, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT) << code;
    EXPECT_EQ(answer.GetBody(), L"");
  }
  EXPECT_TRUE(target.Requests().empty());
}

TEST(Protocols, ARedirectToAnotherSchemeIsNotFollowed) {
  RawHttpServer target("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  RawHttpServer redirector("HTTP/1.1 302 Found\r\nLocation: gopher://127.0.0.1:" +
                           std::to_string(target.port()) + "/_x\r\nContent-Length: 0\r\n\r\n");
  auto curl = NewRequest(false);
  CResponseData answer("UTF-8", false, nullptr, nullptr);
  Prepare(*curl, answer, redirector.Url("/start"));
  // The senders never follow redirects themselves; a caller that lets libcurl
  // follow them on the handle still cannot be led to another scheme.
  curl_easy_setopt(curl->handle, CURLOPT_FOLLOWLOCATION, 1L);
  EXPECT_EQ(curl_easy_perform(curl->handle), CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(redirector.Requests().size(), 1u);
  EXPECT_TRUE(target.Requests().empty());
}

}  // namespace
