// Answers read byte for byte from a socket server.
#include <gtest/gtest.h>

#include "tests/request/RawHttpServer.h"
#include "tests/request/RequestTestHelpers.h"

namespace {

using namespace velo::test;

// One answer as the exact bytes a server sends, with the status and body the request must make of
// them. `what` names the row in failure messages.
struct RawCase {
  const char* what;
  std::string answer;
  int status;
  std::string body;
};

TEST(AnswerReading, StatusAndBodyOfEachAnswerForm) {
  const RawCase cases[] = {
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 200,
       "hello world"},
      {"content length", "HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nhello", 201, "hello"},
      {"after 100 Continue",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n\r\nok", 202, "ok"},
      {"read to close", "HTTP/1.0 200 OK\r\n\r\nuntil the end", 200, "until the end"},
      {"error status", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nfail", 500, "fail"},
  };
  for (const auto& c : cases) {
    // Each answer is fetched in both modes because they store the body in different places: text
    // lands in bodyText, binary in body with its length in bodySize.
    for (const bool binary : {false, true}) {
      RawHttpServer server(c.answer);
      CResponseData answer("UTF-8", false, nullptr, nullptr);
      auto curl = NewRequest(true);
      Prepare(*curl, answer, server.Url("/get"), binary);
      ASSERT_EQ(curl->SendRequest(false, nullptr, nullptr, nullptr, nullptr), CURLE_OK)
          << c.what << " binary=" << binary;
      EXPECT_EQ(answer.GetStatusCode(), c.status) << c.what << " binary=" << binary;
      // The binary body may be a null pointer, so an empty literal stands in for it. The length
      // comes from bodySize, not from a terminator.
      const std::string body =
          binary ? std::string(answer.body ? answer.body.get() : "", answer.bodySize) : answer.bodyText;
      EXPECT_EQ(body, c.body) << c.what << " binary=" << binary;
    }
  }
}

TEST(AnswerReading, BodyPastTheCapAbortsTheTransfer) {
  // The header announces 4,000,000,000 bytes but only 5,000 follow. That already exceeds the cap
  // of 1,000 set below, so the transfer has to stop on bytes received.
  std::string answerBytes = "HTTP/1.1 200 OK\r\nContent-Length: 4000000000\r\n\r\n" + std::string(5000, 'x');
  RawHttpServer server(answerBytes);
  CResponseData answer("UTF-8", false, nullptr, nullptr);
  answer.maxBufferedBody = 1000;
  auto curl = NewRequest(true);
  Prepare(*curl, answer, server.Url("/big"), true);
  // libcurl gives this code when the write callback takes fewer bytes than it was offered.
  EXPECT_EQ(curl->SendRequest(false, nullptr, nullptr, nullptr, nullptr), CURLE_WRITE_ERROR);
  EXPECT_LE(answer.bodySize, 1000u);
  // The buffer must stay under 1,048,576 bytes, which fails if it is ever sized from the announced
  // length.
  EXPECT_LT(answer.bodyCapacity, 1u << 20);
}

TEST(AnswerReading, RedirectIsReportedNotFollowed) {
  RawHttpServer server("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/next?a=1\r\n"
                       "Content-Length: 0\r\n\r\n");
  CResponseData answer("UTF-8", false, nullptr, nullptr);
  auto curl = NewRequest(true);
  Prepare(*curl, answer, server.Url("/old"));
  ASSERT_EQ(curl->SendRequest(false, nullptr, nullptr, nullptr, nullptr), CURLE_OK);
  EXPECT_EQ(answer.GetStatusCode(), 302);
  // The target is readable in two ways, from the request object and as a plain header looked up in
  // lower case, and both must agree with the bytes sent.
  EXPECT_EQ(curl->GetRedirectUrl(), L"http://127.0.0.1:1/next?a=1");
  EXPECT_EQ(answer.GetHeader(L"location"), L"http://127.0.0.1:1/next?a=1");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(AnswerReading, ConnectionFailureIsLibcurlsCode) {
  CResponseData answer("UTF-8", false, nullptr, nullptr);
  auto curl = NewRequest(true);
  Prepare(*curl, answer, "http://127.0.0.1:" + std::to_string(UnusedPort()) + "/x");
  const int code = curl->SendRequest(false, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(code, CURLE_COULDNT_CONNECT);
  EXPECT_FALSE(GetCurlErrorText(code).empty());
}

}  // namespace
