#pragma once
// The agent as the tests of what one account may take of it meet it:
// velosvc installed by scripts/install.sh on a fresh root that every
// account may pass through, on one free port with the test's page origin,
// without its watchdog and without a tray program, and a fake transfer
// server beside it. Pages come from page_client, as the unprivileged user
// 65534 (kNobodyAccount) or as root, the other account. Skipped with a
// message when the test does not run as root.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/server/RawHttpClient.h"
#include "tests/support/AccountProcess.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/RunningVelosvc.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TrayProgram.h"
#include "tests/testkit/FakeServerTestSupport.h"

namespace velo::test {

class OtherAccountAgentTest : public ::testing::Test {
 protected:
  static constexpr char kOrigin[] = "http://page.test:8000";

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the agent must run as root to act for another account";
    std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
    port_ = static_cast<int>(FreePort());
    std::string failure;
    const std::filesystem::path data = InstallUnwatchedAgent(port_, kOrigin, &failure);
    ASSERT_FALSE(data.empty()) << failure;
    RemoveTrayProgram();
  }

  // Starts velosvc, its output in the root; true once it serves (at most a
  // minute).
  bool StartAgent() {
    velosvc_ = std::make_unique<RunningVelosvc>(AgentOutput());
    return velosvc_->Started() && WaitUntil([&] { return CanConnect(port_); }, std::chrono::seconds(60));
  }
  std::filesystem::path AgentOutput() const { return root_.path() / "velosvc.out"; }

  // A folder below the root that every account may read.
  std::filesystem::path SharedFolder(const std::string& name) const {
    const std::filesystem::path folder = root_.path() / name;
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    return folder;
  }
  // A file in it that every account may read.
  static std::filesystem::path SharedFile(const std::filesystem::path& path, const std::string& bytes) {
    WriteFile(path, bytes);
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    return path;
  }

  ScopedVeloRoot root_;
  ServerUnderTest server_;
  int port_ = 0;
  std::unique_ptr<RunningVelosvc> velosvc_;
};

}  // namespace velo::test
