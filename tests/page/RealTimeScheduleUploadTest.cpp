// An upload of a folder for a real-time schedule, run by the activation
// manager against the fake transfer server: what it leaves for the
// schedule's watcher (the registry rows of the folder and its files, the
// stored schedule) and the watcher it starts once complete.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/StringConvert.h"
#include "remote/FileDBManager.h"
#include "remote/RealTimeScheduleManager.h"
#include "remote/RealTimeScheduleThread.h"
#include "tests/page/ActivateTestSupport.h"

namespace {

using namespace velo::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RealTimeScheduleUploadTest : public ::testing::Test {
 protected:
  RealTimeScheduleUploadTest() {
    CFileDBManager::GetInstance()->rootFolder = env.data.string();
    schedules = CRealTimeScheduleManager::GetInstance();
    schedules->rootFolder = env.data.string();
    EXPECT_TRUE(schedules->OpenRealTimeDB());
  }
  ~RealTimeScheduleUploadTest() override {
    schedules.reset();
    CRealTimeScheduleManager::ReleaseInstance();
    CFileDBManager::ReleaseInstance();
  }

  ActivateEnvironment env;
  ServerUnderTest server{VerifyingServer()};
  boost::shared_ptr<CRealTimeScheduleManager> schedules;
};

TEST_F(RealTimeScheduleUploadTest, AFinishedFolderUploadLeavesItsRowsItsScheduleAndARunningWatcher) {
  const fs::path folder = env.root.path() / "live";
  fs::create_directories(folder);
  WriteFile(folder / "one.txt", "1");
  WriteFile(folder / "two.txt", "22");
  const std::string schedule = "sched-rt";
  const auto info = UploadRequest("rt-upload", server.server->url(), "[" + JsonQuote(folder.string() + "/") + "]",
                                  262144,
                                  R"(,"scheduleId":"sched-rt","send-filetype":"realTime","isRealTimeSchedule":true)");
  ASSERT_TRUE(info);
  env.manager->PushUpload(info);
  ASSERT_TRUE(env.Drain());
  ASSERT_TRUE(WaitUntil([&] { return !env.manager->HasUploadThread("rt-upload"); }, 120s));

  const RealTimeScheduleInfo stored = schedules->SelectRealTimeSchedule(schedule);
  EXPECT_EQ(stored.scheduleId, schedule);
  EXPECT_EQ(CRealTimeScheduleThread::NormaliseFolder(stored.MonitoringPath), Utf8ToWide(folder.string()));
  EXPECT_FALSE(stored.isTray);

  const auto watcher = schedules->FindWatcher(schedule);
  ASSERT_TRUE(watcher) << "the schedule's watcher runs";
  EXPECT_TRUE(watcher->IsNotifyRunning());
  EXPECT_TRUE(WaitUntil([&] { return !watcher->IsScanRunning(); }, 10s));
  EXPECT_TRUE(watcher->IsWatchRunning());
  EXPECT_FALSE(watcher->IsChanged()) << "every file there was sent";

  // The registry, open while the watcher runs, holds the folder and files.
  const auto registry = CFileDBManager::GetInstance();
  FileDataInfo row;
  EXPECT_TRUE(registry->SelectFileInfo(schedule, Utf8ToWide(folder.string()), row));
  ASSERT_TRUE(registry->SelectFileInfo(schedule, Utf8ToWide((folder / "two.txt").string()), row));
  EXPECT_EQ(row.fileSize, 2);
  EXPECT_TRUE(IsModifiedFile(schedule, Utf8ToWide((folder / "three.txt").string()), 3));
  EXPECT_FALSE(IsModifiedFile(schedule, Utf8ToWide((folder / "one.txt").string()), 1));
}

}  // namespace
