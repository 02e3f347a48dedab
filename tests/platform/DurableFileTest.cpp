/*
 * Checks two ways of writing a file through a side file: one replaces the target, the other
 * creates it only if it does not exist yet. Each test looks at the target's bytes after both
 * success and failure, and at what is left under the side name.
 */
#include "platform/DurableFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using velo::test::ReadFile;
using velo::test::TempDir;
using velo::test::WriteFile;

namespace {

// Keeps only the permission bits and drops the file type. A failed stat gives 0, so a missing file
// cannot pass for one with mode 0600.
unsigned ModeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

TEST(DurableFile, ReplaceWritesTheNewBytesAndLeavesNoSideFile) {
  TempDir dir;
  WriteFile(dir / "target", "old");
  ASSERT_TRUE(velo::platform::ReplaceFileDurably((dir / "target.tmp").string(),
                                                 (dir / "target").string(), "new", 0600));
  EXPECT_EQ(ReadFile(dir / "target"), "new");
  EXPECT_EQ(ModeOf(dir / "target"), 0600u);
  EXPECT_FALSE(fs::exists(dir / "target.tmp"));

  // A side file that cannot be made leaves the target alone.
  EXPECT_FALSE(velo::platform::ReplaceFileDurably((dir / "missing" / "t.tmp").string(),
                                                  (dir / "target").string(), "lost"));
  EXPECT_EQ(ReadFile(dir / "target"), "new");
}

TEST(DurableFile, CreateOnceNeverReplacesAnExistingFile) {
  TempDir dir;
  const std::string target = (dir / "secret").string();
  ASSERT_TRUE(velo::platform::CreateFileDurablyOnce((dir / "a.tmp").string(), target, "first", 0600));
  EXPECT_EQ(ReadFile(target), "first");
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_FALSE(fs::exists(dir / "a.tmp"));

  // Cleared first so that EEXIST can only come from this call; it also has to survive the removal
  // of the side file.
  errno = 0;
  EXPECT_FALSE(velo::platform::CreateFileDurablyOnce((dir / "b.tmp").string(), target, "second"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadFile(target), "first");
  EXPECT_FALSE(fs::exists(dir / "b.tmp"));
}

// Something planted at the side name fails the replace without being
// followed or waited on: a link's target keeps its bytes, a FIFO does not
// block, and both stay where they are.
TEST(DurableFile, PlantedSideNameIsNeitherFollowedNorWaitedOn) {
  TempDir dir;
  WriteFile(dir / "target", "old");
  WriteFile(dir / "elsewhere", "keep me");
  fs::create_symlink(dir / "elsewhere", dir / "target.tmp");
  // The link occupies the side name, so writing through it would overwrite "elsewhere".
  EXPECT_FALSE(velo::platform::ReplaceFileDurably((dir / "target.tmp").string(),
                                                  (dir / "target").string(), "new"));
  EXPECT_EQ(ReadFile(dir / "elsewhere"), "keep me");
  EXPECT_EQ(ReadFile(dir / "target"), "old");
  EXPECT_TRUE(fs::is_symlink(dir / "target.tmp"));

  // Opening a FIFO for writing normally blocks until a reader comes, and there is none here, so a
  // plain open would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo.tmp").c_str(), 0600), 0);
  EXPECT_FALSE(velo::platform::ReplaceFileDurably((dir / "fifo.tmp").string(),
                                                  (dir / "target").string(), "new"));
  EXPECT_EQ(ReadFile(dir / "target"), "old");
  // symlink_status looks at the entry itself and does not open it.
  EXPECT_EQ(fs::symlink_status(dir / "fifo.tmp").type(), fs::file_type::fifo);
}
