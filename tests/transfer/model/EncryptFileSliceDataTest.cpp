// Encrypted-upload slices: each slice's encrypted data from the slice record,
// chained from slice to slice, against openssl's AES-256-CBC of the whole file.
#include "transfer/model/EncryptFileSliceData.h"

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "common/StringConvert.h"
#include "transfer/model/EncryptFileInfo.h"
#include "tests/support/TestSupport.h"

namespace {

using velo::test::ReadFile;
using velo::test::RunProcess;
using velo::test::TempDir;
using velo::test::WriteFile;
namespace fs = std::filesystem;

// Generated files are encrypted slice by slice, and the joined output is compared with what the
// openssl program makes of the whole file under the same key and IV. A slice takes its chain block
// in through SetBeginning and hands the next one out through GetLast, so slices have to be
// encrypted in file order. The first two tests carry that block by hand and through a file record.
// The others repeat a slice, force failures that must leave the slice as it was, and pass a null
// slice.
const char* const kOpenssl = "/usr/bin/openssl";
constexpr int64_t kMiB = 1048576;

const uint8_t kKey[32] = {0x8e, 0x73, 0xb0, 0xf7, 0xda, 0x0e, 0x64, 0x52, 0xc8, 0x10, 0xf3,
                          0x2b, 0x80, 0x90, 0x79, 0xe5, 0x62, 0xf8, 0xea, 0xd2, 0x52, 0x2c,
                          0x6b, 0x7b, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
const CipherBlock kIv = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
                         0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};

std::wstring Wide(const fs::path& p) { return Utf8ToWide(p.string()); }

// Two lower-case digits for each byte with nothing between them, the form openssl takes after -K
// and -iv.
std::string Hex(const uint8_t* bytes, size_t count) {
  std::string s;
  // Room for two digits and the terminating null that snprintf writes.
  char two[3];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    s += two;
  }
  return s;
}

// 151 is odd, so 256 neighbouring bytes within one KiB all differ, and i >> 10 shifts the run by
// one at each KiB. Byte 0 is 11 and byte 1024 is 12; the sequence repeats after 256 KiB.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 151 + (i >> 10) + 11) & 0xFF);
  return s;
}

// Giving -K and -iv directly means no password and no salt header, so the output is bare
// ciphertext that can be compared byte for byte. A failed run is recorded without ending the test,
// and its output is shown with the failure.
std::string OpensslEncrypt(const fs::path& in) {
  const fs::path out = in.string() + ".openssl";
  const auto result = RunProcess(kOpenssl, {"enc", "-aes-256-cbc", "-K", Hex(kKey, 32), "-iv", Hex(kIv.data(), 16),
                                            "-in", in.string(), "-out", out.string()});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  return ReadFile(out);
}

// A slice cut the way the upload schedule cuts it: plain range, encrypted
// start equal to the plain start, its own temporary file, and the block its
// chain starts from.
boost::shared_ptr<CEncryptFileSlice> MakeSlice(int64_t start, int64_t end, const fs::path& out,
                                               const CipherBlock& beginning) {
  // Both ends start as the plain end, which is inclusive. A successful encryption moves the
  // transfer end to the encrypted end; the failure test relies on it staying here otherwise.
  auto slice = boost::make_shared<CEncryptFileSlice>();
  slice->SetTransferStartOffset(start);
  slice->SetStartOffset(start);
  slice->SetEndOffset(end);
  slice->SetTransferEndOffset(end);
  slice->SetEncryptFilePath(Wide(out));
  slice->SetBeginning(beginning);
  return slice;
}

}  // namespace

