// The watchdog's rounds and thread in this process, against real processes:
// port holders of this root are ended and the transfer service's image is
// run with "-start"; holders of another root, and everything while a
// transfer service runs, are left alone. Stop, pause and continue end and
// start the one watchdog thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/ProcessControl.h"
#include "platform/ServiceTypes.h"
#include "tests/support/TestSupport.h"
#include "tests/watchdog/WatchdogTestSupport.h"
#include "watchdog/ServiceRegistry.h"
#include "watchdog/WatchdogServiceMain.h"
#include "watchdog/WatchdogThread.h"

namespace fs = std::filesystem;
namespace vp = velo::platform;
using velo::test::PortHolder;

namespace {

class WatchdogRound : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(config_);
    // The stand-in for velosvc's image: it appends its arguments to
    // $VELOTRA_ROOT/fake_velomgr.log and ends.
    TransferServiceImagePath = (velo::test::BinDir() / "fake_velomgr").string();
    ConfigurationFolder = config_.string();
  }
  void TearDown() override {
    JoinWatchdogThread();
    TransferServiceImagePath.clear();
    ConfigurationFolder.clear();
  }

  void WatchPorts(const std::string& listening, const std::string& ssl = "") {
    velo::test::WriteFile(config_ / "server.conf",
                          R"({"listening_ports":")" + listening + R"(","ssl_port":")" + ssl + R"("})");
  }

  // The round's console lines.
  std::string Round() {
    ::testing::internal::CaptureStdout();
    RunWatchdogRound();
    return ::testing::internal::GetCapturedStdout();
  }

  // The round's lines without those for owner 0. Two of the default watched
  // ports (36039, 36523) lie in the kernel's ephemeral range, so a closed
  // outgoing connection of any program can sit there in TIME_WAIT, which
  // netstat shows with owner 0; the round names it, and it ends nothing.
  std::string RoundWithoutOwnerZero() {
    std::string out = Round();
    const std::string zero = "command : taskkill /F /pid 0\n";
    for (size_t at; (at = out.find(zero)) != std::string::npos;) out.erase(at, zero.size());
    return out;
  }

  std::string Starts() const {
    const fs::path log = root_.path() / "fake_velomgr.log";
    return fs::exists(log) ? velo::test::ReadFile(log) : std::string();
  }

  std::string RestartLine() const { return "command : \"" + TransferServiceImagePath + "\" -start\n"; }

  velo::test::ScopedVeloRoot root_;
  fs::path config_ = root_.path() / "config";
};

