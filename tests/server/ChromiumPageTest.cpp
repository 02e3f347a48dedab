// Headless Chromium (Debian's chromium, started by the test with a fresh
// profile under the test's root) opens the testkit test page and asks the
// local server for its version over HTTP and HTTPS, and the local WebSocket
// server over ws and wss, the certificate accepted by its key hash. From an
// unlisted origin the fetches fail and no socket opens.
#include <gtest/gtest.h>

#include <filesystem>

#include "server/MongooseServer.h"
#include "server/ServerCertificate.h"
#include "server/WebsocketServer.h"
#include "tests/server/HeadlessChromium.h"
#include "tests/server/StaticPageServer.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

using velo::test::kChromium;

class ChromiumPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kChromium)) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
    page_ = std::make_unique<velo::test::StaticPageServer>(
        velo::test::ReadFile(fs::path(VELO_SOURCE_DIR) / "testkit" / "page" / "version.html"));
  }
  void TearDown() override {
    CMongooseServer::ReleaseInstance();
    CWebsocketServer::ReleaseInstance();
  }

  void StartServer(const std::string& allowedOrigin) {
    const fs::path conf = root_.path() / "server.conf";
    velo::test::WriteFile(conf, "{\"listening_ports\":\"0\",\"ssl_port\":\"0\",\"num_threads\":\"4\","
                                "\"fallback_ports\":false,\"websocket_server_port\":0,\"allowed_origins\":[\"" +
                                    allowedOrigin + "\"]}");
    ASSERT_TRUE(CMongooseServer::GetInstance()->Start(conf.string()));
    CWebsocketServer::GetInstance()->Start(conf.string());
    ASSERT_TRUE(CWebsocketServer::GetInstance()->Listening());
  }

  // The page's DOM once both answers are in (or the time budget ran out).
  std::string OpenPage() {
    const auto server = CMongooseServer::GetInstance();
    const std::string url = page_->Origin() + "/version.html?http=" + server->listeningPort +
                            "&https=" + server->tlsPort +
                            "&ws=" + std::to_string(CWebsocketServer::GetInstance()->port) + "&hold";
    return velo::test::RunHeadlessChromium(
        root_.path(), url,
        {"--ignore-certificate-errors-spki-list=" + velo::test::SpkiHash(velo::test::ReadFile(ServerCertificatePath())),
         "--virtual-time-budget=20000"});
  }

  velo::test::ScopedVeloRoot root_;
  std::unique_ptr<velo::test::StaticPageServer> page_;
};

TEST_F(ChromiumPage, AListedOriginGetsTheVersionOverHttpHttpsWsAndWss) {
  StartServer(page_->Origin());
  const std::string dom = OpenPage();
  EXPECT_NE(dom.find("<span id=\"http\">version 2.4.5.550</span>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<span id=\"https\">version 2.4.5.550</span>"), std::string::npos) << dom;
  const std::string envelope =
      R"({"uuid":"page-1","action":"version","result":{"success":true,"value":"2.4.5.550"}})";
  EXPECT_NE(dom.find("<span id=\"ws\">answer " + envelope + "</span>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<span id=\"wss\">answer " + envelope + "</span>"), std::string::npos) << dom;
}

TEST_F(ChromiumPage, AnUnlistedOriginsFetchesFail) {
  StartServer("http://127.0.0.1:1");
  const std::string dom = OpenPage();
  EXPECT_NE(dom.find("<span id=\"http\">failed: "), std::string::npos) << dom;
  EXPECT_NE(dom.find("<span id=\"https\">failed: "), std::string::npos) << dom;
  EXPECT_NE(dom.find("<span id=\"ws\">failed: "), std::string::npos) << dom;
  EXPECT_NE(dom.find("<span id=\"wss\">failed: "), std::string::npos) << dom;
  EXPECT_EQ(dom.find("2.4.5.550"), std::string::npos) << dom;
}

}  // namespace
