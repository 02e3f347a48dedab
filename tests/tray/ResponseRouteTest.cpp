// The local HTTP server's "/response" route as a tray program uses it: raw
// HTTP requests on 127.0.0.1 and the exact replies.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "tests/tray/ParkedPageServer.h"
#include "tests/tray/TrayFixture.h"
#include "tests/tray/TrayRecorders.h"
#include "tray/VelotrayManager.h"

using velo::test::TrayFixture;

namespace {

using velo::test::HttpExchange;

std::string FormPost(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields)
    body += "--B0undary\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  body += "--B0undary--\r\n";
  return "POST /response HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
         "Content-Type: multipart/form-data; boundary=B0undary\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class ResponseRoute : public TrayFixture {};

TEST_F(ResponseRoute, RepliesPlainlyAndStoresReportedPorts) {
  const std::string plain = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(HttpExchange(httpPort_, FormPost({{"_action", "somethingElse"}})), plain);
  // A port text that is no number stores 0 (nothing to check it against).
  EXPECT_EQ(HttpExchange(httpPort_, FormPost({{"_action", "port"},
                                          {"_inputUserName", "carol"},
                                          {"_userName", "carol"},
                                          {"_port", "12ab"}})),
            plain);
  const auto ports = CVelotrayManager::GetInstance()->GetTrayPorts();
  ASSERT_EQ(ports.count(L"carol"), 1u);
  EXPECT_EQ(ports.at(L"carol"), 0);
  // A value beyond what a tray sends is not read.
  EXPECT_EQ(HttpExchange(httpPort_, FormPost({{"_action", std::string(5000, 'p')}})).rfind("HTTP/1.1 500 ", 0), 0u);
  // Any other path is no route.
  EXPECT_EQ(HttpExchange(httpPort_, "GET /other HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                .rfind("HTTP/1.1 404", 0),
            0u);
}

TEST_F(ResponseRoute, PostedResultsAnswerTheRequestsParkedUnderTheirId) {
  const auto page = boost::make_shared<velo::test::RecordingPageSession>();
  CVelotrayManager::GetInstance()->AddWaitingSessionRequest(L"r1", "directoryDialog", page);
  HttpExchange(httpPort_, FormPost({{"_action", "dirPath"}, {"_id", "r1"}, {"_dirPath", "/home/p/d"}}));
  ASSERT_TRUE(page->WaitCount(1));
  EXPECT_EQ(page->Texts()[0],
            R"({"uuid":"r1","action":"directoryDialog","result":{"success":true,"value":"/home/p/d"}})");
}

}  // namespace
