// Running a registered program directly and listing processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/ImagePath.h"
#include "platform/ProcessControl.h"
#include "platform/ProcessSnapshot.h"
#include "platform/ProgramRun.h"
#include "tests/support/TestSupport.h"

namespace vp = velo::platform;
namespace fs = std::filesystem;

namespace {

TEST(RunProgramAndWait, ExitStatusAndNoShell) {
  velo::test::TempDir dir;
  const fs::path out = dir.path() / "out";
  // Starts at -1 so that the 7 checked below must come from the call. With sh -c the argument
  // after the script becomes $0 and the next one $1, so the odd text is written to the file named
  // by out.
  int exitCode = -1;
  // The arguments reach the program as they are: no shell splits or expands.
  ASSERT_EQ(vp::RunProgramAndWait({"/bin/sh", "-c", "printf '%s' \"$0\" > \"$1\"; exit 7",
                                   "a b;$(touch x)", out.string()},
                                  &exitCode),
            vp::ERROR_SUCCESS);
  EXPECT_EQ(exitCode, 7);
  EXPECT_EQ(velo::test::ReadFile(out), "a b;$(touch x)");
  // Had a shell expanded the argument, touch would have left a file x in the working directory.
  EXPECT_FALSE(fs::exists("x"));

  ASSERT_EQ(vp::RunProgramAndWait({"/bin/sh", "-c", "kill -TERM $$"}, &exitCode), vp::ERROR_SUCCESS);
  // A program ended by a signal has no exit status, so the negated signal number is reported.
  // SIGTERM is 15, which gives -15 and cannot be confused with an exit status of 0 to 255.
  EXPECT_EQ(exitCode, -SIGTERM);
}

TEST(RunProgramAndWait, ProgramsThatCannotRun) {
  velo::test::TempDir dir;
  const fs::path plain = dir.path() / "plain";
  // This file exists but cannot be run, so it must give ERROR_ACCESS_DENIED, unlike the path that
  // does not exist.
  velo::test::WriteFile(plain, "not a program");
  struct Case {
    std::vector<std::string> argv;
    vp::DWORD error;
  } cases[] = {
      {{}, vp::ERROR_INVALID_PARAMETER},
      {{""}, vp::ERROR_INVALID_PARAMETER},
      {{(dir.path() / "missing").string(), "-start"}, vp::ERROR_FILE_NOT_FOUND},
      {{plain.string()}, vp::ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    // Starts at 0 to show that a failed start sets -1 and does not leave the old value standing.
    int exitCode = 0;
    EXPECT_EQ(vp::RunProgramAndWait(c.argv, &exitCode), c.error)
        << (c.argv.empty() ? std::string("(none)") : c.argv[0]);
    EXPECT_EQ(exitCode, -1);
  }
}

TEST(RunProgramAndWait, ChildGetsNoOtherDescriptors) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // An inheritable descriptor well above what the shell uses itself.
  const int inheritable = 57;
  // dup2 clears the close-on-exec flag on the new descriptor, so 57 would survive into the child
  // unless the launch closes it.
  ASSERT_EQ(::dup2(pipeFds[1], inheritable), inheritable);
  int exitCode = -1;
  ASSERT_EQ(vp::RunProgramAndWait({"/bin/sh", "-c", "test -e /proc/self/fd/57"}, &exitCode),
            vp::ERROR_SUCCESS);
  // test -e exits with 1 when the path does not exist; 0 would mean that the shell holds
  // descriptor 57.
  EXPECT_EQ(exitCode, 1) << "descriptor 57 leaked into the child";
  ::close(inheritable);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

// Started and not waited for: the caller goes on while the program runs,
// the program runs in a session of its own, its arguments arrive as given,
// and once it ends it is collected (no zombie left looking alive).
TEST(StartProgram, RunsWithoutWaitingAndIsCollected) {
  velo::test::TempDir dir;
  const fs::path out = dir.path() / "out";
  const fs::path go = dir.path() / "go";
  pid_t pid = 0;
  // The script loops until the go file appears, so it is sure to be still running when
  // IsProcessRunning is checked.
  ASSERT_EQ(vp::StartProgram({"/bin/sh", "-c",
                              "while [ ! -e \"$2\" ]; do sleep 0.02; done; "
                              "printf '%s|%s' \"$0\" \"$(ps -o sid= -p $$ | tr -d ' ')\" > \"$1\"",
                              "a b;$(touch x)", out.string(), go.string()},
                             &pid),
            vp::ERROR_SUCCESS);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(vp::IsProcessRunning(pid)) << "the start did not wait for the program";
  velo::test::WriteFile(go, "");
  ASSERT_TRUE(velo::test::WaitUntil([&] { return !vp::IsProcessRunning(pid); }, std::chrono::seconds(10)));
  // The leader of a session has a session id equal to its process id, so printing the returned pid
  // as sid proves the new session. For pid 4242 the file ends in "|4242".
  EXPECT_EQ(velo::test::ReadFile(out), "a b;$(touch x)|" + std::to_string(pid));
  EXPECT_FALSE(fs::exists("x"));

  struct Case {
    std::vector<std::string> argv;
    vp::DWORD error;
  } cases[] = {
      {{}, vp::ERROR_INVALID_PARAMETER},
      {{(dir.path() / "missing").string(), "-update"}, vp::ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // Starts at 1 so that the 0 expected after a failed start must have been written by the call.
    pid_t none = 1;
    EXPECT_EQ(vp::StartProgram(c.argv, &none), c.error);
    EXPECT_EQ(none, 0);
  }
}

TEST(SplitImagePath, Forms) {
  velo::test::TempDir dir;
  const fs::path spaced = dir.path() / "with blank";
  // The file has to exist: the unquoted path with a blank in the last case is taken whole as one
  // program, while "/opt/velomgr -a  b" is split at its blanks.
  velo::test::WriteFile(spaced, "");
  struct Case {
    std::wstring imagePath;
    std::vector<std::string> argv;
  } cases[] = {
      {L"", {}},
      {L"   ", {}},
      {L"/opt/velo/velomgr", {"/opt/velo/velomgr"}},
      {L"\"/opt/velo x/velomgr\" -a \"b c\"", {"/opt/velo x/velomgr", "-a", "b c"}},
      {L"/opt/velomgr -a  b", {"/opt/velomgr", "-a", "b"}},
      {std::wstring(spaced.wstring()), {spaced.string()}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vp::SplitImagePath(c.imagePath), c.argv)
        << std::string(c.imagePath.begin(), c.imagePath.end());
}

TEST(SnapshotProcesses, FindsAChildByItsProgramName) {
  velo::test::TempDir dir;
  const fs::path program = dir.path() / "velo-snapshot-probe";
  // The name has 19 characters, more than the 15 that Linux keeps as a process's short name, so a
  // snapshot built on that name alone would show "velo-snapshot-p" and fail here.
  fs::copy_file("/bin/sleep", program);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Polls because the child still runs the test program's image between fork and exec.
  const bool found = velo::test::WaitUntil(
      [child] {
        for (const vp::ProcessEntry& entry : vp::SnapshotProcesses())
          if (entry.processId == child && entry.exeFile == "velo-snapshot-probe") {
            EXPECT_EQ(entry.parentProcessId, ::getpid());
            return true;
          }
        return false;
      },
      std::chrono::seconds(2));
  // EXPECT and not ASSERT, so that the child is killed and reaped even when it was not found.
  EXPECT_TRUE(found);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  const auto entries = vp::SnapshotProcesses();
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                             [](const auto& a, const auto& b) { return a.processId < b.processId; }));
}

}  // namespace
