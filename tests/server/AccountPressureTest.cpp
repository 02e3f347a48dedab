// No account holds what the others need, through the outside door: velosvc,
// installed by scripts/install.sh on a fresh root and running as root (its
// page server with its default 50 workers), while the ordinary account
// 65534 presses it with page_presser (testkit/page_presser.cpp):
// - 60 "openFileDialog" to its own tray, which never answers a dialog;
// - 60 "checkImageFile" of files only its tray could see, each asked of the
//   tray one at a time under the account's tray lock, the tray answering
//   none (each exchange waits out its 30 s);
// - 150 and 250 connections sending bodies just over 1 MiB at 11 KiB/s,
//   over HTTP and HTTPS, the 250 each after its "100 Continue".
// While each pressure holds, a second account (made by the test) is served:
// its "version" over HTTP, HTTPS and WebSocket is answered within a bound
// far above what an answer takes and far below the minutes the pressure
// held it before, and its 3 MB page upload ends "Complete", byte for byte
// at the fake transfer server. The pressing account meets its own bounds:
// what is past them is answered (refused) at once.
//
// Skipped, with the reason, where the test does not run as root.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/server/RawHttpClient.h"
#include "tests/support/AccountProcess.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/RunningVelosvc.h"
#include "tests/support/ScopedAccount.h"
#include "tests/support/TestSupport.h"
#include "tests/testkit/FakeServerTestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velo::test;

namespace {

constexpr char kOrigin[] = "http://page.test:8000";
// Far above what an answer takes on a loaded machine under sanitizers, far
// below the minutes a held worker waited.
constexpr auto kAnswerBound = 10s;

// page_presser as account 65534, ended (and its connections with it) when
// the object goes.
class Presser {
 public:
  Presser(const fs::path& status, const std::vector<std::string>& args) : status_(status) {
    // Started by root through AccountProcesses (so it reads nothing of the
    // checkout), it takes the account's ids itself.
    std::vector<std::string> all = {"--as", kNobodyAccount, "--status", status.string()};
    all.insert(all.end(), args.begin(), args.end());
    pid_ = processes_.Start(std::nullopt, BinDir() / "page_presser", all);
  }
  ~Presser() { End(); }
  Presser(const Presser&) = delete;
  Presser& operator=(const Presser&) = delete;

  void End() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // A figure of the status file ("sent", "answered", "closed"); -1 before
  // the file is there.
  long Figure(const std::string& name) const {
    std::istringstream in(ReadFile(status_));
    std::string key;
    long value = 0;
    while (in >> key >> value)
      if (key == name) return value;
    return -1;
  }

 private:
  const fs::path status_;
  AccountProcesses processes_;
  pid_t pid_ = -1;
};

class AccountPressure : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the agent must run as root to serve two accounts";
    fs::permissions(root_.path(), fs::perms(0755));
    fs::create_directories(root_.path() / "homes");
    fs::permissions(root_.path() / "homes", fs::perms(0755));
    victim_ = std::make_unique<ScopedAccount>(root_.path() / "homes");
    if (!victim_->Made()) GTEST_SKIP() << "no account for the test: " << victim_->failure();

