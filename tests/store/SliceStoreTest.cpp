// Upload and download slices in a transfer's slice files: plain and
// encrypted slices read back by a second process (offsets, counters and the
// 16-byte cipher blocks byte for byte), the sealed and combined flags, the
// stored text forms, deletes, refusals, and a later transfer reading an
// earlier transfer's encrypted download slice with that transfer's blocks.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/StringConvert.h"
#include "tests/store/StoreTestSupport.h"
#include "transfer/model/DecryptFileInfo.h"
#include "transfer/model/EncryptFileInfo.h"

namespace {

namespace fs = std::filesystem;
using velo::test::ListTree;
using velo::test::Sqlite3;

constexpr char kRootEnv[] = "VELO_SLICE_CHILD_ROOT";
constexpr char kDumpEnv[] = "VELO_SLICE_CHILD_DUMP";

CipherBlock Block(uint8_t seed) {
  CipherBlock block{};
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  block[3] = '\'';  // a quote and a NUL among the bytes
  block[4] = 0;
  return block;
}

std::string Hex(const CipherBlock& block) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : block) text += {digits[b >> 4], digits[b & 15]};
  return text;
}

// Every stored property of a slice, and its sealed flag.
std::string Dump(const boost::shared_ptr<CFileSlice>& slice) {
  if (!slice) return "none\n";
  std::string text = std::to_string(slice->GetTransferStartOffset()) + "-" +
                     std::to_string(slice->GetTransferEndOffset()) + " total " +
                     std::to_string(slice->GetTotalTransferBytes()) + " moved " +
                     std::to_string(slice->GetTransferBytes()) + (slice->IsTransferCompleted() ? " done" : "") +
                     (slice->isSealed ? " sealed" : "");
  if (auto encrypted = boost::dynamic_pointer_cast<CEncryptFileSlice>(slice))
    text += " enc " + std::to_string(encrypted->GetStartOffset()) + "-" + std::to_string(encrypted->GetEndOffset()) +
            " " + Hex(encrypted->GetBeginning()) + " " + Hex(encrypted->GetLast());
  if (auto decrypting = boost::dynamic_pointer_cast<CDecryptFileSlice>(slice))
    text += " dec " + std::to_string(decrypting->GetDecryptWriteSize()) +
            (decrypting->IsReadyDecrypt() ? " ready " : " ") + Hex(decrypting->GetCurrent()) + " " +
            Hex(decrypting->GetNext());
  return text + "\n";
}

template <class Slice>
boost::shared_ptr<Slice> MakeSlice(int64_t start, int64_t end, bool done) {
  boost::shared_ptr<Slice> slice(new Slice);
  slice->SetTransferStartOffset(start);
  slice->SetTransferEndOffset(end);
  slice->SetTotalTransferBytes(done ? end - start + 1 : (end - start) / 2);
  slice->SetTransferBytes(done ? end - start + 1 : (end - start) / 3);
  slice->SetTransferCompleted(done);
  return slice;
}

boost::shared_ptr<CUploadFileInfo> PlainUpload() {
  boost::shared_ptr<CUploadFileInfo> file(new CUploadFileInfo);
  file->SetUniqueId("plain-1");
  file->AddFileSlice(MakeSlice<CFileSlice>(0, 999, true));
  file->AddFileSlice(MakeSlice<CFileSlice>(1000, 1999, false));
  return file;
}

boost::shared_ptr<CUploadFileInfo> EncryptedUpload() {
  boost::shared_ptr<CUploadFileInfo> file(new CEncryptFileInfo);
  file->SetUniqueId("crypt'1");
  file->SetCrypt(true);
  for (int i = 0; i < 2; ++i) {
    auto slice = MakeSlice<CEncryptFileSlice>(i * 1000, i * 1000 + 999, i == 0);
    slice->SetStartOffset(i * 1008);
    slice->SetEndOffset(i * 1008 + 1007);
    slice->SetBeginning(Block(2 * i + 1));
    slice->SetLast(Block(2 * i + 2));
    file->AddFileSlice(slice);
  }
  return file;
}

