// Real-time schedules as velosvc, running as root, keeps them for the
// accounts whose pages ask for them: page_client posts the page uploads as
// root or as the unprivileged user 65534. A schedule belongs to the account
// that stored it: another account's upload with the same scheduleId leaves
// it as it was (its folder, its account, its running watcher, which still
// tells the Sails app of testkit/dispatch of a new file), and so does a
// page's upload naming the machine's own schedule. An account holds at most
// its bound of schedules, and all their watchers share one inotify instance
// of the service. The folders an account's schedules watch are bounded too:
// a schedule over a larger tree watches what fits and says in the log how
// many folders it does not watch, while another account's schedule still
// watches its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/DirectoryNotices.h"
#include "remote/FileDBManager.h"
#include "remote/RealTimeScheduleManager.h"
#include "store/SqliteFile.h"
#include "tests/remote/DispatchPeer.h"
#include "tests/support/AccountProcess.h"
#include "tests/support/RunningVelosvc.h"
#include "tests/support/TestSupport.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "tests/tray/TrayFixture.h"

namespace {

using namespace velo::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using velo::platform::FileAccount;


// One page action as `account` ("uid:gid") or as root.
PageClientReply Client(const std::vector<std::string>& args, const std::string& account = std::string()) {
  return RunPageClient(args, account);
}

// The inotify instances a process holds.
int InotifyInstances(pid_t pid) {
  int count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code linkError;
    if (fs::read_symlink(it->path(), linkError).string() == "anon_inode:inotify") ++count;
  }
  return count;
}

// The folders the process's inotify instances watch.
size_t InotifyWatches(pid_t pid) {
  size_t count = 0;
  const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
  std::error_code ec;
  for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code linkError;
    if (fs::read_symlink(it->path(), linkError).string() != "anon_inode:inotify") continue;
    const std::string info =
        ReadFile(fs::path("/proc") / std::to_string(pid) / "fdinfo" / it->path().filename());
    for (size_t at = info.find("inotify wd:"); at != std::string::npos; at = info.find("inotify wd:", at + 1))
      ++count;
  }
  return count;
}

class ScheduleAccountsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the agent must run as root to act for another account";
    // Traversable by the other account.
    fs::permissions(root.path(), fs::perms(0755));
    data = WriteAgentSettings(root.path());
    WriteFile(root.path() / "config" / "velosvc.conf",
              R"({"velosvc_path":)" + JsonQuote(data.string()) + R"(,"logPath":)" +
                  JsonQuote((root.path() / "Logs").string()) + R"(,"userName":)" + JsonQuote(CurrentUser()) +
                  R"(,"developerMode":true})");
    WriteFile(data / "reset", "");
    WriteFile(data / "property.conf", R"({"logLevel":2})");
    port = static_cast<int>(FreePort());
    WriteFile(data / "server.conf", R"({"listening_ports":")" + std::to_string(port) +
                                        R"(","ssl_port":"0","websocket_server_port":0,"fallback_ports":false})");
    peer = std::make_unique<DispatchPeer>(root.path() / "dispatch", DispatchPeerOptions{});
    const std::string why = peer->Start();
    ASSERT_TRUE(why.empty()) << why;
    WriteFile(data / "host.conf", R"({"host":)" + JsonQuote(peer->Url()) + "}");
  }
  void TearDown() override {
    if (peer) peer->Stop();
  }

  // A folder with one file, readable by every account.
  fs::path Folder(const std::string& name) const {
    const fs::path folder = root.path() / "folders" / name;
    fs::create_directories(folder);
    fs::permissions(root.path() / "folders", fs::perms(0755));
    fs::permissions(folder, fs::perms(0777));
    WriteFile(folder / "one.txt", "1");
    fs::permissions(folder / "one.txt", fs::perms(0644));
    return folder;
  }

  std::string UploadParam(const std::string& transferId, const fs::path& folder, const std::string& schedule) const {
    return R"({"action":"upload","transferID":)" + JsonQuote(transferId) + R"(,"transferServer":)" +
           JsonQuote(server.server->url()) + R"(,"files":[{"filePath":)" + JsonQuote(folder.string()) +
           R"(}],"sliceSize":262144,"sessionCount":1,"attachFileSize":-1,"scheduleId":)" + JsonQuote(schedule) +
           R"(,"send-filetype":"realTime","isRealTimeSchedule":true})";
  }
  // Posts the upload as the account; the answer.
  std::string Upload(const std::string& transferId, const fs::path& folder, const std::string& schedule,
                     const std::string& account) const {
    return Client({"http", std::to_string(port), "upload", UploadParam(transferId, folder, schedule)}, account).body;
  }
  // Polls the upload until it is final (at most a minute); its last answer.
  std::string Polled(const std::string& transferId, const std::string& account) const {
    return PollUploadState(port, transferId, account, 60s);
  }
  std::string UploadToEnd(const std::string& transferId, const fs::path& folder, const std::string& schedule,
                          const std::string& account) const {
    const std::string accepted = Upload(transferId, folder, schedule, account);
    if (accepted != R"({"value":true})") return "upload answered " + accepted;
    return Polled(transferId, account);
  }

  std::string Output() const {
    std::string text = ReadFilesEndingWith(root.path() / "Logs", "");
    if (fs::exists(root.path() / "velosvc.out")) text += ReadFile(root.path() / "velosvc.out");
    return text;
  }
  bool Serving() const {
    return WaitUntil([&] { return Client({"get", std::to_string(port), "/deviceId"}).answered; }, 60s);
  }
  size_t NewFileEvents(const std::string& schedule) const {
    size_t count = 0;
    for (const auto& line : peer->Events("newfile"))
      if (MemberText((*line)["body"], "scheduleId") == schedule) ++count;
    return count;
  }

  // The stored rows as they lie in the store: scheduleId -> the stored
  // folder text (the same folder under the same id gives the same text) and
  // the account's text.
  std::map<std::string, std::pair<std::string, std::string>> StoredRows() const {
    std::map<std::string, std::pair<std::string, std::string>> stored;
    CSqliteFile file;
    SqlRows rows;
    if (!file.OpenExisting((data / "fileInfo" / "realTime").string(), "") ||
        !file.Query("SELECT scheduleId, MonitoringPath, requester FROM realTime_table", {}, rows))
      return stored;
    for (const auto& row : rows.rows)
      if (row[0]) stored[*row[0]] = {row[1].value_or(""), row[2].value_or("")};
    return stored;
  }

  ScopedVeloRoot root;
  fs::path data;
  int port = 0;
  ServerUnderTest server;
  std::unique_ptr<DispatchPeer> peer;
};

TEST_F(ScheduleAccountsServiceTest, AnotherAccountsScheduleWithTheSameIdLeavesTheFirstUntouched) {
  const fs::path mine = Folder("root-watched");
  const fs::path theirs = Folder("nobody-watched");
  const fs::path machine = Folder("machine-watched");
  // The machine's own schedule, as the dispatch server's upload stores it.
  {
    CFileDBManager::GetInstance()->rootFolder = data.string();
    CRealTimeScheduleManager manager;
    manager.rootFolder = data.string();
    ASSERT_TRUE(manager.OpenRealTimeDB());
    ASSERT_TRUE(manager.UpsertRealTimeSchedule("machine-rt", machine.wstring(), false, FileAccount::Service()));
    CFileDBManager::ReleaseInstance();
  }
  std::map<std::string, std::pair<std::string, std::string>> before;
  {
    RunningVelosvc velosvc(root.path() / "velosvc.out");
    ASSERT_TRUE(velosvc.Started());
    ASSERT_TRUE(Serving()) << Output();
    ASSERT_TRUE(WaitUntil([&] { return peer->Events("websocket_connect").size() >= 1; }, 30s)) << Output();

    std::string state = UploadToEnd("root-up", mine, "shared-rt", "");
    ASSERT_NE(state.find("\"Complete\""), std::string::npos) << state << Output();
    before = StoredRows();
    ASSERT_EQ(before.size(), 2u);
    for (const char* schedule : {"shared-rt", "machine-rt"}) {
      SCOPED_TRACE(schedule);
      state = UploadToEnd(std::string("nobody-") + schedule, theirs, schedule, kNobodyAccount);
      EXPECT_NE(state.find("\"Complete\""), std::string::npos) << state << Output();
    }
    // Root's watcher still runs on root's folder.
    WriteFile(theirs / "theirs.txt", "x");
    WriteFile(mine / "mine.txt", "x");
    ASSERT_TRUE(WaitUntil([&] { return NewFileEvents("shared-rt") >= 1; }, 10s)) << Output();
  }
  const auto after = StoredRows();
  EXPECT_EQ(after, before) << "no row replaced, none added";
  EXPECT_EQ(after.at("shared-rt").second.rfind("0:", 0), 0u) << after.at("shared-rt").second;
  EXPECT_EQ(after.at("machine-rt").second, "service");
}