    http_ = static_cast<int>(FreePort());
    https_ = static_cast<int>(FreePort());
    ws_ = static_cast<int>(FreePort());
    std::string failure;
    data_ = InstallUnwatchedAgent(http_, kOrigin, &failure);
    ASSERT_FALSE(data_.empty()) << failure;
    WriteFile(data_ / "server.conf", R"({"listening_ports":")" + std::to_string(http_) + R"(","ssl_port":")" +
                                         std::to_string(https_) + R"(","websocket_server_port":)" +
                                         std::to_string(ws_) + R"(,"fallback_ports":false,"allowed_origins":[")" +
                                         kOrigin + "\"]}");
    // What every account may write: the trays' record and state, the
    // pressers' status.
    shared_ = root_.path() / "shared";
    fs::create_directories(shared_);
    fs::permissions(shared_, fs::perms(01777));
    const fs::path log = shared_ / "tray.jsonl";
    WriteFile(log, "");
    fs::permissions(log, fs::perms(0666));
    trayLog_ = log;
    // The pressing account's tray never answers a dialog or a check.
    const fs::path script = root_.path() / "script.json";
    WriteFile(script, "{\"log\":" + JsonQuote(log.string()) + ",\"stateFolder\":" +
                          JsonQuote((shared_ / "tray-state").string()) +
                          R"(,"actions":{"openFileDialog":{"silent":true},"checkImageFile":{"silent":true}}})");
    fs::permissions(script, fs::perms(0644));
    trayScript_ = std::make_unique<ScopedEnvironment>("VELOTRAY_SCRIPT", script.c_str());

    // The second account's file, its own.
    source_ = victim_->home() / "three-mb.bin";
    WriteFile(source_, RandomText(3 * 1000 * 1000, 117));
    ASSERT_TRUE(victim_->Own(source_));

    const fs::path out = root_.path() / "velosvc.out";
    velosvc_ = std::make_unique<RunningVelosvc>(out);
    ASSERT_TRUE(velosvc_->Started());
    ASSERT_TRUE(WaitUntil([&] { return CanConnect(http_) && CanConnect(https_) && CanConnect(ws_); }, 60s))
        << ReadFile(out);
  }
  void TearDown() override {
    velosvc_.reset();
    trayScript_.reset();
  }

  // Every file of the service's log, for a failure's message.
  std::string ServiceLogs() const { return ReadFilesEndingWith(root_.path(), ".LOG"); }

  PageClientReply AsVictim(const std::vector<std::string>& args) { return RunPageClient(args, victim_->Ids()); }

  std::unique_ptr<Presser> Press(const std::string& name, const std::vector<std::string>& args) {
    return std::make_unique<Presser>(shared_ / (name + ".status"), args);
  }

  // The tray's requests of the action so far (each request's text is a
  // JSON string in the tray's record).
  std::size_t TrayRequests(const std::string& action) const {
    return Occurrences(ReadFile(trayLog_), "\\\"action\\\":\\\"" + action + "\\\"");
  }

  // The second account's "version" over HTTP, HTTPS and WebSocket, each
  // answered within the bound, and its upload of 3 MB to its end.
  void ExpectSecondAccountServed(const std::string& when) {
    const std::string version = R"({"value":"2.4.5.550"})";
    for (const char* mode : {"http", "https"}) {
      const auto start = std::chrono::steady_clock::now();
      const PageClientReply reply = AsVictim({mode, std::to_string(mode[4] == 's' ? https_ : http_), "version", "{}"});
      EXPECT_TRUE(reply.answered) << when << " " << mode;
      EXPECT_EQ(reply.body, version) << when << " " << mode;
      EXPECT_LT(std::chrono::steady_clock::now() - start, kAnswerBound) << when << " " << mode;
    }
    {
      const auto start = std::chrono::steady_clock::now();
      const PageClientReply reply = AsVictim({"ws", std::to_string(ws_), R"({"action":"version","uuid":"v"})"});
      EXPECT_EQ(reply.body, R"({"uuid":"v","action":"version","result":{"success":true,"value":"2.4.5.550"}})")
          << when;
      EXPECT_LT(std::chrono::steady_clock::now() - start, kAnswerBound) << when << " ws";
    }
    const std::string id = "second-" + std::to_string(++uploads_);
    const PageClientReply started = AsVictim(
        {"http", std::to_string(http_), "upload",
         R"({"action":"upload","transferID":")" + id + R"(","transferServer":)" + JsonQuote(server_.server->url()) +
             R"(,"files":[{"filePath":)" + JsonQuote(source_.string()) +
             R"(}],"sliceSize":524288,"sessionCount":2,"attachFileSize":-1})"});
    ASSERT_EQ(started.body, R"({"value":true})") << when;
    std::string word;
    WaitUntil(
        [&] {
          word = PageStateWord(AsVictim({"http", std::to_string(http_), "uploadState",
                                     R"({"action":"uploadState","transferID":")" + id + "\"}"})
                               .body);
          return word == "Complete" || word == "Error" || word == "Cancel";
        },
        120s);
    EXPECT_EQ(word, "Complete") << when;
    EXPECT_TRUE(ReadFile(server_.server->FilePath(id, "", source_.filename().string())) == ReadFile(source_))
        << when << ": the server's copy differs";
  }

  ScopedVeloRoot root_;
  ServerUnderTest server_;
  std::unique_ptr<ScopedAccount> victim_;
  std::unique_ptr<ScopedEnvironment> trayScript_;
  std::unique_ptr<RunningVelosvc> velosvc_;
  fs::path data_, shared_, trayLog_, source_;
  int http_ = 0, https_ = 0, ws_ = 0;
  int uploads_ = 0;
};

