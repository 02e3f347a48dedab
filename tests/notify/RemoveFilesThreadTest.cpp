// The file-removal thread over real temporary trees: files go by their
// creation time, empty folders go (at once directly under the root, a pass
// later deeper down; those directly under it are told by name), the root,
// links and what they point to stay, and a
// stop ends the thread at its next check, even in the middle of a pass.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/SystemFileHelper.h"
#include "notify/RemoveFilesThread.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using Check = CRemoveFilesThread::Check;
using std::chrono::seconds;

namespace {

constexpr int kDay = 86400;

const char* Name(Check check) {
  switch (check) {
    case Check::kPass: return "pass";
    case Check::kTreeEntry: return "tree entry";
    case Check::kRemoval: return "removal";
    case Check::kRootEntry: return "root entry";
    case Check::kRootRemoval: return "root removal";
    case Check::kWait: return "wait";
  }
  return "?";
}

// Records where the removal thread looks at its stop flag, and can hold it
// at one such point until the test lets it go.
class Checkpoints {
 public:
  CRemoveFilesThread::TestHooks Hooks(std::function<int64_t()> now) {
    return {std::move(now), [this](Check check, const std::string& path) { Seen(check, path); }};
  }

  // Holds the thread at the nth look of that kind (counted from the start).
  void HoldAt(Check check, int nth) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = {check, nth};
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, seconds(20), [this] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    released_ = holds_;
    changed_.notify_all();
  }

