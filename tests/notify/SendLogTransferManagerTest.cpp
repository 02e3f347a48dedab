// The log upload queue on a real store file and against the fake transfer
// server: rows as the sqlite3 command line sees them (protected url and
// path, the count kept across a second registration, a count that is not a
// number), the row at an offset, logs sent byte for byte (a file, a folder,
// an empty folder) with the row gone and the log kept, rows that are
// dropped without a request, a refusing server that ends uploading until
// the next start, and a release that does not wait for a stalled upload.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/InstallSecret.h"
#include "common/StringConvert.h"
#include "common/VeloSingleton.h"
#include "notify/SendLogTransferManager.h"
#include "platform/ServiceRunState.h"
#include "tests/store/StoreTestSupport.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "tests/support/RunningVelosvc.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;
namespace vp = velo::platform;
using namespace std::chrono_literals;

// One SelectLogInfo call as a test sees it: `found` is its return value, the other fields are its
// out-parameters. `count` goes in as well as out, so its value before the call matters.
struct Row {
  bool found = false;
  std::string transferId;
  std::wstring url, path;
  int32_t count = 0;
};

// The fixture opens the store but does not start the upload thread. Each test can so place its
// rows first and call Start itself, or work on the table with no thread taking rows away.
class SendLogTransferManagerTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    queue = boost::make_shared<CSendLogTransferManager>();
    // Must be set before OpenLogDB, which returns false without a base folder.
    queue->rootFolder = root_.string();
    ASSERT_TRUE(queue->OpenLogDB());
  }
  void TearDown() override {
    // Let go before the base fixture's teardown, since the queue has the store file open and a
    // test may have started its thread.
    queue.reset();
    StoreTest::TearDown();
  }

  fs::path LogFile() const { return StoreFile("log"); }

  // `countBefore` is what the count variable holds when SelectLogInfo gets it. With 7 passed in, a
  // 7 coming back means the call left the value alone, and any other number means it was written
  // from the row.
  Row Select(int32_t offset, int32_t countBefore = 0) {
    Row row;
    row.count = countBefore;
    row.found = queue->SelectLogInfo(offset, row.transferId, row.url, row.path, row.count);
    return row;
  }

  // Reads the table from outside the queue, so it sees only what is committed. Several tests poll
  // it: a count of 0 is their sign that the thread has dealt with every registered row.
  int RowCount() { return std::stoi(Sqlite3(LogFile(), "SELECT count(*) FROM log_table")); }

  // A log file of its own below the test's root.
  fs::path WriteLog(const std::string& relative, const std::string& bytes) {
    const fs::path path = veloRoot_.path() / "transferlogs" / relative;
    fs::create_directories(path.parent_path());
    WriteFile(path, bytes);
    return path;
  }

  // The files the server keeps, by their path below the transfer's "files"
  // folder.
  static std::map<std::string, std::string> ServerFiles(const ServerUnderTest& server) {
    // All transfers share this one map, so equal relative paths in two transfers would fall
    // together under one key; tests that count files give each log its own name. A folder has an
    // entry too, with "<folder>" as its value, which is how an empty one becomes visible and why a
    // log folder adds more entries than it has files.
    std::map<std::string, std::string> files;
    if (!fs::exists(server.root())) return files;
    for (const auto& transfer : fs::directory_iterator(server.root())) {
      const fs::path folder = transfer.path() / "files";
      // A transfer that the server knows but that has no "files" folder adds nothing to the map.
      if (!fs::is_directory(folder)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(folder))
        files[fs::relative(entry.path(), folder).string()] =
            entry.is_regular_file() ? ReadFile(entry.path()) : std::string("<folder>");
    }
    return files;
  }

  boost::shared_ptr<CSendLogTransferManager> queue;
};

