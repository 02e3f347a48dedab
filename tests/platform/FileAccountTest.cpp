// Whose rights a path is opened with: the stored text form of an account,
// the account read from a running process, and the scope that gives the
// calling thread an account's file-system ids and groups and takes them
// back, leaving every other thread of the process with the service's. The
// account tests need root (the service's own identity); without it they
// are skipped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileAccount.h"
#include "tests/support/TestSupport.h"

namespace {

using velo::platform::FileAccount;
using velo::platform::FileAccountScope;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;
// A group nobody is given only through an account's supplementary groups.
constexpr gid_t kSharedGroup = 4242;

uid_t ThreadFsUid() { return static_cast<uid_t>(::syscall(SYS_setfsuid, -1)); }
gid_t ThreadFsGid() { return static_cast<gid_t>(::syscall(SYS_setfsgid, -1)); }
std::vector<gid_t> ThreadGroups() {
  std::vector<gid_t> groups(static_cast<size_t>(::syscall(SYS_getgroups, 0, nullptr)));
  if (!groups.empty()) ::syscall(SYS_getgroups, groups.size(), groups.data());
  return groups;
}

bool Opens(const FileAccount& account, const fs::path& path) {
  const int fd = velo::platform::OpenAsAccount(account, path.string(), O_RDONLY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(FileAccountText, EveryFormReadsBackAndAnythingElseGrantsNothing) {
  const FileAccount user = FileAccount::User(1000, 100, {27, 4, 27});
  EXPECT_EQ(user.ToText(), "1000:100:4,27") << "groups sorted, once each";
  EXPECT_EQ(FileAccount::FromText(user.ToText()), user);
  EXPECT_EQ(FileAccount::FromText("1000:100:"), FileAccount::User(1000, 100, {}));
  EXPECT_TRUE(FileAccount::FromText("service").IsService());
  EXPECT_TRUE(FileAccount::FromText(FileAccount::Nobody().ToText()).IsNobody());
  for (const char* text : {"", "root", "1000", "1000:100", "x:100:", "1000:-1:", "1000:100:4,", "1000:100:,4",
                           "4294967295:0:", "0:0:4294967295", "1000:100:4;5", "99999999999:0:"})
    EXPECT_TRUE(FileAccount::FromText(text).IsNobody()) << '"' << text << '"';
}

TEST(FileAccountProcess, ThisProcessReadsAsItsOwnIds) {
  const auto account = velo::platform::ReadProcessAccount(::getpid());
  ASSERT_TRUE(account);
  EXPECT_EQ(account->Uid(), ::geteuid());
  EXPECT_EQ(account->Gid(), ::getegid());
  EXPECT_FALSE(velo::platform::ReadProcessAccount(0));
}

class FileAccountScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the account tests take other ids: they need root";
    // Traversable by everyone; each file decides by its own mode.
    fs::permissions(dir.path(), fs::perms(0755));
    open = dir.path() / "open.txt";
    secret = dir.path() / "secret.txt";
    shared = dir.path() / "shared.txt";
    for (const fs::path& file : {open, secret, shared}) velo::test::WriteFile(file, "bytes");
    fs::permissions(open, fs::perms(0644));
    fs::permissions(secret, fs::perms(0600));
    ASSERT_EQ(::chown(shared.c_str(), 0, kSharedGroup), 0);
    fs::permissions(shared, fs::perms(0640));
  }

  velo::test::TempDir dir;
  fs::path open, secret, shared;
  const FileAccount nobody = FileAccount::User(kNobody, kNoGroup, {});
};

// Within an account's scope the thread is still the service's: through the
// kernel's links of its own process it would reach the service's open files
// (its logs, another user's file being uploaded) whatever their modes. Those
// links are never followed, for any account.
TEST_F(FileAccountScopeTest, TheServicesOwnOpenFilesAreNotReachedThroughItsProcessLinks) {
  const int held = ::open(secret.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const std::string viaDescriptor = "/proc/self/fd/" + std::to_string(held);
  const std::string viaThread = "/proc/thread-self/fd/" + std::to_string(held);
  for (const FileAccount& account : {nobody, FileAccount::Service()}) {
    SCOPED_TRACE(account.ToText());
    errno = 0;
    EXPECT_FALSE(Opens(account, viaDescriptor));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(Opens(account, viaThread));
    EXPECT_FALSE(Opens(account, "/proc/self/root" + secret.string()));
    EXPECT_FALSE(Opens(account, "/proc/self/root" + open.string()));
  }
  ::close(held);
}

TEST_F(FileAccountScopeTest, TheKernelDecidesWithTheAccountsUserAndGroups) {
  EXPECT_TRUE(Opens(nobody, open));
  EXPECT_FALSE(Opens(nobody, secret));
  EXPECT_FALSE(Opens(nobody, shared)) << "not in the file's group";
  EXPECT_TRUE(Opens(FileAccount::User(kNobody, kNoGroup, {kSharedGroup}), shared)) << "a supplementary group";
  EXPECT_TRUE(Opens(FileAccount::User(kNobody, kSharedGroup, {}), shared)) << "the account's own group";
  // A link leads only where the account may go.
  const fs::path link = dir.path() / "link.txt";
  fs::create_symlink(secret, link);
  EXPECT_FALSE(Opens(nobody, link));
  EXPECT_TRUE(Opens(FileAccount::Service(), link));
  // The service's own rights, and none at all.
  EXPECT_TRUE(Opens(FileAccount::Service(), secret));
  errno = 0;
  EXPECT_FALSE(Opens(FileAccount::Nobody(), open));
  EXPECT_EQ(errno, EACCES);
  struct stat info {};
  EXPECT_TRUE(velo::platform::StatAsAccount(nobody, open.string(), &info));
  EXPECT_FALSE(velo::platform::StatAsAccount(FileAccount::Nobody(), open.string(), &info));
}

TEST_F(FileAccountScopeTest, TheScopeChangesItsOwnThreadAloneAndPutsTheServiceIdsBack) {
  const std::vector<gid_t> groups = ThreadGroups();
  std::mutex lock;
  std::condition_variable changed;
  bool inside = false, looked = false;
  std::atomic<bool> otherOpened{false};
  std::atomic<uid_t> otherUid{1};
  std::thread other([&] {
    std::unique_lock<std::mutex> wait(lock);
    changed.wait(wait, [&] { return inside; });
    // While the first thread holds the account's ids, this one keeps the
    // service's.
    otherUid = ThreadFsUid();
    const int fd = ::open(secret.c_str(), O_RDONLY | O_CLOEXEC);
    otherOpened = fd >= 0;
    if (fd >= 0) ::close(fd);
    looked = true;
    changed.notify_all();
  });
  {
    FileAccountScope scope(FileAccount::User(kNobody, kNoGroup, {kSharedGroup}));
    ASSERT_TRUE(scope.ok());
    EXPECT_EQ(ThreadFsUid(), kNobody);
    EXPECT_EQ(ThreadFsGid(), kNoGroup);
    EXPECT_EQ(ThreadGroups(), std::vector<gid_t>{kSharedGroup});
    EXPECT_EQ(::open(secret.c_str(), O_RDONLY | O_CLOEXEC), -1);
    std::unique_lock<std::mutex> wait(lock);
    inside = true;
    changed.notify_all();
    changed.wait(wait, [&] { return looked; });
  }
  other.join();
  EXPECT_EQ(otherUid.load(), 0u);
  EXPECT_TRUE(otherOpened);
  EXPECT_EQ(ThreadFsUid(), 0u);
  EXPECT_EQ(ThreadFsGid(), ::getegid());
  EXPECT_EQ(ThreadGroups(), groups);
  EXPECT_TRUE(Opens(FileAccount::Service(), secret));
}

TEST_F(FileAccountScopeTest, TheServicesOwnUserNeedsNoSwitch) {
  FileAccountScope scope(FileAccount::User(0, 0, {}));
  EXPECT_TRUE(scope.ok());
  EXPECT_EQ(ThreadFsUid(), 0u);
  EXPECT_TRUE(Opens(FileAccount::User(0, 0, {}), secret));
}

}  // namespace