  bool WaitCount(Check check, int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, seconds(20), [&] { return counts_[check] >= n; });
  }
  int Count(Check check) {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[check];
  }
  std::vector<std::string> Paths(Check check) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> paths;
    for (const auto& [seen, path] : seen_)
      if (seen == check) paths.push_back(path);
    return paths;
  }
  size_t Total() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_.size();
  }

 private:
  void Seen(Check check, const std::string& path) {
    std::unique_lock<std::mutex> lock(mutex_);
    seen_.emplace_back(check, path);
    const int n = ++counts_[check];
    changed_.notify_all();
    if (!hold_ || hold_->first != check || hold_->second != n) return;
    const int ticket = ++holds_;
    held_ = true;
    changed_.notify_all();
    // Bounded, so a failing test cannot hang the thread's join for ever.
    changed_.wait_for(lock, seconds(30), [&] { return released_ >= ticket; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<Check, std::string>> seen_;
  std::map<Check, int> counts_;
  std::optional<std::pair<Check, int>> hold_;
  bool held_ = false;
  int holds_ = 0, released_ = 0;
};

int64_t CreatedAt(const fs::path& path) {
  int64_t created = -1;
  EXPECT_TRUE(GetFileTimesA(path.string(), &created, nullptr, nullptr)) << path;
  return created;
}

int64_t LastWrite(const fs::path& path) {
  int64_t written = -1;
  EXPECT_TRUE(GetFileTimesA(path.string(), nullptr, nullptr, &written)) << path;
  return written;
}

void WriteAt(const fs::path& path) {
  fs::create_directories(path.parent_path());
  velo::test::WriteFile(path, "log line\r\n");
}

int64_t Now() {
  return std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A clock an hour ahead: every file made by the test is older than a short
// period.
int64_t AnHourAhead() { return Now() + 3600; }

// Runs one pass (the thread is held before its wait), then stops the thread
// and joins it.
void RunOnePass(const fs::path& root, int period, std::function<int64_t()> now,
                Checkpoints& checks) {
  checks.HoldAt(Check::kWait, 1);
  auto remover = std::make_unique<CRemoveFilesThread>(root.string(), period,
                                                      checks.Hooks(std::move(now)));
  remover->Start();
  ASSERT_TRUE(checks.WaitHeld()) << "the pass did not reach its wait";
  remover->Stop();
  checks.Release();
  EXPECT_TRUE(velo::test::FinishesWithin([&remover] { remover.reset(); }, seconds(10)));
}

struct AgeCase {
  const char* name;
  int64_t age;               // the pass's clock minus the file's creation second
  bool writtenAMinuteAgo;    // last written a minute before the pass's clock
  bool removed;
};

TEST(RemoveFilesThread, FilesGoByTheirCreationTimeOnceOlderThanThePeriod) {
  const AgeCase cases[] = {
      {"one second past the period", kDay + 1, false, true},
      {"exactly the period", kDay, false, false},
      {"a second short of the period", kDay - 1, false, false},
      {"old, written a minute ago", kDay + 3600, true, true},
      {"new, in a sub-folder", 10, false, false},
  };
  for (const AgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    velo::test::TempDir dir;
    const fs::path root = dir.path() / "VELOTRA";
    const fs::path file = root / "transfer-1" / "2026-12-13_VELOTRA_DEBUG.LOG";
    WriteAt(file);
    if (c.writtenAMinuteAgo) {
      // Written before the creation second is read: on a file system
      // without birth times the write moves the status-change time too.
      fs::last_write_time(file, fs::file_time_type::clock::now() + seconds(c.age - 60));
    }
    const int64_t clock = CreatedAt(file) + c.age;
    if (c.writtenAMinuteAgo) {
      ASSERT_GE(LastWrite(file), clock - 61);
    }
    Checkpoints checks;
    RunOnePass(root, kDay, [clock] { return clock; }, checks);
    EXPECT_EQ(!fs::exists(file), c.removed);
    EXPECT_TRUE(fs::is_directory(root)) << "the root stays";
  }
}

TEST(RemoveFilesThread, EmptyFoldersGoDirectlyUnderTheRootAtOnceDeeperAPassLater) {
  velo::test::TempDir dir;
  const fs::path root = dir.path() / "VELOTRA";
  WriteAt(root / "direct" / "old.LOG");
  WriteAt(root / "deep" / "inner" / "old.LOG");
  WriteAt(dir.path() / "outside.LOG");
  fs::create_directories(root / "kept");
  fs::create_symlink(dir.path() / "outside.LOG", root / "kept" / "link.LOG");

  Checkpoints checks;
  checks.HoldAt(Check::kWait, 1);
  // Each folder directly under the root that goes is told by its name
  // (for the log root: a transfer's log folder); deeper ones are not.
  std::mutex removedMutex;
  std::set<std::string> removed;
  const auto removedNames = [&] {
    std::lock_guard<std::mutex> lock(removedMutex);
    return removed;
  };
  // A period of one second: the passes come a second apart.
  CRemoveFilesThread remover(root.string(), 1, checks.Hooks(AnHourAhead), [&](const std::string& name) {
    std::lock_guard<std::mutex> lock(removedMutex);
    removed.insert(name);
  });
  remover.Start();
  ASSERT_TRUE(checks.WaitHeld());
  EXPECT_EQ(removedNames(), std::set<std::string>{"direct"});
  EXPECT_FALSE(fs::exists(root / "direct")) << "emptied and directly under the root";
  EXPECT_FALSE(fs::exists(root / "deep" / "inner" / "old.LOG"));
  EXPECT_TRUE(fs::is_directory(root / "deep" / "inner")) << "deeper: left for the next pass";
  EXPECT_TRUE(fs::is_symlink(root / "kept" / "link.LOG"));

  // Made while the thread waits for its next pass.
  fs::create_directories(root / "late");
  fs::create_directories(root / "kept" / "late");
  checks.HoldAt(Check::kWait, 2);
  checks.Release();
  ASSERT_TRUE(checks.WaitHeld());
  EXPECT_FALSE(fs::exists(root / "deep" / "inner"));
  EXPECT_FALSE(fs::exists(root / "deep")) << "emptied by this pass, directly under the root";
  EXPECT_FALSE(fs::exists(root / "late"));
  EXPECT_FALSE(fs::exists(root / "kept" / "late"));
  EXPECT_EQ(removedNames(), (std::set<std::string>{"deep", "direct", "late"}));
  EXPECT_TRUE(fs::is_symlink(root / "kept" / "link.LOG")) << "a link is never removed";
  EXPECT_TRUE(fs::exists(dir.path() / "outside.LOG"));
  EXPECT_TRUE(fs::is_directory(root / "kept"));

  // With nothing left in it, the root itself stays.
  fs::remove(root / "kept" / "link.LOG");
  checks.HoldAt(Check::kWait, 4);
  checks.Release();
  ASSERT_TRUE(checks.WaitHeld());
  EXPECT_FALSE(fs::exists(root / "kept"));
  EXPECT_EQ(removedNames(), (std::set<std::string>{"deep", "direct", "kept", "late"}));
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_TRUE(fs::is_empty(root));
  remover.Stop();
  checks.Release();
}

TEST(RemoveFilesThread, LinksAndWhatTheyPointToStayAndANonAsciiNameGoes) {
  velo::test::TempDir dir;
  const fs::path root = dir.path() / "VELOTRA";
  const fs::path outside = dir.path() / "outside";
  const std::string nonAscii = "Protokoll-\xC3\xA4\xC3\xB6\xC3\xBC-\xE6\x97\xA5\xE5\xBF\x97.LOG";
  WriteAt(root / nonAscii);
  WriteAt(outside / "old.LOG");
  WriteAt(outside / "folder" / "old.LOG");
  fs::create_directories(outside / "folder" / "empty");
  fs::create_directories(outside / "empty");
  fs::create_symlink(outside / "old.LOG", root / "link.LOG");
  fs::create_directory_symlink(outside / "folder", root / "linked-folder");
  fs::create_directory_symlink(outside / "empty", root / "linked-empty");

  Checkpoints checks;
  RunOnePass(root, kDay, [] { return Now() + 2 * kDay; }, checks);

  EXPECT_FALSE(fs::exists(root / nonAscii));
  EXPECT_EQ(checks.Paths(Check::kRemoval), std::vector<std::string>{(root / nonAscii).string()})
      << "collected and removed as the same text";
  EXPECT_TRUE(fs::is_symlink(root / "link.LOG"));
  EXPECT_TRUE(fs::exists(outside / "old.LOG"));
  EXPECT_TRUE(fs::is_symlink(root / "linked-folder"));
  EXPECT_TRUE(fs::is_symlink(root / "linked-empty"));
  EXPECT_TRUE(fs::exists(outside / "folder" / "old.LOG"));
  EXPECT_TRUE(fs::is_directory(outside / "folder" / "empty"));
  EXPECT_TRUE(fs::is_directory(outside / "empty"));
  for (const std::string& path : checks.Paths(Check::kTreeEntry))
    EXPECT_EQ(path.find("/linked-folder/"), std::string::npos) << path << " was walked";
}

TEST(RemoveFilesThread, MissingRootOnlyWaitsAndIsCleanedOnceItExists) {
  velo::test::TempDir dir;
  const fs::path root = dir.path() / "VELOTRA";
  Checkpoints checks;
  checks.HoldAt(Check::kWait, 1);
  CRemoveFilesThread remover(root.string(), 1, checks.Hooks(AnHourAhead));
  remover.Start();
  ASSERT_TRUE(checks.WaitHeld());
  EXPECT_EQ(checks.Count(Check::kTreeEntry), 0);
  EXPECT_EQ(checks.Count(Check::kRootEntry), 0);
  EXPECT_FALSE(fs::exists(root)) << "nothing is created";

  WriteAt(root / "old.LOG");
  checks.HoldAt(Check::kWait, 2);
  checks.Release();
  ASSERT_TRUE(checks.WaitHeld());
  EXPECT_FALSE(fs::exists(root / "old.LOG"));
  EXPECT_TRUE(fs::is_directory(root));
  remover.Stop();
  checks.Release();
}

// A thread with a day's period, started and come to its first wait.
std::unique_ptr<CRemoveFilesThread> StartedAndWaiting(const fs::path& root, Checkpoints& checks) {
  auto remover = std::make_unique<CRemoveFilesThread>(root.string(), kDay, checks.Hooks(nullptr));
  remover->Start();
  remover->Start();  // a second start while it runs does nothing
  EXPECT_TRUE(checks.WaitCount(Check::kWait, 1));
  return remover;
}

TEST(RemoveFilesThread, StopDuringTheWaitReturnsAtOnce) {
  velo::test::TempDir dir;
  Checkpoints checks;
  auto remover = StartedAndWaiting(dir.path(), checks);
  // Whether it lands just before the wait or in it, the stop is not waited
  // out: the destructor's join returns well within a day.
  EXPECT_TRUE(velo::test::FinishesWithin(
      [&remover] {
        remover->Stop();
        remover->Stop();  // stopping twice is harmless
        remover.reset();
      },
      seconds(10)));
  // A stop that holds the lock as the thread comes to its wait sends it to
  // the next pass's first check, which ends it; no pass runs through.
  EXPECT_EQ(checks.Count(Check::kWait), 1) << "no second pass after the stop";
}

TEST(RemoveFilesThread, DestructorStopsAThreadThatWasNeverStopped) {
  velo::test::TempDir dir;
  Checkpoints checks;
  auto remover = StartedAndWaiting(dir.path(), checks);
  EXPECT_TRUE(velo::test::FinishesWithin([&remover] { remover.reset(); }, seconds(10)));
  // Never started: nothing to join.
  EXPECT_TRUE(velo::test::FinishesWithin(
      [&dir] { CRemoveFilesThread idle(dir.path().string(), kDay); }, seconds(10)));
}

TEST(RemoveFilesThread, DroppedOnItsOwnThreadItEndsWithoutJoiningItself) {
  velo::test::TempDir dir;
  Checkpoints checks;
  std::mutex ownerMutex;
  std::unique_ptr<CRemoveFilesThread> owner;
  // Freed with the hooks, which the thread holds until it has ended.
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> alive = token;
  CRemoveFilesThread::TestHooks hooks = checks.Hooks(nullptr);
  hooks.beforeCheck = [&, record = hooks.beforeCheck, token = std::move(token)](
                          Check check, const std::string& path) {
    record(check, path);
    if (check != Check::kWait) return;
    std::unique_ptr<CRemoveFilesThread> last;
    {
      std::lock_guard<std::mutex> lock(ownerMutex);
      last = std::move(owner);
    }
    last.reset();  // the destructor runs on the removal thread
  };
  {
    std::lock_guard<std::mutex> lock(ownerMutex);
    owner = std::make_unique<CRemoveFilesThread>(dir.path().string(), kDay, std::move(hooks));
    owner->Start();
  }
  EXPECT_TRUE(velo::test::WaitUntil([&alive] { return alive.expired(); }, seconds(10)))
      << "the thread did not end";
  EXPECT_EQ(checks.Count(Check::kWait), 1);
  EXPECT_EQ(checks.Count(Check::kTreeEntry), 0);
}

// What is left of root/{empty, logs/old.LOG, logs/older.LOG, logs}: the
// pass collects the first three and removes them in that order, then finds
// logs empty directly under the root.
struct StopCase {
  Check at;
  int nth;  // which look of that kind the stop comes before
  bool empty, old, older, logs;
};

TEST(RemoveFilesThread, StopDuringAPassReturnsBeforeTheNextEntryLeavingCollectedPaths) {
  const StopCase cases[] = {
      {Check::kPass, 1, true, true, true, true},
      {Check::kTreeEntry, 2, true, true, true, true},
      {Check::kRemoval, 1, true, true, true, true},
      {Check::kRemoval, 3, false, false, true, true},
      {Check::kRootEntry, 1, false, false, false, true},
      {Check::kRootRemoval, 1, false, false, false, true},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(std::string(Name(c.at)) + " #" + std::to_string(c.nth));
    velo::test::TempDir dir;
    const fs::path root = dir.path() / "VELOTRA";
    WriteAt(root / "logs" / "old.LOG");
    WriteAt(root / "logs" / "older.LOG");
    fs::create_directories(root / "empty");

    Checkpoints checks;
    checks.HoldAt(c.at, c.nth);
    auto remover = std::make_unique<CRemoveFilesThread>(
        root.string(), kDay, checks.Hooks([] { return Now() + 2 * kDay; }));
    remover->Start();
    ASSERT_TRUE(checks.WaitHeld());
    // The stop comes from this thread while the removal thread is held just
    // before it looks at the flag.
    remover->Stop();
    const size_t seenAtStop = checks.Total();
    checks.Release();
    EXPECT_TRUE(velo::test::FinishesWithin([&remover] { remover.reset(); }, seconds(10)));
    EXPECT_EQ(checks.Total(), seenAtStop) << "the thread went on after the stop";
    EXPECT_EQ(fs::exists(root / "empty"), c.empty);
    EXPECT_EQ(fs::exists(root / "logs" / "old.LOG"), c.old);
    EXPECT_EQ(fs::exists(root / "logs" / "older.LOG"), c.older);
    EXPECT_EQ(fs::exists(root / "logs"), c.logs);
    EXPECT_TRUE(fs::is_directory(root));
  }
}

}  // namespace
