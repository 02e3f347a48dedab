/*
 * Checks that a process killed by a fatal signal leaves a dump and a log record behind and still
 * dies of that signal, and that old dumps are pruned to a size budget. Each crash happens in a
 * forked child that installs the handler itself; the parent waits for it, reads the wait status
 * and then inspects the temporary folder. Pruning is also called directly in the test process.
 * Dump names end in a fixed-width time, so sorting them by name sorts them by age.
 */
#include "platform/CrashHandler.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace velo::platform {
namespace {

namespace fs = std::filesystem;
using velo::test::ReadFile;
using velo::test::TempDir;

const char kPrefix[] = "VELOSVC_DUMP";
const char kModule[] = "/opt/velotra/bin/velosvc";

// Runs `body` in a child process (no core file) and returns its wait status.
// The handler is only ever installed in children: in this process it would
// replace the sanitizers' own.
int RunChild(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    // If the body returns, the child leaves through _exit, so neither the caller's destructors nor
    // the rest of the test run a second time in the child.
    body();
    ::_exit(99);  // the body was meant to crash
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Goes by the name alone, so hidden files and directories ending in .dmp are listed too. The sort
// is needed because directory_iterator gives no fixed order.
std::vector<std::string> DumpNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.substr(name.size() - 4) == ".dmp") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Fourteen digits, largest unit first, so comparing two stamps as strings compares their times:
// 20240105133001 sorts before 20240105133002.
std::string LocalStamp(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
  return text;
}

volatile bool g_recurseForever = true;

// Each level holds at least 512 bytes of stack, so an 8 MiB stack is gone in under 16,384 calls.
// The volatile flag and frame, and the addition after the call, keep the compiler from turning the
// recursion into a loop that uses no stack.
int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (!g_recurseForever) return frame[0];
  return Recurse(depth + 1) + frame[0];
}

struct CrashCase {
  // Not only a label: the test compares it to decide whether to check the fault address, so
  // renaming the first case silently drops that check.
  const char* name;
  int signal;
  std::function<void(void* guardPage)> crash;
};

// The cases differ in what they ask of the handler. After a stack overflow it cannot run on the
// exhausted stack, and a signal sent by kill has no faulting instruction that would strike again
// once the handler returns.
std::vector<CrashCase> CrashCases() {
  return {
      {"write to a protected page", SIGSEGV,
       [](void* page) { *static_cast<volatile int*>(page) = 1; }},
      {"abort", SIGABRT, [](void*) { std::abort(); }},
      {"stack overflow", SIGSEGV, [](void*) { Recurse(0); }},
      {"fault on another thread", SIGSEGV,
       [](void* page) {
         std::thread([page] { *static_cast<volatile int*>(page) = 1; }).join();
       }},
      {"bus error sent by kill", SIGBUS, [](void*) { ::kill(::getpid(), SIGBUS); }},
  };
}

