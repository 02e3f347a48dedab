// A page request parked for the tray's later answer: its replies carry the
// server's reply lines with the request's CORS origin; a module on its own
// waits for it, bounded by "pageRequestWaitMs"; a server parks only its own
// connections, and lets one go once its request was answered. (Parking on
// a running server: AccountWaitsTest.)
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
  MemoryConnection connection;
  const auto request = boost::make_shared<CServerParkedRequest>(connection, "http://page.test");
  std::thread tray([request] { request->Reply(200, "{\"value\":\"/home/p\"}"); });
  // A module on its own (no server) waits for the answer here.
  EXPECT_TRUE(ParkWith(nullptr, connection, request));
  WaitUnparked(nullptr, request);
  tray.join();
  EXPECT_EQ(connection.written, SuccessReplyText("http://page.test", "{\"value\":\"/home/p\"}"));
  EXPECT_FALSE(request->Fail()) << "one reply only";
}

TEST_F(ServerParkedRequest, WithoutAServerTheWaitIsBounded) {
  CVelosvcConfig::GetInstance()->pageRequestWaitMs = 50;
  MemoryConnection timedOut;
  const auto request = boost::make_shared<CServerParkedRequest>(timedOut, "");
  WaitUnparked(nullptr, request);
  EXPECT_EQ(timedOut.written, FailureReplyText(""));
  EXPECT_TRUE(request->IsAnswered());
}

TEST_F(ServerParkedRequest, AServerParksOnlyItsOwnConnectionsAndLetsThemGoOnAnswer) {
  CServerContext server({}, 1);
  MemoryConnection notItsOwn;
  const auto request = boost::make_shared<CServerParkedRequest>(notItsOwn, "");
  EXPECT_FALSE(ParkWith(&server, notItsOwn, request));
  EXPECT_TRUE(notItsOwn.written.empty()) << "a refused park writes nothing";
  // Whoever answers runs what waits for the answer, once.
  int after = 0;
  request->WhenAnswered([&] { ++after; });
  EXPECT_TRUE(request->Reply(200, "x"));
  request->WhenAnswered([&] { ++after; });
  EXPECT_EQ(after, 2);
}

}  // namespace
