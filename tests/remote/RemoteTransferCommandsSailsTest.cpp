// The remote transfer commands as the server sends them: each command
// encrypted by the Sails app of testkit/dispatch to the paired agent, the
// reply read as the app decrypted it. Behind the commands run the
// activation manager, the transfer state store and the retry scheduler of a
// fresh agent root, with the fake transfer server as the downloads' source.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/StringConvert.h"
#include "notify/RetryTransferManagerThread.h"
#include "remote/command/RemoteTransferCommands.h"
#include "tests/remote/DispatchCommandFixture.h"
#include "tests/remote/DownloadCommandScene.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velo::test::JsonQuote;
using velo::test::WaitUntil;

namespace {

class RemoteTransferCommandsSailsTest : public velo::test::DispatchCommandFixture {
 protected:
  void SetUp() override {
    // The agent's stores first: the tray link's settings go on top of them.
    env_ = std::make_unique<velo::test::ActivateEnvironment>();
    DispatchCommandFixture::SetUp();
    RegisterRemoteTransferCommands();
    scene_ = std::make_unique<velo::test::DownloadCommandScene>(*env_, server_,
                                                                fs::canonical(root_.path()) / "downloads");
    ASSERT_NO_FATAL_FAILURE(Pair());
  }
  void TearDown() override {
    DispatchCommandFixture::TearDown();
    scene_.reset();
    env_.reset();
  }

  std::unique_ptr<velo::test::ActivateEnvironment> env_;
  velo::test::ServerUnderTest server_{velo::test::VerifyingServer()};
  std::unique_ptr<velo::test::DownloadCommandScene> scene_;
};

TEST_F(RemoteTransferCommandsSailsTest, DownloadRunsToCompletion) {
  EXPECT_EQ(Run("d1", "download", scene_->DownloadParam("sails-down", 700000)), "true");
  ASSERT_NO_FATAL_FAILURE(scene_->ExpectArrivedWhole("sails-down"));
  // A completed download leaves nothing to resume.
  EXPECT_FALSE(env_->store->SelectTransferInfo("sails-down"));
}

TEST_F(RemoteTransferCommandsSailsTest, PauseAndResumeOfTheRunningDownload) {
  ASSERT_NO_FATAL_FAILURE(scene_->SlowRanges(300));
  EXPECT_EQ(Run("p1", "download", scene_->DownloadParam("sails-paused", 3000000)), "true");
  const auto thread = scene_->WaitRunning("sails-paused");
  ASSERT_TRUE(thread);
  // The running test answers the pause.
  EXPECT_EQ(Run("p2", "downloadPause", R"({"transferID":"sails-paused"})"), "true");
  ASSERT_TRUE(WaitUntil([&] { return !thread->IsRunning(); }, 60s));
  const auto stored = env_->store->SelectTransferInfo("sails-paused");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->isStopRetry);
  // Kept registered and stored: the resume is answered and the job goes on
  // to the end.
  ASSERT_NO_FATAL_FAILURE(scene_->SlowRanges(0));
  EXPECT_EQ(Run("p3", "downloadResume", R"({"transferID":"sails-paused"})"), "true");
  ASSERT_NO_FATAL_FAILURE(scene_->ExpectArrivedWhole("sails-paused"));
}

// A cancel of a transfer that waits for its retry: stopping keeps the
// request stored and marked stopped, otherwise its state goes; either way
// it leaves the retry queue and the answer is "true".
TEST_F(RemoteTransferCommandsSailsTest, CancelOfATransferNotRunningEndsItsRetry) {
  const auto retry = CRetryTransferManagerThread::GetInstance();
  ASSERT_TRUE(retry);
  // The scheduler's time stands before any retry falls due.
  const boost::posix_time::ptime frozen = boost::posix_time::second_clock::universal_time();
  retry->SetClock([frozen] { return frozen; });
  const struct {
    const char* id;
    const char* stopRetryTransfer;
    bool keptStopped;
  } cases[] = {
      {"cancel-stop", "true", true},
      {"cancel-remove", "false", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_NO_FATAL_FAILURE(scene_->StoreDownload(c.id, 300000, false));
    const auto stored = env_->store->SelectTransferInfo(c.id);
    ASSERT_TRUE(stored);
    retry->AddRetryTransfer(stored);
    ASSERT_TRUE(retry->FindRetryTransfer(Utf8ToWide(c.id)));
    ASSERT_FALSE(env_->manager->HasDownloadThread(c.id));

    EXPECT_EQ(Run("c" + std::to_string(n++), "downloadCancel",
                  R"({"transferID":)" + JsonQuote(c.id) + R"(,"stopRetryTransfer":)" + c.stopRetryTransfer + "}"),
              "true");
    EXPECT_FALSE(retry->FindRetryTransfer(Utf8ToWide(c.id)));
    const auto after = env_->store->SelectTransferInfo(c.id);
    if (c.keptStopped) {
      ASSERT_TRUE(after);
      EXPECT_TRUE(after->isStopRetry);
    } else {
      EXPECT_FALSE(after);
    }
    EXPECT_FALSE(env_->manager->HasDownloadThread(c.id));
  }
}

TEST_F(RemoteTransferCommandsSailsTest, RetryTransferRelaunchesAStoredFailedDownloadAtOnce) {
  // Failed just now with its retries stopped: the scheduler would not take
  // it up by itself.
  ASSERT_NO_FATAL_FAILURE(scene_->StoreDownload("sails-failed", 600000, true));
  ASSERT_TRUE(CRetryTransferManagerThread::GetInstance());
  EXPECT_EQ(Run("r1", "retryTransfer", R"({"transferID":"sails-failed"})"), "true");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(scene_->target / "got.bin"); }, 60s));
  ASSERT_NO_FATAL_FAILURE(scene_->ExpectArrivedWhole("sails-failed"));
}

}  // namespace