TEST_F(SendLogTransferManagerTest, RowsKeepUrlAndPathProtectedAndTheirCountAcrossRegistrations) {
  // sqlite_master keeps the text of the CREATE statement, so even a change of spacing or column
  // order in the queue's statement fails here.
  EXPECT_EQ(Sqlite3(LogFile(), "SELECT sql FROM sqlite_master WHERE name = 'log_table'"),
            "CREATE TABLE log_table(transferId TEXT PRIMARY KEY, url TEXT, path TEXT, count INTEGER DEFAULT 0)");
  EXPECT_EQ(Mode(LogFile().parent_path()), 0700u);
  EXPECT_EQ(Mode(LogFile()), 0600u);

  const std::wstring url = L"http://logs.example.test/upload";
  const std::wstring path = L"/var/log/velotra/it's-a-transfer";
  ASSERT_TRUE(queue->UpsertLogInfo("t-1", url, path));
  // The command line joins columns with '|'. The line therefore begins with "t-1|", the id in
  // plain text, and ends with "|0", the default count; only the two columns between them must not
  // show their values.
  const std::string stored = Sqlite3(LogFile(), "SELECT transferId, url, path, count FROM log_table");
  EXPECT_EQ(stored.find("logs.example.test"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("velotra"), std::string::npos) << stored;
  EXPECT_EQ(stored.rfind("t-1|", 0), 0u) << stored;
  EXPECT_EQ(stored.substr(stored.size() - 2), "|0") << stored;

  // The 5 passed in must come back as the stored 0, which shows that a count of zero is written
  // out like any other number.
  Row row = Select(0, 5);
  ASSERT_TRUE(row.found);
  EXPECT_EQ(row.transferId, "t-1");
  EXPECT_EQ(row.url, url);
  EXPECT_EQ(row.path, path);
  EXPECT_EQ(row.count, 0);

  // The second registration of the same id replaces url and path but leaves the count at 3. A
  // single row afterwards shows that it changed the existing row and did not add one.
  ASSERT_TRUE(queue->UpdateLogCount("t-1", 3));
  ASSERT_TRUE(queue->UpsertLogInfo("t-1", L"http://other.test/", L"/elsewhere"));
  row = Select(0);
  EXPECT_EQ(row.url, L"http://other.test/");
  EXPECT_EQ(row.path, L"/elsewhere");
  EXPECT_EQ(row.count, 3);
  EXPECT_EQ(RowCount(), 1);

  // Values go in bound: a quote in the id is part of the id.
  ASSERT_TRUE(queue->UpsertLogInfo("o'brien", url, path));
  // Within an SQL literal a quote is written twice, so this looks for the id o'brien exactly as it
  // was registered.
  EXPECT_EQ(Sqlite3(LogFile(), "SELECT count(*) FROM log_table WHERE transferId = 'o''brien'"), "1");
  ASSERT_TRUE(queue->DeleteLogInfo("o'brien"));
  ASSERT_TRUE(queue->DeleteLogInfo("t-1"));
  EXPECT_EQ(RowCount(), 0);
  EXPECT_FALSE(Select(0).found);
}

TEST_F(SendLogTransferManagerTest, TheRowAtAnOffsetFollowsTheTablesOwnOrder) {
  for (const char* id : {"b", "a", "c"}) ASSERT_TRUE(queue->UpsertLogInfo(id, L"http://u/", L"/p"));
  // The expected order is read from the table and not assumed to be b, a, c as registered, because
  // a select without ORDER BY promises no order.
  std::vector<std::string> order;
  // A plain select of the whole table, as the queue makes it.
  std::string listed = Sqlite3(LogFile(), "SELECT * FROM log_table") + "\n";
  // Cuts the listing into lines and keeps the text before the first '|', the id. The newline added
  // above ends the last line too; without it the loop would miss the third row.
  for (size_t at; (at = listed.find('\n')) != std::string::npos; listed.erase(0, at + 1))
    order.push_back(listed.substr(0, listed.find('|')));
  ASSERT_EQ(order.size(), 3u);
  for (int32_t offset = 0; offset < 3; ++offset) {
    SCOPED_TRACE(offset);
    const Row row = Select(offset);
    ASSERT_TRUE(row.found);
    EXPECT_EQ(row.transferId, order[offset]);
  }
  EXPECT_FALSE(Select(3).found);

  struct Case {
    int32_t offset;
    std::string sql;
    size_t bound;
  };
  // Offsets 0 and -1 both give the plain statement with nothing bound. Only a positive offset such
  // as 2 adds the OFFSET clause, with the number bound as ?1.
  for (const Case& c : {Case{0, "SELECT * from log_table LIMIT 1", 0}, Case{-1, "SELECT * from log_table LIMIT 1", 0},
                        Case{2, "SELECT * from log_table LIMIT 1 OFFSET ?1", 1}}) {
    SCOPED_TRACE(c.offset);
    std::vector<SqlValue> bound;
    EXPECT_EQ(CSendLogTransferManager::SelectStatement(c.offset, bound), c.sql);
    ASSERT_EQ(bound.size(), c.bound);
    if (c.bound) {
      EXPECT_EQ(bound[0].number, c.offset);
    }
  }
}

TEST_F(SendLogTransferManagerTest, ACountThatIsNotANumberLeavesTheValueAsItWas) {
  ASSERT_TRUE(queue->UpsertLogInfo("t-1", L"http://u/", L"/p"));
  // These are SQL literals put into the UPDATE as they stand. An INTEGER column converts text only
  // if the whole of it is a number: '12abc' stays text and must not be read as 12, while '42'
  // below is stored as the number 42.
  for (const char* stored : {"'x'", "NULL", "''", "'12abc'"}) {
    SCOPED_TRACE(stored);
    Sqlite3(LogFile(), std::string("UPDATE log_table SET count = ") + stored);
    EXPECT_EQ(Select(0, 0).count, 0);
    // The same row is read with 0 and with 7 passed in; only the pair shows that the value is left
    // as it was and not set to zero.
    EXPECT_EQ(Select(0, 7).count, 7);
  }
  Sqlite3(LogFile(), "UPDATE log_table SET count = '42'");
  EXPECT_EQ(Select(0, 7).count, 42);
}

TEST_F(SendLogTransferManagerTest, WithoutAStoreEveryOperationFailsAndAStatementErrorIsLogged) {
  CSendLogTransferManager closed;
  std::string id;
  std::wstring url, path;
  int32_t count = 0;
  EXPECT_FALSE(closed.UpsertLogInfo("t", L"http://u/", L"/p"));
  EXPECT_FALSE(closed.DeleteLogInfo("t"));
  EXPECT_FALSE(closed.UpdateLogCount("t", 1));
  EXPECT_FALSE(closed.SelectLogInfo(0, id, url, path, count));
  // No base folder: nothing is made relative to the working folder.
  EXPECT_FALSE(closed.OpenLogDB());
  EXPECT_FALSE(fs::exists(fs::current_path() / "transferInfo"));

  // The table is dropped behind the queue's back while its store stays open, so the next statement
  // fails inside SQLite and its message has to reach the error log.
  Sqlite3(LogFile(), "DROP TABLE log_table");
  EXPECT_FALSE(queue->UpsertLogInfo("t", L"http://u/", L"/p"));
  EXPECT_NE(ErrorLog().find("no such table: log_table\r\n"), std::string::npos) << ErrorLog();
  // Opening again makes the table again.
  CSendLogTransferManager reopened;
  reopened.rootFolder = root_.string();
  ASSERT_TRUE(reopened.OpenLogDB());
  EXPECT_TRUE(reopened.UpsertLogInfo("t", L"http://u/", L"/p"));
}

TEST_F(SendLogTransferManagerTest, AFileLogIsSentWholeThenItsRowGoesAndTheLogStays) {
  ServerUnderTest server;
  // 307207 bytes, seven past a multiple of 1024, so the log does not end on a round block
  // boundary.
  const std::string bytes = RandomText(300 * 1024 + 7, 11);
  const fs::path log = WriteLog("t-file.log", bytes);
  queue->Start();
  ASSERT_TRUE(queue->UpsertLogInfo("t-file", Utf8ToWide(server.server->url()), Utf8ToWide(log.string())));
  ASSERT_TRUE(WaitUntil([&] { return RowCount() == 0; }, 30s)) << ErrorLog();
  const auto files = ServerFiles(server);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->first, "t-file.log");
  EXPECT_TRUE(files.begin()->second == bytes);
  EXPECT_TRUE(fs::exists(log));
}

