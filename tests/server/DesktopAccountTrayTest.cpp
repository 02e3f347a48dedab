// The tray for an ordinary desktop account: an account made by the test
// (useradd, its home below the test's root) is the configured user of
// velosvc, installed by scripts/install.sh and running as root, and every
// page request comes from a process of that account (page_client drops to
// it before it connects). What the agent starts for the account is the
// installed velotray, as the account, with the account's own state.
//
// The five roads of a page: a download arrives whole and is the account's;
// a tray killed mid-download is started again by the page's next
// "download", which fetches only what it lacked and leaves no second file
// and no partial; an upload completes; a file dialog is answered by a tray
// process of the account; velosvc killed and started again mid-download
// finds the same tray, which finishes it. Beside them: a tray whose own
// store cannot be written never runs a download (the page reads "Error"),
// and a tray the account cannot run is logged once with its reason.
//
// Skipped, with the reason, where the test does not run as root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ProcessControl.h"
#include "platform/ProcessOwner.h"
#include "tests/page/DownloadTestSupport.h"
#include "tests/server/RawHttpClient.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/RunningVelosvc.h"
#include "tests/support/ScopedAccount.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TrayProgram.h"
#include "tests/testkit/FakeServerTestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velo::test;

namespace {

constexpr char kOrigin[] = "http://page.test:8000";
constexpr uint64_t kSliceSize = 1ull << 20;

// The tray's answers that accept the account's download folder, and a file
// dialog the tray answers with a list it posts to "/response".
constexpr char kTrayActions[] =
    R"("actions":{"networkDrive":{"payload":"{}"},"existFile":{"payload":"{\"value\":true}"},)"
    R"("openFileDialog":{"silent":true,"post":{"path":"/response","form":{"_action":"fileinfo",)"
    R"("_id":"${uuid}","_fileinfo":"[{\"filePath\":\"/home/chosen.txt\"}]"}}}})";

// A generated file of the fake transfer server: its path below the server's
// URL.
std::string GeneratedPath(uint64_t seed, uint64_t size) {
  return "/gen/" + std::to_string(seed) + "/" + std::to_string(size) + "/";
}

struct PageState {
  std::string state;  // empty when the answer holds none
  uint64_t bytes = 0;
  std::string text;
};

PageState ReadState(const std::string& reply) {
  static const std::regex state(R"re("transferState":"([A-Za-z]+)")re");
  static const std::regex bytes(R"re("transferBytes":([0-9]+))re");
  PageState read;
  read.text = reply;
  std::smatch m;
  if (std::regex_search(reply, m, state)) read.state = m[1];
  if (std::regex_search(reply, m, bytes)) read.bytes = std::stoull(m[1]);
  return read;
}

// One line of the tray's record: its event and process.
struct TrayEvent {
  std::string event;
  pid_t pid = 0;
  std::string line;
};

