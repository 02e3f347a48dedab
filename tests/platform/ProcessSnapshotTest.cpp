#include "platform/ProcessSnapshot.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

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

}  // namespace