TEST_F(SendLogTransferManagerTest, AFolderArrivesAsAFolderAndAnEmptyFolderAsOneEntry) {
  ServerUnderTest server;
  const std::string first = RandomText(5000, 1), second = RandomText(70000, 2);
  WriteLog("t-folder/a.log", first);
  WriteLog("t-folder/sub/b.log", second);
  const fs::path empty = veloRoot_.path() / "transferlogs" / "t-empty";
  fs::create_directories(empty);
  queue->Start();
  ASSERT_TRUE(queue->UpsertLogInfo("t-folder", Utf8ToWide(server.server->url()),
                                   Utf8ToWide((veloRoot_.path() / "transferlogs" / "t-folder").string())));
  ASSERT_TRUE(queue->UpsertLogInfo("t-empty", Utf8ToWide(server.server->url()), Utf8ToWide(empty.string())));
  // Both registrations have returned before the polling starts, so 0 rows means that both are
  // finished and not that the second is still to come.
  ASSERT_TRUE(WaitUntil([&] { return RowCount() == 0; }, 30s)) << ErrorLog();
  const auto files = ServerFiles(server);
  ASSERT_TRUE(files.count("t-folder/a.log"));
  ASSERT_TRUE(files.count("t-folder/sub/b.log"));
  EXPECT_TRUE(files.at("t-folder/a.log") == first);
  EXPECT_TRUE(files.at("t-folder/sub/b.log") == second);
  ASSERT_TRUE(files.count("t-empty"));
  EXPECT_EQ(files.at("t-empty"), "<folder>");
  EXPECT_TRUE(fs::is_directory(empty));
}

