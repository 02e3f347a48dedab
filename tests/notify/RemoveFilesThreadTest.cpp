// The file-removal thread on a real folder: old files go, new files, folders
// and links stay, and the thread stops promptly.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "notify/RemoveFilesThread.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

void WriteAged(const fs::path& path, std::chrono::seconds age) {
  fs::create_directories(path.parent_path());
  velo::test::WriteFile(path, "x");
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

TEST(RemoveFilesThread, RemovesOnlyRegularFilesOlderThanTheLimit) {
  velo::test::TempDir dir;
  const fs::path folder = dir.path() / "VELOTRA";
  using std::chrono::hours;
  WriteAged(folder / "2024-01-01_VELOTRA_DEBUG.LOG", hours(48));
  WriteAged(folder / "transfer-1" / "2024-01-01_VELOTRA_BASIC.LOG", hours(30));
  WriteAged(folder / "today.LOG", hours(1));
  WriteAged(dir.path() / "outside.LOG", hours(100));
  fs::create_symlink(dir.path() / "outside.LOG", folder / "link.LOG");

  CRemoveFilesThread remover(folder.string(), 86400);
  EXPECT_EQ(remover.RemoveOldFiles(), 2);
  EXPECT_FALSE(fs::exists(folder / "2024-01-01_VELOTRA_DEBUG.LOG"));
  EXPECT_FALSE(fs::exists(folder / "transfer-1" / "2024-01-01_VELOTRA_BASIC.LOG"));
  EXPECT_TRUE(fs::is_directory(folder / "transfer-1"));
  EXPECT_TRUE(fs::exists(folder / "today.LOG"));
  EXPECT_TRUE(fs::is_symlink(folder / "link.LOG"));
  EXPECT_TRUE(fs::exists(dir.path() / "outside.LOG"));
  EXPECT_EQ(remover.RemoveOldFiles(), 0);
}

TEST(RemoveFilesThread, MissingOrEmptyFolderRemovesNothing) {
  velo::test::TempDir dir;
  EXPECT_EQ(CRemoveFilesThread((dir.path() / "missing").string(), 1).RemoveOldFiles(), 0);
  EXPECT_EQ(CRemoveFilesThread("", 1).RemoveOldFiles(), 0);
}

TEST(RemoveFilesThread, ThreadRemovesAtStartAndStopsPromptly) {
  velo::test::TempDir dir;
  WriteAged(dir.path() / "old.LOG", std::chrono::hours(48));
  CRemoveFilesThread remover(dir.path().string(), 86400);
  remover.Start();
  remover.Start();  // a second start while it runs does nothing
  EXPECT_TRUE(velo::test::WaitUntil([&dir] { return !fs::exists(dir.path() / "old.LOG"); },
                                    std::chrono::seconds(5)));
  // The thread now waits an hour for its next round; Stop wakes it, so
  // this returns at once rather than after the hour.
  remover.Stop();
  remover.Join();
  remover.Stop();  // stopping twice is harmless
}

TEST(RemoveFilesThread, DestructorStopsARunningThread) {
  velo::test::TempDir dir;
  auto remover = std::make_unique<CRemoveFilesThread>(dir.path().string(), 86400);
  remover->Start();
  remover.reset();  // joins; a detached thread would be reported by the sanitizers
}

}  // namespace
