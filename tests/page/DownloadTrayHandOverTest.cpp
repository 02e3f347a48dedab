// Command downloads the user's tray program runs: a download folder only
// the velotray stand-in sees hands the job to the tray; the files a remote
// command adds and the proxy question go to the tray as they came, and the
// tray watch ends the job once the tray is gone.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "common/JsonValue.h"
#include "common/StringConvert.h"
#include "notify/RetryTransferManagerThread.h"
#include "page/download/ActivateDownloadTransferThread.h"
#include "platform/ProcessControl.h"
#include "tests/page/ActivateTestSupport.h"
#include "tests/page/DownloadTestSupport.h"
#include "tests/tray/TrayFixture.h"
#include "tray/VelotrayManager.h"
#include "tray/WebsocketTrayClient.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velo::test::JsonQuote;
using velo::test::WaitUntil;

namespace {

// Bounds each one-shot exchange with the tray.
constexpr int kExchangeMs = 10000;

class DownloadTrayHandOver : public velo::test::TrayLinkFixture {
 protected:
  DownloadTrayHandOver() : TrayLinkFixture(kExchangeMs) {}
  void SetUp() override {
    env_ = std::make_unique<velo::test::ActivateEnvironment>();
    TrayLinkFixture::SetUp();
    // Not a mapped drive; the tray finds the folder, takes the download,
    // the added files, and knows one proxy list.
    WriteScript(R"("actions":{"networkDrive":{"payload":"{}"},"existFile":{"payload":"{\"value\":true}"},)"
                R"("transferStart":{"payload":"true"},"addDownloadFiles":{"payload":"true"},)"
                R"("getProxyUrlList":{"payload":"[\"http://proxy-a:3128\",\"socks5://proxy-b:1080\"]"}})");
    trayPid_ = StartTray(TrayArgs(user_));
    ASSERT_NE(trayPid_, 0);
    const std::wstring user(user_.begin(), user_.end());
    ASSERT_TRUE(velo::test::WaitFor(
        [&] { return CVelotrayManager::GetInstance()->GetTrayPorts().count(user) == 1; }, 10000));
  }
  void TearDown() override {
    TrayLinkFixture::TearDown();
    env_.reset();
    // The jobs are gone: the tray link's session threads, some made by a
    // job on its way out, end here rather than unjoined at the process's exit.
    CWebsocketTrayClient::GetInstance()->Stop();
  }

  // A download into a folder the service cannot see and the tray finds.
  boost::shared_ptr<CActivateDownloadTransferThread> TrayDownload(const std::string& id) {
    const fs::path hidden = root_.path() / "only-the-tray-sees-this";
    const auto info = velo::test::ParsedDownload(
        id, R"({"rootpath":)" + JsonQuote(hidden.string()) +
                R"(,"files":[{"fileId":"f","printFileName":"f.bin","fileSize":10,)"
                R"("downloadUrl":"http://127.0.0.1:9/f.bin"}]})");
    if (!info) return {};
    env_->manager->PushDownload(info);
    boost::shared_ptr<CActivateDownloadTransferThread> thread;
    // The tray took it: the job no longer runs here, and its watch starts.
    if (!WaitUntil(
            [&] {
              return (thread = env_->manager->FindDownloadThread(id)) && thread->IsHandedToTray() &&
                     !thread->IsRunning();
            },
            10s))
      return {};
    return thread;
  }
  bool TrayGot(const std::string& part) const {
    for (const std::string& text : RequestTexts())
      if (text.find(part) != std::string::npos) return true;
    return false;
  }

  std::unique_ptr<velo::test::ActivateEnvironment> env_;
  pid_t trayPid_ = 0;
};

TEST_F(DownloadTrayHandOver, TheTrayTakesAddedFilesAndAnswersTheProxyList) {
  const auto thread = TrayDownload("tray-down");
  ASSERT_TRUE(thread);
  ASSERT_TRUE(velo::test::WaitFor([&] { return TrayGot(R"("action":"transferStart")"); }, 10000));
  EXPECT_FALSE(thread->GetManager()) << "no job manager runs here";

  // The tray gets the command's parameter text unchanged.
  const std::wstring parameter =
      LR"({"transferID":"tray-down","isFinish":true,"fileInfoList":[{"printFileName":"a \"b\".bin"}]})";
  WJsonDocument command;
  command.Parse(parameter.c_str());
  ASSERT_TRUE(command.IsObject());
  EXPECT_TRUE(thread->AddDownloadFiles(command[L"fileInfoList"], true, parameter));
  bool forwarded = false;
  for (const std::string& text : RequestTexts()) {
    rapidjson::Document request;
    request.Parse(text.c_str());
    if (request.HasParseError() || !request.IsObject()) continue;
    const auto member = [&](const char* name) {
      return request.HasMember(name) && request[name].IsString() ? std::string(request[name].GetString())
                                                                   : std::string();
    };
    if (member("action") != "addDownloadFiles") continue;
    forwarded = true;
    EXPECT_EQ(member("transferId"), "tray-down") << text;
    EXPECT_EQ(member("param"), WideToUtf8(parameter)) << text;
  }
  EXPECT_TRUE(forwarded);

  // The proxy list is the tray's, as it answered.
  EXPECT_EQ(thread->GetProxyUrlList(L"http://127.0.0.1:9/f.bin"),
            (std::vector<std::wstring>{L"http://proxy-a:3128", L"socks5://proxy-b:1080"}));
  EXPECT_TRUE(TrayGot(R"({"action":"getProxyUrlList","url":"http://127.0.0.1:9/f.bin"})"));
}

TEST_F(DownloadTrayHandOver, AJobWhoseTrayIsKilledIsErasedAndLeftToTheRetryScheduler) {
  const auto thread = TrayDownload("tray-killed");
  ASSERT_TRUE(thread);
  for (const velo::test::TrayLogLine& start : Events("start")) {
    ::kill(start.pid, SIGKILL);
    velo::platform::WaitProcessEnd(start.pid, 2000);
  }
  // The watch looks once a second.
  ASSERT_TRUE(WaitUntil([&] { return env_->manager->FindDownloadThread("tray-killed") != thread; }, 10s));
  EXPECT_TRUE(thread->terminated);
  // A job that never ran here is due at once: the scheduler may have
  // launched it again already.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return CRetryTransferManagerThread::GetInstance()->FindRetryTransfer(L"tray-killed") ||
               env_->manager->HasDownloadThread("tray-killed");
      },
      10s));
}

}  // namespace