TEST_F(AccountPressure, DialogsToASilentTrayHoldNoWorker) {
  const auto presser =
      Press("dialogs", {"webpage", std::to_string(http_), "60", "openFileDialog",
                        R"({"action":"openFileDialog","uuid":"d${i}"})"});
  // The account's tray is started for the first dialog; 32 dialogs reach
  // it and wait, the others are refused at once.
  ASSERT_TRUE(WaitUntil([&] { return TrayRequests("openFileDialog") >= 32; }, 60s))
      << ReadFile(trayLog_) << ServiceLogs();
  ASSERT_TRUE(WaitUntil([&] { return presser->Figure("answered") >= 28; }, 30s)) << presser->Figure("answered");
  ExpectSecondAccountServed("while 60 dialogs wait");
  EXPECT_EQ(TrayRequests("openFileDialog"), 32u);
  EXPECT_EQ(presser->Figure("answered"), 28) << "the waiting dialogs are not answered";
  // The pressing pages go: their dialogs no longer hold the account's
  // places, and its next dialogs reach its tray again.
  presser->End();
  // The service learns of the closed pages as their connections' ends
  // come in: a dialog sent before that is still refused, so the page asks
  // again until one reaches the tray.
  std::unique_ptr<Presser> again;
  int attempt = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        if (TrayRequests("openFileDialog") > 32) return true;
        if (!again || again->Figure("answered") >= 1) {
          const std::string name = "again-" + std::to_string(attempt++);
          again = Press(name, {"webpage", std::to_string(http_), "1", "openFileDialog",
                               R"({"action":"openFileDialog","uuid":")" + name + R"("})"});
        }
        return false;
      },
      30s))
      << TrayRequests("openFileDialog");
}

TEST_F(AccountPressure, TrayChecksQueuedOnTheAccountsLockHoldNoWorker) {
  const auto presser = Press("checks", {"webpage", std::to_string(http_), "60", "checkImageFile",
                                        R"({"action":"checkImageFile","path":"/nowhere/${i}.png"})"});
  ASSERT_TRUE(WaitUntil([&] { return TrayRequests("checkImageFile") >= 1; }, 60s)) << ReadFile(trayLog_);
  // Two run (one asks the tray, one waits for the account's lock), 32 wait
  // their turn, 26 are refused at once.
  ASSERT_TRUE(WaitUntil([&] { return presser->Figure("answered") >= 26; }, 30s)) << presser->Figure("answered");
  ExpectSecondAccountServed("while 60 checks wait");
  // One check ends every 30 s: most of those waiting still wait.
  EXPECT_LE(presser->Figure("answered"), 30) << "the waiting checks are not answered";
}

TEST_F(AccountPressure, SlowBodiesHoldNoWorker) {
  const struct {
    const char* name;
    int port;
    std::vector<std::string> options;
    int count;
  } pressures[] = {
      {"http", http_, {}, 150},
      {"http, 100-continue", http_, {"--expect"}, 250},
      {"https", https_, {"--tls"}, 150},
      {"https, 100-continue", https_, {"--tls", "--expect"}, 250},
  };
  for (const auto& pressure : pressures) {
    std::vector<std::string> args = {"body", std::to_string(pressure.port), std::to_string(pressure.count)};
    args.insert(args.end(), pressure.options.begin(), pressure.options.end());
    const auto presser = Press("bodies", args);
    ASSERT_TRUE(WaitUntil([&] { return presser->Figure("sent") == pressure.count; }, 60s))
        << pressure.name << ": " << presser->Figure("sent");
    ExpectSecondAccountServed(std::string("while ") + std::to_string(pressure.count) + " slow bodies (" +
                              pressure.name + ") come");
    // Past the account's 32 requests begun and not yet whole, its oldest
    // went; none of its bodies was answered whole.
    EXPECT_GE(presser->Figure("closed"), pressure.count - 32) << pressure.name;
    EXPECT_EQ(presser->Figure("answered"), 0) << pressure.name;
  }
}

}  // namespace
