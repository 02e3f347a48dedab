// The rows of the real-time schedule store that the upload jobs write: the
// watched folder kept protected under its scheduleId, a second write
// replacing the first, which stored schedules are taken up and started, and
// rows that do not read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>
#include <string>

#include "remote/FileDBManager.h"
#include "remote/RealTimeScheduleManager.h"
#include "remote/RealTimeScheduleThread.h"
#include "store/SqliteFile.h"
#include "tests/support/TestSupport.h"

namespace {

using velo::platform::FileAccount;

namespace fs = std::filesystem;

class RealTimeScheduleManagerTest : public ::testing::Test {
 protected:
  RealTimeScheduleManagerTest() {
    manager.rootFolder = (root.path() / "data").string();
    CFileDBManager::GetInstance()->rootFolder = manager.rootFolder;
  }
  ~RealTimeScheduleManagerTest() override {
    manager.StopAll();
    CFileDBManager::ReleaseInstance();
  }

  bool Write(const std::string& sql) {
    CSqliteFile file;
    return file.OpenFile((root.path() / "data" / "fileInfo").string(), "realTime", CSqliteFile::kOpenReadWriteCreate,
                         "") &&
           file.Execute(sql);
  }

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
  EXPECT_FALSE(manager.UpsertRealTimeSchedule("s-1", L"/home/u/watched", false, FileAccount::Service()))
      << "the store is not open";
  EXPECT_FALSE(manager.AddRealTimeSchedule("s-1"));
  ASSERT_TRUE(manager.OpenRealTimeDB());
  ASSERT_TRUE(manager.UpsertRealTimeSchedule("s-1", L"/home/u/watched", false, FileAccount::Service()));
  ASSERT_TRUE(manager.UpsertRealTimeSchedule("s-1", L"/home/u/O'Neil", false, FileAccount::Service()));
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
  ASSERT_TRUE(manager.UpsertRealTimeSchedule("tray", L"/home/u/t", true, FileAccount::Service()));
  ASSERT_TRUE(manager.UpsertRealTimeSchedule("empty", L"", false, FileAccount::Service()));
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

// Ids that would lead out of "fileInfo" are never stored.
TEST_F(RealTimeScheduleManagerTest, AnIdThatIsNoPlainFolderNameIsRefused) {
  ASSERT_TRUE(manager.OpenRealTimeDB());
  for (const char* id : {"../x", "a/b", "..", ""}) {
    EXPECT_FALSE(manager.UpsertRealTimeSchedule(id, L"/w", false, FileAccount::Service())) << id;
    EXPECT_FALSE(manager.AddRealTimeSchedule(id)) << id;
  }
  EXPECT_EQ(Stored("SELECT COUNT(*) FROM realTime_table"), "0");
}

// The start takes every readable row the service watches, once: a tray row,
// a row copied under another id (its folder does not decrypt there), a
// row of no cipher text and a mark that is no integer are handled as the store reads them.
TEST_F(RealTimeScheduleManagerTest, TheStartTakesEveryReadableScheduleTheServiceWatchesOnce) {
  const fs::path watched = root.path() / "watched";
  fs::create_directories(watched);
  ASSERT_TRUE(manager.OpenRealTimeDB());
  ASSERT_TRUE(manager.UpsertRealTimeSchedule("own", watched.wstring(), false, FileAccount::Service()));
  ASSERT_TRUE(
      manager.UpsertRealTimeSchedule("missing", (root.path() / "missing").wstring(), false, FileAccount::Service()));
  ASSERT_TRUE(manager.UpsertRealTimeSchedule("tray", watched.wstring(), true, FileAccount::Service()));
  ASSERT_TRUE(Write("INSERT INTO realTime_table SELECT 'copied', MonitoringPath, 0, requester "
                    "FROM realTime_table WHERE scheduleId = 'own'"));
  ASSERT_TRUE(manager.UpsertRealTimeSchedule("odd", watched.wstring(), false, FileAccount::Service()));
  ASSERT_TRUE(Write("UPDATE realTime_table SET isTray = 'yes' WHERE scheduleId = 'odd'"));
  ASSERT_TRUE(Write("INSERT INTO realTime_table VALUES('garbage', 'bm90IGEgY2lwaGVy', 0, 'service')"));

  std::vector<std::string> listed;
  for (const auto& info : manager.SelectAllRealTimeSchedules()) listed.push_back(info.scheduleId);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"missing", "odd", "own", "tray"}));

  EXPECT_EQ(manager.StartRealTimeSchedules(), 3);
  EXPECT_TRUE(manager.FindWatcher("odd")) << "a mark that is no integer is not set";
  EXPECT_TRUE(manager.FindWatcher("own"));
  EXPECT_TRUE(manager.FindWatcher("missing"));
  EXPECT_FALSE(manager.FindWatcher("tray"));
  const auto own = manager.FindWatcher("own");
  EXPECT_EQ(manager.StartRealTimeSchedules(), 0) << "a second start starts nothing";
  EXPECT_TRUE(manager.AddRealTimeSchedule("own"));
  EXPECT_EQ(manager.FindWatcher("own"), own) << "no second watcher";

  manager.StopRealTimeSchedule("own");
  EXPECT_FALSE(manager.FindWatcher("own"));
  EXPECT_FALSE(own->IsWatchRunning());
  EXPECT_FALSE(own->IsNotifyRunning());
  manager.StopRealTimeSchedule("never");
}

