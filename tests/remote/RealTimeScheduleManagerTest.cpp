// The rows of the real-time schedule store that the upload jobs write: the
// watched folder kept protected under its scheduleId, a second write
// replacing the first, and which stored schedules are taken up.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "remote/RealTimeScheduleManager.h"
#include "store/SqliteFile.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

class RealTimeScheduleManagerTest : public ::testing::Test {
 protected:
  RealTimeScheduleManagerTest() { manager.rootFolder = (root.path() / "data").string(); }

  std::string Stored(const std::string& sql) {
    CSqliteFile file;
    if (!file.OpenExisting((root.path() / "data" / "fileInfo" / "realTime").string(), "")) return "<no store>";
    SqlRows rows;
    if (!file.Query(sql, {}, rows) || rows.rows.empty() || !rows.rows[0][0]) return "<no row>";
    return *rows.rows[0][0];
  }

  velo::test::ScopedVeloRoot root;
  CRealTimeScheduleManager manager;
};

TEST_F(RealTimeScheduleManagerTest, AScheduleIsStoredOnceWithItsFolderProtected) {
  EXPECT_FALSE(manager.UpsertRealTimeSchedule("s-1", L"/home/u/watched", false)) << "the store is not open";
  EXPECT_FALSE(manager.AddRealTimeSchedule("s-1"));
  ASSERT_TRUE(manager.OpenRealTimeDB());
  ASSERT_TRUE(manager.UpsertRealTimeSchedule("s-1", L"/home/u/watched", false));
  ASSERT_TRUE(manager.UpsertRealTimeSchedule("s-1", L"/home/u/O'Neil", false));
  EXPECT_EQ(Stored("SELECT COUNT(*) FROM realTime_table"), "1");
  EXPECT_EQ(Stored("SELECT COUNT(*) FROM realTime_table WHERE MonitoringPath LIKE '%home%'"), "0");

  const RealTimeScheduleInfo info = manager.SelectRealTimeSchedule("s-1");
  EXPECT_EQ(info.scheduleId, "s-1");
  EXPECT_EQ(info.MonitoringPath, L"/home/u/O'Neil");
  EXPECT_FALSE(info.isTray);
  EXPECT_TRUE(manager.AddRealTimeSchedule("s-1"));
}

TEST_F(RealTimeScheduleManagerTest, OnlyStoredSchedulesTheServiceWatchesAreTakenUp) {
  ASSERT_TRUE(manager.OpenRealTimeDB());
  ASSERT_TRUE(manager.UpsertRealTimeSchedule("tray", L"/home/u/t", true));
  ASSERT_TRUE(manager.UpsertRealTimeSchedule("empty", L"", false));
  const struct {
    const char* scheduleId;
    bool found;
    bool taken;
  } cases[] = {{"tray", true, false}, {"empty", false, false}, {"missing", false, false}, {"", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheduleId);
    EXPECT_EQ(manager.SelectRealTimeSchedule(c.scheduleId).scheduleId.empty(), !c.found);
    EXPECT_EQ(manager.AddRealTimeSchedule(c.scheduleId), c.taken);
  }
  EXPECT_TRUE(manager.SelectRealTimeSchedule("tray").isTray);
}

}  // namespace
