// Encrypted upload files cut slice by slice into temporary files: offsets
// and padding, the chain across slices against openssl's encryption of the
// whole file, a slice made again, and a source that fails mid-file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/transfer/upload/UploadJobHarness.h"
#include "transfer/model/EncryptFileInfo.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferItem.h"
#include "transfer/upload/UploadFileEncryption.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;

// Being a multiple of the 16-byte AES block, this slice size lets a slice before the last be
// encrypted with no padding, so its offsets are the same in the plain and the encrypted file.
constexpr int64_t kMiB = 1048576;
// The same 32 bytes go to the file object, to the context and to openssl's -K; if one of them
// differed, the decrypted result would no longer match the source.
const uint8_t kKey[32] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                          0xcc, 0xdd, 0xee, 0xff, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                          0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};
const uint8_t kIv[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                         0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

// openssl takes -K and -iv as hex digits, so each byte gives two characters, high half first: 0xa0
// becomes "a0".
std::string Hex(const uint8_t* bytes, size_t count) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < count; ++i) {
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

// The content depends on the size alone, so a test can call this again for the expected bytes
// instead of keeping a copy. The shifted term moves the 256-byte cycle on by one every 4096 bytes:
// byte 0 is 7, byte 4096 is 8.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + (i >> 12) + 7) & 0xFF);
  return s;
}

std::wstring Wide(const fs::path& p) { return Utf8ToWide(p.string()); }

