// The local HTTP server's "/response" route as a tray program uses it: raw
// HTTP requests on 127.0.0.1 and the exact replies.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "tests/support/TrayHeldConnection.h"
#include "tests/tray/ParkedPageServer.h"
#include "tests/tray/TrayFixture.h"
#include "tests/tray/TrayRecorders.h"
#include "tray/VelotrayManager.h"

using velo::test::TrayFixture;

namespace {

using velo::test::HttpExchange;
using velo::test::TrayHeldExchange;

const char kPlainFailure[] =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n";

// Only the accounts that run a tray program may post to the route, so each
// test runs one for this account first and waits for its port report.
class ResponseRoute : public TrayFixture {
 protected:
  void StartOwnTray() {
    ASSERT_NE(StartTray(TrayArgs(user_)), 0);
    const std::wstring user(user_.begin(), user_.end());
    ASSERT_TRUE(velo::test::WaitFor([&] { return CVelotrayManager::GetInstance()->GetTrayPorts().count(user) == 1; },
                                    10000));
  }
};

TEST_F(ResponseRoute, RepliesPlainlyAndStoresReportedPorts) {
  const std::string plain = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n";
  // Without a tray of the posting account nothing is taken.
  EXPECT_EQ(HttpExchange(httpPort_, velo::test::ResponseFormPost({{"_action", "somethingElse"}})), kPlainFailure);
  StartOwnTray();
  // Nor from a process of this account that is no tray.
  EXPECT_EQ(HttpExchange(httpPort_, velo::test::ResponseFormPost({{"_action", "somethingElse"}})), kPlainFailure);
  EXPECT_EQ(TrayHeldExchange(httpPort_, velo::test::ResponseFormPost({{"_action", "somethingElse"}})), plain);
  // A port report for another account than the poster's changes nothing.
  EXPECT_EQ(TrayHeldExchange(httpPort_, velo::test::ResponseFormPost({{"_action", "port"},
                                          {"_inputUserName", "carol"},
                                          {"_userName", "carol"},
                                          {"_port", "12ab"}})),
            kPlainFailure);
  EXPECT_EQ(CVelotrayManager::GetInstance()->GetTrayPorts().count(L"carol"), 0u);
  // A port text that is no number stores 0 (nothing to check it against).
  EXPECT_EQ(TrayHeldExchange(httpPort_, velo::test::ResponseFormPost({{"_action", "port"},
                                          {"_inputUserName", user_},
                                          {"_userName", user_},
                                          {"_port", "12ab"}})),
            plain);
  const auto ports = CVelotrayManager::GetInstance()->GetTrayPorts();
  ASSERT_EQ(ports.count(std::wstring(user_.begin(), user_.end())), 1u);
  EXPECT_EQ(ports.at(std::wstring(user_.begin(), user_.end())), 0);
  // A value beyond what a tray sends is not read.
  EXPECT_EQ(TrayHeldExchange(httpPort_, velo::test::ResponseFormPost({{"_action", std::string(5000, 'p')}})).rfind("HTTP/1.1 500 ", 0),
            0u);
  // Any other path is no route.
  EXPECT_EQ(HttpExchange(httpPort_, "GET /other HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                .rfind("HTTP/1.1 404", 0),
            0u);
}

TEST_F(ResponseRoute, PostedResultsAnswerTheRequestsParkedUnderTheirId) {
  StartOwnTray();
  const auto page = boost::make_shared<velo::test::RecordingPageSession>();
  const std::wstring user(user_.begin(), user_.end());
  CVelotrayManager::GetInstance()->AddWaitingSessionRequest(user, L"r1", "directoryDialog", page);
  TrayHeldExchange(httpPort_, velo::test::ResponseFormPost({{"_action", "dirPath"}, {"_id", "r1"}, {"_dirPath", "/home/p/d"}}));
  ASSERT_TRUE(page->WaitCount(1));
  EXPECT_EQ(page->Texts()[0],
            R"({"uuid":"r1","action":"directoryDialog","result":{"success":true,"value":"/home/p/d"}})");
}

}  // namespace