// Two accounts' first uploads with one scheduleId, the second made while
// the first still runs (no schedule row exists yet, only the first one's
// file registry): the registry is the first account's from its first open.
// The second upload sends its files, but writes no row into the registry,
// stores no schedule and starts no watcher; the first one's schedule,
// registry and watcher are its own alone.
TEST_F(ScheduleAccountsServiceTest, TwoAccountsFirstUploadsWithOneIdKeepTheRegistryTheFirstOnes) {
  const fs::path mine = Folder("root-first");
  WriteFile(mine / "big.bin", std::string(1 << 20, 'b'));
  const fs::path theirs = Folder("nobody-second");
  std::string why;
  ASSERT_TRUE(server.server->SetFaults(
      R"({"rules":[{"action":"attachFile","fileName":"big.bin","rateBytesPerSecond":65536}]})", why))
      << why;
  const auto registryRows = [&] {
    std::vector<std::string> paths;
    CSqliteFile file;
    SqlRows rows;
    if (file.OpenExisting((data / "fileInfo" / "first-rt" / "fileData").string(), "") &&
        file.Query("SELECT filePath FROM file_table", {}, rows))
      for (const auto& row : rows.rows) paths.push_back(row[0].value_or(""));
    return paths;
  };

  RunningVelosvc velosvc(root.path() / "velosvc.out");
  ASSERT_TRUE(velosvc.Started());
  ASSERT_TRUE(Serving()) << Output();
  ASSERT_TRUE(WaitUntil([&] { return peer->Events("websocket_connect").size() >= 1; }, 30s)) << Output();
  ASSERT_EQ(Upload("root-first", mine, "first-rt", ""), R"({"value":true})");
  // Under way: its registry is open, and no schedule is stored yet.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto report = server.server->FileReportOf("root-first", "", "big.bin");
        return report && report->heldBytes > 0;
      },
      60s))
      << Output();
  ASSERT_EQ(StoredRows().count("first-rt"), 0u);

  const std::string state = UploadToEnd("nobody-second", theirs, "first-rt", kNobodyAccount);
  EXPECT_NE(state.find("\"Complete\""), std::string::npos) << state << Output();
  EXPECT_EQ(StoredRows().count("first-rt"), 0u) << "the second account stored no schedule";
  for (const std::string& path : registryRows())
    EXPECT_EQ(path.find(theirs.string()), std::string::npos) << path << " written by the second account";

  server.server->ClearFaults();
  const std::string first = Polled("root-first", "");
  ASSERT_NE(first.find("\"Complete\""), std::string::npos) << first << Output();
  const auto stored = StoredRows();
  ASSERT_EQ(stored.count("first-rt"), 1u) << Output();
  EXPECT_EQ(stored.at("first-rt").second.rfind("0:", 0), 0u) << stored.at("first-rt").second;
  const auto rows = registryRows();
  EXPECT_FALSE(rows.empty());
  for (const std::string& path : rows) EXPECT_EQ(path.find(theirs.string()), std::string::npos) << path;

  // Only the first account's folder is watched under the id.
  WriteFile(theirs / "theirs.txt", "x");
  EXPECT_FALSE(WaitUntil([&] { return NewFileEvents("first-rt") >= 1; }, 3s)) << "the second folder is watched";
  WriteFile(mine / "mine.txt", "x");
  EXPECT_TRUE(WaitUntil([&] { return NewFileEvents("first-rt") >= 1; }, 10s)) << Output();
}