std::string ReadBack(CTransferInfoDBManager& store) {
  std::string text;
  for (const auto& file : {PlainUpload(), EncryptedUpload()})
    for (uint64_t offset : {0, 1000, 2000}) text += Dump(store.SelectTransferFileSlice("U", file, offset));
  return text;
}

class SliceStoreTest : public velo::test::StoreTest {
 protected:
  fs::path SliceFile(const std::string& transferId, const char* name) const {
    return root_ / "transferInfo" / transferId / name;
  }
};

TEST(SliceStoreChild, ReadUploadSlices) {
  const char* root = std::getenv(kRootEnv);
  const char* dump = std::getenv(kDumpEnv);
  if (root == nullptr || dump == nullptr) GTEST_SKIP() << "runs only as a child process";
  boost::shared_ptr<CTransferInfoDBManager> store(new CTransferInfoDBManager);
  store->rootFolder = root;
  ASSERT_TRUE(store->OpenTransferUploadFileSliceDB("U"));
  velo::test::WriteFile(dump, ReadBack(*store));
}

TEST_F(SliceStoreTest, UploadSlicesAreReadBackByAnotherProcessWithTheirBlocksAndFlags) {
  const auto store = NewStore();
  ASSERT_TRUE(store->OpenTransferUploadFileSliceDB("U"));
  const auto plain = PlainUpload();
  const auto encrypted = EncryptedUpload();
  // A combined slice is never written: its range matches no row.
  auto combined = MakeSlice<CFileSlice>(2000, 4999, true);
  combined->isCombined = true;
  plain->AddFileSlice(combined);
  ASSERT_TRUE(store->SaveTransferFileSlices("U", plain));
  ASSERT_TRUE(store->SaveTransferFileSlices("U", encrypted));
  for (const auto& file : {plain, encrypted})
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(file->GetFileSliceAt(i)->isSealed, i == 0) << "only complete slices are sealed";
  EXPECT_FALSE(combined->isSealed);

  const fs::path db = SliceFile("U", "transferUploadFileSlice");
  EXPECT_EQ(Sqlite3(db, "SELECT fileSliceId, transferId, uniqueId, transferStartOffset, typeof(transferStartOffset), "
                        "isTransferCompleted, startOffset, endOffset, length(beginning), length(last), "
                        "typeof(compressStartOffset), typeof(compressEndOffset), typeof(compressFilePath) "
                        "FROM transferFileSlice_table ORDER BY rowid"),
            "plain-1_0|U|plain-1|0|text|1|||0|0|null|null|null\n"
            "plain-1_1000|U|plain-1|1000|text|0|||0|0|null|null|null\n"
            "crypt'1_0|U|crypt'1|0|text|1|0|1007|44|44|null|null|null\n"
            "crypt'1_1000|U|crypt'1|1000|text|0|1008|2015|44|44|null|null|null");

  std::string expected;
  for (const auto& file : {plain, encrypted}) {
    for (int i = 0; i < 2; ++i) {
      // What a reader sees: sealed exactly when complete.
      expected += Dump(file->GetFileSliceAt(i));
    }
    expected += "none\n";
  }
  const fs::path dump = veloRoot_.path() / "child.txt";
  const auto result = velo::test::RunTestInChild("SliceStoreChild.ReadUploadSlices",
                                                 {{kRootEnv, root_.string()}, {kDumpEnv, dump.string()}});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(velo::test::ReadFile(dump), expected);
  EXPECT_EQ(ErrorLog(), "");
}

