/*
 * Checks the upload records' bookkeeping: part tags, encrypted sizes, changed source files, and
 * the cipher blocks that let slices be encrypted apart. The first tests feed single records small
 * tables of values. The last one drives a whole file through the chain: the record gives the block
 * a slice starts from, the helper encrypts the slice and stores its last block, and the slice then
 * joins the record so that the next lookup can find it. That order matters, since each lookup
 * depends on the slice before. The joined result is compared with what openssl makes of the same
 * file.
 */
#include "transfer/model/UploadFileInfo.h"

#include <cstring>
#include <filesystem>
#include <sstream>

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <gtest/gtest.h>

#include "common/VeloLogFile.h"
#include "tests/support/TestSupport.h"
#include "transfer/model/EncryptFileInfo.h"

namespace {

using velo::test::ReadFile;
using velo::test::TempDir;
using velo::test::WriteFile;

CipherBlock Block(uint8_t first) {
  CipherBlock b{};
  // Consecutive bytes make a block recognisable by its first byte alone, so the tables below can
  // name a block with one number: 10 stands for 10, 11, 12 and so on.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

TEST(UploadFileInfoTest, PartETags) {
  CUploadFileInfo record;
  EXPECT_EQ(record.GetPartETagsJson(), L"");
  record.SetSliceSize(100);
  // The index comes from offset and slice size: 200 / 100 + 1 = 3. The tags are added out of
  // order, yet the list must come out sorted by index.
  EXPECT_TRUE(record.AddPartETag(200, L"c"));
  EXPECT_TRUE(record.AddPartETag(0, L"old"));
  // A second tag for the same offset replaces the first, so "old" must not show up in the list.
  EXPECT_TRUE(record.AddPartETag(0, L"a"));
  EXPECT_TRUE(record.AddPartETag(100, L"b"));
  EXPECT_TRUE(record.AddPartETag(300, L""));  // left out of the list
  EXPECT_EQ(record.GetPartETagsJson(),
            L"[{\"index\":1,\"eTag\":\"a\"},{\"index\":2,\"eTag\":\"b\"},{\"index\":3,\"eTag\":\"c\"}]");
  record.ClearFileSlices();
  EXPECT_EQ(record.GetPartETagsJson(), L"");

  // Without a slice size only the first part can be told.
  CUploadFileInfo unsized;
  EXPECT_FALSE(unsized.AddPartETag(100, L"x"));
  EXPECT_TRUE(unsized.AddPartETag(0, L"y"));
  EXPECT_EQ(unsized.GetPartETagsJson(), L"[{\"index\":1,\"eTag\":\"y\"}]");
  CUploadFileInfo empty;
  empty.AddPartETag(0, L"");
  EXPECT_EQ(empty.GetPartETagsJson(), L"");
}

// Padding always adds 1 to 16 bytes, so a size that is already a multiple of 16 grows by a whole
// block: 16 becomes 32, while 17 also becomes 32 (one full block, then a padded one). An empty
// file is the exception and stays at 0.
TEST(UploadFileInfoTest, EncryptedSize) {
  const struct {
    int64_t plain, encrypted;
  } cases[] = {{0, 0}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}, {1048576, 1048592}};
  for (const auto& c : cases) {
    EXPECT_EQ(CEncryptFileInfo::GetEncryptedSize(c.plain), c.encrypted) << "plain size " << c.plain;
  }
}

TEST(UploadFileInfoTest, SourceFileChanged) {
  TempDir dir;
  const auto path = dir / "source.bin";
  WriteFile(path, "0123456789");
  const struct {
    const char* name;
    std::filesystem::path path;
    int64_t size;
    bool folder;
    bool changed;
  } cases[] = {
      {"same size", path, 10, false, false},
      {"other size", path, 11, false, true},
      {"missing", dir / "missing.bin", 10, false, true},
      {"a folder where a file was", dir.path(), 0, false, true},
      {"folder record", dir / "missing-folder", 5, true, false},
  };
  // The file on disk holds 10 bytes, so only a recorded size of 10 counts as unchanged. A record
  // marked as a folder is never reported as changed here, even though its path does not exist.
  for (const auto& c : cases) {
    CUploadFileInfo record;
    record.SetFilePath(c.path.wstring());
    record.SetFileSize(c.size);
    record.SetFolder(c.folder);
    EXPECT_EQ(record.IsSourceFileChanged(), c.changed) << c.name;
  }
}

// ---- chaining blocks ----

boost::shared_ptr<CEncryptFileSlice> EncryptSlice(int64_t start, int64_t end, uint8_t beginning, uint8_t last,
                                                  bool completed, bool sealed) {
  auto slice = boost::shared_ptr<CEncryptFileSlice>(new CEncryptFileSlice);
  slice->SetTransferStartOffset(start);
  slice->SetTransferEndOffset(end);
  slice->SetStartOffset(start);
  slice->SetEndOffset(end);
  slice->SetBeginning(Block(beginning));
  slice->SetLast(Block(last));
  slice->SetTransferCompleted(completed);
  slice->isSealed = sealed;
  return slice;
}

// The order of preference for a slice's starting block: the IV at offset 0, then the last block of
// the slice or run that ends right before the offset, then the beginning stored in a slice that
// starts there. In the row with 99, the neighbour's 10 wins over the slice's own 99. A gap, such
// as a slice ending at 63 when 128 is asked for, yields nothing.
TEST(UploadFileInfoTest, SliceChainBlockTable) {
  struct SliceRow {
    int64_t start, end;
    uint8_t beginning, last;
    bool completed, sealed;
  };
  const struct {
    const char* name;
    std::vector<SliceRow> slices;
    int64_t offset;
    bool found;
    int expect;  // first byte of the block; 200 is the IV
  } cases[] = {
      {"offset 0 is the IV", {}, 0, true, 200},
      {"offset 0 is the IV even with a slice there", {{0, 63, 1, 2, false, false}}, 0, true, 200},
      {"new slice behind a slice", {{0, 63, 200, 10, true, false}}, 64, true, 10},
      {"slice of another size before", {{0, 31, 200, 10, false, false}}, 32, true, 10},
      {"behind a joined run", {{0, 63, 200, 10, true, true}, {64, 127, 10, 20, true, true}}, 128, true, 20},
      {"existing slice behind its neighbour", {{0, 63, 200, 10, true, false}, {64, 127, 99, 30, false, false}}, 64,
       true, 10},
      {"restored slice without its neighbour", {{64, 127, 10, 30, false, false}}, 64, true, 10},
      {"nothing before a new slice", {{0, 63, 200, 10, true, false}}, 128, false, 0},
      {"nothing at all", {}, 64, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CEncryptFileInfo record;
    record.SetCrypt(true);
    const CipherBlock iv = Block(200);
    record.SetIv(iv.data());
    record.SetSliceSize(64);
    std::vector<boost::shared_ptr<CEncryptFileSlice>> held;
    for (const auto& s : c.slices) {
      held.push_back(EncryptSlice(s.start, s.end, s.beginning, s.last, s.completed, s.sealed));
      record.AddFileSlice(held.back());
    }
    CipherBlock block{};
    EXPECT_EQ(record.GetSliceChainBlock(c.offset, block), c.found);
    // The block's content is checked only on success; a failed lookup promises nothing about it.
    if (c.found) {
      EXPECT_EQ(block, Block(static_cast<uint8_t>(c.expect)));
    }
  }
}

// ---- a file encrypted slice by slice is the file encrypted whole ----

std::string Hex(const uint8_t* bytes, size_t count) {
  std::ostringstream out;
  for (size_t i = 0; i < count; ++i) {
    // High half of the byte first, so 0x1f gives "1f", the form openssl expects for its -K and -iv
    // arguments.
    out << "0123456789abcdef"[bytes[i] >> 4] << "0123456789abcdef"[bytes[i] & 15];
  }
  return out.str();
}

// The slice encryption the upload schedule runs: reads the slice's range in
// chunks, each chunk a CBC message chained from the last cipher block of the
// one before, writes the data blocks (and the padding of the file's last
// slice) to the slice's own file, then stores the slice's transfer end and
// last block. Chunks are small here so that the chaining between chunks is
// exercised too.
void EncryptSliceForTest(const std::wstring& sourcePath, const uint8_t* key, CEncryptFileSlice& slice, bool last) {
  constexpr int kChunk = 32;
  CVeloLogFile source(sourcePath, _O_BINARY | _O_RDONLY);
  ASSERT_TRUE(source.IsOpen());
  CVeloLogFile out(slice.GetEncryptFilePath(), _O_BINARY | _O_WRONLY | _O_CREAT | _O_TRUNC);
  ASSERT_TRUE(out.IsOpen());
  int64_t s = slice.GetTransferStartOffset();
  // Taken from the plain end, not the transfer end, because the latter is moved past the padding
  // below. Both ends are inclusive, hence the + 1 in the chunk length.
  int64_t e = slice.GetEndOffset();
  CipherBlock v = slice.GetBeginning();
  ASSERT_EQ(source.Seek(s), s);
  std::string cipher;
  int n = 0;
  while (s <= e) {
    const int k = static_cast<int>(std::min<int64_t>(kChunk, e - s + 1));
    std::string plain(k, '\0');
    n = source.Read(plain.data(), k);
    if (n <= 0) break;
    plain.resize(n);
    cipher.clear();
    // Each chunk gets a fresh cipher object, so v is all that carries the chain from one chunk to
    // the next. The 32-byte key selects AES-256.
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption aes(key, 32, v.data());
    CryptoPP::StringSource(plain, true,
                           new CryptoPP::StreamTransformationFilter(aes, new CryptoPP::StringSink(cipher),
                                                                    CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING));
    // The filter pads every chunk: 32 plain bytes give 48 cipher bytes. Only the first n are
    // written, since padding in the middle of the file would break the join.
    ASSERT_EQ(out.Write(cipher.data(), n), n);
    // Takes the last data block, not the padding block after it. A chunk under 16 bytes has just
    // one block, at position 0.
    std::memcpy(v.data(), cipher.data() + (n >= 16 ? n - 16 : 0), 16);
    s += n;
  }
  if (last) {
    // Here n and cipher still hold the final chunk. The 37-byte slice ends with a chunk of 5, so 5
    // bytes are already written and the other 11 of its block follow; the transfer end moves from
    // 356 to 367.
    const int p = 16 - n % 16;
    ASSERT_EQ(out.Write(cipher.data() + n, p), p);
    e += p;
  }
  slice.SetTransferEndOffset(e);
  slice.SetLast(v);
}

TEST(UploadFileInfoTest, SlicesEncryptedApartJoinToTheWholeFileEncrypted) {
  TempDir dir;
  const auto sourcePath = dir / "source.bin";
  // Slices of several sizes (all whole blocks but the last), as a schedule
  // whose slice size changes with the line speed cuts them.
  const std::vector<int64_t> sizes = {64, 32, 96, 48, 80, 37};
  int64_t fileSize = 0;
  for (auto size : sizes) fileSize += size;
  std::string plain(fileSize, '\0');
  // The pattern repeats only after 251 bytes, so no two 16-byte blocks of this file are alike and
  // a misplaced one would show.
  for (int64_t i = 0; i < fileSize; ++i) plain[i] = static_cast<char>((i * 131 + 7) % 251);
  WriteFile(sourcePath, plain);

  uint8_t key[32];
  uint8_t iv[16];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(0x10 * (i % 16) + i);

  CEncryptFileInfo record;
  record.SetCrypt(true);
  record.SetFileSize(fileSize);
  record.SetEncryptFileSize(CEncryptFileInfo::GetEncryptedSize(fileSize));
  record.SetKey(key);
  record.SetIv(iv);
  record.SetSliceSize(64);

  constexpr size_t kFailing = 2;  // the middle slice whose upload fails
  std::vector<boost::shared_ptr<CEncryptFileSlice>> slices;
  int64_t offset = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto slice = boost::shared_ptr<CEncryptFileSlice>(new CEncryptFileSlice);
    slice->SetTransferStartOffset(offset);
    slice->SetTransferEndOffset(offset + sizes[i] - 1);
    slice->SetStartOffset(offset);
    slice->SetEndOffset(offset + sizes[i] - 1);
    slice->SetEncryptFilePath((dir / ("slice" + std::to_string(i) + ".enc")).wstring());
    CipherBlock chain{};
    // Asked before the slice is added, so the answer comes from the slice ending at offset - 1, or
    // is the IV for the first. Slice 3 thus chains from slice 2 although that one's upload is not
    // completed.
    ASSERT_TRUE(record.GetSliceChainBlock(offset, chain)) << "slice " << i;
    slice->SetBeginning(chain);
    EncryptSliceForTest(sourcePath.wstring(), record.GetKey(), *slice, i + 1 == sizes.size());
    slice->SetAssigned(true);
    slice->isSealed = true;  // set before the record shares it
    if (i != kFailing) slice->SetTransferCompleted(true);
    record.AddFileSlice(slice);
    slices.push_back(slice);
    offset += sizes[i];
  }
  // The finished neighbours have been joined: 0-95, the failed slice, and
  // 192 to the end.
  ASSERT_EQ(record.GetFileSliceCount(), 3);
  EXPECT_TRUE(record.FindFileSlice(0)->isCombined);
  EXPECT_TRUE(record.FindFileSlice(192)->isCombined);
  EXPECT_EQ(record.FindFileSlice(0)->GetTransferEndOffset(), 95);
  // Holds although slice 2 is not completed, so it does not tell whether every upload has
  // succeeded.
  EXPECT_TRUE(record.IsFileSliceListComplete());

  // The failed slice is made again: its encrypted data is gone, and its own
  // beginning block is not trusted (it is wiped here); the block must come
  // from the run that ends right before it.
  const auto& failed = slices[kFailing];
  std::filesystem::remove(std::filesystem::path(failed->GetEncryptFilePath()));
  failed->SetBeginning(CipherBlock{});
  CipherBlock chain{};
  ASSERT_TRUE(record.GetSliceChainBlock(failed->GetTransferStartOffset(), chain));
  EXPECT_EQ(chain, slices[kFailing - 1]->GetLast());
  failed->SetBeginning(chain);
  // Same key, same starting block and same plain bytes give the same cipher text, so slice 3,
  // already chained from the old last block, still fits.
  EncryptSliceForTest(sourcePath.wstring(), record.GetKey(), *failed, false);

  std::string joined;
  // The vector still holds the six original slices with their own files, in file order, whatever
  // the record has joined.
  for (const auto& slice : slices) joined += ReadFile(std::filesystem::path(slice->GetEncryptFilePath()));
  EXPECT_EQ(static_cast<int64_t>(joined.size()), record.GetEncryptFileSize());
  EXPECT_EQ(slices.back()->GetTransferEndOffset() + 1, record.GetEncryptFileSize());

  const auto expectedPath = dir / "whole.enc";
  // An independent implementation supplies the expected bytes; it applies the same padding by
  // default, so 357 plain bytes become 368 on both sides.
  const auto result = velo::test::RunProcess("/usr/bin/openssl",
                                             {"enc", "-aes-256-cbc", "-K", Hex(key, 32), "-iv", Hex(iv, 16), "-in",
                                              sourcePath.string(), "-out", expectedPath.string()});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_TRUE(joined == ReadFile(expectedPath)) << "the slices do not join to the file's encryption";
}

}  // namespace
