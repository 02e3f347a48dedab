// Block-wise slice encryption of CVeloLogFile, checked against openssl's
// AES-256-CBC of the same bytes with the same key and IV.
#include "common/VeloLogFile.h"

#include <signal.h>
#include <sys/resource.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/CryptoHelper.h"
#include "common/StringConvert.h"
#include "tests/support/TestSupport.h"

namespace {

using velo::test::ReadFile;
using velo::test::RunProcess;
using velo::test::TempDir;
using velo::test::WriteFile;
namespace fs = std::filesystem;

using Block = std::array<uint8_t, 16>;

const char* const kOpenssl = "/usr/bin/openssl";
constexpr int64_t kMiB = 1048576;

const uint8_t kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                          0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                          0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
const Block kIv = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                   0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

std::wstring Wide(const fs::path& p) { return Utf8ToWide(p.string()); }

std::string Hex(const uint8_t* bytes, size_t count) { return HexEncodeLower(bytes, count); }

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  // The second term moves the bytes by 7 from one 4 KiB stretch to the next, so data taken from
  // the neighbouring stretch does not match: byte 0 is 3, byte 1 is 134 and byte 4096 is 10.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + (i >> 12) * 7 + 3) & 0xFF);
  return s;
}

// openssl's AES-256-CBC of a file with kKey and the given IV.
std::string Openssl(const fs::path& in, const Block& iv, bool pad) {
  const fs::path out = in.string() + ".openssl";
  std::vector<std::string> args = {"enc", "-aes-256-cbc", "-K", Hex(kKey, 32), "-iv", Hex(iv.data(), 16),
                                   "-in", in.string(), "-out", out.string()};
  // openssl pads unless told not to. With -nopad it refuses input that is not a multiple of 16
  // bytes, so a call without padding needs whole blocks.
  if (!pad) args.push_back("-nopad");
  const auto result = RunProcess(kOpenssl, args);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
  // that returns a string.
  EXPECT_EQ(result.exitCode, 0) << result.output;
  return ReadFile(out);
}

// Copies 16 bytes without a bounds check, so offset + 16 must not go past the end of bytes.
Block BlockAt(const std::string& bytes, size_t offset) {
  Block b{};
  std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
            bytes.begin() + static_cast<std::ptrdiff_t>(offset + 16), b.begin());
  return b;
}

// A result that no successful call can leave behind, to see it untouched.
EncryptSliceResult Sentinel() {
  EncryptSliceResult r;
  r.transferEndOffset = -12345;
  r.last.fill(0xA5);
  return r;
}

}  // namespace