TEST_F(SliceStoreTest, UploadSliceWritesDeletesAndFailures) {
  const auto store = NewStore();
  const auto plain = PlainUpload();
  const auto slice = plain->GetFileSliceAt(1);
  // Before the open nothing happens, quietly.
  EXPECT_FALSE(store->UpsertTransferFileSlice("U", plain, slice));
  EXPECT_FALSE(store->SaveTransferFileSlices("U", plain));
  EXPECT_FALSE(store->SelectTransferFileSlice("U", plain, 0));
  EXPECT_FALSE(store->DeleteTransferFileSlices("U", plain));
  EXPECT_EQ(ErrorLog(), "");
  EXPECT_FALSE(fs::exists(root_));

  ASSERT_TRUE(store->OpenTransferUploadFileSliceDB("U"));
  ASSERT_TRUE(store->UpsertTransferFileSlice("U", plain, slice));
  slice->SetTransferBytes(777);
  ASSERT_TRUE(store->UpsertTransferFileSlice("U", plain, slice));
  EXPECT_EQ(store->SelectTransferFileSlice("U", plain, 1000)->GetTransferBytes(), 777);
  EXPECT_FALSE(store->SelectTransferFileSlice("U", plain, 5));
  EXPECT_EQ(ErrorLog(), "");

  // A row of another transfer under the same id is not overwritten.
  const fs::path db = SliceFile("U", "transferUploadFileSlice");
  Sqlite3(db, "UPDATE transferFileSlice_table SET transferId = 'other'");
  slice->SetTransferBytes(1);
  EXPECT_TRUE(store->UpsertTransferFileSlice("U", plain, slice));
  EXPECT_EQ(Sqlite3(db, "SELECT transferId, transferBytes FROM transferFileSlice_table"), "other|777");
  Sqlite3(db, "UPDATE transferFileSlice_table SET transferId = 'U'");

  // One slice that cannot be written (an encrypted file's slice without
  // cipher blocks) fails the save; the others are still written.
  const auto encrypted = EncryptedUpload();
  encrypted->AddFileSlice(MakeSlice<CFileSlice>(2000, 2999, true));
  EXPECT_FALSE(store->SaveTransferFileSlices("U", encrypted));
  EXPECT_EQ(Sqlite3(db, "SELECT COUNT(*) FROM transferFileSlice_table WHERE uniqueId = 'crypt''1'"), "2");
  EXPECT_NE(ErrorLog().find("cannot be stored; the slice is not saved"), std::string::npos);

  // A file without slices has its rows deleted; other files keep theirs.
  boost::shared_ptr<CUploadFileInfo> emptied(new CEncryptFileInfo);
  emptied->SetUniqueId("crypt'1");
  EXPECT_TRUE(store->SaveTransferFileSlices("U", emptied));
  EXPECT_EQ(Sqlite3(db, "SELECT DISTINCT uniqueId FROM transferFileSlice_table"), "plain-1");
  EXPECT_TRUE(store->DeleteTransferFileSlices("U", plain));
  EXPECT_EQ(Sqlite3(db, "SELECT COUNT(*) FROM transferFileSlice_table"), "0");

  // A stored value that does not convert reads as absent, with a log line.
  ASSERT_TRUE(store->UpsertTransferFileSlice("U", plain, slice));
  Sqlite3(db, "UPDATE transferFileSlice_table SET transferEndOffset = 'x'");
  EXPECT_FALSE(store->SelectTransferFileSlice("U", plain, 1000));
  EXPECT_NE(ErrorLog().find("a stored slice does not convert"), std::string::npos);

  for (const std::string id : {"../x", "a/b"}) {
    EXPECT_FALSE(store->UpsertTransferFileSlice(id, plain, slice));
    EXPECT_FALSE(store->SelectTransferFileSlice(id, plain, 0));
  }
}

