// The local HTTP server with the velotray stand-in: the tray's port report
// to "/response" and the "/webpage" trayVersion answer.
#include <gtest/gtest.h>

#include "server/ReplyTexts.h"
#include "tests/server/MemoryConnection.h"
#include "tests/server/RawHttpClient.h"
#include "tests/support/TrayHeldConnection.h"
#include "tests/tray/TrayFixture.h"
#include "tray/VelotrayManager.h"

namespace {

using velo::test::RawHttpClient;
using velo::test::TrayFixture;
using velo::test::WaitFor;

class ServerTray : public TrayFixture {
 protected:
  static std::string ReportText(const std::string& userName, const std::string& port, const std::string& headers) {
    const std::string body = velo::test::FormBody(
        {{"_action", "port"}, {"_inputUserName", userName}, {"_userName", userName}, {"_port", port}});
    return "POST /response HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
           "Content-Type: multipart/form-data; boundary=B0undary\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
  // Posted as a tray of this account posts it.
  std::string Report(const std::string& userName, const std::string& port, const std::string& headers = "") {
    return velo::test::TrayHeldExchange(httpPort_, ReportText(userName, port, headers));
  }
  // Posted by this test's own process, which is no tray.
  std::string ReportFromNoTray(const std::string& userName, const std::string& port) {
    RawHttpClient client(httpPort_);
    return client.Exchange(ReportText(userName, port, ""));
  }
  int KnownPort() {
    const auto ports = CVelotrayManager::GetInstance()->GetTrayPorts();
    const auto found = ports.find(std::wstring(user_.begin(), user_.end()));
    return found == ports.end() ? -1 : found->second;
  }
};

TEST_F(ServerTray, TakesTheTraysPortReportAndAnswersTrayVersion) {
  const std::string plain = PlainReplyText("");
  // A process of this account that is no tray is refused.
  EXPECT_EQ(ReportFromNoTray(user_, "4242"), kPlainFailureReplyText);
  EXPECT_EQ(KnownPort(), -1);

  WriteScript(R"("actions":{"version":{"payload":"{\"value\":\"9.8.7\"}"}})");
  ASSERT_NE(StartTray(TrayArgs(user_)), 0);
  ASSERT_TRUE(WaitFor([&] { return KnownPort() > 0; }, 10000)) << "the stand-in's report was taken";
  ASSERT_TRUE(WaitEvents("post", 1));
  EXPECT_EQ(Events("post").front().status, 200);
  const int port = KnownPort();

  RawHttpClient page(httpPort_);
  EXPECT_EQ(page.Exchange(velo::test::WebpagePost("trayVersion", "Host: 127.0.0.1\r\n")),
            SuccessReplyText("", "{\"value\":\"9.8.7\"}"));

  // A report that names a page, or another account than the poster's,
  // changes nothing.
  EXPECT_EQ(Report(user_, "1", "Origin: http://evil.test\r\n"), kPlainFailureReplyText);
  EXPECT_EQ(Report(user_, "1", "Referer: http://evil.test/x\r\n"), kPlainFailureReplyText);
  EXPECT_EQ(Report(user_ + "x", "1"), kPlainFailureReplyText);
  EXPECT_EQ(KnownPort(), port);
  // The tray's own account may post (the port text is checked by the
  // tray manager: a port that is not its listener is not taken).
  EXPECT_EQ(Report(user_, std::to_string(port)), plain);
  EXPECT_EQ(KnownPort(), port);
  EXPECT_EQ(ReportFromNoTray(user_, std::to_string(port)), kPlainFailureReplyText);
}

}  // namespace
