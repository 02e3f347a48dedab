// A page request parked for the tray's later answer: its replies carry the
// server's reply lines with the request's CORS origin, the wait is bounded
// by "pageRequestWaitMs", and a stopping server fails it at once.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <thread>

#include "server/ReplyTexts.h"
#include "server/ServerContext.h"
#include "server/ServerParkedRequest.h"
#include "service/VelosvcConfig.h"
#include "tests/server/MemoryConnection.h"
#include "tests/support/TestSupport.h"

namespace {

using velo::test::MemoryConnection;

class ServerParkedRequest : public ::testing::Test {
 protected:
  void SetUp() override { previousWaitMs_ = CVelosvcConfig::GetInstance()->pageRequestWaitMs; }
  void TearDown() override { CVelosvcConfig::GetInstance()->pageRequestWaitMs = previousWaitMs_; }

  velo::test::ScopedVeloRoot root_;
  int previousWaitMs_ = 0;
};

TEST_F(ServerParkedRequest, TheAnswerCarriesTheRequestsOrigin) {
  CServerContext server({}, 1);
  MemoryConnection connection;
  const auto request = boost::make_shared<CServerParkedRequest>(connection, "http://page.test");
  std::thread tray([request] { request->Reply(200, "{\"value\":\"/home/p\"}"); });
  EXPECT_TRUE(WaitParkedRequest(server, request));
  tray.join();
  EXPECT_EQ(connection.written, SuccessReplyText("http://page.test", "{\"value\":\"/home/p\"}"));
  EXPECT_FALSE(request->Fail()) << "one reply only";
}

TEST_F(ServerParkedRequest, TheWaitIsBoundedAndAStopFailsItAtOnce) {
  CVelosvcConfig::GetInstance()->pageRequestWaitMs = 50;
  CServerContext server({}, 1);
  MemoryConnection timedOut;
  EXPECT_FALSE(WaitParkedRequest(server, boost::make_shared<CServerParkedRequest>(timedOut, "")));
  EXPECT_EQ(timedOut.written, FailureReplyText(""));

  CVelosvcConfig::GetInstance()->pageRequestWaitMs = 600000;
  MemoryConnection stopped;
  const auto request = boost::make_shared<CServerParkedRequest>(stopped, "http://page.test");
  std::thread worker([&] { WaitParkedRequest(server, request); });
  // The worker may not have parked it yet when the stop comes: either way
  // it is failed and the worker returns.
  server.Stop();
  worker.join();
  EXPECT_EQ(stopped.written, FailureReplyText("http://page.test"));
  MemoryConnection late;
  EXPECT_FALSE(WaitParkedRequest(server, boost::make_shared<CServerParkedRequest>(late, "")));
  EXPECT_EQ(late.written, FailureReplyText(""));
}

}  // namespace
