// Headless Chromium opens the testkit upload page from a listed origin and
// uploads a 64 MiB file of this PC through the agent: "upload", then
// "uploadState" polled through the phases to "Complete" with the file's
// record, over fetch to "/webpage" and over wss. The activation manager
// runs the page upload against the fake transfer server, which must hold
// the file byte-identical.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "server/ServerCertificate.h"
#include "server/WebsocketServer.h"
#include "tests/page/ActivateTestSupport.h"
#include "tests/server/ChromiumPageFixture.h"
#include "tests/server/HeadlessChromium.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFileSize = 64u << 20;

constexpr char kUploadPage[] = "upload.html";

class ChromiumUpload : public velo::test::ChromiumPageFixture<kUploadPage> {
 protected:
  void SetUp() override {
    if (ChromiumMissing()) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
    env_ = std::make_unique<velo::test::ActivateEnvironment>();
    TrayFixture::SetUp();
    const fs::path conf = root_.path() / "ws-server.conf";
    velo::test::WriteFile(conf, R"({"websocket_server_port":0,"allowed_origins":[")" + pageOrigin_ + "\"]}");
    CWebsocketServer::GetInstance()->Start(conf.string());
    ASSERT_TRUE(CWebsocketServer::GetInstance()->Listening());
    source_ = root_.path() / "big.bin";
    velo::test::WriteFile(source_, velo::test::RandomText(kFileSize, 60));
  }
  void TearDown() override {
    if (!env_) return;
    CWebsocketServer::ReleaseInstance();
    TrayFixture::TearDown();
    env_.reset();
  }

  // The page's DOM once it reached a final state (or its hold ran out).
  std::string Upload(const std::string& mode, const std::string& id) {
    const std::string url = Page()->Origin() + "/upload.html?hold&mode=" + mode +
                            "&http=" + std::to_string(httpPort_) +
                            "&ws=" + std::to_string(CWebsocketServer::GetInstance()->port) +
                            "&server=" + server_.server->url() + "&file=" + source_.string() + "&id=" + id +
                            "&slice=1048576&sessions=4&poll=100";
    return velo::test::RunHeadlessChromium(
        root_.path(), url,
        {"--ignore-certificate-errors-spki-list=" +
         velo::test::SpkiHash(velo::test::ReadFile(ServerCertificatePath()))});
  }
  void ExpectArrivedWhole(const std::string& dom, const std::string& id) {
    EXPECT_NE(dom.find("<span id=\"upload\">started</span>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<span id=\"state\">Complete</span>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<span id=\"files\">big.bin complete " + std::to_string(kFileSize) + "</span>"),
              std::string::npos)
        << dom;
    const std::string size = std::to_string(kFileSize);
    EXPECT_NE(dom.find("<span id=\"progress\">" + size + " of " + size + "</span>"), std::string::npos) << dom;
    EXPECT_TRUE(velo::test::ReadFile(server_.server->FilePath(id, "", "big.bin")) ==
                velo::test::ReadFile(source_))
        << "the server holds another file";
  }

  velo::test::ServerUnderTest server_;
  std::unique_ptr<velo::test::ActivateEnvironment> env_;
  fs::path source_;
};

TEST_F(ChromiumUpload, OverFetchToWebpage) { ExpectArrivedWhole(Upload("fetch", "chrome-fetch"), "chrome-fetch"); }

TEST_F(ChromiumUpload, OverWss) { ExpectArrivedWhole(Upload("wss", "chrome-wss"), "chrome-wss"); }

}  // namespace