TEST(CrashHandlerTest, FatalSignalLeavesDumpAndRecordAndStillKills) {
  for (const CrashCase& c : CrashCases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Mapped before the fork so that the child faults at the same address the parent later looks
    // for in the dump.
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    const std::time_t before = std::time(nullptr);
    pid_t child = 0;
    const int status = [&] {
      // Forks here instead of through RunChild because the child's process id is needed below.
      // Exit code 98 means the handler was refused, 99 that the crash did not kill the child.
      const pid_t pid = ::fork();
      if (pid == 0) {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        if (!InstallCrashHandler(kPrefix, dir.path().string(), kModule)) ::_exit(98);
        c.crash(page);
        ::_exit(99);
      }
      child = pid;
      int s = 0;
      ::waitpid(pid, &s, 0);
      return s;
    }();
    const std::time_t after = std::time(nullptr);
    ::munmap(page, 4096);

    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), c.signal);

    const std::vector<std::string> dumps = DumpNames(dir.path());
    ASSERT_EQ(dumps.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(dumps[0], m, std::regex("VELOSVC_DUMP_(\\d{14})\\.dmp"))) << dumps[0];
    // Copied out because m is used again for the record. The bounds are inclusive, since the whole
    // crash can fall within one second.
    const std::string stamp = m[1];
    EXPECT_GE(stamp, LocalStamp(before));
    EXPECT_LE(stamp, LocalStamp(after));

    const fs::path dumpPath = dir.path() / dumps[0];
    const std::string dump = ReadFile(dumpPath);
    // The text after each number matters: without the closing " (" or newline, a shorter number
    // would also match the start of a longer one.
    EXPECT_NE(dump.find("Signal: " + std::to_string(c.signal) + " ("), std::string::npos) << dump;
    EXPECT_NE(dump.find("ProcessId: " + std::to_string(child) + "\n"), std::string::npos);
    EXPECT_NE(dump.find("Module: " + std::string(kModule) + "\n"), std::string::npos);
    EXPECT_NE(dump.find("\nBacktrace:\n"), std::string::npos);
    EXPECT_NE(dump.find("\nMemoryMap:\n"), std::string::npos);
    if (std::string(c.name) == "write to a protected page") {
      char address[32];
      std::snprintf(address, sizeof address, "0x%016llx",
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(page)));
      EXPECT_NE(dump.find(std::string("FaultAddress: ") + address + "\n"), std::string::npos) << dump;
    }

    const std::string record = ReadFile(dir.path() / "CrashDmp.log");
    // The whole log must match, so exactly one record is allowed. Its header carries three more
    // digits than the dump name: [20240105_133001123] gives 20240105 and 133001, which joined must
    // equal the stamp 20240105133001.
    ASSERT_TRUE(std::regex_match(record, m,
                                 std::regex("\\[(\\d{8})_(\\d{6})\\d{3}\\]\r\n"
                                            "Prefix=VELOSVC_DUMP\r\n"
                                            "DumpPath=(.*)\r\n"
                                            "ProcessId=(\\d+)\r\n"
                                            "CrashModulePath=(.*)\r\n"
                                            "SuccessWriteDump=yes\r\n")))
        << record;
    EXPECT_EQ(m[1].str() + m[2].str(), stamp);
    EXPECT_EQ(m[3].str(), dumpPath.string());
    EXPECT_EQ(m[4].str(), std::to_string(child));
    EXPECT_EQ(m[5].str(), kModule);
  }
}

TEST(CrashHandlerTest, RecordsOfLaterCrashesAreAppended) {
  TempDir dir;
  for (int i = 0; i < 2; ++i) {
    const int status = RunChild([&] {
      InstallCrashHandler(kPrefix, dir.path().string(), kModule);
      ::raise(SIGFPE);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGFPE);
  }
  const std::string record = ReadFile(dir.path() / "CrashDmp.log");
  // Counts record headers rather than dumps, because dump names resolve only to seconds and both
  // crashes may share one.
  const std::regex section("\\[\\d{8}_\\d{9}\\]\r\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(record.begin(), record.end(), section),
                          std::sregex_iterator()),
            2)
      << record;
}

