// File attributes from the file's own status, and the system marks the
// layer keeps.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/FileAttributes.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace velo::platform;
namespace fs = std::filesystem;

TEST(FileAttributesTest, AttributesOfEachKindOfPath) {
  velo::test::TempDir dir;
  const fs::path folder = dir.path() / "folder";
  const fs::path plain = dir.path() / "plain.txt";
  const fs::path readOnly = dir.path() / "readonly.txt";
  const fs::path hidden = dir.path() / ".hidden";
  const fs::path system = dir.path() / "system.sys";
  fs::create_directory(folder);
  // The files are written before any mode or mark is set, since one already at 0444 would refuse
  // the write to a user other than root.
  for (const auto& file : {plain, readOnly, hidden, system}) std::ofstream(file) << "x";
  ::chmod(readOnly.c_str(), 0444);
  MarkSystemFile(system.string(), true);

  const struct {
    fs::path path;
    uint32_t attributes;
  } cases[] = {
      {folder, kFileAttributeDirectory},
      {plain, kFileAttributeNormal},
      {readOnly, kFileAttributeReadonly},
      {hidden, kFileAttributeHidden},
      {system, kFileAttributeSystem},
      {dir.path() / "missing", kInvalidFileAttributes},
  };
  // The values are compared whole, not bit by bit, so a hidden file that also carried the
  // read-only bit would fail here.
  for (const auto& c : cases) EXPECT_EQ(GetFileAttributes(c.path.string()), c.attributes) << c.path;
  // Code that looks at the system bit alone would take a failed query for a system file, so it has
  // to rule out failure first.
  EXPECT_NE(GetFileAttributes("") & kFileAttributeSystem, 0u) << "a failed query carries the system bit";

  MarkSystemFile(system.string(), false);
  EXPECT_EQ(GetFileAttributes(system.string()), kFileAttributeNormal);
}

}  // namespace
