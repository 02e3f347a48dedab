// What a server cannot do to a request: hold it past the job's stop (a
// silent server, a slow drip), or make it hold a huge answer (an error page
// keeps only its start and is cut after a drain; a text answer past its
// bound is refused).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "request/ResponseData.h"
#include "request/VeloCURL.h"
#include "tests/request/RawHttpServer.h"
#include "tests/request/RequestTestHelpers.h"
#include "tests/support/SilentPort.h"

namespace {

using namespace velo::test;
using namespace std::chrono_literals;

TEST(AnswerBoundsAndStop, AStopEndsARequestToASilentServerAtOnce) {
  SilentPort silent;
  CResponseData answer("UTF-8", false, nullptr, nullptr);
  auto curl = NewRequest(false);
  std::atomic<bool> stop{false};
  curl->stopRequested = [&] { return stop.load(); };
  Prepare(*curl, answer, silent.Url());
  // The stop comes while the request waits for its answer.
  std::thread stopper([&] {
    EXPECT_TRUE(silent.WaitForConnection(10000));
    stop = true;
  });
  const auto started = std::chrono::steady_clock::now();
  const int result = curl->SendRequest(false, nullptr, nullptr, nullptr, nullptr);
  const auto took = std::chrono::steady_clock::now() - started;
  stopper.join();
  EXPECT_EQ(result, CURLE_ABORTED_BY_CALLBACK);
  // The request's own time-out is 30 s.
  EXPECT_LT(took, 1s);
  // A stop that is already there sends nothing.
  EXPECT_EQ(curl->SendRequest(false, nullptr, nullptr, nullptr, nullptr), CURLE_ABORTED_BY_CALLBACK);
}

TEST(AnswerBoundsAndStop, ARequestWithAStopHookRunsNormallyUntilItStops) {
  RawHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  CResponseData answer("UTF-8", false, nullptr, nullptr);
  auto curl = NewRequest(false);
  curl->stopRequested = [] { return false; };
  Prepare(*curl, answer, server.Url("/a"));
  ASSERT_EQ(curl->SendRequest(false, nullptr, nullptr, nullptr, nullptr), CURLE_OK);
  EXPECT_EQ(answer.GetStatusCode(), 200);
  EXPECT_EQ(answer.GetBody(), L"hello");
}

TEST(AnswerBoundsAndStop, AHugeErrorPageKeepsItsStartAndIsCutAfterADrain) {
  const std::string page(3 * 1024 * 1024, 'e');
  RawHttpServer server("HTTP/1.1 500 Broken\r\nContent-Length: " + std::to_string(page.size()) +
                       "\r\nConnection: close\r\n\r\n" + page);
  CResponseData answer("UTF-8", false, nullptr, nullptr);
  auto curl = NewRequest(false);
  Prepare(*curl, answer, server.Url("/error"));
  EXPECT_EQ(curl->SendRequest(false, nullptr, nullptr, nullptr, nullptr), CURLE_WRITE_ERROR);
  EXPECT_TRUE(answer.errorBodyCut);
  EXPECT_EQ(answer.GetStatusCode(), 500);
  EXPECT_EQ(answer.bodyText, std::string(CResponseData::kErrorBodyKept, 'e'));
  EXPECT_LT(answer.errorBodyRead, page.size());
  EXPECT_FALSE(answer.bodyCapReached);
}

TEST(AnswerBoundsAndStop, ATextAnswerPastItsBoundIsRefused) {
  const std::string page(2 * 1024 * 1024, 'p');
  RawHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) +
                       "\r\nConnection: close\r\n\r\n" + page);
  CResponseData answer("UTF-8", false, nullptr, nullptr);
  answer.maxBufferedBody = 1024 * 1024;
  auto curl = NewRequest(false);
  Prepare(*curl, answer, server.Url("/page"));
  EXPECT_EQ(curl->SendRequest(false, nullptr, nullptr, nullptr, nullptr), CURLE_WRITE_ERROR);
  EXPECT_TRUE(answer.bodyCapReached);
  EXPECT_LE(answer.bodyText.size(), answer.maxBufferedBody);
}

}  // namespace