// A schedule keeps the account whose page asked for it, so its watcher
// looks with that account's rights after a restart too; a row stored
// without one grants none.
TEST_F(RealTimeScheduleManagerTest, AScheduleKeepsTheAccountThatAskedForIt) {
  ASSERT_TRUE(manager.OpenRealTimeDB());
  const FileAccount user = FileAccount::User(1000, 1000, {27, 100});
  ASSERT_TRUE(manager.UpsertRealTimeSchedule("u", L"/home/u/w", false, user));
  EXPECT_EQ(manager.SelectRealTimeSchedule("u").requester, user);
  EXPECT_EQ(manager.SelectAllRealTimeSchedules().at(0).requester, user);
  ASSERT_TRUE(Write("UPDATE realTime_table SET requester = NULL WHERE scheduleId = 'u'"));
  EXPECT_TRUE(manager.SelectRealTimeSchedule("u").requester.IsNobody());
}

// A table made before the mark had its default is read as it is.
TEST_F(RealTimeScheduleManagerTest, ATableWithoutTheMarksDefaultIsReadAsItIs) {
  {
    CSqliteFile file;
    ASSERT_TRUE(file.OpenFile((root.path() / "data" / "fileInfo").string(), "realTime",
                              CSqliteFile::kOpenReadWriteCreate, ""));
    ASSERT_TRUE(file.Execute("CREATE TABLE realTime_table (scheduleId TEXT PRIMARY KEY, MonitoringPath TEXT, "
                             "isTray INTEGER)"));
  }
  ASSERT_TRUE(manager.OpenRealTimeDB());
  ASSERT_TRUE(manager.UpsertRealTimeSchedule("t", L"/w/t", true, FileAccount::Service()));
  ASSERT_TRUE(manager.UpsertRealTimeSchedule("s", L"/w/s", false, FileAccount::Service()));
  EXPECT_TRUE(manager.SelectRealTimeSchedule("t").isTray);
  EXPECT_FALSE(manager.SelectRealTimeSchedule("s").isTray);
  EXPECT_EQ(manager.SelectRealTimeSchedule("s").MonitoringPath, L"/w/s");
}

