/*
 * Runs the crash-dump code in forked children and checks from the parent what each one leaves
 * behind. A child installs CSelfDump and then crashes, or prunes old dumps and exits; RunChild
 * hands back its wait status. The parent then lists the dump files with NamesIn or reads the
 * CrashDmp.log record beside them. An installed prefix and folder end with the child, so the tests
 * meet only through what is on disk.
 */
#include "service/SelfDump.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using velo::test::ReadFile;
using velo::test::TempDir;

// Runs `body` in a child process without core files and returns its wait
// status. CSelfDump is installed only in children, where it cannot take the
// fatal signals away from this process's sanitizers.
int RunChild(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    // A body that returns ends in exit code 99, which tells a child that survived its crash from
    // one ended by a signal. _exit also keeps the child out of the parent's atexit work.
    body();
    ::_exit(99);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

std::vector<std::string> NamesIn(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  // directory_iterator gives no fixed order; sorted, the list can be compared with a literal one.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SelfDumpTest, ServicePrefixAndDataFolder) {
  TempDir dir;
  const int status = RunChild([&] {
    // Exit code 98 means the install failed; the parent prints it when no signal ended the child.
    if (CSelfDump::Install(L"VELOSVC_DUMP", dir.path().wstring().c_str()) != 1) ::_exit(98);
    // Address 16 lies in the first page, which is normally not mapped, so the write raises a real
    // SIGSEGV; volatile keeps the compiler from dropping it.
    volatile int* page = reinterpret_cast<volatile int*>(16);
    *page = 1;
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  const std::vector<std::string> dumps = NamesIn(dir.path(), "VELOSVC_DUMP_");
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_TRUE(std::regex_match(dumps[0], std::regex("VELOSVC_DUMP_\\d{14}\\.dmp"))) << dumps[0];
  const std::string record = ReadFile(dir.path() / "CrashDmp.log");
  EXPECT_NE(record.find("Prefix=VELOSVC_DUMP\r\n"), std::string::npos) << record;
  EXPECT_NE(record.find("DumpPath=" + (dir.path() / dumps[0]).string() + "\r\n"), std::string::npos);
  EXPECT_NE(record.find("CrashModulePath=" + fs::read_symlink("/proc/self/exe").string() + "\r\n"),
            std::string::npos);
  EXPECT_NE(record.find("SuccessWriteDump=yes\r\n"), std::string::npos);
}

TEST(SelfDumpTest, DefaultsAreTheProgramNameAndItsTempFolder) {
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  const fs::path temp = exe.parent_path() / "Temp";
  // True only when the folder was not there before; only then is it removed as a whole at the end.
  const bool created = fs::create_directory(temp);
  const std::string prefix = exe.filename().string();  // test programs have no extension
  // The folder may hold dumps of earlier runs, so just the names that are new after the crash are
  // counted and deleted.
  const auto before = NamesIn(temp, prefix + "_");

  const int status = RunChild([] {
    CSelfDump selfDump;  // installs with the defaults, as the program entry does
    ::raise(SIGABRT);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);

  std::vector<std::string> made;
  for (const auto& name : NamesIn(temp, prefix + "_"))
    if (std::find(before.begin(), before.end(), name) == before.end()) made.push_back(name);
  EXPECT_EQ(made.size(), 1u);
  const std::string record = ReadFile(temp / "CrashDmp.log");
  EXPECT_NE(record.find("Prefix=" + prefix + "\r\n"), std::string::npos) << record;

  for (const auto& name : made) fs::remove(temp / name);
  if (created) fs::remove_all(temp);
}

TEST(SelfDumpTest, OverlongPrefixIsCutAndAnUnnamableDumpIsRecordedAsNotWritten) {
  TempDir dir;
  const std::wstring prefix(300, L'p');
  const int status = RunChild([&] {
    if (CSelfDump::Install(prefix.c_str(), dir.path().wstring().c_str()) != 1) ::_exit(98);
    ::raise(SIGSEGV);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  // 259 characters plus the time do not fit in a file name here.
  const std::string record = ReadFile(dir.path() / "CrashDmp.log");
  EXPECT_NE(record.find("Prefix=" + std::string(259, 'p') + "\r\n"), std::string::npos) << record;
  EXPECT_NE(record.find("SuccessWriteDump=no\r\n"), std::string::npos) << record;
  EXPECT_EQ(NamesIn(dir.path(), "p").size(), 0u);
}

TEST(SelfDumpTest, PruneOldDumpsUsesTheInstalledPrefixAndFolder) {
  TempDir dir;
  // Six dumps of 400000 bytes, 2400000 in all, whose times differ in the last digit only. Pruning
  // takes the four oldest, 0 to 3, and leaves 4 and 5, 800000 bytes.
  for (int i = 0; i < 6; ++i) {
    const fs::path dump = dir / ("VELOSVC_DUMP_2000010100000" + std::to_string(i) + ".dmp");
    velo::test::WriteFile(dump, "");
    fs::resize_file(dump, 400000);
  }
  const int status = RunChild([&] {
    CSelfDump::Install(L"VELOSVC_DUMP", dir.path().wstring().c_str());
    ::_exit(CSelfDump::PruneOldDumps() == 1 ? 0 : 1);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(NamesIn(dir.path(), "VELOSVC_DUMP_"),
            (std::vector<std::string>{"VELOSVC_DUMP_20000101000004.dmp",
                                      "VELOSVC_DUMP_20000101000005.dmp"}));
}

}  // namespace