TEST(CrashHandlerTest, MissingFolderWritesNothingAndStillKills) {
  TempDir dir;
  const fs::path missing = dir.path() / "missing";
  const int status = RunChild([&] {
    // The result is ignored on purpose: whether or not the install succeeds, the child must die of
    // SIGSEGV and leave the parent folder empty.
    InstallCrashHandler(kPrefix, missing.string(), kModule);
    ::raise(SIGSEGV);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(CrashHandlerTest, ReinstallSwitchesPrefixAndFolder) {
  TempDir first;
  TempDir second;
  const int status = RunChild([&] {
    InstallCrashHandler("velosvc", first.path().string(), kModule);
    InstallCrashHandler(kPrefix, second.path().string(), kModule);
    ::raise(SIGILL);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGILL);
  EXPECT_TRUE(fs::is_empty(first.path()));
  const std::vector<std::string> dumps = DumpNames(second.path());
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].rfind("VELOSVC_DUMP_", 0), 0u);
}

// Runs in the test process itself, so it depends on a refused call not installing the handler.
TEST(CrashHandlerTest, OverlongSettingsAreRefused) {
  EXPECT_FALSE(InstallCrashHandler(std::string(2000, 'p'), "/tmp", kModule));
  EXPECT_FALSE(InstallCrashHandler(kPrefix, "/" + std::string(5000, 'f'), kModule));
}

// A dump file of `size` bytes (sparse: only the length counts).
void MakeDump(const fs::path& path, std::uintmax_t size) {
  velo::test::WriteFile(path, "");
  fs::resize_file(path, size);
}

TEST(CrashHandlerTest, CrashPrunesOldestDumpsOfItsPrefixBelowOneMebibyte) {
  TempDir dir;
  // Eight earlier dumps of 300 KB, 2.4 MB in all: the five oldest must go.
  for (int i = 1; i <= 8; ++i)
    MakeDump(dir / ("VELOSVC_DUMP_2024010513300" + std::to_string(i) + ".dmp"), 300000);
  // Neither file belongs to the prefix, and each exceeds 1 MiB alone, so counting one towards the
  // total would cost the three newest dumps as well. The directory below has the oldest stamp and
  // would be the first to go if it were taken for a dump.
  MakeDump(dir / "OTHER_DUMP_20240105133000.dmp", 5000000);
  MakeDump(dir / ".VELOSVC_DUMP_20000101000000.dmp", 5000000);
  fs::create_directory(dir / "VELOSVC_DUMP_19990101000000.dmp");

  const int status = RunChild([&] {
    InstallCrashHandler(kPrefix, dir.path().string(), kModule);
    ::raise(SIGSEGV);
  });
  ASSERT_TRUE(WIFSIGNALED(status));

  // Removing four of the eight leaves 1,200,000 bytes, still above 1,048,576; removing the fifth
  // leaves 900,000, so 06 to 08 stay.
  const std::vector<std::string> names = DumpNames(dir.path());
  std::vector<std::string> kept;
  for (const auto& name : names)
    if (name.rfind("VELOSVC_DUMP_2024010513300", 0) == 0) kept.push_back(name);
  EXPECT_EQ(kept, (std::vector<std::string>{"VELOSVC_DUMP_20240105133006.dmp",
                                            "VELOSVC_DUMP_20240105133007.dmp",
                                            "VELOSVC_DUMP_20240105133008.dmp"}));
  EXPECT_TRUE(fs::exists(dir / "OTHER_DUMP_20240105133000.dmp"));
  EXPECT_TRUE(fs::exists(dir / ".VELOSVC_DUMP_20000101000000.dmp"));
  EXPECT_TRUE(fs::is_directory(dir / "VELOSVC_DUMP_19990101000000.dmp"));
  // Plus the new dump, named after today.
  EXPECT_EQ(names.size(), 3u + 1u + 1u + 1u + 1u) << ::testing::PrintToString(names);
}

TEST(CrashHandlerTest, PruningTakesAtMostThirtyTwoAndNeverTheKeptOne) {
  TempDir dir;
  for (int i = 0; i < 40; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "VELOSVC_DUMP_200001010000%02d.dmp", i);
    MakeDump(dir / name, 1048576);
  }
  // Being the oldest, it would go first if it were not protected. Numbers 01 to 32 go instead,
  // which leaves 00 and 33 to 39, eight files still far over the budget.
  const char* keep = "VELOSVC_DUMP_20000101000000.dmp";  // the smallest name
  EXPECT_EQ(PruneCrashDumps(dir.path().c_str(), kPrefix, keep), kCrashDumpMaxPrunePasses);
  const std::vector<std::string> left = DumpNames(dir.path());
  EXPECT_EQ(left.size(), 8u);
  EXPECT_TRUE(fs::exists(dir / keep));
  EXPECT_TRUE(fs::exists(dir / "VELOSVC_DUMP_20000101000039.dmp"));
  EXPECT_FALSE(fs::exists(dir / "VELOSVC_DUMP_20000101000001.dmp"));
}

// The total must end strictly below 1 MiB: 4 x 262,144 is exactly 1,048,576, so one dump goes, and
// the remaining 786,432 bytes make the second call remove nothing.
TEST(CrashHandlerTest, PruningStopsBelowTheBudget) {
  TempDir dir;
  for (int i = 0; i < 4; ++i)
    MakeDump(dir / ("VELOSVC_DUMP_2000010100000" + std::to_string(i) + ".dmp"), 262144);
  // Exactly 1 MiB: one must go.
  EXPECT_EQ(PruneCrashDumps(dir.path().c_str(), kPrefix, nullptr), 1);
  EXPECT_FALSE(fs::exists(dir / "VELOSVC_DUMP_20000101000000.dmp"));
  EXPECT_EQ(PruneCrashDumps(dir.path().c_str(), kPrefix, nullptr), 0);
  EXPECT_EQ(PruneCrashDumps((dir.path() / "missing").c_str(), kPrefix, nullptr), 0);
}

}  // namespace
}  // namespace velo::platform