// A schedule belongs to whoever stored it: another account, or a page of
// any account against the machine's own schedule, neither replaces nor
// takes it over, while its own account may store it again (also with other
// groups); nobody stores none.
TEST_F(RealTimeScheduleManagerTest, AScheduleIsReplacedOnlyByItsOwnAccount) {
  ASSERT_TRUE(manager.OpenRealTimeDB());
  const FileAccount alice = FileAccount::User(1001, 1001, {});
  const FileAccount bob = FileAccount::User(1002, 1002, {});
  ASSERT_TRUE(manager.UpsertRealTimeSchedule("a", L"/home/alice/w", false, alice));
  ASSERT_TRUE(manager.UpsertRealTimeSchedule("m", L"/srv/machine", false, FileAccount::Service()));
  ASSERT_TRUE(Write("INSERT INTO realTime_table SELECT 'old', MonitoringPath, 0, NULL "
                    "FROM realTime_table WHERE scheduleId = 'a'"));
  const struct {
    const char* id;
    FileAccount requester;
    bool stored;
    // Whether the requester's job may use the schedule's registry: also for
    // an id nobody stored.
    bool mayUse = stored;
  } cases[] = {
      {"a", bob, false},
      {"a", FileAccount::Service(), false},
      {"a", FileAccount::Nobody(), false},
      {"m", alice, false},
      {"old", alice, false},
      {"old", FileAccount::Nobody(), false},
      {"new", FileAccount::Nobody(), false, true},
      {"a", FileAccount::User(1001, 1001, {27}), true},
      {"m", FileAccount::Service(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " by " + c.requester.ToText());
    const RealTimeScheduleInfo before = manager.SelectRealTimeSchedule(c.id);
    EXPECT_EQ(manager.MayUseSchedule(c.id, c.requester), c.mayUse);
    EXPECT_EQ(manager.UpsertRealTimeSchedule(c.id, L"/home/bob/taken", false, c.requester), c.stored);
    const RealTimeScheduleInfo after = manager.SelectRealTimeSchedule(c.id);
    if (c.stored) {
      EXPECT_EQ(after.MonitoringPath, L"/home/bob/taken");
      EXPECT_EQ(after.requester, c.requester);
    } else {
      EXPECT_EQ(after.MonitoringPath, before.MonitoringPath);
      EXPECT_EQ(after.requester, before.requester);
    }
  }
  EXPECT_TRUE(manager.MayUseSchedule("unknown", bob));
  EXPECT_EQ(Stored("SELECT COUNT(*) FROM realTime_table WHERE scheduleId = 'new'"), "0");
}

// An account holds at most its bound of schedules; storing one of them
// again still passes, another account and the machine are not held by it,
// and a removed one makes room.
TEST_F(RealTimeScheduleManagerTest, AnAccountHoldsAtMostItsBoundOfSchedules) {
  ASSERT_TRUE(manager.OpenRealTimeDB());
  const FileAccount alice = FileAccount::User(1001, 1001, {});
  const size_t bound = CRealTimeScheduleManager::kMaxSchedulesPerAccount;
  for (size_t i = 0; i < bound; ++i)
    ASSERT_TRUE(manager.UpsertRealTimeSchedule("a" + std::to_string(i), L"/w", false, alice)) << i;
  EXPECT_FALSE(manager.UpsertRealTimeSchedule("over", L"/w", false, alice));
  EXPECT_TRUE(manager.UpsertRealTimeSchedule("a0", L"/w/again", false, alice));
  EXPECT_TRUE(manager.UpsertRealTimeSchedule("bob", L"/w", false, FileAccount::User(1002, 1002, {})));
  for (size_t i = 0; i < bound + 4; ++i)
    EXPECT_TRUE(manager.UpsertRealTimeSchedule("m" + std::to_string(i), L"/w", false, FileAccount::Service()));
  ASSERT_TRUE(manager.DeleteRealTimeSchedule("a3"));
  EXPECT_TRUE(manager.UpsertRealTimeSchedule("over", L"/w", false, alice));
  EXPECT_FALSE(manager.UpsertRealTimeSchedule("over2", L"/w", false, alice));
  EXPECT_EQ(Stored("SELECT COUNT(*) FROM realTime_table WHERE requester LIKE '1001:%'"), std::to_string(bound));
}

}  // namespace
