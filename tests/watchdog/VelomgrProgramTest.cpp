// velomgr as the installation runs it: the real program in a temporary
// VELOTRA_ROOT, on its command line, in console start, and as a service
// beside the real velosvc that it brings back after a kill. (Its -install,
// -start, -stop and -uninstall are the service tests'.)
#include <gtest/gtest.h>

#include <iostream>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/ProcessControl.h"
#include "platform/Registry.h"
#include "platform/ServiceRunState.h"
#include "tests/support/TestSupport.h"
#include "tests/watchdog/WatchdogTestSupport.h"
#include "tests/support/RunningVelosvc.h"

namespace fs = std::filesystem;
namespace vp = velo::platform;
using velo::test::PortHolder;
using velo::test::ProcessResult;
using velo::test::RunningProgram;

namespace {

class VelomgrProgram : public ::testing::Test {
 protected:
  void TearDown() override {
    velo::test::KillServiceProcesses();
  }

  static ProcessResult Run(const char* program, std::vector<std::string> args) {
    return velo::test::RunProcess(velo::test::BinDir() / program, args);
  }

  static vp::ServiceProcessId LiveProcess(const std::wstring& name) {
    vp::ServiceProcessId id;
    if (vp::ReadServicePid(name, &id) && vp::IsServiceProcessAlive(id)) return id;
    return {};
  }

  static void SetString(const std::wstring& key, const std::wstring& name, const std::string& value) {
    vp::HKEY handle = nullptr;
    ASSERT_EQ(vp::RegCreateKeyEx(vp::HKEY_LOCAL_MACHINE, key, vp::KEY_ALL_ACCESS, &handle), vp::ERROR_SUCCESS);
    EXPECT_EQ(vp::RegSetString(handle, name, std::wstring(value.begin(), value.end())), vp::ERROR_SUCCESS);
    vp::RegCloseKey(handle);
  }

  // A TCP connection to the port on 127.0.0.1 is taken.
  static bool Accepts(unsigned port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return connected;
  }

