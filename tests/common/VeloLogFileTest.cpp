/*
 * Checks CVeloLogFile against real files: each test works in its own TempDir, drives the class
 * through open, read, write, seek, truncate and close, and then mostly reads the bytes back by
 * another route. Files are closed, often by the end of an inner block, before most of these
 * readings. Return values are part of what is checked: counts and positions come back as numbers
 * with -1 for failure, the other calls give true or false. The last test also covers the modes of
 * files and folders made under a narrow umask, which is state of the whole process.
 */
#include "common/VeloLogFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>

#include "common/FileChecksum.h"
#include "common/StringConvert.h"
#include "common/SystemFileHelper.h"
#include "tests/support/TestSupport.h"

namespace {

using velo::test::ReadFile;
using velo::test::TempDir;
using velo::test::WriteFile;
namespace fs = std::filesystem;

std::wstring Wide(const fs::path& p) { return Utf8ToWide(p.string()); }

// The descriptor that the iteration itself holds is counted too. It is there on every call, so two
// counts can be compared, but a single one is not the exact number of open files.
size_t OpenDescriptorCount() {
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

}  // namespace

TEST(VeloLogFile, WindowsFlagNamesMeanTheSameAsBefore) {
  // The flag combinations in use, with what each must do on an existing file
  // holding "old" (reads from the start; writes "new").
  TempDir dir;
  struct Case {
    const char* name;
    int flags;
    bool canRead, canWrite;
    std::string afterWrite;  // file contents after writing "new" (if allowed)
  };
  const Case cases[] = {
      {"_O_RDONLY", _O_RDONLY, true, false, "old"},
      {"_O_BINARY", _O_BINARY, true, false, "old"},
      {"_O_CREAT", _O_CREAT, true, false, "old"},
      {"_O_WRONLY|_O_CREAT", _O_WRONLY | _O_CREAT, false, true, "new"},
      {"_O_WRONLY|_O_CREAT|_O_TRUNC", _O_WRONLY | _O_CREAT | _O_TRUNC, false, true, "new"},
      {"_O_BINARY|_O_CREAT", _O_BINARY | _O_CREAT, true, false, "old"},
      {"_O_BINARY|_O_WRONLY|_O_CREAT", _O_BINARY | _O_WRONLY | _O_CREAT, false, true, "new"},
      {"_O_BINARY|_O_RDWR|_O_CREAT", _O_BINARY | _O_RDWR | _O_CREAT, true, true, "new"},
      {"_O_BINARY|_O_WRONLY|_O_APPEND|_O_CREAT", _O_BINARY | _O_WRONLY | _O_APPEND | _O_CREAT,
       false, true, "oldnew"},
  };
  for (const auto& c : cases) {
    const auto file = dir / "f";
    // Written again for each case, since the case before may have changed it.
    WriteFile(file, "old");
    CVeloLogFile f(Wide(file), c.flags);
    ASSERT_TRUE(f.IsOpen()) << c.name;
    char buf[8] = {};
    // Turns the result into "could read all 3 bytes" and compares that with the table. Flags that
    // name no access mode, such as _O_BINARY or _O_CREAT alone, open for reading only.
    EXPECT_EQ(f.Read(buf, 3) == 3, c.canRead) << c.name;
    // A successful read leaves the position at 3. Back at 0 the write covers "old", except with
    // _O_APPEND, where the system moves each write to the end and "oldnew" results.
    f.Seek(0);
    EXPECT_EQ(f.Write("new", 3) == 3, c.canWrite) << c.name;
    f.Close();
    EXPECT_EQ(ReadFile(file), c.afterWrite) << c.name;
  }
  // Truncating on open empties the file; creating makes a missing file.
  WriteFile(dir / "t", "old");
  // The temporary object is destroyed at the end of the statement, so the file is closed again
  // before it is read.
  EXPECT_TRUE(CVeloLogFile(Wide(dir / "t"), _O_WRONLY | _O_CREAT | _O_TRUNC).IsOpen());
  EXPECT_EQ(ReadFile(dir / "t"), "");
  EXPECT_FALSE(CVeloLogFile(Wide(dir / "missing"), _O_BINARY).IsOpen());
  EXPECT_TRUE(CVeloLogFile(Wide(dir / "made"), _O_CREAT).IsOpen());
  EXPECT_TRUE(fs::exists(dir / "made"));
}

TEST(VeloLogFile, ClosedObjectReturnsFailureValues) {
  CVeloLogFile f;
  char buf[4];
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(f.Seek(0), -1);
  EXPECT_FALSE(f.Truncate(0));
  EXPECT_EQ(f.Length(), -1);
  EXPECT_EQ(f.Read(buf, 4), -1);
  EXPECT_EQ(f.ReadAll(), "");
  EXPECT_EQ(f.Write("a", 1), -1);
  EXPECT_FALSE(f.WriteAll("abc"));
  // Empty data fails as well when nothing is open, although the same calls succeed on an open
  // file. A caller can therefore rely on the result even when it had nothing to write.
  EXPECT_FALSE(f.WriteAll(""));
  EXPECT_FALSE(f.WriteAt(0, "a", 1));
  EXPECT_FALSE(f.WriteAt(0, "", 0));
  EXPECT_FALSE(f.WriteText(L"abc"));
  EXPECT_FALSE(f.WriteEntry(0, L"abc"));
  EXPECT_FALSE(f.Close());

  TempDir dir;
  CVeloLogFile failed(Wide(dir / "missing"), _O_BINARY);
  EXPECT_FALSE(failed.IsOpen());
  // The path is kept after a failed open, so a caller can still name the file in a message.
  EXPECT_EQ(failed.GetPath(), Wide(dir / "missing"));
}

TEST(VeloLogFile, ReadWriteSeekRoundTrip) {
  TempDir dir;
  CVeloLogFile f(Wide(dir / "f"), _O_BINARY | _O_RDWR | _O_CREAT);
  ASSERT_TRUE(f.IsOpen());
  EXPECT_EQ(f.Write("hello world", 11), 11);
  EXPECT_EQ(f.Write("x", 0), 0);
  // A null buffer is refused when the count is above zero, and the position does not move: the
  // later reading finds just the 11 bytes.
  EXPECT_EQ(f.Write(nullptr, 1), -1);
  EXPECT_EQ(f.Seek(6), 6);
  char buf[16] = {};
  EXPECT_EQ(f.Read(nullptr, 4), -1);
  // Asking for more than is left is no error: from 6 only 5 of the 11 bytes remain. The next read
  // returns 0, which means the end, while -1 is kept for failures.
  EXPECT_EQ(f.Read(buf, 16), 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_EQ(f.Read(buf, 16), 0);
  EXPECT_EQ(f.Seek(0), 0);
  EXPECT_EQ(f.ReadAll(), "hello world");
  EXPECT_EQ(f.Seek(-1), -1);
  EXPECT_EQ(f.Read(buf, -1), -1);
}

TEST(VeloLogFile, PositionedWritesKeepThePosition) {
  TempDir dir;
  CVeloLogFile f(Wide(dir / "f"), _O_BINARY | _O_RDWR | _O_CREAT);
  ASSERT_TRUE(f.IsOpen());
  EXPECT_EQ(f.Write("hello world", 11), 11);
  EXPECT_TRUE(f.WriteAt(0, "J", 1));
  // iovec holds a pointer to non-const data, so the parts are arrays here and not string literals.
  char first[] = "W", second[] = "ORLD";
  struct iovec parts[] = {{first, 1}, {second, 4}};
  EXPECT_TRUE(f.WritePartsAt(6, parts, 2));
  EXPECT_TRUE(f.WriteAt(3, "", 0));
  EXPECT_FALSE(f.WriteAt(3, nullptr, 1));
  // The three calls at 3 and -1 change nothing: no bytes with a valid pointer succeeds, a null
  // pointer with a count and a negative offset are refused.
  EXPECT_FALSE(f.WriteAt(-1, "x", 1));
  // The position stays after the sequential write.
  EXPECT_EQ(f.Write("!", 1), 1);
  // The "!" went to 11, right behind the first write. Had the positioned writes moved the
  // position, it would have landed inside the text.
  EXPECT_EQ(f.Seek(0), 0);
  EXPECT_EQ(f.ReadAll(), "Jello WORLD!");
}

TEST(VeloLogFile, ReadAllAndWriteAllOfLargeAndEmptyData) {
  TempDir dir;
  std::string big;
  // Steps of 7 run through all 256 byte values, including NUL, CR and LF, so a conversion of line
  // ends or a stop at NUL would show.
  for (int i = 0; i < 30000; ++i) big += static_cast<char>(i * 7);
  {
    CVeloLogFile f(Wide(dir / "big"), _O_BINARY | _O_WRONLY | _O_CREAT);
    EXPECT_TRUE(f.WriteAll(big));
    EXPECT_TRUE(f.WriteAll(""));
  }
  EXPECT_EQ(ReadFile(dir / "big"), big);
  CVeloLogFile r(Wide(dir / "big"), _O_BINARY);
  EXPECT_EQ(r.ReadAll(), big);
  // ReadAll starts at the current position and not at the beginning, so a second call needs a
  // Seek(0) to see the data again.
  EXPECT_EQ(r.ReadAll(), "");  // already at the end

  WriteFile(dir / "empty", "");
  CVeloLogFile e(Wide(dir / "empty"), _O_BINARY);
  EXPECT_EQ(e.ReadAll(), "");
}

TEST(VeloLogFile, WriteTextIsUtf8WithoutBomUpToTheFirstNul) {
  TempDir dir;
  {
    CVeloLogFile f(Wide(dir / "t"), _O_BINARY | _O_WRONLY | _O_CREAT);
    EXPECT_TRUE(f.WriteText(L""));
    EXPECT_TRUE(f.WriteText(std::wstring(L"\uD55C\uAE00 ok\0hidden", 17)));
  }
  EXPECT_EQ(ReadFile(dir / "t"), "\xED\x95\x9C\xEA\xB8\x80 ok");
}

TEST(VeloLogFile, SeekBeyondTheEndThenWriteExtendsTheFile) {
  TempDir dir;
  CVeloLogFile f(Wide(dir / "f"), _O_BINARY | _O_RDWR | _O_CREAT);
  EXPECT_EQ(f.Write("ab", 2), 2);
  EXPECT_EQ(f.Seek(10), 10);
  EXPECT_EQ(f.Write("z", 1), 1);
  f.Close();
  // Bytes 2 to 9 were never written and read as zeros. The length is given because the literal
  // holds NULs: 2 + 8 + 1 = 11.
  EXPECT_EQ(ReadFile(dir / "f"), std::string("ab\0\0\0\0\0\0\0\0z", 11));
}

TEST(VeloLogFile, TruncateShrinksExtendsAndReportsFailure) {
  TempDir dir;
  const auto file = dir / "f";
  {
    CVeloLogFile f(Wide(file), _O_BINARY | _O_RDWR | _O_CREAT);
    EXPECT_TRUE(f.WriteAll("0123456789"));
    EXPECT_TRUE(f.Truncate(4));
    EXPECT_EQ(fs::file_size(file), 4u);
    EXPECT_EQ(f.Length(), 4);
    // The position is left at the new size, so the next write appends.
    EXPECT_EQ(f.Write("X", 1), 1);
    // The file holds "0123X", 5 bytes, so growing it to 8 adds three zero bytes.
    EXPECT_TRUE(f.Truncate(8));
    EXPECT_EQ(f.Length(), 8);
    // The open file's length, not that of what its path names now.
    fs::rename(file, dir / "moved");
    EXPECT_EQ(f.Length(), 8);
    fs::rename(dir / "moved", file);
    EXPECT_EQ(f.Seek(0), 0);
    EXPECT_EQ(f.ReadAll(), std::string("0123X\0\0\0", 8));
    EXPECT_FALSE(f.Truncate(-1));
  }
  // A descriptor opened for reading cannot change the size: the failure is
  // reported, not hidden.
  CVeloLogFile r(Wide(file), _O_BINARY);
  EXPECT_FALSE(r.Truncate(2));
  EXPECT_EQ(fs::file_size(file), 8u);
}

TEST(VeloLogFile, PositionsBeyondFourGibibytes) {
  TempDir dir;
  const auto file = dir / "sparse";
  // The shift is done in 64 bits; 5 << 30 does not fit into a 32-bit int.
  const int64_t fiveGiB = int64_t{5} << 30;
  {
    CVeloLogFile f(Wide(file), _O_BINARY | _O_RDWR | _O_CREAT);
    // Seeking does not write anything, so on a file system with sparse files the 5 GiB before the
    // text take up no space.
    ASSERT_EQ(f.Seek(fiveGiB), fiveGiB);
    ASSERT_EQ(f.Write("xyz", 3), 3);
    EXPECT_TRUE(f.Truncate(fiveGiB + 100));
  }
  EXPECT_EQ(fs::file_size(file), static_cast<uintmax_t>(fiveGiB + 100));
  CVeloLogFile r(Wide(file), _O_BINARY);
  EXPECT_EQ(r.Seek(fiveGiB + 1), fiveGiB + 1);
  char buf[4] = {};
  // Starts at the second of the three letters: "yz" and then two zeros from the part that Truncate
  // added.
  EXPECT_EQ(r.Read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), std::string("yz\0\0", 4));
  // A checksum range that starts past 4 GiB reads the right bytes.
  const CFileChecksum sum(Wide(file));
  EXPECT_EQ(sum.GetMd5(fiveGiB, 3), L"d16fb36f0911f878998c136191af705e");  // md5("xyz")
}

TEST(VeloLogFile, CloseTwiceAndReopenKeepNoStrayDescriptor) {
  TempDir dir;
  const size_t before = OpenDescriptorCount();
  {
    // Opening "b" on an object that still holds "a" has to close "a" first. Otherwise the count at
    // the end of the test would be one higher than before.
    CVeloLogFile f(Wide(dir / "a"), _O_RDWR | _O_CREAT);
    EXPECT_TRUE(f.Open(Wide(dir / "b"), _O_RDWR | _O_CREAT));
    EXPECT_EQ(f.GetPath(), Wide(dir / "b"));
    EXPECT_TRUE(f.Close());
    EXPECT_FALSE(f.Close());
    EXPECT_FALSE(f.IsOpen());
  }
  {
    CVeloLogFile f(Wide(dir / "a"), _O_RDWR | _O_CREAT);
    // The descriptor passes to the new object and the old one counts as closed, so it is closed
    // once, by one destructor.
    CVeloLogFile moved(std::move(f));
    EXPECT_FALSE(f.IsOpen());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(moved.IsOpen());
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST(VeloLogFile, OpenAStoresTheWidePath) {
  TempDir dir;
  const std::string utf8 = (dir / "\xED\x95\x9C.txt").string();
  // With the flags first, the path is taken as UTF-8 and converted for GetPath.
  CVeloLogFile f(_O_BINARY | _O_WRONLY | _O_CREAT, utf8);
  ASSERT_TRUE(f.IsOpen());
  EXPECT_EQ(f.GetPath(), Utf8ToWide(utf8));
  EXPECT_TRUE(fs::exists(fs::path(utf8)));
  CVeloLogFile g;
  EXPECT_TRUE(g.OpenA(_O_BINARY, utf8));
}

TEST(VeloLogFile, WriteEntryComposesByFlags) {
  TempDir dir;
  const auto file = dir / "log";
  {
    CVeloLogFile f(Wide(file), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY);
    EXPECT_TRUE(f.WriteEntry(0, L"plain\r\n"));
    EXPECT_TRUE(f.WriteEntry(7, L"block\r\n"));
    // No flags and no text add no bytes. The expression below has to match the whole file, so even
    // one extra byte would fail.
    EXPECT_TRUE(f.WriteEntry(0, L""));
  }
  const std::string text = ReadFile(file);
  // The fraction is optional because the time form leaves it out when the microseconds are zero.
  const std::regex form(
      "plain\r\n"
      "\\d{4}-[A-Z][a-z]{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}(\\.\\d{6})?\t"
      "========================= HTTP Log Message =========================\r\n"
      "block\r\n"
      "\r\n-{71}\r\n");
  EXPECT_TRUE(std::regex_match(text, form)) << text;
}

namespace {

// The service's narrow umask for the length of a test.
class ScopedUmask {
 public:
  // umask sets the new mask and returns the one before, which the destructor puts back. The mask
  // holds for the whole process, so files made by other threads in the meantime get it too.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  // A copy would put the old mask back a second time, perhaps over one set since.
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

mode_t ModeOf(const fs::path& path) {
  // lstat looks at a link itself and not at its target. A failure gives 0, which none of the
  // expected modes equals.
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

}  // namespace

// The service keeps its own files from other accounts (umask 027); what it
// makes for a user, a download and its folders, stays open to that user.
TEST(VeloLogFile, FilesAndFoldersMadeForAUserIgnoreTheServicesNarrowMask) {
  TempDir dir;
  // Under 027 a folder asked for as 0777 would come out as 0750 and a file asked for as 0666 as
  // 0640, so the 0755 and 0644 below cannot come from a plain creation. Declared after dir, so the
  // old mask is back before the folder is removed.
  const ScopedUmask mask(027);
  std::error_code ec;
  ASSERT_TRUE(CreateFoldersForUser((dir.path() / "a" / "b").string(), ec)) << ec.message();
  EXPECT_EQ(ModeOf(dir.path() / "a"), 0755u);
  EXPECT_EQ(ModeOf(dir.path() / "a" / "b"), 0755u);
  CVeloLogFile made;
  ASSERT_TRUE(made.OpenBeneathForUser(Utf8ToWide(dir.path().string()), L"a/b/new.bin", _O_RDWR | _O_CREAT));
  EXPECT_EQ(ModeOf(dir.path() / "a" / "b" / "new.bin"), 0644u);
  // A file that is there keeps its mode and its bytes.
  WriteFile(dir.path() / "a" / "kept.bin", "kept");
  fs::permissions(dir.path() / "a" / "kept.bin", fs::perms(0600));
  CVeloLogFile kept;
  ASSERT_TRUE(kept.OpenBeneathForUser(Utf8ToWide(dir.path().string()), L"a/kept.bin", _O_RDWR | _O_CREAT));
  EXPECT_EQ(ModeOf(dir.path() / "a" / "kept.bin"), 0600u);
  EXPECT_EQ(ReadFile(dir.path() / "a" / "kept.bin"), "kept");
  // The service's own files take the narrow mask.
  CVeloLogFile own;
  ASSERT_TRUE(own.OpenBeneath(Utf8ToWide(dir.path().string()), L"own.log", _O_RDWR | _O_CREAT));
  EXPECT_EQ(ModeOf(dir.path() / "own.log"), 0640u);
  // A link in a folder's place is not made into a folder, nor widened.
  fs::create_directory(dir.path() / "private", ec);
  fs::permissions(dir.path() / "private", fs::perms(0700));
  fs::create_directory_symlink(dir.path() / "private", dir.path() / "link");
  // The link leads to a folder, so the call succeeds with nothing to make. The mode of the target
  // has to stay 0700.
  EXPECT_TRUE(CreateFoldersForUser((dir.path() / "link").string(), ec));
  EXPECT_EQ(ModeOf(dir.path() / "private"), 0700u);
}
