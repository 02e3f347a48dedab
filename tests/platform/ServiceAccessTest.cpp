/*
 * Checks which permission bits SetServiceAccess leaves on a folder tree. The fixture builds the
 * tree under a temporary folder with known, mostly wide modes, a test makes the call with its
 * recursion and group-read switches, and ModeOf reads the result back. A symbolic link to a file
 * outside the tree shows whether a walk goes beyond it. The later tests cover what must be left as
 * it is: missing paths, shared or foreign folders and files reached through a link.
 */
#include "platform/ServiceAccess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
namespace vp = velo::platform;

namespace {

// lstat looks at a link itself and not at its target. The mask drops the file type but keeps the
// set-id and sticky bits along with the permissions, so 01777 can be told from 0777.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void Chmod(const fs::path& p, mode_t m) { ASSERT_EQ(::chmod(p.c_str(), m), 0) << p; }

}  // namespace

class ServiceAccess : public ::testing::Test {
 protected:
  // Modes are set explicitly after creation so that the umask of the test run has no influence on
  // the starting point.
  void SetUp() override {
    fs::create_directories(dir_ / "top/sub/deep");
    velo::test::WriteFile(dir_ / "top/a.conf", "a");
    velo::test::WriteFile(dir_ / "top/sub/b.db", "b");
    velo::test::WriteFile(dir_ / "top/sub/deep/run.sh", "c");
    velo::test::WriteFile(dir_ / "outside.txt", "secret");
    Chmod(dir_ / "top", 0777);
    Chmod(dir_ / "top/sub", 0777);
    Chmod(dir_ / "top/sub/deep", 0755);
    Chmod(dir_ / "top/a.conf", 0666);
    Chmod(dir_ / "top/sub/b.db", 0644);
    Chmod(dir_ / "top/sub/deep/run.sh", 0755);
    Chmod(dir_ / "outside.txt", 0644);
    fs::create_symlink(dir_ / "outside.txt", dir_ / "top/sub/link.txt");
  }
  velo::test::TempDir dir_;
};

TEST_F(ServiceAccess, RecursiveGivesFoldersAndFilesToTheOwnerOnly) {
  vp::SetServiceAccess((dir_ / "top").string(), true, false);
  // Folders become 0700 and files 0600, plus 0100 where the owner could already execute: run.sh
  // goes from 0755 to 0700, b.db from 0644 to 0600.
  struct Case { const char* path; mode_t mode; } cases[] = {
      {"top", 0700}, {"top/sub", 0700}, {"top/sub/deep", 0700},
      {"top/a.conf", 0600}, {"top/sub/b.db", 0600},
      {"top/sub/deep/run.sh", 0700},  // an owner-execute bit stays
      {"outside.txt", 0644},          // reached only through a link: untouched
  };
  for (const auto& c : cases) EXPECT_EQ(ModeOf(dir_ / c.path), c.mode) << c.path;
}

TEST_F(ServiceAccess, GroupReadLetsTheOwningGroupReadAndTraverse) {
  // Group read adds 0050 to folders and executable files and 0040 to other files, so 0700 becomes
  // 0750 and 0600 becomes 0640.
  vp::SetServiceAccess((dir_ / "top").string(), true, true);
  struct Case { const char* path; mode_t mode; } cases[] = {
      {"top", 0750}, {"top/sub", 0750}, {"top/a.conf", 0640},
      {"top/sub/deep/run.sh", 0750}, {"outside.txt", 0644},
  };
  for (const auto& c : cases) EXPECT_EQ(ModeOf(dir_ / c.path), c.mode) << c.path;
}

TEST_F(ServiceAccess, WithoutRecursionOnlyThePathChanges) {
  vp::SetServiceAccess((dir_ / "top").string(), false, false);
  EXPECT_EQ(ModeOf(dir_ / "top"), 0700);
  EXPECT_EQ(ModeOf(dir_ / "top/sub"), 0777);
  EXPECT_EQ(ModeOf(dir_ / "top/a.conf"), 0666);
  // Asking for recursion on a plain file is allowed and changes just that file.
  vp::SetServiceAccess((dir_ / "top/a.conf").string(), true, false);
  EXPECT_EQ(ModeOf(dir_ / "top/a.conf"), 0600);
}

TEST_F(ServiceAccess, AShutSubFolderIsOpenedAndWalked) {
  // Without root rights a folder of mode 0 cannot be listed, so the walk has to give it its new
  // mode before it reads the content.
  Chmod(dir_ / "top/sub", 0);
  vp::SetServiceAccess((dir_ / "top").string(), true, false);
  EXPECT_EQ(ModeOf(dir_ / "top/sub"), 0700);
  EXPECT_EQ(ModeOf(dir_ / "top/sub/b.db"), 0600);
}

TEST_F(ServiceAccess, AMissingPathIsIgnored) {
  vp::SetServiceAccess((dir_ / "nothing/here").string(), true, false);
  EXPECT_FALSE(fs::exists(dir_ / "nothing"));
}

// Folders that are not the service's own keep their mode: a shared sticky
// folder, and a folder of another account. Files are never changed through a
// link given as the path.
TEST_F(ServiceAccess, SharedAndForeignFoldersAndLinkedFilesAreLeftAlone) {
  fs::create_directories(dir_ / "shared/inner");
  Chmod(dir_ / "shared", 01777);
  Chmod(dir_ / "shared/inner", 0777);
  vp::SetServiceAccess((dir_ / "shared").string(), true, false);
  EXPECT_EQ(ModeOf(dir_ / "shared"), 01777);
  // Skipping the sticky folder does not end the walk: the folder inside it still goes from 0777 to
  // 0700.
  EXPECT_EQ(ModeOf(dir_ / "shared/inner"), 0700) << "a folder below it that is ours";

  fs::create_directories(dir_ / "foreign");
  Chmod(dir_ / "foreign", 0755);
  // Giving a folder to another account takes root rights, so this part is left out for other
  // users.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir_ / "foreign").c_str(), 65534, 65534), 0);
    vp::SetServiceAccess((dir_ / "foreign").string(), false, false);
    EXPECT_EQ(ModeOf(dir_ / "foreign"), 0755);
  }

  fs::create_symlink(dir_ / "outside.txt", dir_ / "file-link");
  vp::SetServiceAccess((dir_ / "file-link").string(), true, false);
  EXPECT_EQ(ModeOf(dir_ / "outside.txt"), 0644);
  fs::create_symlink(dir_ / "top", dir_ / "folder-link");
  // A link to a folder is followed when it is the given path, in contrast to the link to a file
  // just above.
  vp::SetServiceAccess((dir_ / "folder-link").string(), false, false);
  EXPECT_EQ(ModeOf(dir_ / "top"), 0700) << "a folder reached through a link is still ours";
}
