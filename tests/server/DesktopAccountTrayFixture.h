#pragma once
// The scene of the tests of an ordinary desktop account's tray: an account
// made by the test (useradd, its home below the test's root) is the
// configured user of velosvc, installed by scripts/install.sh and running
// as root; every page request comes from a process of that account
// (page_client drops to it before it connects), and what the agent starts
// for it is the installed velotray, as the account, with the account's own
// state. Tests using it skip, with the reason, where they do not run as
// root.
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
#include "tests/support/AccountProcess.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/RunningVelosvc.h"
#include "tests/support/ScopedAccount.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TrayProgram.h"
#include "tests/testkit/FakeServerTestSupport.h"

namespace velo::test::desktop {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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
inline std::string GeneratedPath(uint64_t seed, uint64_t size) {
  return "/gen/" + std::to_string(seed) + "/" + std::to_string(size) + "/";
}

struct PageState {
  std::string state;  // empty when the answer holds none
  uint64_t bytes = 0;
  std::string text;
};

inline PageState ReadState(const std::string& reply) {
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
    const PageClientReply reply = RunPageClient({"http", std::to_string(port_), action, param}, account_->Ids());
    return reply.answered ? reply.body : "<no answer> " + reply.body;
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

  // Kills the account's one tray (as a crash would) and waits until the
  // service, asked by the page, has dropped the download `id` it ran.
  void KillTray(const std::string& id) {
    const std::vector<pid_t> trays = RunningTrays();
    ASSERT_EQ(trays.size(), 1u) << Diagnosis();
    ASSERT_TRUE(velo::platform::KillProcess(trays.front()));
    ASSERT_TRUE(velo::platform::WaitProcessEnd(trays.front(), 5000));
    ASSERT_TRUE(WaitUntil([&] { return DownloadState(id).state.empty(); }, 60s)) << Diagnosis();
  }

  // An update as the install makes it, everything running: the tray
  // program is laid down again (a new file renamed into place). velomgr,
  // which the install installs again, is left out again.
  void Update() const {
    const ProcessResult install =
        RunProcess("/bin/bash", {std::string(VELO_SOURCE_DIR) + "/scripts/install.sh", BinDir().string()});
    ASSERT_EQ(install.exitCode, 0) << install.output;
    const ProcessResult unwatched = RunProcess(BinDir() / "velomgr", {"-uninstall"});
    ASSERT_EQ(unwatched.exitCode, 0) << unwatched.output;
  }

  // Whether the process runs the tray program installed now (not one an
  // update replaced).
  static bool RunsInstalledProgram(pid_t pid) {
    struct stat running {}, installed {};
    return ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running) == 0 &&
           ::stat(TrayProgramPath().c_str(), &installed) == 0 && running.st_dev == installed.st_dev &&
           running.st_ino == installed.st_ino;
  }

  std::string ServiceErrors() const { return ReadFilesEndingWith(root_.path() / "Logs", "_ERROR.LOG"); }
  std::string Diagnosis() const {
    return "tray record:\n" + ReadFile(trayLog_) + "\nservice errors:\n" + ServiceErrors() +
           "\ntray errors:\n" + ReadFilesEndingWith(stateFolder_ / "Logs", "_ERROR.LOG");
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

}  // namespace velo::test::desktop