class DesktopAccountTray : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the agent must run as root to start a tray for another account";
    account_ = ScopedAccount::BelowRoot(root_.path());
    if (!account_->Made()) GTEST_SKIP() << "no account for the test: " << account_->failure();
    home_ = account_->home();
    downloads_ = home_ / "Downloads";
    fs::create_directories(downloads_);
    ASSERT_TRUE(account_->Own(downloads_));
    trayLog_ = home_ / "tray.jsonl";
    stateFolder_ = home_ / ".local" / "state" / "velotray";

    port_ = static_cast<int>(FreePort());
    std::string failure;
    data_ = InstallUnwatchedAgent(port_, kOrigin, &failure);
    ASSERT_FALSE(data_.empty()) << failure;
    // The account is the tray's configured user, as on a desktop of one.
    WriteFile(data_ / "velosvc.conf", "{\"velosvc_path\":" + JsonQuote(data_.string()) + ",\"logPath\":" +
                                          JsonQuote((root_.path() / "Logs").string()) + ",\"userName\":" +
                                          JsonQuote(account_->name()) + "}");
    // The tray's script: a file every account may read, its record in the
    // account's home.
    const fs::path scripts = root_.path() / "tray";
    fs::create_directories(scripts);
    fs::permissions(scripts, fs::perms(0755));
    script_ = scripts / "script.json";
    WriteScript(kTrayActions);
    trayScript_ = std::make_unique<ScopedEnvironment>("VELOTRAY_SCRIPT", script_.c_str());
  }

  void TearDown() override {
    velosvc_.reset();
    trayScript_.reset();
  }

  void WriteScript(const std::string& members) {
    WriteFile(script_, "{\"log\":" + JsonQuote(trayLog_.string()) + "," + members + "}");
    fs::permissions(script_, fs::perms(0644));
  }

  // velosvc's run n, once its page server listens.
  void StartAgent(int n) {
    const fs::path out = root_.path() / ("velosvc-" + std::to_string(n) + ".out");
    velosvc_ = std::make_unique<RunningVelosvc>(out);
    ASSERT_TRUE(velosvc_->Started());
    ASSERT_TRUE(WaitUntil([&] { return CanConnect(port_); }, 60s)) << ReadFile(out);
  }

  // One page action from a process of the account; the reply's body, or
  // "<no answer>".
  std::string Page(const std::string& action, const std::string& param) const {
    const ProcessResult result =
        RunProcess(BinDir() / "page_client", {"--as", account_->Ids(), "http", std::to_string(port_), action, param});
    return result.exitCode == 0 ? result.output : "<no answer> " + result.output;
  }
  static std::string IdParam(const std::string& action, const std::string& id) {
    return R"({"action":")" + action + R"(","transferID":)" + JsonQuote(id) + "}";
  }
  std::string DownloadParam(const std::string& id, const std::string& name, uint64_t seed, uint64_t size) const {
    const std::string file = FileEntry("f-" + id, server_.server->baseUrl() + GeneratedPath(seed, size) + name,
                                       name, size);
    return R"({"action":"download","transferID":)" + JsonQuote(id) + R"(,"controlID":"ctl-)" + id +
           R"(","downloadPath":)" + JsonQuote(downloads_.string()) + R"(,"files":[)" + file +
           R"(],"sliceSize":)" + std::to_string(kSliceSize) + R"(,"sessionCount":4})";
  }
  PageState DownloadState(const std::string& id) const {
    return ReadState(Page("downloadState", IdParam("downloadState", id)));
  }
  // Polls until the page reads `state`; the last state read.
  PageState PollUntil(const std::string& id, const std::string& state, std::chrono::milliseconds limit = 120s) const {
    PageState read;
    WaitUntil(
        [&] {
          read = DownloadState(id);
          return read.state == state || read.state == "Error" || read.state == "Cancel" ||
                 (read.state == "Complete" && state != "Complete");
        },
        limit);
    return read;
  }

  // Every range of slow fetches answers delayMs late; the `held` ranges
  // after the first `fast` answer holdMs late, once each.
  void SlowRanges(int delayMs, int fast, int held, int holdMs) {
    std::string nth;
    for (int n = fast + 1; n <= fast + held; ++n) nth += (nth.empty() ? "" : ",") + std::to_string(n);
    const std::string rules = R"({"rules":[{"action":"rangeSlice","nth":[)" + nth + R"(],"delayMs":)" +
                              std::to_string(holdMs) + R"(},{"action":"rangeSlice","delayMs":)" +
                              std::to_string(delayMs) + "}]}";
    std::string why;
    ASSERT_TRUE(server_.server->SetFaults(rules, why)) << why;
  }

  std::vector<TrayEvent> TrayEvents(const std::string& event) const {
    std::vector<TrayEvent> found;
    std::error_code ec;
    if (!fs::exists(trayLog_, ec)) return found;
    static const std::regex pid(R"re("pid":([0-9]+))re");
    std::istringstream lines(ReadFile(trayLog_));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"event\":\"" + event + "\"") == std::string::npos) continue;
      std::smatch m;
      found.push_back({event, std::regex_search(line, m, pid) ? static_cast<pid_t>(std::stol(m[1])) : 0, line});
    }
    return found;
  }
  // The tray processes that run now, as their record names them.
  std::vector<pid_t> RunningTrays() const {
    std::vector<pid_t> pids;
    for (const TrayEvent& start : TrayEvents("start"))
      if (velo::platform::IsProcessRunning(start.pid)) pids.push_back(start.pid);
    return pids;
  }
  bool RunsAsTheAccount(pid_t pid) const {
    try {
      const std::optional<uid_t> uid = velo::platform::ProcessUserId(pid);
      return uid && *uid == account_->uid();
    } catch (const std::exception&) {
      return false;
    }
  }

  std::string ServiceErrors() const { return ReadFilesEndingWith(root_.path() / "Logs", "_ERROR.LOG"); }
  std::string Diagnosis() const {
    return "tray record:\n" + ReadFile(trayLog_) + "\nservice errors:\n" + ServiceErrors();
  }

  // The file arrived whole, is the account's, and nothing else lies beside
  // it: no partial file, no second copy under another name.
  void ExpectArrivedAlone(const std::string& name, uint64_t seed, uint64_t size) const {
    const fs::path file = downloads_ / name;
    ASSERT_TRUE(fs::is_regular_file(file)) << name << "\n" << Diagnosis();
    EXPECT_EQ(FileSha256(file), GeneratedSha256(seed, size)) << name;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, account_->uid()) << "the download is the account's own";
    std::vector<std::string> others;
    for (const auto& entry : fs::directory_iterator(downloads_))
      if (entry.path().filename() != name) others.push_back(entry.path().filename().string());
    EXPECT_TRUE(others.empty()) << "beside " << name << ": " << others.front();
    EXPECT_TRUE(PartialFiles(downloads_).empty());
  }

  ScopedVeloRoot root_;
  std::unique_ptr<ScopedAccount> account_;
  ServerUnderTest server_;
  fs::path home_, downloads_, trayLog_, stateFolder_, data_, script_;
  int port_ = 0;
  std::unique_ptr<ScopedEnvironment> trayScript_;
  std::unique_ptr<RunningVelosvc> velosvc_;
};

