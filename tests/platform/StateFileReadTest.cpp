// State files are read only when a regular file stands at the name: links are
// not followed, FIFOs and folders are refused without waiting, and a size
// bound holds.
#include "platform/StateFileRead.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/TestSupport.h"

namespace vp = velo::platform;
namespace fs = std::filesystem;

namespace {

TEST(StateFileRead, OnlyRegularFilesAtTheNameAreRead) {
  velo::test::TempDir dir;
  velo::test::WriteFile(dir / "real", "{\"a\":1}");
  velo::test::WriteFile(dir / "empty", "");
  fs::create_symlink(dir / "real", dir / "link");
  // The name is taken although its target does not exist, so the expected status is kLink and not
  // kMissing.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test
  // instead of returning a status.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  velo::test::WriteFile(dir / "big", std::string(100, 'x'));

  // A missing parent folder counts as kMissing, just like a missing last component.
  struct Case {
    const char* name;
    vp::StateFileStatus status;
    std::string bytes;
  } cases[] = {
      {"real", vp::StateFileStatus::kRead, "{\"a\":1}"},
      {"empty", vp::StateFileStatus::kRead, ""},
      {"missing", vp::StateFileStatus::kMissing, ""},
      {"folder/missing/deeper", vp::StateFileStatus::kMissing, ""},
      {"link", vp::StateFileStatus::kLink, ""},
      {"dangling", vp::StateFileStatus::kLink, ""},
      {"fifo", vp::StateFileStatus::kNotRegular, ""},
      {"folder", vp::StateFileStatus::kNotRegular, ""},
      {"big", vp::StateFileStatus::kTooLarge, ""},
  };
  for (const Case& c : cases) {
    // Filled beforehand so that a refused read which leaves the caller's old content in place is
    // noticed: the refused cases expect an empty string.
    std::string bytes = "left over";
    // With a bound of 50, the 7 bytes of "real" pass and the 100 bytes of "big" do not.
    EXPECT_EQ(vp::ReadStateFile((dir / c.name).string(), &bytes, 50), c.status) << c.name;
    EXPECT_EQ(bytes, c.bytes) << c.name;
  }
  std::string whole;
  // The same file without an explicit bound is read whole, so the default must admit at least 100
  // bytes.
  EXPECT_EQ(vp::ReadStateFile((dir / "big").string(), &whole), vp::StateFileStatus::kRead);
  EXPECT_EQ(whole.size(), 100u);
}

// The name itself is what counts: a dangling link is not absent, although fs::exists, which
// follows links, would report false for it.
TEST(StateFileRead, AbsentMeansNothingAtAllStandsThere) {
  velo::test::TempDir dir;
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  velo::test::WriteFile(dir / "file", "x");
  EXPECT_TRUE(vp::StateFileAbsent((dir / "missing").string()));
  EXPECT_FALSE(vp::StateFileAbsent((dir / "dangling").string()));
  EXPECT_FALSE(vp::StateFileAbsent((dir / "file").string()));
}

}  // namespace
