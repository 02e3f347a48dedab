// Command uploads the user's tray program runs: a source only the velotray
// stand-in sees hands the job to the tray, and the tray watcher ends the
// job once the tray is gone.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "notify/RetryTransferManagerThread.h"
#include "page/upload/ActivateTransferThread.h"
#include "platform/ProcessControl.h"
#include "tests/page/ActivateTestSupport.h"
#include "tests/tray/TrayFixture.h"
#include "tray/VelotrayManager.h"
#include "tray/WebsocketTrayClient.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velo::test::WaitUntil;

namespace {

class TrayTransferRun : public velo::test::TrayFixture {
 protected:
  void SetUp() override {
    env_ = std::make_unique<velo::test::ActivateEnvironment>();
    TrayFixture::SetUp();
    WriteScript(R"("actions":{"existFile":{"payload":"{\"value\":true}"},"transferStart":{"payload":"true"}})");
    trayPid_ = StartTray(TrayArgs(user_));
    ASSERT_NE(trayPid_, 0);
    const std::wstring user(user_.begin(), user_.end());
    ASSERT_TRUE(velo::test::WaitFor(
        [&] { return CVelotrayManager::GetInstance()->GetTrayPorts().count(user) == 1; }, 10000));
  }
  void TearDown() override {
    TrayFixture::TearDown();
    env_.reset();
    // The jobs are gone: the tray link's session threads, some made by a
    // job on its way out, end here rather than unjoined at the process's exit.
    CWebsocketTrayClient::GetInstance()->Stop();
  }

  // An upload of a path the service cannot read and the tray sees.
  boost::shared_ptr<CActivateTransferThread> TrayUpload(const std::string& id) {
    const fs::path hidden = root_.path() / "only-the-tray-sees-this.bin";
    env_->manager->PushUpload(velo::test::UploadRequest(id, server_.server->url(), velo::test::FilesOf(hidden)));
    if (!env_->Drain()) return {};
    const auto thread = env_->manager->FindUploadThread(id);
    if (!thread || !WaitUntil([&] { return thread->GetTrayWatcherId() != boost::thread::id(); }, 10s)) return {};
    return thread;
  }

  std::unique_ptr<velo::test::ActivateEnvironment> env_;
  velo::test::ServerUnderTest server_{velo::test::VerifyingServer()};
  pid_t trayPid_ = 0;
};

TEST_F(TrayTransferRun, TheTrayRunsTheJobAndItsEndEndsTheJob) {
  const auto thread = TrayUpload("tray-up");
  ASSERT_TRUE(thread);
  EXPECT_TRUE(thread->trayTransfer);
  EXPECT_TRUE(thread->IsRunning()) << "the tray took it";
  EXPECT_FALSE(thread->GetManager()) << "no job manager runs here";
  ASSERT_TRUE(WaitEvents("request", 1));
  bool handedOver = false;
  for (const std::string& text : RequestTexts())
    handedOver = handedOver || text.find(R"("action":"transferStart")") != std::string::npos;
  EXPECT_TRUE(handedOver);

  // A second start starts no second watcher.
  const boost::thread::id watcher = thread->GetTrayWatcherId();
  EXPECT_TRUE(thread->StartTrayWatcher());
  EXPECT_EQ(thread->GetTrayWatcherId(), watcher);

  // The tray is gone: the job ends, and the retry scheduler keeps it.
  for (const velo::test::TrayLogLine& start : Events("start")) {
    ::kill(start.pid, SIGKILL);
    velo::platform::WaitProcessEnd(start.pid, 2000);
  }
  ASSERT_TRUE(WaitUntil([&] { return env_->manager->FindUploadThread("tray-up") != thread; }, 10s));
  EXPECT_TRUE(thread->terminated);
  // A job that never ran here is due at once: the scheduler may have
  // launched it again already.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return CRetryTransferManagerThread::GetInstance()->FindRetryTransfer(L"tray-up") ||
               env_->manager->HasUploadThread("tray-up");
      },
      10s));
}

TEST_F(TrayTransferRun, AThreadStoppedWhileItsWatcherWaitsGoesAtOnce) {
  auto info = velo::test::UploadRequest("tray-stop", server_.server->url(), "[]");
  ASSERT_TRUE(info);
  auto thread = std::make_unique<CActivateTransferThread>(info);
  ASSERT_TRUE(thread->StartTrayWatcher());
  // The watcher has made a check and waits for its next one.
  ASSERT_TRUE(WaitUntil([&] { return thread->GetTrayWatcherId() != boost::thread::id(); }, 5s));
  const auto begin = std::chrono::steady_clock::now();
  thread.reset();
  // Within the watcher's second between two checks (joining the threads
  // alone took close to 0.8 s with the sanitizers on a loaded machine).
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 950ms);
}

}  // namespace
