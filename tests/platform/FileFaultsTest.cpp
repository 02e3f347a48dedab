// The file layer's fault seam: a failure injected at the n-th write, flush
// or rename of a durable replace leaves the old file whole and no side file;
// the next replace after the fault succeeds.
#include "platform/FileFaults.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/CrtFile.h"
#include "platform/DurableFile.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
namespace vp = velo::platform;
using velo::test::ReadFile;
using velo::test::TempDir;
using velo::test::WriteFile;

namespace {

bool Replace(const TempDir& dir, const std::string& bytes) {
  return vp::ReplaceFileDurably((dir / "state.tmp").string(), (dir / "state").string(), bytes);
}

}  // namespace

TEST(FileFaults, ThirdWriteOfDurableReplacesFailsAndTheOldFileStaysIntact) {
  TempDir dir;
  WriteFile(dir / "state", "version 0");
  vp::ScopedFileFault fault(vp::FileStep::kWrite, 3, ENOSPC);
  ASSERT_TRUE(Replace(dir, "version 1"));
  ASSERT_TRUE(Replace(dir, "version 2"));
  EXPECT_FALSE(Replace(dir, "version 3 that never lands"));
  EXPECT_EQ(errno, ENOSPC) << "the caller learns which step failed";
  EXPECT_EQ(ReadFile(dir / "state"), "version 2");
  EXPECT_FALSE(fs::exists(dir / "state.tmp"));
  // The fault hit once; the work resumes and lands.
  ASSERT_TRUE(Replace(dir, "version 3"));
  EXPECT_EQ(ReadFile(dir / "state"), "version 3");
  EXPECT_EQ(vp::FileStepCount(vp::FileStep::kWrite), 4);
}

TEST(FileFaults, EveryStepOfADurableReplaceCanFailWithoutLoss) {
  struct Case {
    vp::FileStep step;
    int nth;
    const char* what;
  } cases[] = {
      {vp::FileStep::kWrite, 1, "the side file's write"},
      {vp::FileStep::kFsync, 1, "the side file's flush"},
      {vp::FileStep::kRename, 1, "the rename over the target"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "state", "old");
    {
      vp::ScopedFileFault fault(c.step, c.nth, EIO);
      EXPECT_FALSE(Replace(dir, "new")) << c.what;
      EXPECT_EQ(errno, EIO) << c.what;
    }
    EXPECT_EQ(ReadFile(dir / "state"), "old") << c.what;
    EXPECT_FALSE(fs::exists(dir / "state.tmp")) << c.what;
    EXPECT_TRUE(Replace(dir, "new")) << c.what << " (after the fault)";
    EXPECT_EQ(ReadFile(dir / "state"), "new") << c.what;
  }
}

TEST(FileFaults, CrtWriteFailsOnlyAtTheArmedCall) {
  TempDir dir;
  const int fd = vp::CrtOpen((dir / "f").string(), vp::_O_WRONLY | vp::_O_CREAT | vp::_O_TRUNC);
  ASSERT_GE(fd, 0);
  {
    vp::ScopedFileFault fault(vp::FileStep::kWrite, 2, EIO);
    EXPECT_EQ(vp::CrtWrite(fd, "ab", 2), 2);
    EXPECT_EQ(vp::CrtWrite(fd, "cd", 2), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(vp::CrtWrite(fd, "ef", 2), 2);
  }
  EXPECT_EQ(vp::CrtClose(fd), 0);
  EXPECT_EQ(ReadFile(dir / "f"), "abef");
}

// Positioned writes land at their offset, leave the descriptor's position
// where it was, and count as one write each however many parts they carry
// (up to the bound below): the hook sees the parts' total and an armed
// fault fails the whole write.
TEST(FileFaults, PositionedWritesLandAtTheirOffsetAndCountAsOneWrite) {
  TempDir dir;
  const int fd = vp::CrtOpen((dir / "f").string(), vp::_O_RDWR | vp::_O_CREAT | vp::_O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(vp::CrtWrite(fd, "0123456789", 10), 10);
  std::vector<size_t> seen;
  vp::ScopedWriteHook hook([&](size_t count) { seen.push_back(count); });
  char a[] = "ab", b[] = "", c[] = "cde";
  struct iovec parts[] = {{a, 2}, {b, 0}, {c, 3}};
  EXPECT_TRUE(vp::CrtWriteAllAt(fd, parts, 3, 2));
  // Past the end: the gap reads as zeros.
  struct iovec tail[] = {{a, 2}};
  EXPECT_TRUE(vp::CrtWriteAllAt(fd, tail, 1, 12));
  EXPECT_EQ(seen, (std::vector<size_t>{5, 2}));
  EXPECT_EQ(vp::CrtSeekFromStart(fd, 10), 10) << "the position is the caller's";
  {
    vp::ScopedFileFault fault(vp::FileStep::kWrite, 1, ENOSPC);
    struct iovec lost[] = {{c, 3}};
    EXPECT_FALSE(vp::CrtWriteAllAt(fd, lost, 1, 0));
    EXPECT_EQ(errno, ENOSPC);
  }
  EXPECT_EQ(vp::CrtClose(fd), 0);
  EXPECT_EQ(ReadFile(dir / "f"), std::string("01abcde789\0\0ab", 14));
}

// A positioned write of many bytes goes in calls of at most 256 KiB, a part
// cut between two of them where the bound falls; every byte lands in order.
TEST(FileFaults, PositionedWritesOfManyBytesGoInBoundedCalls) {
  constexpr size_t kPart = 200 * 1024;
  TempDir dir;
  const int fd = vp::CrtOpen((dir / "f").string(), vp::_O_RDWR | vp::_O_CREAT | vp::_O_TRUNC);
  ASSERT_GE(fd, 0);
  std::vector<std::string> bytes;
  std::vector<struct iovec> parts;
  for (char fill : {'a', 'b', 'c'}) bytes.emplace_back(kPart, fill);
  for (std::string& part : bytes) parts.push_back({part.data(), part.size()});
  std::vector<size_t> seen;
  vp::ScopedWriteHook hook([&](size_t count) { seen.push_back(count); });
  EXPECT_TRUE(vp::CrtWriteAllAt(fd, parts.data(), static_cast<int>(parts.size()), 3));
  EXPECT_EQ(seen, (std::vector<size_t>{256 * 1024, 256 * 1024, 3 * kPart - 512 * 1024}));
  EXPECT_EQ(vp::CrtClose(fd), 0);
  EXPECT_TRUE(ReadFile(dir / "f") == std::string(3, '\0') + bytes[0] + bytes[1] + bytes[2]);
}
