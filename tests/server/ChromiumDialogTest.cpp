// Headless Chromium (Debian's, with a fresh profile under the test's root)
// opens the testkit file dialog page from a listed origin; its button asks
// the local server for the user's file dialog, the velotray stand-in
// answers by posting the list to "/response", and the page shows the list.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "tests/server/ChromiumPageFixture.h"
#include "tests/server/HeadlessChromium.h"
#include "tests/support/TestSupport.h"
#include "tray/WebsocketTrayClient.h"

namespace fs = std::filesystem;

namespace {

constexpr char kDialogPage[] = "dialog.html";

class ChromiumDialog : public velo::test::ChromiumPageFixture<kDialogPage> {
 protected:
  void SetUp() override {
    if (ChromiumMissing()) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
    TrayFixture::SetUp();
    TrayClientStopping = false;
    CWebsocketTrayClient::GetInstance()->Stop();
  }
  void TearDown() override {
    if (ChromiumMissing()) return;
    CWebsocketTrayClient::GetInstance()->Stop();
    TrayFixture::TearDown();
  }
};

TEST_F(ChromiumDialog, TheButtonShowsTheListTheTrayPosted) {
  WriteScript(R"("actions":{"openFileDialog":{"silent":true,"post":{"path":"/response","form":{
      "_action":"fileinfo","_id":"${uuid}","_fileinfo":"[{\"filePath\":\"/home/p/a.txt\"},{\"filePath\":\"/home/p/b.txt\"}]"}}}})");
  const std::string url = Page()->Origin() + "/dialog.html?auto=1&http=" + std::to_string(httpPort_);
  const std::string dom = velo::test::RunHeadlessChromium(root_.path(), url, {"--virtual-time-budget=30000"});
  EXPECT_NE(dom.find("<span id=\"files\">/home/p/a.txt, /home/p/b.txt</span>"), std::string::npos) << dom;
}

}  // namespace