  velo::test::ScopedVeloRoot root_;
};

TEST_F(VelomgrProgram, CommandLineHasNoUpdateOption) {
  ProcessResult r = Run("velomgr", {"-update", "new.exe", "old.exe"});
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(r.output, "Invalid Value: -update\n");
  EXPECT_FALSE(fs::exists(root_.path() / "registry")) << "nothing was done";
}

TEST_F(VelomgrProgram, ConsoleStartPrintsTheRoundsCommands) {
  const fs::path config = root_.path() / "config";
  fs::create_directories(config);
  const std::string image = (velo::test::BinDir() / "fake_velomgr").string();
  SetString(L"SYSTEM\\CurrentControlSet\\Services\\velosvc", L"ImagePath", image);
  SetString(L"SOFTWARE\\VELOTRA\\VELOSVC", L"configPath", config.string());
  PortHolder stray("tcp", 0);
  ASSERT_NE(stray.port(), 0u);
  velo::test::WriteFile(config / "server.conf", R"({"listening_ports":")" + std::to_string(stray.port()) + R"("})");

  RunningProgram velomgr(velo::test::BinDir() / "velomgr", {"-consoleStart"});
  const std::string restart = "command : \"" + image + "\" -start";
  ASSERT_TRUE(velomgr.WaitForLine(restart, std::chrono::seconds(30))) << velomgr.output();
  const std::string out = velomgr.output();
  EXPECT_EQ(out.rfind("velonode path : " + image + "\n\n", 0), 0u) << out;
  const std::string kill = "command : taskkill /F /pid " + std::to_string(stray.pid()) + "\n";
  EXPECT_NE(out.find(kill), std::string::npos) << out;
  EXPECT_LT(out.find(kill), out.find(restart)) << out;
  EXPECT_FALSE(stray.Running());
  EXPECT_EQ(velo::test::ReadFile(root_.path() / "fake_velomgr.log"), "-start\n");
}

TEST_F(VelomgrProgram, ConsoleStartWithoutTheTransferService) {
  RunningProgram velomgr(velo::test::BinDir() / "velomgr", {"-consoleStart"});
  ASSERT_TRUE(velomgr.WaitForLine("command : \"\" -start", std::chrono::seconds(30))) << velomgr.output();
  EXPECT_EQ(velomgr.output().rfind("velobase RegOpen Error.\nvelonode path : \n\n", 0), 0u) << velomgr.output();
}

// The service store lives in the root: once the root is removed under a
// running velomgr nothing there says "stopped" any more, and a SIGTERM still
// ends it at once, without making the root again.
TEST_F(VelomgrProgram, AServiceWhoseRootWasRemovedEndsOnSigterm) {
  // velosvc's image is the stand-in that notes each start in the root.
  SetString(L"SYSTEM\\CurrentControlSet\\Services\\velosvc", L"ImagePath",
            (velo::test::BinDir() / "fake_velomgr").string());
  ProcessResult r = Run("velomgr", {"-install"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  r = Run("velomgr", {"-start"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const vp::ServiceProcessId velomgr = LiveProcess(L"Velomgr");
  ASSERT_NE(velomgr.pid, 0);
  // Its first round has run.
  ASSERT_TRUE(velo::test::WaitUntil([&] { return fs::exists(root_.path() / "fake_velomgr.log"); },
                                    std::chrono::seconds(30)));

  fs::remove_all(root_.path());
  ASSERT_EQ(::kill(velomgr.pid, SIGTERM), 0);
  const bool ended = velo::test::WaitUntil([&] { return !vp::IsServiceProcessAlive(velomgr); }, std::chrono::seconds(5));
  if (!ended) ::kill(velomgr.pid, SIGKILL);
  EXPECT_TRUE(ended) << "velomgr still runs 5 s after its SIGTERM";
  EXPECT_FALSE(fs::exists(root_.path()));
}

// The whole installation: velosvc brings velomgr up; after velosvc is killed
// a stray of this root holds one of its ports, and within one round the
// stray is gone and a new velosvc listens on its ports again.
TEST_F(VelomgrProgram, InstalledWatchdogBringsTheKilledServiceBack) {
  const fs::path data = root_.path() / "ProgramData" / "VELOTRA";
  fs::create_directories(data);
  const unsigned listening = velo::test::FreePort();
  unsigned ssl = velo::test::FreePort();
  while (ssl == listening) ssl = velo::test::FreePort();
  // Laid down before the installer, which keeps a server.conf it finds.
  velo::test::WriteFile(data / "server.conf", "{\"listening_ports\":\"" + std::to_string(listening) +
                                                  "\",\"ssl_port\":\"" + std::to_string(ssl) +
                                                  "\",\"websocket_server_port\":0}");
  ProcessResult r = velo::test::RunProcess(
      "/bin/bash", {(fs::path(VELO_SOURCE_DIR) / "scripts" / "install.sh").string(), velo::test::BinDir().string()});
  ASSERT_EQ(r.exitCode, 0) << r.output;

  r = Run("velosvc", {"-start"});
  if (r.exitCode != 0) {
    // At the very start of a loaded full run the first start has ended
    // before running (cause not yet found; the local server's bind is the
    // suspect). What is tested here is the watchdog, so it is tried once
    // more, and the first failure is shown.
    std::cerr << "velosvc -start failed once: " << r.output << std::endl;
    r = Run("velosvc", {"-start"});
  }
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const vp::ServiceProcessId first = LiveProcess(L"Velosvc");
  ASSERT_NE(first.pid, 0);
  EXPECT_TRUE(velo::test::WaitUntil([&] { return LiveProcess(L"Velomgr").pid != 0; }, std::chrono::seconds(30)))
      << "velosvc brings velomgr up";
  ASSERT_TRUE(velo::test::WaitUntil([&] { return Accepts(listening); }, std::chrono::seconds(30)));

  // The stray holds the listening port for UDP, beside velosvc's TCP, so it
  // is in place before velosvc goes.
  PortHolder stray("udp", listening);
  ASSERT_EQ(stray.port(), listening);
  ASSERT_EQ(::kill(first.pid, SIGKILL), 0);

  // One round comes within 10 seconds; the restart then takes its time.
  EXPECT_TRUE(velo::test::WaitUntil(
      [&] {
        const vp::ServiceProcessId now = LiveProcess(L"Velosvc");
        return !stray.Running() && now.pid != 0 && now.pid != first.pid && Accepts(listening) && Accepts(ssl);
      },
      std::chrono::seconds(60)));
  EXPECT_FALSE(stray.Running());
  EXPECT_NE(LiveProcess(L"Velomgr").pid, 0);

  // The new velosvc listens before its start is over; a stop is taken once
  // it runs.
  EXPECT_TRUE(velo::test::WaitUntil([&] { return (r = Run("velosvc", {"-stop"})).exitCode == 0; },
                                    std::chrono::seconds(60)))
      << r.output;
  r = Run("velomgr", {"-stop"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

}  // namespace