TEST_F(DesktopAccountTray, APageDownloadArrivesWholeAndIsTheAccounts) {
  StartAgent(1);
  constexpr uint64_t kSize = 8ull << 20;
  ASSERT_NE(Page("download", DownloadParam("dl-1", "page.bin", 81, kSize)).find(R"({"value":true})"),
            std::string::npos)
      << Diagnosis();
  const PageState end = PollUntil("dl-1", "Complete");
  ASSERT_EQ(end.state, "Complete") << end.text << "\n" << Diagnosis();
  ExpectArrivedAlone("page.bin", 81, kSize);
  // The tray that ran it is the installed program, running as the account,
  // with its store, the store's secret and its log in the account's state
  // folder.
  const std::vector<TrayEvent> starts = TrayEvents("start");
  ASSERT_EQ(starts.size(), 1u) << Diagnosis();
  EXPECT_TRUE(RunsAsTheAccount(starts.front().pid));
  EXPECT_NE(starts.front().line.find("\"user\":" + JsonQuote(account_->name())), std::string::npos);
  for (const fs::path& own : {stateFolder_, stateFolder_ / "keys" / "record.key"}) {
    struct stat info {};
    ASSERT_EQ(::stat(own.c_str(), &info), 0) << own;
    EXPECT_EQ(info.st_uid, account_->uid()) << own;
    EXPECT_EQ(info.st_mode & 0777, fs::is_directory(own) ? 0700u : 0600u) << own;
  }
  EXPECT_TRUE(fs::is_directory(stateFolder_ / "Logs" / "VELOTRA"));
  // Nothing of the tray's lies in the service's folders, and nothing of the
  // service's is open to the account.
  EXPECT_EQ(fs::status(data_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(TrayPortFolder()).permissions() & fs::perms::all, fs::perms(0711));
  EXPECT_EQ(fs::status(TrayPortFolder() / account_->name()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DesktopAccountTray, ATrayKilledMidDownloadIsStartedAgainAndTheSameFileIsFinished) {
  // After 8 slices every session waits 10 s: the kill comes while they do.
  SlowRanges(100, 8, 4, 10000);
  StartAgent(1);
  constexpr uint64_t kSize = 48ull << 20;
  const std::string param = DownloadParam("kill-1", "big.bin", 82, kSize);
  ASSERT_NE(Page("download", param).find(R"({"value":true})"), std::string::npos) << Diagnosis();
  ASSERT_TRUE(WaitUntil([&] { return DownloadState("kill-1").bytes >= 6 * kSliceSize; }, 60s)) << Diagnosis();
  const std::vector<pid_t> trays = RunningTrays();
  ASSERT_EQ(trays.size(), 1u) << Diagnosis();
  ASSERT_TRUE(RunsAsTheAccount(trays.front()));
  const auto asked = [&] { return AskedRangesBelow(server_.LogLines(), GeneratedPath(82, kSize)); };
  const size_t askedBeforeKill = asked().size();
  ASSERT_TRUE(velo::platform::KillProcess(trays.front()));
  ASSERT_TRUE(velo::platform::WaitProcessEnd(trays.front(), 5000));
  // The page's polls find the tray gone; the service drops the job.
  ASSERT_TRUE(WaitUntil([&] { return DownloadState("kill-1").state.empty(); }, 60s)) << Diagnosis();

  // The page's next "download" of the same transfer: a new tray of the
  // account goes on from the slices its store kept.
  ASSERT_NE(Page("download", param).find(R"({"value":true})"), std::string::npos) << Diagnosis();
  const PageState end = PollUntil("kill-1", "Complete", 180s);
  ASSERT_EQ(end.state, "Complete") << end.text << "\n" << Diagnosis();
  ExpectArrivedAlone("big.bin", 82, kSize);
  EXPECT_EQ(TrayEvents("start").size(), 2u);
  // Only the slices in flight at the kill were fetched again.
  std::map<uint64_t, int> times;
  for (const AskedRange& range : asked()) ++times[range.second];
  EXPECT_EQ(times.size(), kSize / kSliceSize);
  int again = 0;
  for (const auto& [first, count] : times) again += count - 1;
  EXPECT_LT(again, static_cast<int>(askedBeforeKill)) << "asked before the kill: " << askedBeforeKill;
}

TEST_F(DesktopAccountTray, AnUploadOfTheAccountsFileCompletes) {
  StartAgent(1);
  const fs::path file = home_ / "upload.bin";
  WriteFile(file, RandomText(3 * kSliceSize + 321, 83));
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(account_->Own(file));
  const std::string param = R"({"action":"upload","transferID":"up-1","transferServer":)" +
                            JsonQuote(server_.server->url()) + R"(,"files":[{"filePath":)" +
                            JsonQuote(file.string()) + R"(}],"sliceSize":1048576,"sessionCount":2,)" +
                            R"("attachFileSize":-1})";
  ASSERT_NE(Page("upload", param).find(R"({"value":true})"), std::string::npos) << Diagnosis();
  std::string state;
  ASSERT_TRUE(WaitUntil(
      [&] {
        state = ReadState(Page("uploadState", IdParam("uploadState", "up-1"))).state;
        return state == "Complete" || state == "Error" || state == "Cancel";
      },
      120s));
  EXPECT_EQ(state, "Complete") << Diagnosis();
  EXPECT_EQ(ReadFile(server_.root() / "up-1" / "files" / "upload.bin"), ReadFile(file));
}

TEST_F(DesktopAccountTray, AFileDialogIsAnsweredByATrayOfTheAccount) {
  StartAgent(1);
  const std::string reply = Page("openFileDialog", R"({"action":"openFileDialog","uuid":"U1"})");
  EXPECT_NE(reply.find(R"([{"filePath":"/home/chosen.txt"}])"), std::string::npos) << reply << "\n" << Diagnosis();
  // The tray that was asked, and that posted the list, runs as the account.
  std::vector<pid_t> asked;
  for (const TrayEvent& request : TrayEvents("request"))
    if (request.line.find("openFileDialog") != std::string::npos) asked.push_back(request.pid);
  ASSERT_EQ(asked.size(), 1u) << Diagnosis();
  EXPECT_TRUE(RunsAsTheAccount(asked.front()));
  bool posted = false;
  for (const TrayEvent& post : TrayEvents("post"))
    posted = posted || (post.pid == asked.front() && post.line.find("\"status\":200") != std::string::npos &&
                        post.line.find("/response") != std::string::npos);
  EXPECT_TRUE(posted) << Diagnosis();
}

TEST_F(DesktopAccountTray, VelosvcKilledMidDownloadFindsTheSameTrayWhichFinishesIt) {
  // Each slice is held 300 ms: the kill at a quarter and the restart fall
  // inside the download.
  std::string why;
  ASSERT_TRUE(server_.server->SetFaults(R"({"rules":[{"action":"rangeSlice","delayMs":300}]})", why)) << why;
  StartAgent(1);
  constexpr uint64_t kSize = 32ull << 20;
  const std::string param = DownloadParam("restart-1", "kept.bin", 84, kSize);
  ASSERT_NE(Page("download", param).find(R"({"value":true})"), std::string::npos) << Diagnosis();
  ASSERT_TRUE(WaitUntil([&] { return DownloadState("restart-1").bytes >= kSize / 4; }, 60s)) << Diagnosis();
  const std::vector<pid_t> trays = RunningTrays();
  ASSERT_EQ(trays.size(), 1u) << Diagnosis();
  velosvc_->Kill();
  const uint64_t served = server_.server->CountersOf("rangeSlice").bytesSent;
  ASSERT_LT(served, kSize) << "the kill came after the last byte";

  StartAgent(2);
  // The restarted agent knows no job: the page starts the download again
  // under its transferID, and the tray that runs it takes it as its own.
  ASSERT_TRUE(WaitUntil([&] { return DownloadState("restart-1").state.empty(); }, 30s));
  ASSERT_NE(Page("download", param).find(R"({"value":true})"), std::string::npos) << Diagnosis();
  const PageState end = PollUntil("restart-1", "Complete", 180s);
  ASSERT_EQ(end.state, "Complete") << end.text << "\n" << Diagnosis();
  ExpectArrivedAlone("kept.bin", 84, kSize);
  // One tray process, started once, ran the download from start to end:
  // every slice was asked for once.
  EXPECT_EQ(TrayEvents("start").size(), 1u) << Diagnosis();
  EXPECT_TRUE(velo::platform::IsProcessRunning(trays.front()));
  std::map<uint64_t, int> times;
  for (const AskedRange& range : AskedRangesBelow(server_.LogLines(), GeneratedPath(84, kSize))) ++times[range.second];
  EXPECT_EQ(times.size(), kSize / kSliceSize);
  for (const auto& [first, count] : times) EXPECT_EQ(count, 1) << "the range at " << first;
}

// A download the tray could not record would be lost to a resume: a tray
// whose store cannot be opened or written refuses it, and the page reads
// "Error" (with the refusal's code), never "Complete".
TEST_F(DesktopAccountTray, ATrayWhoseStoreCannotBeWrittenRunsNoDownload) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* logged;  // in the tray's own error log; null: it has none
  };
  const fs::path keys = stateFolder_ / "keys";
  const auto make = [&](const fs::path& folder, bool owned) {
    fs::create_directories(folder);
    for (fs::path at = folder; at != home_; at = at.parent_path())
      if (owned) ASSERT_TRUE(account_->Own(at));
  };
  const std::vector<Case> cases = {
      {"the state folder is another account's",
       [&] {
         make(stateFolder_.parent_path(), true);
         fs::create_directories(stateFolder_);
         fs::permissions(stateFolder_, fs::perms(0755));
       },
       nullptr},
      {"the store's secret is damaged",
       [&] {
         make(keys, true);
         WriteFile(keys / "record.key", "short");
         ASSERT_TRUE(account_->Own(keys / "record.key"));
       },
       "the store's secret cannot be made or read"},
      {"the store's folder takes no file",
       [&] {
         make(stateFolder_, true);
         fs::create_directories(stateFolder_ / "transferInfo");
         fs::permissions(stateFolder_ / "transferInfo", fs::perms(0755));
       },
       "the transfer state store does not open"},
  };
  StartAgent(1);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The next tray starts on the spoiled state.
    for (const pid_t pid : RunningTrays()) {
      velo::platform::KillProcess(pid);
      velo::platform::WaitProcessEnd(pid, 5000);
    }
    fs::remove_all(home_ / ".local");
    c.spoil();
    const std::string id = "refused-" + std::to_string(++n);
    Page("download", DownloadParam(id, "refused.bin", 85, 2 * kSliceSize));
    std::vector<std::string> seen;
    PageState last;
    WaitUntil(
        [&] {
          last = DownloadState(id);
          if (!last.state.empty() && (seen.empty() || seen.back() != last.state)) seen.push_back(last.state);
          return last.state == "Error" || last.state == "Complete";
        },
        60s);
    ASSERT_FALSE(seen.empty()) << Diagnosis();
    EXPECT_EQ(seen.back(), "Error") << Diagnosis();
    for (const std::string& state : seen) EXPECT_NE(state, "Complete");
    EXPECT_NE(last.text.find(R"("resourceID":"errorSocket","resourceCode":"0")"), std::string::npos) << last.text;
    EXPECT_FALSE(fs::exists(downloads_ / "refused.bin"));
    EXPECT_TRUE(PartialFiles(downloads_).empty());
    EXPECT_EQ(server_.server->CountersOf("rangeSlice").requests, 0u) << "no byte was fetched";
    const std::string trayErrors = ReadFilesEndingWith(stateFolder_ / "Logs", "_ERROR.LOG");
    if (c.logged != nullptr) {
      EXPECT_NE(trayErrors.find("transfer " + id + " not run: "), std::string::npos) << trayErrors;
      EXPECT_NE(trayErrors.find(c.logged), std::string::npos) << trayErrors;
    }
  }
}

