#include "platform/ProcessSnapshot.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
namespace vp = velo::platform;

namespace {

// Processes that end while the list is read are simply absent: thousands of
// short-lived processes come and go beside a snapshot taken in a loop, and
// every snapshot still lists this process, in order, without throwing.
TEST(SnapshotProcesses, KeepsWorkingWhileProcessesComeAndGo) {
  // A small shell makes the processes: its forks are cheap, where forking
  // this sanitizer-built test program thousands of times is slow. Subshells
  // start, end, stay zombies for a moment and are reaped in batches.
  constexpr int kProcesses = 2000;
  const std::string script =
      "i=0; while [ $i -lt " + std::to_string(kProcesses) +
      " ]; do ( : ) & i=$((i+1)); if [ $((i % 64)) -eq 0 ]; then wait; fi; done; wait";
  char sh[] = "/bin/sh";
  char dashC[] = "-c";
  std::string body = script;
  char* argv[] = {sh, dashC, body.data(), nullptr};
  pid_t churn = 0;
  ASSERT_EQ(::posix_spawn(&churn, "/bin/sh", nullptr, nullptr, argv, environ), 0);

  int snapshots = 0;
  bool sawSelf = true;
  bool sorted = true;
  int status = 0;
  // Snapshots in a loop until the churn ends (and at least a few).
  for (;;) {
    const bool finished = ::waitpid(churn, &status, WNOHANG) == churn;
    if (finished && snapshots >= 5) break;
    std::vector<vp::ProcessEntry> entries;
    ASSERT_NO_THROW(entries = vp::SnapshotProcesses());
    sawSelf = sawSelf && std::any_of(entries.begin(), entries.end(), [](const vp::ProcessEntry& e) {
                return e.processId == ::getpid();
              });
    sorted = sorted && std::is_sorted(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
               return a.processId < b.processId;
             });
    ++snapshots;
    if (finished) continue;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(sawSelf);
  EXPECT_TRUE(sorted);
}

// A snapshot takes what an earlier one read of a process while it is the
// same process: one listed between its fork and its exec is listed under
// its new program once it ran it, and one that ended and was reaped leaves
// the list.
TEST(SnapshotProcesses, AProcessListedBeforeItsExecIsListedUnderItsProgramAfterIt) {
  velo::test::TempDir dir;
  const fs::path program = dir.path() / "velo-exec-probe";
  fs::copy_file("/bin/sleep", program);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte;
    ::close(go[1]);
    if (::read(go[0], &byte, 1) == 1) ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(go[0]);
  const auto nameOf = [](pid_t pid) {
    for (const vp::ProcessEntry& entry : vp::SnapshotProcesses())
      if (entry.processId == pid) return entry.exeFile;
    return std::string();
  };
  // Before its exec it runs this program.
  EXPECT_EQ(nameOf(child), nameOf(::getpid()));
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  EXPECT_TRUE(velo::test::WaitUntil([&] { return nameOf(child) == "velo-exec-probe"; }, std::chrono::seconds(3)))
      << nameOf(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(nameOf(child), "");
}

}  // namespace
