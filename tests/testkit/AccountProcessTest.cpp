// The helper every test starts a program of another account through: what
// the test's sanitizer settings name lies where that account may read it,
// though the originals lie in a folder only root may enter (a checkout in
// a 0700 folder), and the program runs as the account, in a folder it may
// enter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/AccountProcess.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using velo::test::AccountIdsOf;
using velo::test::AccountProcesses;
using velo::test::kNobodyAccount;
using velo::test::ScopedEnvironment;
using velo::test::TempDir;

// The value of a variable of the environment, "" when it is not there.
std::string ValueIn(const std::vector<std::string>& environment, const std::string& name) {
  for (const std::string& variable : environment)
    if (variable.rfind(name + "=", 0) == 0) return variable.substr(name.size() + 1);
  return {};
}

TEST(AccountProcesses, TheSanitizerFilesOfAPrivateFolderAreReadableForTheAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a program as another account needs root";
  TempDir checkout;
  fs::permissions(checkout.path(), fs::perms::owner_all);
  const fs::path blank = checkout / "with blank";
  fs::create_directory(blank);
  velo::test::WriteFile(checkout / "asan.supp", "interceptor_via_lib:libone\n");
  velo::test::WriteFile(checkout / "lsan.supp", "leak:Two\n");
  velo::test::WriteFile(blank / "tsan.supp", "race:Three\n");
  struct Case {
    const char* name;
    std::string setting;
    std::string before, after;  // the settings around the file's, kept as they were
    std::string text;           // the file's
  } cases[] = {
      {"ASAN_OPTIONS", "suppressions=" + (checkout / "asan.supp").string(), "detect_leaks=1:halt_on_error=1",
       "strict_string_checks=1", "interceptor_via_lib:libone\n"},
      {"LSAN_OPTIONS", "suppressions=" + (checkout / "lsan.supp").string(), "", "", "leak:Two\n"},
      {"TSAN_OPTIONS", "suppressions='" + (blank / "tsan.supp").string() + "'", "halt_on_error=1", "",
       "race:Three\n"},
  };
  std::deque<ScopedEnvironment> settings;
  for (const Case& c : cases) {
    std::string text = c.before;
    text += (text.empty() ? "" : ":") + c.setting;
    if (!c.after.empty()) text += ":" + c.after;
    settings.emplace_back(c.name, text.c_str());
  }
  ScopedEnvironment plain("VELOTRA_TEST_PLAIN", "as it is");
  const AccountProcesses processes;
  const auto nobody = AccountIdsOf(kNobodyAccount);
  ASSERT_TRUE(nobody);
  for (const Case& c : cases) {
    const std::string value = ValueIn(processes.environment(), c.name);
    const size_t at = value.find("suppressions=");
    ASSERT_NE(at, std::string::npos) << c.name << ": " << value;
    const size_t end = value.find(':', at);
    const std::string copy = value.substr(at + 13, end == std::string::npos ? std::string::npos : end - at - 13);
    EXPECT_EQ(fs::path(copy).parent_path(), processes.place()) << c.name << ": " << value;
    EXPECT_EQ(value.substr(0, at), c.before.empty() ? "" : c.before + ":") << c.name;
    EXPECT_EQ(end == std::string::npos ? "" : value.substr(end + 1), c.after) << c.name;
    const velo::test::ProcessResult read = processes.Run(nobody, "/bin/cat", {copy});
    EXPECT_EQ(read.exitCode, 0) << c.name << ": " << read.output;
    EXPECT_EQ(read.output, c.text) << c.name;
  }
  EXPECT_EQ(ValueIn(processes.environment(), "VELOTRA_TEST_PLAIN"), "as it is");
}

TEST(AccountProcesses, TheProgramRunsAsTheAccountInTheFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a program as another account needs root";
  AccountProcesses processes;
  processes.SetVariable("VELOTRA_TEST_SET", "given");
  const velo::test::ProcessResult run = processes.Run(
      AccountIdsOf(kNobodyAccount), "/bin/sh", {"-c", "echo \"$(id -u):$(id -g):$(id -G):$(pwd):$VELOTRA_TEST_SET\""});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output, "65534:65534:65534:" + processes.place().string() + ":given\n");
  // An account by name gets the groups the group database gives it.
  const auto root = AccountIdsOf("root");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->uid, 0u);
  EXPECT_FALSE(root->groups.empty());
  EXPECT_FALSE(AccountIdsOf("no-such-account-velotra"));
  EXPECT_FALSE(AccountIdsOf("1:x"));
}

}  // namespace
