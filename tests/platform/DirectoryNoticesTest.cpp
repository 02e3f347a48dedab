// The folder change notices over real files in a temporary tree: what each
// change of a file or folder delivers, an overflow, the stop, and what a
// watch made for another account sees.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/DirectoryNotices.h"
#include "platform/FileAccount.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using velo::platform::DirectoryAction;
using velo::platform::DirectoryNotice;
using velo::platform::DirectoryNoticeWatch;
using velo::platform::DirectoryWaitResult;

constexpr DirectoryAction kAdded = DirectoryAction::kAdded;
constexpr DirectoryAction kRemoved = DirectoryAction::kRemoved;
constexpr DirectoryAction kModified = DirectoryAction::kModified;
constexpr DirectoryAction kOld = DirectoryAction::kRenamedOldName;
constexpr DirectoryAction kNew = DirectoryAction::kRenamedNewName;

struct Record {
  DirectoryAction action;
  std::string name;
  bool operator==(const Record&) const = default;
};

std::string Show(const std::vector<Record>& records) {
  std::string text;
  for (const Record& r : records) text += std::to_string(static_cast<int>(r.action)) + ":" + r.name + " ";
  return text;
}

// Reads batches on a thread of its own until stopped, keeping every record.
class Collector {
 public:
  explicit Collector(DirectoryNoticeWatch& watch) : watch_(watch), reader_([this] { Run(); }) {}
  ~Collector() { Stop(); }

  void Stop() {
    watch_.SetStop();
    if (reader_.joinable()) reader_.join();
  }
  std::vector<Record> Records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  // Waits until the expected records have arrived in this order (others may
  // come between them).
  bool WaitInOrder(const std::vector<Record>& expected) {
    return velo::test::WaitUntil(
        [&] {
          const std::vector<Record> got = Records();
          auto at = got.begin();
          for (const Record& want : expected) {
            at = std::find(at, got.end(), want);
            if (at == got.end()) return false;
            ++at;
          }
          return true;
        },
        std::chrono::seconds(5));
  }

 private:
  void Run() {
    std::vector<DirectoryNotice> batch;
    while (watch_.Read(batch) == DirectoryWaitResult::kChanges) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const DirectoryNotice& n : batch) records_.push_back({n.action, n.name});
    }
  }

  DirectoryNoticeWatch& watch_;
  std::mutex mutex_;
  std::vector<Record> records_;  // guarded by mutex_
  std::thread reader_;
};

