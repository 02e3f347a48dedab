// Work items: defaults, the upload items' descriptor, seeking and the
// temporary files of compressed and encrypted items.
#include "transfer/model/TransferItem.h"

#include <filesystem>
#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "common/StringConvert.h"
#include "common/VeloLogFile.h"
#include "tests/support/TestSupport.h"
#include "transfer/model/TransferItemQueue.h"

namespace {

using velo::test::TempDir;
using velo::test::WriteFile;

// The items take wide paths, while the test helpers work with filesystem paths.
std::wstring Wide(const std::filesystem::path& path) { return Utf8ToWide(path.string()); }

// Reads n bytes at the item's current position through its descriptor.
std::string ReadAt(const CUploadTransferItem& item, int n) {
  // GetFileHandle also reports the path through this argument; it is not needed here.
  std::wstring path;
  std::string bytes(n, '\0');
  const int got = velo::platform::CrtRead(item.GetFileHandle(path), bytes.data(), n);
  // A failed read gives an empty string and a short one gives just the bytes that were read, so a
  // comparison fails instead of matching leftover zeros.
  bytes.resize(got < 0 ? 0 : got);
  return bytes;
}

// The pattern repeats every 26 bytes, so position 1024 holds 'k', since 1024 is 39 times 26 plus
// 10. Neighbouring positions differ, which exposes a seek that is off by a few bytes.
std::string Numbered(int size) {
  std::string bytes;
  for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  return bytes;
}

TEST(TransferItemTest, DefaultsAndStopMarker) {
  CTransferItem item;
  EXPECT_EQ(item.GetType(), 1);
  EXPECT_EQ(item.GetUniqueId(), "");
  EXPECT_FALSE(item.GetFileInfo());
  EXPECT_FALSE(item.GetFileSlice());
  EXPECT_EQ(item.GetStartOffset(), 0);
  EXPECT_EQ(item.GetEndOffset(), 0);
  // Type 0 is what the transfer threads' loops end on, while the default of 1 marks work.
  EXPECT_EQ(CTransferItem(0).GetType(), 0);

  item.SetUniqueId("6f1c");
  item.SetStartOffset(100);
  item.SetEndOffset(199);
  EXPECT_EQ(item.GetUniqueId(), "6f1c");
  EXPECT_EQ(item.GetStartOffset(), 100);
  EXPECT_EQ(item.GetEndOffset(), 199);

  CUploadTransferItem upload;
  // Filled beforehand to show that GetFileHandle overwrites the path even when no file is open.
  std::wstring path = L"left";
  EXPECT_EQ(upload.GetFileHandle(path), -1);
  EXPECT_EQ(path, L"");
  CEncryptTransferItem encrypt;
  EXPECT_EQ(encrypt.GetType(), 1);
  EXPECT_EQ(encrypt.encryptStartOffset, 0);
  EXPECT_EQ(encrypt.beginning, (std::array<uint8_t, 16>{}));
  CCompressTransferItem compress;
  EXPECT_TRUE(compress.tempFilePath.empty());
  EXPECT_EQ(compress.compressEndOffset, 0);
}

TEST(TransferItemTest, SeekPositionsAtFileOffsetPlusSliceOffset) {
  TempDir dir;
  WriteFile(dir / "data.bin", Numbered(2048));
  CUploadTransferItem item;
  ASSERT_TRUE(item.OpenFile(Wide(dir / "data.bin")));
  std::wstring path;
  EXPECT_NE(item.GetFileHandle(path), -1);
  EXPECT_EQ(path, Wide(dir / "data.bin"));

  // 1000 plus 24 is 1024, so the four bytes read are "klmn". The seek to 0 afterwards shows that
  // positions count from the start of the file and not from where the last read ended.
  ASSERT_TRUE(item.Seek(1000, 24));
  EXPECT_EQ(ReadAt(item, 4), Numbered(1028).substr(1024));
  ASSERT_TRUE(item.Seek(0, 0));
  EXPECT_EQ(ReadAt(item, 2), "ab");
}

// A negative slice offset is not refused as such: 4 and -5 fail because they add up to -1.
// INT64_MAX and 1 have to be caught before the addition, as signed overflow is undefined.
TEST(TransferItemTest, SeekRefusesClosedItemsAndImpossiblePositions) {
  TempDir dir;
  WriteFile(dir / "data.bin", "0123456789");
  struct Case {
    const char* name;
    bool open;
    int64_t fileOffset, sliceOffset;
  } cases[] = {
      {"never opened", false, 0, 0},
      {"closed", true, 0, 0},
      {"negative position", true, 4, -5},
      {"overflowing sum", true, INT64_MAX, 1},
  };
  for (const Case& c : cases) {
    CUploadTransferItem item;
    if (c.open) {
      ASSERT_TRUE(item.OpenFile(Wide(dir / "data.bin"))) << c.name;
    }
    // This row is opened like the others and closed again, so it differs from the one that was
    // never opened.
    if (std::string(c.name) == "closed") item.CloseFile();
    EXPECT_FALSE(item.Seek(c.fileOffset, c.sliceOffset)) << c.name;
  }
}

TEST(TransferItemTest, OpenFailureLeavesNoDescriptor) {
  TempDir dir;
  CUploadTransferItem item;
  EXPECT_FALSE(item.OpenFile(Wide(dir / "missing.bin")));
  std::wstring path;
  EXPECT_EQ(item.GetFileHandle(path), -1);
  EXPECT_FALSE(item.Seek(0, 0));
  item.CloseFile();  // closing twice is harmless
}

TEST(TransferItemTest, DestructionClosesTheDescriptorButKeepsTheTempFile) {
  TempDir dir;
  WriteFile(dir / "slice.enc", "cipher");
  // Kept outside the block so that the descriptor number can still be tried after the item is
  // gone.
  int fd = -1;
  {
    // ownsTempFile is left at its default here, so the file stays when the item goes.
    CEncryptTransferItem item;
    item.tempFilePath = Wide(dir / "slice.enc");
    ASSERT_TRUE(item.OpenFile(item.tempFilePath));
    std::wstring path;
    fd = item.GetFileHandle(path);
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "slice.enc"));
  char byte;
  // The number must be tried before anything else opens a file, because the system may hand out a
  // closed number again.
  EXPECT_EQ(velo::platform::CrtRead(fd, &byte, 1), -1) << "the descriptor was closed";
}