TEST(EncryptFileSliceData, SlicesOfAFileTogetherAreTheWholeFileEncrypted) {
  TempDir dir;
  struct Case {
    const char* name;
    int64_t fileSize, sliceSize;
  };
  // Each slice size is a multiple of 16, so inner slices end on a cipher block boundary and need
  // no padding. The first case gives four slices; its last holds 525522 plain bytes, which become
  // 525536.
  const Case cases[] = {
      {"5 MiB + 1234 in slices of 1.5 MiB", 5 * kMiB + 1234, 3 * kMiB / 2},
      {"3 MiB in slices of 1 MiB (padding block on the last)", 3 * kMiB, kMiB},
      {"100 bytes in one slice of 112", 100, 112},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "src", Pattern(static_cast<size_t>(c.fileSize)));
    const std::string expected = OpensslEncrypt(dir / "src");

    CVeloLogFile source(Wide(dir / "src"), _O_BINARY);
    ASSERT_TRUE(source.IsOpen());
    std::vector<boost::shared_ptr<CEncryptFileSlice>> slices;
    std::string joined;
    // CBC mixes the first block with the IV, so the first slice starts from it.
    CipherBlock chain = kIv;
    for (int64_t start = 0; start < c.fileSize; start += c.sliceSize) {
      // Ends are inclusive, and the minimum cuts the last slice at the end of the file: for 100
      // bytes in slices of 112 the end is 99.
      const int64_t end = std::min(start + c.sliceSize, c.fileSize) - 1;
      const bool last = end == c.fileSize - 1;
      // Names start again at slice0 for each case in the same folder, so the output must replace
      // what an earlier case left there: slice0 goes from 1.5 MiB to 1 MiB to 112 bytes.
      const fs::path out = dir / ("slice" + std::to_string(slices.size()));
      auto slice = MakeSlice(start, end, out, chain);
      ASSERT_TRUE(EncryptFileSliceData(source, kKey, slice, last)) << "slice at " << start;
      const std::string part = ReadFile(out);
      EXPECT_EQ(slice->GetTransferStartOffset(), start);
      EXPECT_EQ(slice->GetEndOffset(), end) << "the plain end stays";
      // The transfer end is inclusive too, counted in encrypted bytes: 100 plain bytes become 112,
      // so it is 111.
      EXPECT_EQ(slice->GetTransferEndOffset(), start + static_cast<int64_t>(part.size()) - 1);
      if (!last) {
        // An inner slice must not grow, or the next slice's encrypted start would no longer equal
        // its plain start.
        EXPECT_EQ(slice->GetTransferEndOffset(), end);
      }
      joined += part;
      // In CBC the next block depends on the ciphertext block just before it, so this slice's last
      // block plays the IV's part for the next slice.
      chain = slice->GetLast();
      slices.push_back(slice);
    }
    EXPECT_EQ(joined.size(), expected.size());
    // Compared as a boolean so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(joined == expected);
    // The encrypted stream of a non-empty file: its size rounded down to 16, plus 16.
    EXPECT_EQ(slices.back()->GetTransferEndOffset() + 1, c.fileSize / 16 * 16 + 16);
  }
}

TEST(EncryptFileSliceData, ChainBlocksFromTheFileRecordContinueTheChain) {
  // The schedule's way: each new slice starts from the block the file record
  // gives for its offset, and joins the record once encrypted.
  TempDir dir;
  const int64_t fileSize = 4 * kMiB + 777;
  const int64_t sliceSize = 3 * kMiB / 2;
  WriteFile(dir / "src", Pattern(static_cast<size_t>(fileSize)));
  const std::string expected = OpensslEncrypt(dir / "src");

  // The record is given the same key and IV as openssl, and its sizes, before it is asked for a
  // chain block.
  CEncryptFileInfo file;
  file.SetFileSize(fileSize);
  file.SetSliceSize(sliceSize);
  file.SetCrypt(true);
  file.SetKey(kKey);
  file.SetIv(kIv.data());
  CVeloLogFile source(Wide(dir / "src"), _O_BINARY);
  ASSERT_TRUE(source.IsOpen());
  std::string joined;
  for (int64_t start = 0, index = 0; start < fileSize; start += sliceSize, ++index) {
    const int64_t end = std::min(start + sliceSize, fileSize) - 1;
    // Filled by the record. For offset 0 it has to be the IV, otherwise the first block would
    // already differ from openssl's.
    CipherBlock chain{};
    ASSERT_TRUE(file.GetSliceChainBlock(start, chain)) << "slice at " << start;
    const fs::path out = dir / ("part" + std::to_string(index));
    auto slice = MakeSlice(start, end, out, chain);
    ASSERT_TRUE(EncryptFileSliceData(source, file.GetKey(), slice, end == fileSize - 1)) << "slice at " << start;
    // Adding comes after encrypting because the next pass asks the record for the block this
    // encryption has just produced.
    file.AddFileSlice(slice);
    joined += ReadFile(out);
  }
  EXPECT_EQ(joined.size(), expected.size());
  EXPECT_TRUE(joined == expected);
}

