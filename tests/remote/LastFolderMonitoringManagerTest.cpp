// The last-folder monitoring manager through the steps the service runs at
// start, stop and continue: one manager at a time, holding the data folder,
// the released one marked stopped.
#include <gtest/gtest.h>

#include "common/VeloSingleton.h"
#include "remote/LastFolderMonitoringManager.h"

namespace {

using Singleton = CVeloSingleton<CLastFolderMonitoringManager>;

TEST(LastFolderMonitoringManagerTest, StopAndContinueLeaveOneManagerHoldingTheRootFolder) {
  CLastFolderMonitoringManager::ReleaseInstance();
  ASSERT_FALSE(Singleton::Current());
  CLastFolderMonitoringManager::ReleaseInstance();  // never made: nothing happens
  EXPECT_FALSE(Singleton::Current());

  // Start.
  CLastFolderMonitoringManager::GetInstance()->rootFolder = "/data";
  const auto started = Singleton::Current();
  ASSERT_TRUE(started);
  EXPECT_FALSE(started->IsStopped());
  // Stop (or pause): the manager is marked stopped and let go.
  CLastFolderMonitoringManager::ReleaseInstance();
  EXPECT_TRUE(started->IsStopped());
  EXPECT_FALSE(Singleton::Current());
  // Continue: a fresh manager, empty until the start-up gives it the folder.
  const auto continued = CLastFolderMonitoringManager::GetInstance();
  EXPECT_NE(continued, started);
  EXPECT_TRUE(continued->rootFolder.empty());
  continued->rootFolder = "/data";
  EXPECT_EQ(CLastFolderMonitoringManager::GetInstance(), continued) << "one manager";
  EXPECT_EQ(Singleton::Current()->rootFolder, "/data");
  EXPECT_FALSE(continued->IsStopped());
  CLastFolderMonitoringManager::ReleaseInstance();
}

}  // namespace