TEST_F(ScheduleAccountsServiceTest, AnAccountOverItsBoundStoresNoScheduleAndWatchersShareOneInstance) {
  const size_t bound = CRealTimeScheduleManager::kMaxSchedulesPerAccount;
  const fs::path own = Folder("root-own");
  RunningVelosvc velosvc(root.path() / "velosvc.out");
  ASSERT_TRUE(velosvc.Started());
  ASSERT_TRUE(Serving()) << Output();
  std::string state = UploadToEnd("root-own", own, "root-own", "");
  ASSERT_NE(state.find("\"Complete\""), std::string::npos) << state << Output();
  // One more than the bound, all at once.
  std::vector<std::string> ids;
  for (size_t i = 0; i <= bound; ++i) ids.push_back("nobody-" + std::to_string(i));
  for (const std::string& id : ids) ASSERT_EQ(Upload(id, Folder(id), id, kNobodyAccount), R"({"value":true})") << id;
  for (const std::string& id : ids) {
    state = Polled(id, kNobodyAccount);
    EXPECT_NE(state.find("\"Complete\""), std::string::npos) << id << ": " << state;
  }
  // The refusal is a line of the account's: its jobs' own lines may have
  // used its log budget, and then it is counted as left out.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string text = Output();
        return text.find("the account holds its most schedules") != std::string::npos ||
               text.find("lines of this account left out before") != std::string::npos;
      },
      10s))
      << Output();
  EXPECT_LE(InotifyInstances(velosvc.pid()), 1);
  size_t ofNobody = 0;
  const auto stored = StoredRows();
  for (const auto& [id, row] : stored)
    if (row.second.rfind("65534:", 0) == 0) ++ofNobody;
  EXPECT_EQ(ofNobody, bound);
  EXPECT_EQ(stored.count("root-own"), 1u) << "root's own is not held by the other's bound";
}

TEST_F(ScheduleAccountsServiceTest, AScheduleOverATreeLargerThanTheBoundWatchesWhatFitsAndLogsTheRest) {
  constexpr size_t kOver = 77;
  const fs::path big = Folder("big-tree");
  // The folder and its sub-folders: kOver more than an account may watch.
  for (size_t i = 0; i + 1 < velo::platform::kMaxWatchesPerAccount + kOver; ++i) {
    fs::create_directory(big / ("d" + std::to_string(i)));
    fs::permissions(big / ("d" + std::to_string(i)), fs::perms(0755));
  }
  const fs::path small = Folder("root-small");
  RunningVelosvc velosvc(root.path() / "velosvc.out");
  ASSERT_TRUE(velosvc.Started());
  ASSERT_TRUE(Serving()) << Output();
  ASSERT_TRUE(WaitUntil([&] { return peer->Events("websocket_connect").size() >= 1; }, 30s)) << Output();

  // The upload names the one file: the schedule watches the file's folder,
  // with its whole tree.
  std::string state = UploadToEnd("nobody-big", big / "one.txt", "nobody-big", kNobodyAccount);
  ASSERT_NE(state.find("\"Complete\""), std::string::npos) << state << Output();
  const std::string said = "CRealTimeScheduleThread nobody-big\t" + std::to_string(kOver) + " folders not watched";
  ASSERT_TRUE(WaitUntil([&] { return Output().find(said) != std::string::npos; }, 30s)) << Output();
  EXPECT_LE(InotifyWatches(velosvc.pid()), velo::platform::kMaxWatchesPerAccount);

  // Another account's schedule watches its folder all the same.
  state = UploadToEnd("root-small", small, "root-small", "");
  ASSERT_NE(state.find("\"Complete\""), std::string::npos) << state << Output();
  ASSERT_TRUE(WaitUntil([&] { return InotifyWatches(velosvc.pid()) > velo::platform::kMaxWatchesPerAccount; }, 30s));
  WriteFile(small / "later.txt", "x");
  EXPECT_TRUE(WaitUntil([&] { return NewFileEvents("root-small") >= 1; }, 30s)) << Output();
}

}  // namespace