// A tray program the account may not run: the service's launcher and every
// page request that needs the tray try again, and the service's error log
// holds the failure with its reason once.
TEST_F(DesktopAccountTray, ATrayTheAccountCannotRunIsLoggedOnceWithItsReason) {
  fs::permissions(TrayProgramPath(), fs::perms::owner_all);
  StartAgent(1);
  const std::string reason = "velotray not started as " + account_->name() + ": execve " +
                             TrayProgramPath().string() + ": Permission denied";
  ASSERT_TRUE(WaitUntil([&] { return ServiceErrors().find(reason) != std::string::npos; }, 30s)) << ServiceErrors();
  const size_t before = Occurrences(ServiceErrors(), "\n");
  // Each request tries to start the tray, and fails as the launcher does.
  for (int i = 0; i < 5; ++i) Page("openFileDialog", R"({"action":"openFileDialog","uuid":"E)" + std::to_string(i) + "\"}");
  const std::string errors = ServiceErrors();
  EXPECT_EQ(Occurrences(errors, reason), 1u) << errors;
  EXPECT_EQ(Occurrences(errors, "couldn't execute velotray"), 1u) << errors;
  EXPECT_LE(Occurrences(errors, "\n"), before + 2) << errors;
  EXPECT_TRUE(TrayEvents("start").empty());
}

}  // namespace
