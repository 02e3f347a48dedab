/*
 * Compares the checksum texts of CFileChecksum and CRunningDigest with independent answers: fixed
 * known digests, zlib's own crc32, and the md5sum and sha1sum programs run on real files. A test
 * writes its bytes into a temporary folder, builds the checksum object from the wide path and asks
 * for a range by offset and length, where 0 and 0 mean the whole file. A range without bytes has a
 * normal digest, while a failure gives an empty text, and the tests keep the two apart.
 */
#include "common/FileChecksum.h"

#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "common/StringConvert.h"
#include "tests/support/TestSupport.h"

namespace {

using velo::test::RunProcess;
using velo::test::TempDir;
using velo::test::WriteFile;

std::wstring Wide(const std::filesystem::path& p) { return Utf8ToWide(p.string()); }

// Digest text printed by md5sum or sha1sum for a file (the first field).
std::wstring ToolDigest(const std::string& tool, const std::filesystem::path& file) {
  const auto result = RunProcess("/usr/bin/" + tool, {file.string()});
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be used
  // in a function that returns a string.
  EXPECT_EQ(result.exitCode, 0) << result.output;
  return Utf8ToWide(result.output.substr(0, result.output.find(' ')));
}

std::wstring ZlibCrc(const std::string& bytes) {
  // The inner call with Z_NULL returns zlib's starting value, which the outer call then carries
  // over the bytes.
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()),
                          static_cast<uInt>(bytes.size()));
  // uLong may be 64 bits wide; the cast keeps the 32 bits of the CRC and makes the decimal text
  // unsigned.
  return std::to_wstring(static_cast<uint32_t>(crc));
}

std::string RandomBytes(size_t size, unsigned seed) {
  // The standard fixes the output of mt19937 for a given seed, so a failing size or seed can be
  // run again with the same bytes.
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(gen() & 0xff);
  return bytes;
}

}  // namespace

TEST(FileChecksum, KnownValues) {
  TempDir dir;
  WriteFile(dir / "digits", "123456789");
  WriteFile(dir / "empty", "");
  const CFileChecksum digits(Wide(dir / "digits"));
  const CFileChecksum empty(Wide(dir / "empty"));

  // 3421780262 lies above 2147483647, so a signed 32-bit print would show -873187034 instead.
  EXPECT_EQ(digits.GetCrc32(0, 0), L"3421780262");
  EXPECT_EQ(digits.GetMd5(0, 0), L"25f9e794323b453885f5181f1b624d0b");
  EXPECT_EQ(digits.GetSha1(0, 0), L"f7c3bc1d808e04732adf679965ccc34ca7ae3441");
  // Bytes 3 to 5 are "456".
  EXPECT_EQ(digits.GetCrc32(3, 3), ZlibCrc("456"));
  EXPECT_EQ(empty.GetMd5(0, 0), L"d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(empty.GetSha1(0, 0), L"da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(empty.GetCrc32(0, 0), L"0");
}

TEST(FileChecksum, CrcTextIsUnsignedDecimalWithoutLeadingZeros) {
  TempDir dir;
  // A file whose CRC has the top bit set, so a signed print would go wrong.
  for (unsigned seed = 1; seed < 50; ++seed) {
    const std::string bytes = RandomBytes(17, seed);
    WriteFile(dir / "f", bytes);
    const std::wstring text = CFileChecksum(Wide(dir / "f")).GetCrc32(0, 0);
    ASSERT_EQ(text, ZlibCrc(bytes)) << "seed " << seed;
    ASSERT_NE(text[0], L'-');
    ASSERT_TRUE(text == L"0" || text[0] != L'0');
  }
}

// Counted in blocks of 20,480: one byte short of a block, exactly one, one byte into the second,
// exactly three (61440), and four plus 18083 bytes (100003). A wrong last read or a block counted
// twice shows at these edges.
TEST(FileChecksum, WholeFilesMatchTheSystemTools) {
  TempDir dir;
  // Sizes around the 20,480-byte read block.
  for (size_t size : {size_t{1}, size_t{20479}, size_t{20480}, size_t{20481}, size_t{61440},
                      size_t{100003}}) {
    const std::string bytes = RandomBytes(size, static_cast<unsigned>(size));
    const auto file = dir / ("whole-" + std::to_string(size));
    WriteFile(file, bytes);
    const CFileChecksum sum(Wide(file));
    EXPECT_EQ(sum.GetMd5(0, 0), ToolDigest("md5sum", file)) << "size " << size;
    EXPECT_EQ(sum.GetSha1(0, 0), ToolDigest("sha1sum", file)) << "size " << size;
    EXPECT_EQ(sum.GetCrc32(0, 0), ZlibCrc(bytes)) << "size " << size;
  }
}

TEST(FileChecksum, RangesCoverExactlyTheirBytes) {
  TempDir dir;
  const std::string bytes = RandomBytes(100000, 7);
  const auto file = dir / "data";
  WriteFile(file, bytes);
  const CFileChecksum sum(Wide(file));

  struct Case {
    int64_t offset, length;
  };
  // The pair 20479, 2 takes the last byte of the first block and the first of the second. The pair
  // 40959, 40962 begins on the last byte of the second block and ends one byte into the fifth,
  // since 40959 + 40962 = 81921 and four blocks are 81920 bytes.
  const Case cases[] = {
      {0, 1},          {0, 20480},     {0, 20481},      {20479, 2},  {20480, 20480},
      {1000, 50000},   {40959, 40962}, {99999, 1},      {5, 99995},  {12345, 67890},
  };
  for (const auto& c : cases) {
    const std::string part = bytes.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.length));
    const auto partFile = dir / "part";
    WriteFile(partFile, part);
    const std::string label = "offset " + std::to_string(c.offset) + " length " + std::to_string(c.length);
    EXPECT_EQ(sum.GetMd5(c.offset, c.length), ToolDigest("md5sum", partFile)) << label;
    EXPECT_EQ(sum.GetSha1(c.offset, c.length), ToolDigest("sha1sum", partFile)) << label;
    EXPECT_EQ(sum.GetCrc32(c.offset, c.length), ZlibCrc(part)) << label;
  }
}