TEST_F(SendLogTransferManagerTest, RowsWithoutUrlOrWithAMissingPathGoWithoutARequest) {
  ServerUnderTest server;
  const fs::path log = WriteLog("t-real.log", "real log\r\n");
  const std::wstring url = Utf8ToWide(server.server->url());
  // Registered before the thread starts, so it meets them in table order.
  ASSERT_TRUE(queue->UpsertLogInfo("t-missing", url, Utf8ToWide((veloRoot_.path() / "gone.log").string())));
  ASSERT_TRUE(queue->UpsertLogInfo("t-nourl", L"", Utf8ToWide(log.string())));
  queue->Start();
  ASSERT_TRUE(WaitUntil([&] { return RowCount() == 0; }, 30s)) << ErrorLog();
  // The server's log is empty, so both rows went without any request. The row registered next
  // shows that the thread is still running after dropping them.
  EXPECT_TRUE(server.LogLines().empty());
  ASSERT_TRUE(queue->UpsertLogInfo("t-real", url, Utf8ToWide(log.string())));
  ASSERT_TRUE(WaitUntil([&] { return RowCount() == 0; }, 30s)) << ErrorLog();
  const auto files = ServerFiles(server);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->second, "real log\r\n");
}

TEST_F(SendLogTransferManagerTest, ARefusedUploadCountsTheRowAndRestsUntilTheNextStart) {
  ServerUnderTest server;
  std::string why;
  ASSERT_TRUE(server.server->SetFaults(R"({"rules":[{"action":"*","status":500,"body":"no"}]})", why)) << why;
  const std::wstring url = Utf8ToWide(server.server->url());
  ASSERT_TRUE(queue->UpsertLogInfo("t-1", url, Utf8ToWide(WriteLog("one.log", "one").string())));
  ASSERT_TRUE(queue->UpsertLogInfo("t-2", url, Utf8ToWide(WriteLog("two.log", "two").string())));
  // Starting both counts at 4 makes the single try visible: the refused row goes to 5 and the
  // other stays at 4, which gives the sum of 9 below once t-3 is added with 0.
  ASSERT_TRUE(queue->UpdateLogCount("t-1", 4));
  ASSERT_TRUE(queue->UpdateLogCount("t-2", 4));
  // Which of the two rows is taken first depends on the table's order, so it is asked before the
  // thread starts and changes anything.
  const std::string firstId = Select(0).transferId;
  queue->Start();
  ASSERT_TRUE(WaitUntil([&] { return queue->IsStopRequested(); }, 60s)) << ErrorLog();
  // Polled and not compared at once, so the test does not depend on whether the stop request or
  // the new count shows first.
  ASSERT_TRUE(WaitUntil(
      [&] { return Sqlite3(LogFile(), "SELECT count FROM log_table WHERE transferId = '" + firstId + "'") == "5"; },
      10s));
  // Nothing more is asked of the server: the thread has ended.
  const size_t requests = server.LogLines().size();
  queue->Notify();
  ASSERT_TRUE(queue->UpsertLogInfo("t-3", url, Utf8ToWide(WriteLog("three.log", "three").string())));
  // Here the wait is expected to run out: for half a second neither the notification nor the new
  // row may lead to another request.
  EXPECT_FALSE(WaitUntil([&] { return server.LogLines().size() != requests; }, 500ms));
  EXPECT_EQ(RowCount(), 3);
  EXPECT_EQ(Sqlite3(LogFile(), "SELECT sum(count) FROM log_table"), "9");

  // The next start takes the rows up again from the first.
  server.server->ClearFaults();
  queue->Start();
  ASSERT_TRUE(WaitUntil([&] { return RowCount() == 0; }, 60s)) << ErrorLog();
  EXPECT_EQ(ServerFiles(server).size(), 3u);
}