TEST(VeloLogFileEncryptSlice, SingleSlicesMatchOpenssl) {
  TempDir dir;
  struct Case {
    const char* name;
    int64_t fileSize, start, end;
    bool last;
    int64_t expectedEnd;  // transferEndOffset
  };
  // Both ends are inclusive, and expectedEnd is start plus the encrypted size minus 1. The last
  // slice gains 1 to 16 padding bytes: 1 MiB + 5 grows to 1 MiB + 16, which ends at 1 MiB + 15,
  // and the 7 bytes from 4096 grow to 16, which end at 4111. A slice that is not the last keeps
  // its size, so its end stays the same.
  const Case cases[] = {
      {"10 bytes, last: padded to 16", 10, 0, 9, true, 15},
      {"32 bytes, last: a whole padding block", 32, 0, 31, true, 47},
      {"32 bytes, not last: data blocks only", 32, 0, 31, false, 31},
      {"1 byte, last", 1, 0, 0, true, 15},
      {"3 MiB in three chunks, not last", 3 * kMiB, 0, 3 * kMiB - 1, false, 3 * kMiB - 1},
      {"3 MiB in three chunks, last", 3 * kMiB, 0, 3 * kMiB - 1, true, 3 * kMiB + 15},
      {"1 MiB + 5, last: short final chunk", kMiB + 5, 0, kMiB + 4, true, kMiB + 15},
      {"slice in the middle of the file, not last", 4096, 1024, 2047, false, 2047},
      {"tail of the file, last", 4096 + 7, 4096, 4096 + 6, true, 4096 + 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = Pattern(static_cast<size_t>(c.fileSize));
    WriteFile(dir / "src", plain);
    // Only the bytes of the slice go into this file, so openssl encrypts them as a stream of their
    // own that starts from kIv. The end is inclusive, hence the + 1.
    WriteFile(dir / "range", plain.substr(static_cast<size_t>(c.start), static_cast<size_t>(c.end - c.start + 1)));
    const std::string expected = Openssl(dir / "range", kIv, c.last);

    CVeloLogFile source(Wide(dir / "src"), _O_BINARY);
    ASSERT_TRUE(source.IsOpen());
    EncryptSliceRange range{Wide(dir / "enc"), c.start, c.end, kIv, c.last};
    EncryptSliceResult result;
    ASSERT_TRUE(source.EncryptSlice(kKey, range, result));
    const std::string encrypted = ReadFile(dir / "enc");
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of cipher
    // text.
    EXPECT_TRUE(encrypted == expected) << "sizes " << encrypted.size() << " and " << expected.size();
    EXPECT_EQ(result.transferEndOffset, c.expectedEnd);
    // Ties the reported offset to the bytes on disk: for the 10-byte case 15 - 0 + 1 = 16.
    EXPECT_EQ(static_cast<int64_t>(encrypted.size()), c.expectedEnd - c.start + 1);
    EXPECT_EQ(result.last, BlockAt(expected, expected.size() - 16));
  }
}

TEST(VeloLogFileEncryptSlice, ChainedSlicesTogetherAreTheWholeFileEncrypted) {
  // Slices of 1.5 MiB (whole cipher blocks, not whole chunks) over a file of
  // several MiB whose last slice is short and padded; and the smallest form,
  // 16 + 10 bytes.
  TempDir dir;
  struct Case {
    const char* name;
    int64_t fileSize, sliceSize;
  };
  const Case cases[] = {
      {"5 MiB + 1234 in slices of 1.5 MiB", 5 * kMiB + 1234, 3 * kMiB / 2},
      {"4.5 MiB in slices of 1.5 MiB (last slice a multiple of 16)", 9 * kMiB / 2, 3 * kMiB / 2},
      {"26 bytes in slices of 16", 26, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = Pattern(static_cast<size_t>(c.fileSize));
    WriteFile(dir / "src", plain);
    const std::string expected = Openssl(dir / "src", kIv, true);

    CVeloLogFile source(Wide(dir / "src"), _O_BINARY);
    ASSERT_TRUE(source.IsOpen());
    std::string joined;
    // CBC mixes each plain block with the cipher block before it. The first slice therefore takes
    // kIv and each later one the last cipher block of its predecessor; any other value would spoil
    // the first block of that slice.
    Block chain = kIv;
    int index = 0;
    for (int64_t start = 0; start < c.fileSize; start += c.sliceSize, ++index) {
      // The end is clipped to the file. With 26 bytes in slices of 16 the ranges are 0 to 15 and
      // 16 to 25; the second is padded from 10 to 16 bytes, which makes 32 in all.
      const int64_t end = std::min(start + c.sliceSize, c.fileSize) - 1;
      // Only the slice that reaches the end of the file is padded. Padding an earlier one would
      // put extra blocks into the middle of the joined stream.
      const bool last = end == c.fileSize - 1;
      const fs::path out = dir / ("slice" + std::to_string(index));
      EncryptSliceRange range{Wide(out), start, end, chain, last};
      EncryptSliceResult result;
      ASSERT_TRUE(source.EncryptSlice(kKey, range, result)) << "slice " << index;
      const std::string part = ReadFile(out);
      EXPECT_EQ(result.transferEndOffset, start + static_cast<int64_t>(part.size()) - 1) << "slice " << index;
      // Every slice's last block is the cipher block at its end in the whole
      // stream, which is what the next slice chains from.
      EXPECT_EQ(result.last, BlockAt(expected, joined.size() + part.size() - 16)) << "slice " << index;
      // Appended after the check above, which takes the size of joined as the offset of this slice
      // in the whole stream.
      joined += part;
      chain = result.last;
    }
    // Makes sure that the case really chained at least two slices.
    EXPECT_GT(index, 1);
    EXPECT_EQ(joined.size(), expected.size());
    EXPECT_TRUE(joined == expected);
  }
}

TEST(VeloLogFileEncryptSlice, ExistingOutputIsEmptiedFirst) {
  TempDir dir;
  WriteFile(dir / "src", Pattern(10));
  // Longer than the 16 bytes to come, so an output opened without being emptied would keep 84 of
  // these bytes at its end.
  WriteFile(dir / "enc", std::string(100, 'x'));
  CVeloLogFile source(Wide(dir / "src"), _O_BINARY);
  EncryptSliceResult result;
  ASSERT_TRUE(source.EncryptSlice(kKey, {Wide(dir / "enc"), 0, 9, kIv, true}, result));
  EXPECT_EQ(ReadFile(dir / "enc"), Openssl(dir / "src", kIv, true));
}

TEST(VeloLogFileEncryptSlice, RefusedOrFailedCallsLeaveTheResultUntouched) {
  TempDir dir;
  // 64 bytes are four whole blocks, so the range 0 to 63 is a good one, and the cases that use it
  // fail for the key, the source or the output alone.
  WriteFile(dir / "src", Pattern(64));
  const uint8_t zeroKey[32] = {};
  fs::create_symlink("/dev/full", dir / "full");  // every write fails (ENOSPC)
  struct Case {
    const char* name;
    const uint8_t* key;
    fs::path out;
    int64_t start, end;
    bool last;
    bool openSource;
  };
  const Case cases[] = {
      {"no key", nullptr, dir / "enc", 0, 63, true, true},
      {"all-zero key", zeroKey, dir / "enc", 0, 63, true, true},
      {"end before start", kKey, dir / "enc", 10, 9, true, true},
      {"negative start", kKey, dir / "enc", -16, 15, false, true},
      {"slice before the last ends inside a block", kKey, dir / "enc", 0, 19, false, true},
      {"source not open", kKey, dir / "enc", 0, 63, true, false},
      {"source shorter than the slice", kKey, dir / "enc", 0, 127, true, true},
      {"slice starts beyond the source", kKey, dir / "enc", 1024, 1039, true, true},
      {"output folder missing", kKey, dir / "missing" / "enc", 0, 63, true, true},
      {"output is a folder", kKey, dir.path(), 0, 63, true, true},
      {"output write fails", kKey, dir / "full", 0, 63, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts closed and is opened only where the case asks for it, which gives the "source not
    // open" case its state.
    CVeloLogFile source;
    if (c.openSource) {
      ASSERT_TRUE(source.Open(Wide(dir / "src"), _O_BINARY));
    }
    // Filled anew for each case, so a value left by an earlier call cannot hide a change.
    EncryptSliceResult result = Sentinel();
    EXPECT_FALSE(source.EncryptSlice(c.key, {Wide(c.out), c.start, c.end, kIv, c.last}, result));
    EXPECT_EQ(result.transferEndOffset, Sentinel().transferEndOffset);
    EXPECT_EQ(result.last, Sentinel().last);
  }
}

TEST(VeloLogFileEncryptSlice, WriteFailingMidwayReportsFailure) {
  // The output may take 1.5 MiB, so the first chunk is written and the
  // second one fails half way.
  TempDir dir;
  WriteFile(dir / "src", Pattern(static_cast<size_t>(3 * kMiB)));
  CVeloLogFile source(Wide(dir / "src"), _O_BINARY);
  ASSERT_TRUE(source.IsOpen());

  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit limited = saved;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again afterwards.
  limited.rlim_cur = static_cast<rlim_t>(3 * kMiB / 2);
  // Has to come before the limit is lowered: SIGXFSZ ends the process by default, while with the
  // signal ignored the write returns an error that EncryptSlice can report.
  void (*savedHandler)(int) = signal(SIGXFSZ, SIG_IGN);  // a failing write, not a killed process
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  EncryptSliceResult result = Sentinel();
  const bool ok = source.EncryptSlice(kKey, {Wide(dir / "enc"), 0, 3 * kMiB - 1, kIv, true}, result);
  // Limit and handler belong to the whole process, so both are put back before any check can leave
  // the test or write output of its own.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, savedHandler);

  EXPECT_FALSE(ok);
  EXPECT_EQ(result.transferEndOffset, Sentinel().transferEndOffset);
  EXPECT_EQ(result.last, Sentinel().last);
  // The first 1 MiB chunk and the half of the second that still fitted remain on disk, so a failed
  // call leaves a partial output file behind.
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(dir / "enc")), 3 * kMiB / 2);
}

namespace {

// Peak resident memory of this process, in KiB.
long PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value follows the 6 characters of the label; stol skips the blanks before the number and
    // stops at the unit after it.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  // Not a possible size, so the check of the first reading fails when the line is absent.
  return -1;
}

}  // namespace