TEST(DirectoryNoticesTest, EachChangeOfTheTreeGivesItsRecords) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& tree, const fs::path& outside)> change;
    std::vector<Record> expected;
    std::vector<Record> absent;
  };
  const Case cases[] = {
      {"create",
       [](const fs::path& t, const fs::path&) { velo::test::WriteFile(t / "sub" / "new.txt", "abc"); },
       {{kAdded, "sub/new.txt"}, {kModified, "sub/new.txt"}},
       {}},
      {"moved in",
       [](const fs::path& t, const fs::path& o) {
         velo::test::WriteFile(o / "in.txt", "abc");
         fs::rename(o / "in.txt", t / "in.txt");
       },
       {{kAdded, "in.txt"}},
       {{kModified, "in.txt"}}},
      {"delete",
       [](const fs::path& t, const fs::path&) { fs::remove(t / "sub" / "known.txt"); },
       {{kRemoved, "sub/known.txt"}},
       {}},
      {"moved out",
       [](const fs::path& t, const fs::path& o) { fs::rename(t / "known.txt", o / "known.txt"); },
       {{kRemoved, "known.txt"}},
       {{kAdded, "known.txt"}}},
      {"append",
       [](const fs::path& t, const fs::path&) {
         std::FILE* f = std::fopen((t / "known.txt").c_str(), "ab");
         std::fputs("more", f);
         std::fclose(f);
       },
       {{kModified, "known.txt"}},
       {{kAdded, "known.txt"}}},
      {"rename within the tree",
       [](const fs::path& t, const fs::path&) { fs::rename(t / "sub" / "known.txt", t / "moved.txt"); },
       {{kOld, "sub/known.txt"}, {kNew, "moved.txt"}},
       {{kRemoved, "sub/known.txt"}, {kAdded, "moved.txt"}}},
      {"new folder with a file made in it at once",
       [](const fs::path& t, const fs::path&) {
         fs::create_directories(t / "sub" / "fresh" / "deeper");
         velo::test::WriteFile(t / "sub" / "fresh" / "deeper" / "f.txt", "x");
       },
       {{kAdded, "sub/fresh"}, {kAdded, "sub/fresh/deeper/f.txt"}},
       {}},
      {"folder moved within the tree keeps its watch under the new name",
       [](const fs::path& t, const fs::path&) {
         fs::rename(t / "sub", t / "renamed");
         velo::test::WriteFile(t / "renamed" / "later.txt", "x");
       },
       {{kOld, "sub"}, {kNew, "renamed"}, {kAdded, "renamed/later.txt"}},
       {{kAdded, "sub/later.txt"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    velo::test::TempDir dir;
    const fs::path tree = dir / "tree";
    const fs::path outside = dir / "outside";
    fs::create_directories(tree / "sub");
    fs::create_directories(outside);
    velo::test::WriteFile(tree / "known.txt", "known");
    velo::test::WriteFile(tree / "sub" / "known.txt", "known");

    DirectoryNoticeWatch watch;
    ASSERT_TRUE(watch.Open(tree.string(), velo::platform::kNotifyChangeFileName |
                                              velo::platform::kNotifyChangeDirName |
                                              velo::platform::kNotifyChangeSize |
                                              velo::platform::kNotifyChangeCreation));
    Collector collector(watch);
    c.change(tree, outside);
    EXPECT_TRUE(collector.WaitInOrder(c.expected)) << Show(collector.Records());
    collector.Stop();
    const std::vector<Record> got = collector.Records();
    for (const Record& r : c.absent)
      EXPECT_EQ(std::find(got.begin(), got.end(), r), got.end()) << r.name << " in " << Show(got);
  }
}

TEST(DirectoryNoticesTest, BothFiltersOfTheWatchersGiveOneMask) {
  EXPECT_EQ(velo::platform::DirectoryNoticeMask(0x4B), velo::platform::DirectoryNoticeMask(0x13));
  EXPECT_NE(velo::platform::DirectoryNoticeMask(0x4B), 0u);
  EXPECT_NE(velo::platform::DirectoryNoticeMask(velo::platform::kNotifyChangeFileName),
            velo::platform::DirectoryNoticeMask(velo::platform::kNotifyChangeLastWrite));
}

TEST(DirectoryNoticesTest, AnOverflowGivesAnEmptyBatchAndTheNextChangeComesAgain) {
  velo::test::TempDir dir;
  DirectoryNoticeWatch watch;
  ASSERT_TRUE(watch.Open(dir.path().string(), 0x4B));
  std::vector<DirectoryNotice> batch;

  velo::platform::InjectDirectoryNoticeOverflow(1);
  velo::test::WriteFile(dir / "lost.txt", "x");
  ASSERT_EQ(watch.Read(batch), DirectoryWaitResult::kChanges);
  EXPECT_TRUE(batch.empty());

  // A folder made while notices were lost is still watched afterwards.
  velo::platform::InjectDirectoryNoticeOverflow(1);
  fs::create_directory(dir / "made");
  ASSERT_EQ(watch.Read(batch), DirectoryWaitResult::kChanges);
  EXPECT_TRUE(batch.empty());
  velo::test::WriteFile(dir / "made" / "seen.txt", "x");
  // Notices of the lost file and the made folder that the kernel queued
  // after the overflows may come first; the new file's own come within a
  // few reads.
  bool seen = false;
  for (int read = 0; read < 4 && !seen; ++read) {
    ASSERT_EQ(watch.Read(batch), DirectoryWaitResult::kChanges);
    for (const DirectoryNotice& notice : batch) {
      if (notice.name == "lost.txt" || notice.name == "made") continue;
      EXPECT_EQ(notice.name, "made/seen.txt");
      if (notice.name == "made/seen.txt" && notice.action == kAdded) seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

TEST(DirectoryNoticesTest, StopWakesAWaitingReadAndAWatchThatCouldNotOpen) {
  velo::test::TempDir dir;
  for (const bool opened : {true, false}) {
    SCOPED_TRACE(opened ? "watching" : "missing folder");
    DirectoryNoticeWatch watch;
    EXPECT_EQ(watch.Open((opened ? dir.path() : dir / "missing").string(), 0x13), opened);
    DirectoryWaitResult result = DirectoryWaitResult::kChanges;
    std::thread reader([&] {
      std::vector<DirectoryNotice> batch;
      result = watch.Read(batch);
    });
    watch.SetStop();
    reader.join();
    EXPECT_EQ(result, DirectoryWaitResult::kStopped);
    std::vector<DirectoryNotice> batch;
    EXPECT_EQ(watch.Read(batch), DirectoryWaitResult::kStopped) << "every later read";
  }
}

// A watch made for an account lists and watches with that account's rights:
// a folder it may not open is not watched at all, and below a folder it may
// watch, a sub-folder it may not open reports nothing.
TEST(DirectoryNoticesTest, AWatchSeesOnlyWhatItsAccountMayOpen) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's rights are taken by root only";
  const auto nobody = velo::platform::FileAccount::User(65534, 65534, {});
  velo::test::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path open = dir.path() / "open";
  const fs::path closed = dir.path() / "closed";
  fs::create_directories(open / "private");
  fs::create_directories(closed);
  fs::permissions(open, fs::perms(0755));
  fs::permissions(open / "private", fs::perms(0700));
  fs::permissions(closed, fs::perms(0700));

  DirectoryNoticeWatch refused;
  EXPECT_FALSE(refused.Open(closed.string(), velo::platform::kNotifyChangeFileName, nobody));
  EXPECT_TRUE(refused.Open(closed.string(), velo::platform::kNotifyChangeFileName));
  refused.Close();

  DirectoryNoticeWatch watch;
  ASSERT_TRUE(watch.Open(open.string(), velo::platform::kNotifyChangeFileName, nobody));
  Collector collector(watch);
  velo::test::WriteFile(open / "private" / "hidden.txt", "h");
  velo::test::WriteFile(open / "seen.txt", "s");
  EXPECT_TRUE(collector.WaitInOrder({{kAdded, "seen.txt"}})) << Show(collector.Records());
  collector.Stop();
  for (const Record& r : collector.Records()) EXPECT_EQ(r.name.find("hidden"), std::string::npos) << r.name;
}

// The inotify instances this process holds now.
int InotifyInstances() {
  int count = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code linkError;
    if (fs::read_symlink(it->path(), linkError).string() == "anon_inode:inotify") ++count;
  }
  return count;
}

// Every watch of the process shares one inotify instance: many watches,
// two of them on the same folder, each get exactly the notices of their
// own tree; one that closes takes nothing from the other watching the same
// folder; the instance goes with the last watch.
TEST(DirectoryNoticesTest, AllWatchesShareOneInstanceAndEachGetsItsOwnNotices) {
  const int before = InotifyInstances();
  velo::test::TempDir dir;
  constexpr int kFolders = 24;
  std::vector<std::unique_ptr<DirectoryNoticeWatch>> watches;
  std::vector<std::unique_ptr<Collector>> collectors;
  for (int i = 0; i < kFolders; ++i) {
    fs::create_directories(dir / std::to_string(i) / "sub");
    watches.push_back(std::make_unique<DirectoryNoticeWatch>());
    ASSERT_TRUE(watches.back()->Open((dir / std::to_string(i)).string(), 0x4B)) << i;
  }
  // Two more on folder 0: one stays, one closes.
  for (int i = 0; i < 2; ++i) {
    watches.push_back(std::make_unique<DirectoryNoticeWatch>());
    ASSERT_TRUE(watches.back()->Open((dir / "0").string(), 0x13));
  }
  EXPECT_LE(InotifyInstances() - before, 1);
  for (auto& watch : watches) collectors.push_back(std::make_unique<Collector>(*watch));
  collectors.back()->Stop();
  watches.back()->Close();

  for (int i = 0; i < kFolders; ++i) velo::test::WriteFile(dir / std::to_string(i) / "sub" / "f.txt", "x");
  for (int i = 0; i < kFolders; ++i)
    EXPECT_TRUE(collectors[static_cast<size_t>(i)]->WaitInOrder({{kAdded, "sub/f.txt"}})) << i;
  EXPECT_TRUE(collectors[kFolders]->WaitInOrder({{kAdded, "sub/f.txt"}})) << "the other watch of folder 0";
  for (auto& collector : collectors) collector->Stop();
  for (size_t i = 0; i < collectors.size(); ++i)
    for (const Record& r : collectors[i]->Records())
      EXPECT_EQ(r.name.rfind("sub", 0), 0u) << i << ": " << r.name;
  EXPECT_TRUE(collectors.back()->Records().empty()) << Show(collectors.back()->Records());
  collectors.clear();
  watches.clear();
  EXPECT_TRUE(velo::test::WaitUntil([&] { return InotifyInstances() == before; }, std::chrono::seconds(5)));
}

// The folders one account watches are bounded, whatever its watches: a
// tree larger than what is left is watched as far as it fits and the rest
// is counted and named, once; another watch of the same account then
// watches nothing, while another account's watch is not held back; a
// folder made later that finds no watch is reported too; folders that go,
// and watches that close, give their share back.
TEST(DirectoryNoticesTest, AnAccountsWatchesStopAtItsBoundAndComeBackWhenLetGo) {
  using velo::platform::DirectoryWatchesHeldBy;
  using velo::platform::FileAccount;
  using velo::platform::kMaxWatchesPerAccount;
  const FileAccount service = FileAccount::Service();
  velo::test::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path big = dir / "big";
  constexpr size_t kOver = 7;
  // The watched folder and its sub-folders: kOver more than the bound.
  for (size_t i = 0; i < kMaxWatchesPerAccount - 1 + kOver; ++i) fs::create_directories(big / std::to_string(i));
  const fs::path small = dir / "small";
  fs::create_directories(small);
  fs::permissions(small, fs::perms(0777));

  DirectoryNoticeWatch watch;
  ASSERT_TRUE(watch.Open(big.string(), 0x4B, service));
  EXPECT_EQ(DirectoryWatchesHeldBy(service), kMaxWatchesPerAccount);
  velo::platform::UnwatchedFolders unwatched = watch.TakeUnwatched();
  EXPECT_EQ(unwatched.count, kOver);
  EXPECT_EQ(unwatched.named.size(), kOver);
  EXPECT_EQ(watch.TakeUnwatched().count, 0u) << "each is reported once";

  DirectoryNoticeWatch second;
  EXPECT_FALSE(second.Open(small.string(), 0x4B, service));
  unwatched = second.TakeUnwatched();
  EXPECT_EQ(unwatched.count, 1u);
  ASSERT_EQ(unwatched.named.size(), 1u);
  EXPECT_EQ(unwatched.named.front(), "") << "the watched folder itself";
  if (::geteuid() == 0) {
    const auto nobody = FileAccount::User(65534, 65534, {});
    DirectoryNoticeWatch theirs;
    EXPECT_TRUE(theirs.Open(small.string(), 0x4B, nobody)) << "another account keeps its own bound";
    EXPECT_EQ(DirectoryWatchesHeldBy(nobody), 1u);
  }

  // A folder made in the full tree is reported as added, and as unwatched.
  {
    Collector collector(watch);
    fs::create_directory(big / "later");
    EXPECT_TRUE(collector.WaitInOrder({{kAdded, "later"}})) << Show(collector.Records());
  }
  unwatched = watch.TakeUnwatched();
  EXPECT_EQ(unwatched.count, 1u);
  EXPECT_EQ(unwatched.named, std::vector<std::string>{"later"});

  // Folders that went are no longer held: the second watch fits again.
  for (size_t i = 0; i < 3; ++i) fs::remove(big / std::to_string(i));
  EXPECT_TRUE(velo::test::WaitUntil([&] { return DirectoryWatchesHeldBy(service) <= kMaxWatchesPerAccount - 3; },
                                    std::chrono::seconds(5)))
      << DirectoryWatchesHeldBy(service);
  EXPECT_TRUE(second.Open(small.string(), 0x4B, service));
  second.Close();
  watch.Close();
  EXPECT_EQ(DirectoryWatchesHeldBy(service), 0u);
}

}  // namespace