// A digest fed piece by piece gives the text the file's read gives for the
// same bytes, whatever the pieces.
TEST(FileChecksum, ARunningDigestMatchesTheFileRead) {
  TempDir dir;
  const std::string bytes = RandomBytes(100003, 11);
  const auto file = dir / "data";
  WriteFile(file, bytes);
  const CFileChecksum sum(Wide(file));
  for (const size_t piece : {size_t{1}, size_t{4096}, size_t{65536}, bytes.size()}) {
    for (const auto kind : {CRunningDigest::Kind::kMd5, CRunningDigest::Kind::kSha1}) {
      CRunningDigest digest(kind);
      // The last piece is cut to what is left: with pieces of 65536 the second one holds 100003 -
      // 65536 = 34467 bytes.
      for (size_t at = 0; at < bytes.size(); at += piece)
        digest.Update(bytes.data() + at, std::min(piece, bytes.size() - at));
      EXPECT_EQ(digest.Finish(), kind == CRunningDigest::Kind::kMd5 ? sum.GetMd5(0, 0) : sum.GetSha1(0, 0))
          << "pieces of " << piece;
      EXPECT_EQ(digest.Finish(), L"") << "a finished digest gives no second value";
    }
  }
}

TEST(FileChecksum, RangeRunningPastTheEndCoversTheBytesUpToTheEnd) {
  TempDir dir;
  const std::string bytes = RandomBytes(50000, 9);
  WriteFile(dir / "data", bytes);
  const CFileChecksum sum(Wide(dir / "data"));
  // Length 0 means the whole size, so from an offset it runs past the end.
  EXPECT_EQ(sum.GetCrc32(30000, 0), ZlibCrc(bytes.substr(30000)));
  // 49990 + 100000 lies far past 50000, so just the last ten bytes count.
  EXPECT_EQ(sum.GetCrc32(49990, 100000), ZlibCrc(bytes.substr(49990)));
  // Starting at or beyond the end: the value of no bytes.
  EXPECT_EQ(sum.GetCrc32(50000, 10), L"0");
  EXPECT_EQ(sum.GetMd5(80000, 10), L"d41d8cd98f00b204e9800998ecf8427e");
}

TEST(FileChecksum, FailuresGiveAnEmptyText) {
  TempDir dir;
  WriteFile(dir / "data", "abc");
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    const char* what;
    std::wstring path;
    int64_t offset, length;
  };
  const Case cases[] = {
      {"missing file", Wide(dir / "missing"), 0, 0},
      {"folder", Wide(dir / "folder"), 0, 0},
      {"negative offset", Wide(dir / "data"), -1, 2},
      {"negative length", Wide(dir / "data"), 0, -1},
      {"empty path", L"", 0, 0},
  };
  for (const auto& c : cases) {
    // The constructor accepts a bad path without a sign of trouble; the failure shows in the texts
    // asked for afterwards.
    const CFileChecksum sum(c.path);
    EXPECT_EQ(sum.GetCrc32(c.offset, c.length), L"") << c.what;
    EXPECT_EQ(sum.GetMd5(c.offset, c.length), L"") << c.what;
    EXPECT_EQ(sum.GetSha1(c.offset, c.length), L"") << c.what;
  }
}

TEST(FileChecksum, UnreadableFileGivesAnEmptyText) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  WriteFile(dir / "secret", "abc");
  std::filesystem::permissions(dir / "secret", std::filesystem::perms::none);
  EXPECT_EQ(CFileChecksum(Wide(dir / "secret")).GetMd5(0, 0), L"");
}

TEST(FileChecksum, WidePathWithKoreanLetters) {
  TempDir dir;
  const std::wstring name = L"\uD55C\uAE00.bin";
  const auto file = dir / WideToUtf8(name);
  WriteFile(file, "123456789");
  // The file was created under its UTF-8 name and is opened through the wide one, so the known CRC
  // comes back only if the class converts the path to the same UTF-8 bytes.
  EXPECT_EQ(CFileChecksum(Wide(dir.path()) + L"/" + name).GetCrc32(0, 0), L"3421780262");
}