TEST(VeloLogFileEncryptSlice, MemoryStaysAtTheChunkBuffersForALargeSlice) {
  // A 64 MiB slice: read whole, it would raise the peak by at least 64 MiB;
  // in chunks only the two 1 MiB buffers (and the sanitizers' share) count.
  TempDir dir;
  const int64_t size = 64 * kMiB;
  {
    std::ofstream f(dir / "src", std::ios::binary);
    const std::string block = Pattern(static_cast<size_t>(kMiB));
    // One 1 MiB block is written 64 times, so building the source does not need the whole 64 MiB
    // in memory.
    for (int64_t i = 0; i < size / kMiB; ++i) f.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  CVeloLogFile source(Wide(dir / "src"), _O_BINARY);
  ASSERT_TRUE(source.IsOpen());

  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // restart the peak from the current resident size
    // The stream buffers the digit, so a refusal by the kernel only shows in its state after the
    // flush.
    reset.flush();
    if (!reset) GTEST_SKIP() << "cannot reset the peak resident size here";
  }
  const long before = PeakResidentKiB();
  ASSERT_GT(before, 0);
  EncryptSliceResult result;
  ASSERT_TRUE(source.EncryptSlice(kKey, {Wide(dir / "enc"), 0, size - 1, kIv, true}, result));
  const long growth = PeakResidentKiB() - before;
  // 16 MiB lies well above the two buffers and well below the 64 MiB that reading the slice whole
  // would add.
  EXPECT_LT(growth, 16 * 1024) << "peak grew by " << growth << " KiB";
  // 64 MiB is a multiple of 16, so the padding is a whole block.
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(dir / "enc")), size + 16);
}