boost::shared_ptr<CDownloadFileInfo> Download(const fs::path& folder, const std::string& uniqueId, bool crypt) {
  boost::shared_ptr<CDownloadFileInfo> file(crypt ? new CDecryptFileInfo : new CDownloadFileInfo);
  file->SetUniqueId(uniqueId);
  file->SetRowId("row'7");
  file->SetCrypt(crypt);
  file->SetFileName(L"big.bin");
  file->SetNewFileName(L"big.bin");
  file->SetDownloadPath(Utf8ToWide(folder.string()));
  file->SetVelotraFileName(L"big.bin.vtx0");
  for (int i = 0; i < 2; ++i) {
    boost::shared_ptr<CDownloadFileSlice> slice;
    if (crypt) {
      auto decrypting = MakeSlice<CDecryptFileSlice>(i * 1024, i * 1024 + 1023, i == 0);
      decrypting->SetCurrent(Block(10 + i));
      decrypting->SetNext(Block(20 + i));
      decrypting->SetDecryptWriteSize(i == 0 ? 1024 : 0);
      decrypting->SetReadyDecrypt(i == 0);
      slice = decrypting;
    } else {
      slice = MakeSlice<CDownloadFileSlice>(i * 1024, i * 1024 + 1023, i == 0);
    }
    file->AddFileSlice(slice);
  }
  return file;
}

TEST_F(SliceStoreTest, DownloadSlicesSurviveARestartAndALaterTransferReadsTheEarlierOnes) {
  const fs::path folder = veloRoot_.path() / "down";
  fs::create_directories(folder);
  const auto encrypted = Download(folder, "crypt-A", true);
  const auto plain = Download(folder, "plain-A", false);
  std::string expected;
  {
    const auto store = NewStore();
    ASSERT_TRUE(store->OpenTransferDownloadFileSliceDB("A"));
    ASSERT_TRUE(store->SaveTransferDownloadFileSlices("A", encrypted));
    ASSERT_TRUE(store->SaveTransferDownloadFileSlices("A", plain));
    EXPECT_FALSE(encrypted->GetFileSliceAt(0)->isSealed) << "the decrypting writer seals encrypted slices";
    EXPECT_TRUE(plain->GetFileSliceAt(0)->isSealed);
    EXPECT_FALSE(plain->GetFileSliceAt(1)->isSealed);
    for (const auto& file : {encrypted, plain})
      for (int i = 0; i < 2; ++i) expected += Dump(file->GetFileSliceAt(i));
  }
  const fs::path db = SliceFile("A", "transferDownloadFileSlice");
  EXPECT_EQ(Sqlite3(db, "SELECT rowId, velotraFilePath, length(current), length(next), decryptWriteSize, "
                        "isReadyDecrypt FROM transferDownloadFileSlice_table ORDER BY rowid"),
            "row'7|" + (folder / "big.bin.vtx0").string() + "|44|44|1024|1\n" + "row'7|" +
                (folder / "big.bin.vtx0").string() + "|44|44|0|0\n" + "row'7|" +
                (folder / "big.bin.vtx0").string() + "|0|0||0\n" + "row'7|" + (folder / "big.bin.vtx0").string() +
                "|0|0||0");

  // After a restart, the same transfer reads its own slices.
  const auto store = NewStore();
  ASSERT_TRUE(store->OpenTransferDownloadFileSliceDB("A"));
  std::string own;
  for (const auto& file : {encrypted, plain})
    for (uint64_t offset : {0, 1024}) own += Dump(store->SelectTransferDownloadFileSlice("A", file, offset));
  EXPECT_EQ(own, expected);

  // Transfer B's file has its own uniqueId; it reads A's slices by rowId and
  // offset with A's blocks intact.
  const auto later = Download(folder, "crypt-B", true);
  later->resumeTransferId = "A";
  later->resumeUniqueId = "crypt-A";
  std::string fromA;
  for (uint64_t offset : {0, 1024})
    fromA += Dump(store->SelectTransferDownloadFileSliceByOffset("A", "row'7", later, offset));
  EXPECT_EQ(fromA, Dump(encrypted->GetFileSliceAt(0)) + Dump(encrypted->GetFileSliceAt(1)));
  EXPECT_FALSE(store->SelectTransferDownloadFileSliceByOffset("A", "row'8", later, 0));
  EXPECT_FALSE(store->SelectTransferDownloadFileSliceByOffset("A", "row'7", later, 5));

  // An earlier transfer that is gone gives nothing and gets nothing made.
  const auto before = ListTree(root_);
  EXPECT_FALSE(store->SelectTransferDownloadFileSliceByOffset("gone", "row'7", later, 0));
  EXPECT_FALSE(store->SelectTransferDownloadFileSliceByOffset("../A", "row'7", later, 0));
  EXPECT_EQ(ListTree(root_), before);

  // Deletes by file and by uniqueId, each only its own rows.
  EXPECT_TRUE(store->DeleteTransferDownloadFileSlicesByUniqueId("A", "crypt-A"));
  EXPECT_EQ(Sqlite3(db, "SELECT DISTINCT uniqueId FROM transferDownloadFileSlice_table"), "plain-A");
  EXPECT_TRUE(store->DeleteTransferDownloadFileSlices("A", plain));
  EXPECT_EQ(Sqlite3(db, "SELECT COUNT(*) FROM transferDownloadFileSlice_table"), "0") << Sqlite3(db, "SELECT * FROM transferDownloadFileSlice_table");

  // Closed: nothing happens; the file stays.
  store->CloseTransferDownloadFileSliceDB("A");
  EXPECT_FALSE(store->UpsertTransferDownloadFileSlice(
      "A", plain, boost::dynamic_pointer_cast<CDownloadFileSlice>(plain->GetFileSliceAt(0))));
  EXPECT_FALSE(store->SelectTransferDownloadFileSlice("A", plain, 0));
  EXPECT_TRUE(fs::exists(db));
  store->RemoveTransferDownloadFileSliceDB("A");
  EXPECT_FALSE(fs::exists(db.parent_path()));
  EXPECT_EQ(ErrorLog().find("refused transferId \"../A\"") != std::string::npos, true);
}