TEST(EncryptFileSliceData, ASliceCutAgainGivesTheSameBytes) {
  // After a failed attempt the slice keeps its offsets and chain block and
  // is encrypted again into a new temporary file.
  TempDir dir;
  WriteFile(dir / "src", Pattern(static_cast<size_t>(2 * kMiB + 100)));
  CVeloLogFile source(Wide(dir / "src"), _O_BINARY);
  auto first = MakeSlice(0, kMiB - 1, dir / "a", kIv);
  ASSERT_TRUE(EncryptFileSliceData(source, kKey, first, false));
  auto second = MakeSlice(kMiB, 2 * kMiB + 99, dir / "b", first->GetLast());
  ASSERT_TRUE(EncryptFileSliceData(source, kKey, second, true));
  const std::string before = ReadFile(dir / "b");
  const CipherBlock lastBefore = second->GetLast();

  // The first run has already moved the transfer end past the plain end, so the second run must
  // work from the plain range and not pad again.
  second->SetEncryptFilePath(Wide(dir / "b2"));
  ASSERT_TRUE(EncryptFileSliceData(source, kKey, second, true));
  EXPECT_TRUE(ReadFile(dir / "b2") == before);
  EXPECT_EQ(second->GetLast(), lastBefore);
  // The slice has 1 MiB + 100 plain bytes, padded to 1 MiB + 112, so its inclusive end lies 111
  // bytes past 2 MiB.
  EXPECT_EQ(second->GetTransferEndOffset(), 2 * kMiB + 111);
}

TEST(EncryptFileSliceData, AFailedEncryptionLeavesTheSliceUnchanged) {
  TempDir dir;
  WriteFile(dir / "src", Pattern(static_cast<size_t>(3 * kMiB)));
  // Every write to it fails (ENOSPC); the slice's clean-up removes only the link.
  fs::create_symlink("/dev/full", dir / "full");
  const uint8_t zeroKey[32] = {};
  struct Case {
    const char* name;
    fs::path out;
    const uint8_t* key;
    int64_t end;
    rlim_t fileSizeLimit;  // 0: none
  };
  // The source has 3 MiB. The 1.5 MiB limit lets writing begin and stops it halfway, and the
  // fourth slice ends 1 MiB past the source.
  const Case cases[] = {
      {"output folder missing", dir / "missing" / "enc", kKey, 3 * kMiB - 1, 0},
      {"output write fails at once", dir / "full", kKey, 3 * kMiB - 1, 0},
      {"output write fails after the first chunk", dir / "enc", kKey, 3 * kMiB - 1,
       static_cast<rlim_t>(3 * kMiB / 2)},
      {"source shorter than the slice", dir / "enc", kKey, 4 * kMiB - 1, 0},
      {"all-zero key", dir / "enc", zeroKey, 3 * kMiB - 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CVeloLogFile source(Wide(dir / "src"), _O_BINARY);
    ASSERT_TRUE(source.IsOpen());
    CipherBlock oldLast;
    // A marker value, so that a last block written before the failure shows up below.
    oldLast.fill(0x5A);
    auto slice = MakeSlice(0, c.end, c.out, kIv);
    slice->SetLast(oldLast);

    bool ok = true;
    if (c.fileSizeLimit != 0) {
      struct rlimit saved {};
      ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
      struct rlimit limited = saved;
      // Lowering the soft limit alone leaves the hard limit in place, so the saved value can be
      // set again afterwards.
      limited.rlim_cur = c.fileSizeLimit;
      void (*savedHandler)(int) = signal(SIGXFSZ, SIG_IGN);  // a failing write, not a killed process
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
      ok = EncryptFileSliceData(source, kKey, slice, true);
      // The limit and the signal setting hold for the whole process, so both are put back before
      // the checks run.
      setrlimit(RLIMIT_FSIZE, &saved);
      signal(SIGXFSZ, savedHandler);
    } else {
      ok = EncryptFileSliceData(source, c.key, slice, true);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(slice->GetTransferStartOffset(), 0);
    EXPECT_EQ(slice->GetTransferEndOffset(), c.end);
    EXPECT_EQ(slice->GetEndOffset(), c.end);
    EXPECT_EQ(slice->GetBeginning(), kIv);
    EXPECT_EQ(slice->GetLast(), oldLast);
    EXPECT_EQ(slice->GetEncryptFilePath(), Wide(c.out));
  }
  EXPECT_TRUE(fs::exists("/dev/full"));
}

TEST(EncryptFileSliceData, NoSliceIsAFailure) {
  TempDir dir;
  WriteFile(dir / "src", Pattern(32));
  CVeloLogFile source(Wide(dir / "src"), _O_BINARY);
  // The source is open and the key usable, so the null slice alone accounts for the failure.
  EXPECT_FALSE(EncryptFileSliceData(source, kKey, boost::shared_ptr<CEncryptFileSlice>(), true));
}