size_t FilesIn(const fs::path& folder) {
  // A directory_iterator on a missing folder throws, and the folder may not exist while no slice
  // has been written, so that case counts as zero.
  if (!fs::exists(folder)) return 0;
  return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

class UploadFileEncryptionTest : public ::testing::Test {
 protected:
  // The source must already exist, as its size is read here and stays recorded even if the file
  // later shrinks or vanishes. The encrypted size is derived from that recorded size, so it is set
  // after it.
  boost::shared_ptr<CEncryptFileInfo> File(const fs::path& path, int64_t sliceSize) {
    auto file = boost::dynamic_pointer_cast<CEncryptFileInfo>(CFileInfoList::CreateUploadFileInfo(1, kKey, kIv));
    file->SetUniqueId("e-" + path.filename().string());
    file->SetFileName(Wide(path.filename()));
    file->SetFilePath(Wide(path));
    file->SetFileSize(static_cast<int64_t>(fs::file_size(path)));
    file->SetSliceSize(sliceSize);
    file->SetEncryptFileSize(CEncryptFileInfo::GetEncryptedSize(file->GetFileSize()));
    return file;
  }
  // Every slice of the file, in order, until the last.
  std::vector<boost::shared_ptr<CEncryptFileSlice>> AllSlices(const boost::shared_ptr<CEncryptFileInfo>& file) {
    std::vector<boost::shared_ptr<CEncryptFileSlice>> slices;
    for (bool last = false; !last;) {
      bool rebuilt = true;  // callers' values are overwritten
      last = true;
      EncryptSliceOutcome outcome;
      auto slice = CreateEncryptedFileSlices(context, file, last, rebuilt, outcome);
      EXPECT_EQ(outcome, EncryptSliceOutcome::kSlice);
      // EXPECT_EQ doesn't leave the function, so a missing slice has to end the loop here, before
      // it is dereferenced. The caller then notices the short list by its count.
      if (!slice) break;
      slice->SetAssigned(true);  // handed to a session
      slices.push_back(slice);
    }
    return slices;
  }

  void SetUp() override {
    // This only names the folder; nothing here creates it.
    context.folder = Wide(dir.path() / "encrypt");
    std::memcpy(context.key, kKey, sizeof kKey);
  }

  TempDir dir;
  EncryptContext context;
};

TEST_F(UploadFileEncryptionTest, OffsetsPaddingAndTheWholeChain) {
  struct Case {
    size_t size;
    int64_t sliceSize;
    // Inclusive last offsets in the encrypted data. Padding adds 1 to 16 bytes: 100 bytes become
    // 112 and end at 111, while 32 bytes are already whole blocks, become 48 and end at 47.
    std::vector<int64_t> transferEnds;
  };
  const Case cases[] = {
      {100, 112, {111}},  // 12 bytes of padding
      {32, 32, {47}},     // a whole block of padding
      {3 * kMiB, kMiB, {kMiB - 1, 2 * kMiB - 1, 3 * kMiB + 15}},
      {2 * kMiB + 5, kMiB, {kMiB - 1, 2 * kMiB - 1, 2 * kMiB + 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const fs::path source = dir.path() / ("report-" + std::to_string(c.size) + ".pdf");
    WriteFile(source, Pattern(c.size));
    const auto file = File(source, c.sliceSize);
    const auto slices = AllSlices(file);
    ASSERT_EQ(slices.size(), c.transferEnds.size());
    std::string joined;
    for (size_t i = 0; i < slices.size(); ++i) {
      EXPECT_EQ(slices[i]->GetTransferEndOffset(), c.transferEnds[i]);
      // End offsets count plain bytes, without padding. For 2 MiB + 5 the third slice ends at
      // min(3 MiB, 2 MiB + 5) - 1 = 2 MiB + 4, although its transfer end is 2 MiB + 15.
      EXPECT_EQ(slices[i]->GetEndOffset(), std::min<int64_t>((i + 1) * c.sliceSize, c.size) - 1);
      const fs::path temporary(WideToUtf8(slices[i]->GetEncryptFilePath()));
      EXPECT_EQ(temporary.parent_path(), dir.path() / "encrypt");
      EXPECT_EQ(temporary.extension(), ".pdf");
      joined += ReadFile(temporary);
    }
    EXPECT_EQ(static_cast<int64_t>(joined.size()), file->GetEncryptFileSize());
    WriteFile(dir.path() / "joined", joined);
    // openssl decrypts the joined slices as one stream from a single IV. That gives the source
    // back only if each slice goes on from the last cipher block of the one before and padding
    // stands at the very end.
    const auto plain = RunProcess("/usr/bin/openssl", {"enc", "-d", "-aes-256-cbc", "-K", Hex(kKey, 32), "-iv",
                                                       Hex(kIv, 16), "-in", (dir.path() / "joined").string(), "-out",
                                                       (dir.path() / "plain").string()});
    ASSERT_EQ(plain.exitCode, 0) << plain.output;
    EXPECT_EQ(ReadFile(dir.path() / "plain"), Pattern(c.size));
    // Nothing is left to cut.
    bool last = false, rebuilt = false;
    EncryptSliceOutcome outcome;
    // A null slice also comes back on failure, so the outcome is what tells a finished file from a
    // broken one.
    EXPECT_FALSE(CreateEncryptedFileSlices(context, file, last, rebuilt, outcome));
    EXPECT_EQ(outcome, EncryptSliceOutcome::kNothingLeft);
    EXPECT_TRUE(last);
  }
}

TEST_F(UploadFileEncryptionTest, EmptyFileHasOneSliceAndNoEncryptedData) {
  const fs::path source = dir.path() / "empty.txt";
  WriteFile(source, "");
  const auto file = File(source, kMiB);
  bool last = false, rebuilt = false;
  EncryptSliceOutcome outcome;
  const auto slice = CreateEncryptedFileSlices(context, file, last, rebuilt, outcome);
  ASSERT_TRUE(slice);
  EXPECT_TRUE(last);
  EXPECT_EQ(slice->GetTransferStartOffset(), 0);
  // The usual end, size minus one, would be -1 here; an empty file's slice ends at 0 instead.
  EXPECT_EQ(slice->GetEndOffset(), 0);
  EXPECT_EQ(file->GetFileSliceCount(), 1);
  EXPECT_EQ(FilesIn(dir.path() / "encrypt"), 0u);
}

TEST_F(UploadFileEncryptionTest, ASliceMadeAgainKeepsItsChainAndGetsANewFile) {
  const fs::path source = dir.path() / "again.bin";
  WriteFile(source, Pattern(3 * kMiB));
  const auto file = File(source, kMiB);
  auto slices = AllSlices(file);
  ASSERT_EQ(slices.size(), 3u);
  const std::wstring before = slices[1]->GetEncryptFilePath();
  // Read now, because making the slice again deletes this temporary file.
  const std::string bytes = ReadFile(WideToUtf8(before));
  const CipherBlock beginning = slices[1]->GetBeginning();
  // The session failed with the middle slice: it is handed out again.
  slices[1]->SetAssigned(false);
  file->ResetIncompleteFileSlices();
  // With its neighbours completed, the middle slice is the one left to hand out.
  slices[0]->SetTransferCompleted(true);
  slices[2]->SetTransferCompleted(true);
  bool last = false, rebuilt = false;
  EncryptSliceOutcome outcome;
  const auto again = CreateEncryptedFileSlices(context, file, last, rebuilt, outcome);
  // Compares pointers: the existing slice object is reused, not replaced by a copy.
  ASSERT_EQ(again, slices[1]);
  EXPECT_TRUE(rebuilt);
  EXPECT_FALSE(last);
  EXPECT_EQ(again->GetBeginning(), beginning);
  EXPECT_NE(again->GetEncryptFilePath(), before);
  EXPECT_FALSE(fs::exists(WideToUtf8(before)));
  // The same key, beginning block and plain bytes must give the same encrypted bytes, so the
  // following slice, chained to the old ones, still fits.
  EXPECT_EQ(ReadFile(WideToUtf8(again->GetEncryptFilePath())), bytes);
  EXPECT_EQ(file->GetFileSliceCount(), 3);
}

TEST_F(UploadFileEncryptionTest, UnreadableOrShortSourceGivesNoSliceAndLeavesNoFile) {
  const fs::path source = dir.path() / "shrinks.bin";
  WriteFile(source, Pattern(3 * kMiB));
  const auto file = File(source, kMiB);
  bool last = false, rebuilt = false;
  EncryptSliceOutcome outcome;
  auto first = CreateEncryptedFileSlices(context, file, last, rebuilt, outcome);
  ASSERT_TRUE(first);
  first->SetAssigned(true);
  // The file loses its tail while it is being sent.
  fs::resize_file(source, kMiB + 100);
  // The second slice needs a full 1 MiB, but 100 bytes remain after the first.
  EXPECT_FALSE(CreateEncryptedFileSlices(context, file, last, rebuilt, outcome));
  EXPECT_EQ(outcome, EncryptSliceOutcome::kFailed);
  // The failed slice isn't added to the file's list.
  EXPECT_EQ(file->GetFileSliceCount(), 1);
  EXPECT_EQ(FilesIn(dir.path() / "encrypt"), 1u);  // the first slice's only

  fs::remove(source);
  EXPECT_FALSE(CreateEncryptedFileSlices(context, file, last, rebuilt, outcome));
  EXPECT_EQ(outcome, EncryptSliceOutcome::kFailed);
  EXPECT_EQ(FilesIn(dir.path() / "encrypt"), 1u);
}

// The schedule hands an encrypted slice out as an item reading its
// temporary file under "encrypt" in the resume folder.
TEST_F(UploadFileEncryptionTest, ScheduleMakesEncryptedItems) {
  ScopedVeloRoot root;
  auto options = boost::make_shared<CPropertyDataBase>();
  options->resumeInfoPath = Wide(dir.path() / "resume");
  auto manager = boost::make_shared<UploadTestManager>(options, boost::make_shared<CAdditionFileInfoQueue>());
  const auto schedule = manager->UseUploadSchedule();
  const fs::path source = dir.path() / "sched.dat";
  WriteFile(source, Pattern(kMiB + 10));
  const auto file = File(source, kMiB);
  boost::shared_ptr<CFileSlice> slice;
  bool last = false, openFailed = false;
  auto item = boost::dynamic_pointer_cast<CEncryptTransferItem>(schedule->ScheduleFile(file, slice, last, openFailed));
  ASSERT_TRUE(item);
  EXPECT_FALSE(last);
  EXPECT_FALSE(openFailed);
  std::wstring opened;
  EXPECT_GE(item->GetFileHandle(opened), 0);
  EXPECT_EQ(opened, item->tempFilePath);
  EXPECT_EQ(fs::path(WideToUtf8(opened)).parent_path(), dir.path() / "resume" / "encrypt");
  EXPECT_EQ(item->GetEndOffset(), kMiB - 1);
  EXPECT_TRUE(item->ownsTempFile);
  slice->SetAssigned(true);
  // Held: an item made by the schedule takes its temporary file with it.
  const auto first = item;
  item = boost::dynamic_pointer_cast<CEncryptTransferItem>(schedule->ScheduleFile(file, slice, last, openFailed));
  ASSERT_TRUE(item);
  EXPECT_TRUE(last);
  // The 10 bytes left over are padded with 6 to one 16-byte block, hence offsets 1 MiB to 1 MiB +
  // 15 and a 16-byte temporary file.
  EXPECT_EQ(item->GetStartOffset(), kMiB);
  EXPECT_EQ(item->GetEndOffset(), kMiB + 15);
  EXPECT_EQ(fs::file_size(WideToUtf8(item->tempFilePath)), 16u);

  // A source gone: the file takes the open-failed path, nothing is written.
  const auto gone = File(source, kMiB);
  // Removed only after File() has read its size.
  fs::remove(source);
  slice.reset();
  EXPECT_FALSE(schedule->ScheduleFile(gone, slice, last, openFailed));
  EXPECT_TRUE(openFailed);
  // These two belong to the items still held in first and item; the failed call added none.
  EXPECT_EQ(FilesIn(dir.path() / "resume" / "encrypt"), 2u);
}

}  // namespace