// Reading another transfer's file by itself while that file is open in the
// store must not cost the store's connection its locks: otherwise another
// process (here the sqlite3 command line) takes the write-ahead log for
// unused, and the store's later writes go to a log nobody reads.
TEST_F(SliceStoreTest, AReadOnlyLookAtAnOpenFileKeepsTheStoresLaterWritesVisible) {
  const fs::path folder = veloRoot_.path() / "down";
  fs::create_directories(folder);
  const auto file = Download(folder, "plain-A", false);
  const auto store = NewStore();
  ASSERT_TRUE(store->OpenTransferDownloadFileSliceDB("A"));
  ASSERT_TRUE(store->SaveTransferDownloadFileSlices("A", file));
  ASSERT_TRUE(store->SelectTransferDownloadFileSliceByOffset("A", "row'7", file, 0));
  const fs::path db = SliceFile("A", "transferDownloadFileSlice");
  EXPECT_EQ(Sqlite3(db, "SELECT COUNT(*) FROM transferDownloadFileSlice_table"), "2");
  ASSERT_TRUE(store->DeleteTransferDownloadFileSlices("A", file));
  EXPECT_EQ(Sqlite3(db, "SELECT COUNT(*) FROM transferDownloadFileSlice_table"), "0");
}

// The batch write gives the rows one write per slice gives (here compared
// with transfer A's, written slice by slice; the coded blocks by their
// length, their coding differs each time), passes over a combined slice,
// and seals what a single write seals: complete slices of a plain file.
TEST_F(SliceStoreTest, ABatchOfDownloadSlicesIsStoredAsOneWritePerSliceStoresIt) {
  const fs::path folder = veloRoot_.path() / "down";
  fs::create_directories(folder);
  const auto store = NewStore();
  const auto rowsOf = [&](const std::string& transferId) {
    return Sqlite3(SliceFile(transferId, "transferDownloadFileSlice"),
                   "SELECT fileSliceId, downloadFullPath, velotraFileName, velotraFilePath, uniqueId, rowId, "
                   "transferStartOffset, transferEndOffset, totalTransferBytes, transferBytes, "
                   "isTransferCompleted, decryptWriteSize, isReadyDecrypt, length(current), length(next) "
                   "FROM transferDownloadFileSlice_table ORDER BY fileSliceId");
  };
  const auto slicesOf = [](const boost::shared_ptr<CDownloadFileInfo>& file) {
    std::vector<boost::shared_ptr<CDownloadFileSlice>> slices;
    for (int i = 0; i < file->GetFileSliceCount(); ++i)
      slices.push_back(boost::dynamic_pointer_cast<CDownloadFileSlice>(file->GetFileSliceAt(i)));
    return slices;
  };

  ASSERT_TRUE(store->OpenTransferDownloadFileSliceDB("A"));
  for (const auto& file : {Download(folder, "crypt-A", true), Download(folder, "plain-A", false)})
    for (const auto& slice : slicesOf(file)) ASSERT_TRUE(store->UpsertTransferDownloadFileSlice("A", file, slice));

  ASSERT_TRUE(store->OpenTransferDownloadFileSliceDB("B"));
  const auto encrypted = Download(folder, "crypt-A", true);
  const auto plain = Download(folder, "plain-A", false);
  std::vector<CTransferInfoDBManager::DownloadSliceRow> rows;
  for (const auto& file : {encrypted, plain})
    for (const auto& slice : slicesOf(file)) rows.push_back({file, slice});
  ASSERT_TRUE(store->UpsertTransferDownloadFileSliceBatch("B", rows));
  EXPECT_EQ(rowsOf("B"), rowsOf("A"));
  EXPECT_EQ(Sqlite3(SliceFile("B", "transferDownloadFileSlice"),
                    "SELECT DISTINCT transferId FROM transferDownloadFileSlice_table"),
            "B");
  EXPECT_FALSE(encrypted->GetFileSliceAt(0)->isSealed) << "the decrypting writer seals encrypted slices";
  EXPECT_FALSE(encrypted->GetFileSliceAt(1)->isSealed);
  EXPECT_TRUE(plain->GetFileSliceAt(0)->isSealed);
  EXPECT_FALSE(plain->GetFileSliceAt(1)->isSealed) << "an incomplete slice is not sealed";

  // A later batch updates rows in place; a combined slice gets no row.
  const auto later = slicesOf(plain);
  later[1]->SetTotalTransferBytes(1024);
  later[1]->SetTransferCompleted(true);
  auto combined = MakeSlice<CDownloadFileSlice>(4096, 5119, true);
  combined->isCombined = true;
  plain->AddFileSlice(combined);
  ASSERT_TRUE(store->UpsertTransferDownloadFileSliceBatch("B", {{plain, later[1]}, {plain, combined}}));
  EXPECT_EQ(Sqlite3(SliceFile("B", "transferDownloadFileSlice"),
                    "SELECT fileSliceId, totalTransferBytes, isTransferCompleted FROM "
                    "transferDownloadFileSlice_table WHERE uniqueId = 'plain-A' ORDER BY fileSliceId"),
            "plain-A_0|1024|1\nplain-A_1024|1024|1");
  EXPECT_TRUE(later[1]->isSealed);

  // A closed transfer or a refused id writes nothing and says so; an empty
  // batch is no failure.
  store->CloseTransferDownloadFileSliceDB("B");
  EXPECT_FALSE(store->UpsertTransferDownloadFileSliceBatch("B", {{plain, later[0]}}));
  EXPECT_FALSE(store->UpsertTransferDownloadFileSliceBatch("../B", {{plain, later[0]}}));
  EXPECT_TRUE(store->UpsertTransferDownloadFileSliceBatch("B", {}));
}

}  // namespace