TEST_F(WatchdogRound, OwnersOfThisRootAreEndedOnceAndTheServiceStarted) {
  PortHolder stray("both", 0);
  ASSERT_NE(stray.port(), 0u);
  PortHolder another("tcp", 0);
  ASSERT_NE(another.port(), 0u);
  velo::test::TempDir otherRoot;
  PortHolder foreign("tcp", 0, otherRoot.path().string());
  ASSERT_NE(foreign.port(), 0u);
  WatchPorts(std::to_string(stray.port()) + ", " + std::to_string(foreign.port()),
             std::to_string(another.port()));

  const std::string out = Round();
  // The holder of TCP and UDP is named once; the other root's is not named.
  const std::string strayLine = "command : taskkill /F /pid " + std::to_string(stray.pid()) + "\n";
  EXPECT_NE(out.find(strayLine), std::string::npos) << out;
  EXPECT_EQ(out.find(strayLine), out.rfind(strayLine)) << out;
  EXPECT_NE(out.find("command : taskkill /F /pid " + std::to_string(another.pid()) + "\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find(std::to_string(foreign.pid())), std::string::npos) << out;
  // The restart comes last, after the owners.
  ASSERT_GE(out.size(), RestartLine().size());
  EXPECT_EQ(out.substr(out.size() - RestartLine().size()), RestartLine()) << out;
  EXPECT_EQ(Starts(), "-start\n");

  EXPECT_TRUE(velo::test::WaitUntil([&] { return !stray.Running() && !another.Running(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(foreign.Running()) << "another installation's listener is left alone";
}

TEST_F(WatchdogRound, WithoutOwnersOnlyTheServiceIsStarted) {
  WatchPorts(std::to_string(velo::test::FreePort()));
  EXPECT_EQ(RoundWithoutOwnerZero(), RestartLine());
  EXPECT_EQ(Starts(), "-start\n");
  // An empty image path starts nothing but is still named.
  TransferServiceImagePath.clear();
  EXPECT_EQ(RoundWithoutOwnerZero(), "command : \"\" -start\n");
  EXPECT_EQ(Starts(), "-start\n");
}

TEST_F(WatchdogRound, NothingIsStartedForARootThatIsGone) {
  fs::remove_all(root_.path());
  EXPECT_EQ(Round(), "");
  EXPECT_FALSE(fs::exists(root_.path())) << "the started image would have made it again";
}

TEST_F(WatchdogRound, NothingHappensWhileTheTransferServiceRuns) {
  // A process of this root named velosvc holding a watched port: the
  // service is there, so the port is its own.
  velo::test::TempDir bin;
  fs::create_symlink(velo::test::PortHolderProgram(), bin / "velosvc");
  PortHolder service("tcp", 0, std::nullopt, bin / "velosvc");
  ASSERT_NE(service.port(), 0u);
  PortHolder stray("udp", 0);
  WatchPorts(std::to_string(service.port()) + "," + std::to_string(stray.port()));

  EXPECT_EQ(Round(), "");
  EXPECT_EQ(Starts(), "");
  EXPECT_TRUE(service.Running());
  EXPECT_TRUE(stray.Running());

  // A velosvc of another root is not this installation's service.
  velo::test::TempDir otherRoot;
  PortHolder otherService("tcp", 0, otherRoot.path().string(), bin / "velosvc");
  ASSERT_NE(otherService.port(), 0u);
  EXPECT_TRUE(IsProcessRunning(L"velosvc.exe"));
  ::kill(service.pid(), SIGKILL);
  ASSERT_TRUE(velo::test::WaitUntil([&] { return !service.Running(); }, std::chrono::seconds(10)));
  EXPECT_FALSE(IsProcessRunning(L"velosvc.exe"));
  EXPECT_FALSE(IsProcessRunning(L"velosvc")) << "only the Windows name is looked for";
}

TEST_F(WatchdogRound, OnlyAProcessIdAboveOneOfThisRootIsSignalled) {
  PortHolder ours("tcp", 0);
  velo::test::TempDir otherRoot;
  PortHolder foreign("tcp", 0, otherRoot.path().string());
  const std::string self = std::to_string(::getpid());
  const struct {
    std::string id;
    bool signalled;
  } rows[] = {
      {"0", false},         {"1", false},        {"-1", false},     {"+" + std::to_string(ours.pid()), false},
      {"", false},          {"damaged", false},  {" 12", false},    {"99999999999", false},
      {self, false},        {std::to_string(foreign.pid()), false},
      {std::to_string(ours.pid()), true},
  };
  for (const auto& row : rows) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(EndPortOwner(row.id), row.signalled) << "[" << row.id << "]";
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "command : taskkill /F /pid " + row.id + "\n");
  }
  EXPECT_TRUE(velo::test::WaitUntil([&] { return !ours.Running(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(foreign.Running());
}

TEST_F(WatchdogRound, StopPauseAndContinueKeepAtMostOneWatchdog) {
  // Rounds find nothing to do but run their (harmless) restart.
  WatchPorts(std::to_string(velo::test::FreePort()));
  StartWatchdogThread();
  StartWatchdogThread();
  EXPECT_EQ(RunningWatchdogCount(), 1);
  // The first round is done once its restart has run; the watchdog then
  // sleeps its 10 seconds, and a pause ends it at once.
  ASSERT_TRUE(velo::test::WaitUntil([&] { return Starts() == "-start\n"; }, std::chrono::seconds(20)));
  EXPECT_EQ(WatchdogCtrlHandler(vp::SERVICE_CONTROL_PAUSE, 0, nullptr, nullptr), vp::NO_ERROR);
  EXPECT_TRUE(WatchdogStopRequested());
  EXPECT_TRUE(velo::test::WaitUntil([] { return RunningWatchdogCount() == 0; }, std::chrono::seconds(5)));

  EXPECT_EQ(WatchdogCtrlHandler(vp::SERVICE_CONTROL_CONTINUE, 0, nullptr, nullptr), vp::NO_ERROR);
  EXPECT_FALSE(WatchdogStopRequested());
  EXPECT_TRUE(velo::test::WaitUntil([] { return RunningWatchdogCount() == 1; }, std::chrono::seconds(5)));
  // A pause and a continue back to back, and a second start: still one.
  WatchdogCtrlHandler(vp::SERVICE_CONTROL_PAUSE, 0, nullptr, nullptr);
  WatchdogCtrlHandler(vp::SERVICE_CONTROL_CONTINUE, 0, nullptr, nullptr);
  StartWatchdogThread();
  for (int i = 0; i < 20; ++i) EXPECT_LE(RunningWatchdogCount(), 1);
  EXPECT_TRUE(velo::test::WaitUntil([] { return RunningWatchdogCount() == 1; }, std::chrono::seconds(5)));

  // Controls the service does not take change nothing.
  for (vp::DWORD control : {vp::SERVICE_CONTROL_SHUTDOWN, vp::SERVICE_CONTROL_PRESHUTDOWN,
                            vp::SERVICE_CONTROL_INTERROGATE})
    EXPECT_EQ(WatchdogCtrlHandler(control, 0, nullptr, nullptr), vp::NO_ERROR);
  EXPECT_EQ(RunningWatchdogCount(), 1);

  EXPECT_EQ(WatchdogCtrlHandler(vp::SERVICE_CONTROL_STOP, 0, nullptr, nullptr), vp::NO_ERROR);
  EXPECT_TRUE(velo::test::WaitUntil([] { return RunningWatchdogCount() == 0; }, std::chrono::seconds(5)));
}

}  // namespace