// An encrypted item the schedule made owns its slice's file: dropped unsent
// (a retry a stopping queue refuses, work cleared from the queue), it takes
// the file with it; an item that does not own it leaves it.
TEST(TransferItemTest, AnOwningEncryptedItemTakesItsFileWhenDropped) {
  TempDir dir;
  WriteFile(dir / "retry.enc", "cipher");
  WriteFile(dir / "queued.enc", "cipher");
  WriteFile(dir / "kept.enc", "cipher");
  // The returned pointer is passed straight to the queue, with no copy kept in the test. The
  // queue's reference is then the last one, and dropping it destroys the item at once.
  const auto item = [&](const char* name, bool owns) {
    auto made = boost::make_shared<CEncryptTransferItem>();
    made->tempFilePath = Wide(dir / name);
    made->ownsTempFile = owns;
    // EXPECT_TRUE rather than ASSERT_TRUE, because the latter returns without a value and cannot
    // be used in a lambda that returns the item.
    EXPECT_TRUE(made->OpenFile(made->tempFilePath));
    return made;
  };
  CTransferItemQueue queue;
  queue.Push(item("queued.enc", true));
  queue.Push(item("kept.enc", false));
  queue.Stop(1);
  // Stop makes the queue refuse this retry, so the item dies by the end of the statement and its
  // file is gone at the next line.
  queue.PushFront(item("retry.enc", true));
  EXPECT_FALSE(std::filesystem::exists(dir / "retry.enc"));
  EXPECT_TRUE(std::filesystem::exists(dir / "queued.enc")) << "queued work keeps its file";
  // Drops the marker and both items. The file that its item did not own is the one left.
  queue.Clear();
  EXPECT_FALSE(std::filesystem::exists(dir / "queued.enc"));
  EXPECT_TRUE(std::filesystem::exists(dir / "kept.enc"));
}

TEST(TransferItemTest, RemoveTempFileClosesAndDeletes) {
  TempDir dir;
  WriteFile(dir / "data.zip", "zipped");
  WriteFile(dir / "slice.enc", "cipher");

  CCompressTransferItem compress;
  compress.tempFilePath = Wide(dir / "data.zip");
  ASSERT_TRUE(compress.OpenFile(compress.tempFilePath));
  // Closes the descriptor as well as deleting the file, so the handle below is -1.
  compress.RemoveTempFile();
  EXPECT_FALSE(std::filesystem::exists(dir / "data.zip"));
  std::wstring path;
  EXPECT_EQ(compress.GetFileHandle(path), -1);

  CEncryptTransferItem encrypt;
  encrypt.tempFilePath = Wide(dir / "slice.enc");
  // This item was not opened, which shows that the removal works from tempFilePath alone.
  encrypt.RemoveTempFile();
  EXPECT_FALSE(std::filesystem::exists(dir / "slice.enc"));
}

TEST(TransferItemTest, RemoveTempFileIgnoresMissingFilesAndFolders) {
  TempDir dir;
  WriteFile(dir / "data.bin", "plain");
  std::filesystem::create_directory(dir / "folder");
  const std::wstring paths[] = {L"", Wide(dir / "gone.zip"), Wide(dir / "folder")};
  for (const std::wstring& temp : paths) {
    CCompressTransferItem item;
    // The open file is data.bin, not the temporary path, so the check at the end can tell whether
    // RemoveTempFile closed it with nothing to remove.
    ASSERT_TRUE(item.OpenFile(Wide(dir / "data.bin")));
    item.tempFilePath = temp;
    item.RemoveTempFile();
    std::wstring path;
    EXPECT_NE(item.GetFileHandle(path), -1) << WideToUtf8(temp) << ": nothing removed, file left open";
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
}

}  // namespace
