/*
 * Checks how numeric folder ids turn into paths, and which top-level directories count as system
 * folders. The path tests put a ScopedVeloRoot in place before calling GetShellFolderPath, because
 * the expected paths are built from that root. The system folder test needs no root and compares
 * plain absolute paths.
 */
#include "platform/ShellFolder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/TestSupport.h"

namespace vp = velo::platform;

TEST(ShellFolder, SystemDriveFoldersLiveUnderTheRoot) {
  velo::test::ScopedVeloRoot root;
  struct Case { int csidl; const char* under; } cases[] = {
      {vp::kCsidlProgramFiles, "Program Files"},
      {vp::kCsidlProgramFilesX86, "Program Files (x86)"},
      {vp::kCsidlCommonAppData, "ProgramData"},
      {vp::kCsidlWindows, "Windows"},
      {vp::kCsidlCommonStartMenu, "ProgramData/Microsoft/Windows/Start Menu"},
  };
  for (const auto& c : cases) {
    const auto path = vp::GetShellFolderPath(c.csidl);
    ASSERT_TRUE(path.has_value()) << c.csidl;
    EXPECT_EQ(*path, root.path() / c.under) << c.csidl;
  }
  // An id without a mapping gives an empty optional, not a fallback path.
  EXPECT_FALSE(vp::GetShellFolderPath(5).has_value());
}

TEST(ShellFolder, TheUsersStartMenuBelongsToTheEffectiveUser) {
  velo::test::ScopedVeloRoot root;
  const auto path = vp::GetShellFolderPath(vp::kCsidlStartMenu);
  ASSERT_TRUE(path.has_value());
  const std::string text = path->string();
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // path begins with the root.
  EXPECT_EQ(text.rfind(root.path().string(), 0), 0u) << text;
  EXPECT_NE(text.find("Start Menu"), std::string::npos) << text;
  if (::geteuid() == 0) {
    EXPECT_NE(text.find("/Windows/"), std::string::npos) << text;
  }
}

TEST(ShellFolder, SystemFoldersHoldTheOperatingSystemButNotUsersFiles) {
  const auto folders = vp::SystemFolders();
  for (const char* p : {"/usr", "/etc", "/var", "/bin", "/boot", "/proc", "/sys", "/dev"})
    EXPECT_NE(std::find(folders.begin(), folders.end(), p), folders.end()) << p;
  // The comparison is on whole entries, so "/" must not itself be listed although every listed
  // folder lies below it.
  for (const char* p : {"/", "/home", "/tmp", "/mnt", "/media"})
    EXPECT_EQ(std::find(folders.begin(), folders.end(), p), folders.end()) << p;
}