// A row the store cannot delete would be taken again at once (or sent
// again and again): the thread stops after one try, and the next start
// tries once more.
TEST_F(SendLogTransferManagerTest, ARowThatCannotBeDeletedEndsUploadingAfterOneTry) {
  ServerUnderTest server;
  // The trigger aborts every DELETE on the table, so the row stays and "row kept" is the error the
  // store reports.
  Sqlite3(LogFile(), "CREATE TRIGGER kept BEFORE DELETE ON log_table BEGIN SELECT RAISE(ABORT, 'row kept'); END");
  const fs::path log = WriteLog("kept.log", "kept");
  struct Case {
    const char* name;
    std::wstring url;
    bool sent;
  };
  // The order of the cases matters. Both use the same server, and the check for no files holds
  // only before the second case has sent its log. The second registration finds the t-kept row
  // still there and replaces its url, so the table keeps one row.
  for (const Case& c : {Case{"no url", L"", false}, Case{"sent", Utf8ToWide(server.server->url()), true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(queue->UpsertLogInfo("t-kept", c.url, Utf8ToWide(log.string())));
    queue->Start();
    ASSERT_TRUE(WaitUntil([&] { return queue->IsStopRequested(); }, 30s)) << ErrorLog();
    queue->Start();  // the next start tries once more
    ASSERT_TRUE(WaitUntil([&] { return queue->IsStopRequested(); }, 30s)) << ErrorLog();
    EXPECT_NE(ErrorLog().find("row kept\r\n"), std::string::npos);
    EXPECT_EQ(RowCount(), 1);
    EXPECT_EQ(!ServerFiles(server).empty(), c.sent);
  }
}

TEST_F(SendLogTransferManagerTest, AnEmptyTableSleepsUntilARowIsRegistered) {
  ServerUnderTest server;
  queue->Start();
  // Woken with nothing to do, it sleeps again.
  for (int i = 0; i < 20; ++i) queue->Notify();
  const fs::path log = WriteLog("late.log", "late");
  ASSERT_TRUE(queue->UpsertLogInfo("t-late", Utf8ToWide(server.server->url()), Utf8ToWide(log.string())));
  ASSERT_TRUE(WaitUntil([&] { return RowCount() == 0; }, 30s)) << ErrorLog();
  EXPECT_EQ(ServerFiles(server).size(), 1u);
}

TEST_F(SendLogTransferManagerTest, ReleaseReturnsPromptlyWhileSleepingAndWhileUploading) {
  ServerUnderTest server;
  std::string why;
  ASSERT_TRUE(server.server->SetFaults(R"({"rules":[{"action":"attachFile","stall":true}]})", why)) << why;
  const fs::path log = WriteLog("stalled.log", RandomText(64 * 1024, 3));
  // Uses the shared instance and not the fixture's queue, because ReleaseInstance acts on that
  // one. The first round registers no row, so the thread has nothing to send; the second releases
  // it in the middle of a request.
  for (bool uploading : {false, true}) {
    SCOPED_TRACE(uploading ? "uploading" : "sleeping");
    const auto instance = CSendLogTransferManager::GetInstance();
    instance->rootFolder = root_.string();
    ASSERT_TRUE(instance->OpenLogDB());
    instance->Start();
    if (uploading) {
      ASSERT_TRUE(instance->UpsertLogInfo("t-stall", Utf8ToWide(server.server->url()), Utf8ToWide(log.string())));
      ASSERT_TRUE(WaitUntil(
          [&] {
            // Waits until the server has logged the stalled request, so that the release really
            // meets an upload under way.
            for (const auto& line : server.LogLines())
              if (line.find("\"action\":\"attachFile\"") != std::string::npos) return true;
            return false;
          },
          30s))
          << ErrorLog();
    }
    EXPECT_TRUE(FinishesWithin([] { CSendLogTransferManager::ReleaseInstance(); }, 5s));
    EXPECT_FALSE(CVeloSingleton<CSendLogTransferManager>::Current());
  }
  // The cancelled upload leaves its row for the next run.
  EXPECT_EQ(RowCount(), 1);
}

// The agent itself: a row stored while velosvc runs survives its kill -9
// (whether its thread slept through the row or was sending it when killed)
// and goes out after the next start.
TEST_F(SendLogTransferManagerTest, ARowStoredBeforeTheAgentIsKilledIsSentAfterTheNextStart) {
  ServerUnderTest server;
  std::string why;
  // With every request stalled the agent cannot finish sending the row, so it is still stored when
  // the process is killed, however quickly the agent picks it up.
  ASSERT_TRUE(server.server->SetFaults(R"({"rules":[{"action":"*","stall":true}]})", why)) << why;
  queue.reset();
  const fs::path data = WriteAgentSettings(veloRoot_.path());
  // LogFile() is built on the fixture's root; the rows read here are the agent's own only if its
  // data folder is the same.
  ASSERT_EQ(data, root_);
  const auto velosvc = [](const char* option) { return RunProcess(BinDir() / "velosvc", {option}); };
  // Gives an empty id if no pid can be read or the process is no longer alive, which the check for
  // pid 0 below catches.
  const auto live = [] {
    vp::ServiceProcessId id;
    return vp::ReadServicePid(L"Velosvc", &id) && vp::IsServiceProcessAlive(id) ? id : vp::ServiceProcessId{};
  };
  // Values protected as the agent protects them: with the secret of its
  // configuration folder.
  struct AgentSecret {
    explicit AgentSecret(const fs::path& folder) { SetInstallSecretFolder(folder.string()); }
    ~AgentSecret() { SetInstallSecretFolder(std::string()); }
  } agentSecret(veloRoot_.path() / "config");
  // A failed ASSERT returns from the test early, and this destructor then still ends the agent.
  // Declared last of the helpers, it runs first, while the fake server still exists.
  struct KillLeftovers {
    ~KillLeftovers() {
      velo::test::KillServiceProcesses();
    }
  } killLeftovers;

  ASSERT_EQ(velosvc("-install").exitCode, 0);
  ProcessResult started = velosvc("-start");
  ASSERT_EQ(started.exitCode, 0) << started.output;
  const vp::ServiceProcessId first = live();
  ASSERT_NE(first.pid, 0);
  // The agent creates the store itself; the writer below opens it only once it is there.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(LogFile()); }, 20s));

  const std::string bytes = RandomText(200 * 1024, 5);
  const fs::path log = WriteLog("t-killed.log", bytes);
  {
    // A second queue object on the same file that is never started, so it only stores the row. Its
    // scope ends before the kill.
    CSendLogTransferManager writer;
    writer.rootFolder = root_.string();
    ASSERT_TRUE(writer.OpenLogDB());
    ASSERT_TRUE(writer.UpsertLogInfo("t-killed", Utf8ToWide(server.server->url()), Utf8ToWide(log.string())));
  }
  ASSERT_EQ(::kill(first.pid, SIGKILL), 0);
  // The signal is only sent by then; the test waits until the process is gone so that the next
  // start does not meet the old one.
  ASSERT_TRUE(WaitUntil([&] { return !vp::IsServiceProcessAlive(first); }, 10s));
  EXPECT_EQ(RowCount(), 1);
  // An unfinished file may be on the server already, but not one with the whole content; otherwise
  // the check after the restart would prove nothing.
  EXPECT_TRUE(ServerFiles(server).empty() || ServerFiles(server).begin()->second != bytes);

  server.server->ClearFaults();
  started = velosvc("-start");
  ASSERT_EQ(started.exitCode, 0) << started.output;
  ASSERT_TRUE(WaitUntil([&] { return RowCount() == 0; }, 60s)) << ErrorLog();
  const auto files = ServerFiles(server);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files.begin()->second == bytes);
  EXPECT_TRUE(fs::exists(log));
  const ProcessResult stopped = velosvc("-stop");
  EXPECT_EQ(stopped.exitCode, 0) << stopped.output;
}

}  // namespace
