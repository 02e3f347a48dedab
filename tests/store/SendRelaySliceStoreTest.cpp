// Send-relay slices in a transfer's "sendRelayFileSlice": the JSON file
// list the notifier posts (files in the order of their first row, slices in
// row order, virtual entries without slices), the stored forms, deletes in
// one transaction that roll back whole when one fails, and what happens
// while the file is not open.
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/store/StoreTestSupport.h"
#include "transfer/model/EncryptFileInfo.h"

namespace {

using velo::test::Sqlite3;

// Names the transfer's folder below transferInfo. The row ids do not contain it, since each
// transfer has a file of its own.
constexpr char kTransferId[] = "relay-7f3e";

// The end offset is the last byte and not the one after it: 0 to 999 is stored as a sliceSize of
// 1000, and 2000 to 2499 as 500.
boost::shared_ptr<CFileSlice> Slice(int64_t start, int64_t end, const std::wstring& integrity) {
  boost::shared_ptr<CFileSlice> slice(new CFileSlice);
  slice->SetTransferStartOffset(start);
  slice->SetTransferEndOffset(end);
  slice->SetIntegrity(integrity);
  return slice;
}

boost::shared_ptr<CTransferFileInfo> PlainFile() {
  boost::shared_ptr<CUploadFileInfo> file(new CUploadFileInfo);
  file->SetUniqueId("file-a");
  file->SetFileName(L"O'Neil \"draft\" \u00e9.txt");
  file->SetFileSize(2500);
  file->SetNewFileName(L"srv-a.txt");
  file->SetFolderName(L"docs/2024");
  return file;
}

// The 100 bytes become 112 when encrypted, so the sample's one slice runs from 0 to 111 and the
// list reports 112 as fileSize. No server name or folder is set, and both appear as empty texts.
boost::shared_ptr<CTransferFileInfo> EncryptedFile() {
  boost::shared_ptr<CEncryptFileInfo> file(new CEncryptFileInfo);
  file->SetUniqueId("file-b");
  file->SetFileName(L"b.bin");
  file->SetFileSize(100);
  file->SetCrypt(true);
  file->SetEncryptFileSize(CEncryptFileInfo::GetEncryptedSize(100));
  return file;
}

class SendRelaySliceStoreTest : public velo::test::StoreTest {
 protected:
  // The base SetUp comes first because the store is made below the root it prepares. A failed open
  // stops the test before its body runs.
  void SetUp() override {
    StoreTest::SetUp();
    store_ = NewStore();
    ASSERT_TRUE(store_->OpenSendRelayFileSliceDB(kTransferId));
  }
  std::string Rows(const std::string& sql) {
    return Sqlite3(root_ / "transferInfo" / kTransferId / "sendRelayFileSlice", sql);
  }
  // Two slices of a plain file around one of an encrypted file, then a
  // virtual folder and the plain file's last slice.
  void WriteSample() {
    // Gives five rows in the order a, b, a, virt, a. The mixture matters: the list has to gather
    // the slices of file-a from rows that do not follow one another.
    const auto plain = PlainFile();
    ASSERT_TRUE(store_->UpsertSendRelayFileSlice(kTransferId, plain, Slice(0, 999, L"c1"), L"MD5"));
    ASSERT_TRUE(store_->UpsertSendRelayFileSlice(kTransferId, EncryptedFile(), Slice(0, 111, L"e1"), L"Crc32"));
    ASSERT_TRUE(store_->UpsertSendRelayFileSlice(kTransferId, plain, Slice(1000, 1999, L"c2"), L"MD5"));
    // An entry row without a slice. Its id ends in the size, here virt-1_0, where a slice row's id
    // ends in its start offset.
    ASSERT_TRUE(store_->UpsertSendRelayFile(kTransferId, "virt-1", L"Pictures", 0, true, true));
    ASSERT_TRUE(store_->UpsertSendRelayFileSlice(kTransferId, plain, Slice(2000, 2499, L"c3"), L"MD5"));
  }

  boost::shared_ptr<CTransferInfoDBManager> store_;
};

TEST_F(SendRelaySliceStoreTest, TheFileListHoldsEachFileOnceWithItsSlicesInRowOrder) {
  WriteSample();
  // A text to be replaced: if the select left it alone or added to it, the comparison below would
  // fail.
  std::string list = "untouched";
  const std::vector<std::string> ids = store_->SelectSendRelayFileSlices(kTransferId, &list);
  EXPECT_EQ(ids, (std::vector<std::string>{"file-a_0", "file-b_0", "file-a_1000", "virt-1_0", "file-a_2000"}));
  EXPECT_EQ(list,
            R"([{"fileId":"file-a","fileName":"O'Neil \"draft\" )"
            "\xc3\xa9"
            R"(.txt","printFileName":"O'Neil \"draft\" )"
            "\xc3\xa9"
            R"(.txt","fileSize":2500,"serverFileName":"srv-a.txt","subFolder":"docs/2024","isFolder":false,)"
            R"("encrypt":false,"isVirtualFile":false,"slice":[)"
            R"({"startOffset":0,"sliceSize":1000,"integrityType":"md5","integrityValue":"c1"},)"
            R"({"startOffset":1000,"sliceSize":1000,"integrityType":"md5","integrityValue":"c2"},)"
            R"({"startOffset":2000,"sliceSize":500,"integrityType":"md5","integrityValue":"c3"}]},)"
            R"({"fileId":"file-b","fileName":"b.bin","printFileName":"b.bin","fileSize":112,"serverFileName":"",)"
            R"("subFolder":"","isFolder":false,"encrypt":true,"isVirtualFile":false,"slice":[)"
            R"({"startOffset":0,"sliceSize":112,"integrityType":"crc32","integrityValue":"e1"}]},)"
            R"({"fileId":"virt-1","fileName":"Pictures","printFileName":"Pictures","fileSize":0,"serverFileName":"",)"
            R"("subFolder":"","isFolder":true,"encrypt":false,"isVirtualFile":true}])");

  // The stored forms: numbers as integers, the entry row without slice
  // columns, names as given.
  EXPECT_EQ(Rows("SELECT id, typeof(fileSize), startOffset, sliceSize, encryptFile, isFolder, "
                 "quote(serverFileName), virtualFile FROM sendRelayFileSlice_table ORDER BY id"),
            "file-a_0|integer|0|1000|0|0|'srv-a.txt'|0\n"
            "file-a_1000|integer|1000|1000|0|0|'srv-a.txt'|0\n"
            "file-a_2000|integer|2000|500|0|0|'srv-a.txt'|0\n"
            "file-b_0|integer|0|112|1|0|''|0\n"
            "virt-1_0|integer|||0|1|NULL|1");
  // The name is stored readable and without JSON escaping; the backslashes before the quotes
  // belong to the C++ literal. The escaping happens when the list is built.
  EXPECT_EQ(Rows("SELECT fileName FROM sendRelayFileSlice_table WHERE id = 'file-a_0'"),
            "O'Neil \"draft\" \xc3\xa9.txt");
}

TEST_F(SendRelaySliceStoreTest, RowsWrittenAgainAreReplacedAndAnEmptyFileHasAnEmptySlice) {
  const auto plain = PlainFile();
  ASSERT_TRUE(store_->UpsertSendRelayFile(kTransferId, "v", L"one", 7, false, true));
  // The same id and size give the same row, v_7, so the second name and its virtualFile of 0 take
  // over. With file-a_0 also written twice, four writes leave two rows.
  ASSERT_TRUE(store_->UpsertSendRelayFile(kTransferId, "v", L"two", 7, false, false));
  ASSERT_TRUE(store_->UpsertSendRelayFileSlice(kTransferId, plain, Slice(0, 999, L"old"), L"md5"));
  ASSERT_TRUE(store_->UpsertSendRelayFileSlice(kTransferId, plain, Slice(0, 999, L"new"), L"sha256"));
  EXPECT_EQ(store_->GetSendRelayFileSliceCount(kTransferId), 2);
  EXPECT_EQ(Rows("SELECT id, fileName, integrityType, integrityValue, virtualFile FROM sendRelayFileSlice_table "
                 "ORDER BY id"),
            "file-a_0|O'Neil \"draft\" \xc3\xa9.txt|sha256|new|0\nv_7|two|||0");

  // A slice row keeps the virtualFile flag an earlier entry row of its id set.
  ASSERT_TRUE(store_->UpsertSendRelayFile(kTransferId, "empty", L"e", 0, false, true));
  // The entry row above has the size 0 and so the id empty_0, which is also the id of this file's
  // slice at offset 0. The slice therefore updates that row.
  boost::shared_ptr<CUploadFileInfo> empty(new CUploadFileInfo);
  empty->SetUniqueId("empty");
  empty->SetFileName(L"e");
  // By the inclusive rule 0 to 0 would be one byte. For a file that was given no size the stored
  // sliceSize is 0, and virtualFile keeps its 1.
  ASSERT_TRUE(store_->UpsertSendRelayFileSlice(kTransferId, empty, Slice(0, 0, L""), L"md5"));
  EXPECT_EQ(Rows("SELECT sliceSize, virtualFile FROM sendRelayFileSlice_table WHERE id = 'empty_0'"), "0|1");
}

TEST_F(SendRelaySliceStoreTest, DeletingThePostedIdsLowersTheCountByTheirNumber) {
  WriteSample();
  ASSERT_EQ(store_->GetSendRelayFileSliceCount(kTransferId), 5);
  // Only two of the three ids have rows, so the count goes from 5 to 3. An unknown id does not
  // make the delete fail, and the known ones are still taken.
  EXPECT_TRUE(store_->DeleteSendRelayFileSlices(kTransferId, {"file-a_0", "virt-1_0", "not-there_0"}));
  EXPECT_EQ(store_->GetSendRelayFileSliceCount(kTransferId), 3);
  std::string list;
  EXPECT_EQ(store_->SelectSendRelayFileSlices(kTransferId, &list),
            (std::vector<std::string>{"file-b_0", "file-a_1000", "file-a_2000"}));
  EXPECT_EQ(list.find("virt-1"), std::string::npos);
  EXPECT_TRUE(store_->DeleteSendRelayFileSlices(kTransferId, {"file-b_0", "file-a_1000", "file-a_2000"}));
  EXPECT_EQ(store_->GetSendRelayFileSliceCount(kTransferId), 0);
  // An empty table gives no ids and leaves the caller's text alone.
  list = "kept";
  EXPECT_TRUE(store_->SelectSendRelayFileSlices(kTransferId, &list).empty());
  EXPECT_EQ(list, "kept");
}

TEST_F(SendRelaySliceStoreTest, AFailedDeleteRollsBackWholeAndTheNextWriteStillCommits) {
  WriteSample();
  // The file refuses to lose one row (as a read-only file refuses every
  // change), after the first id of the list has gone.
  Rows("CREATE TRIGGER keep BEFORE DELETE ON sendRelayFileSlice_table WHEN old.id = 'file-b_0' "
       "BEGIN SELECT RAISE(ABORT, 'row is read-only'); END");
  // file-a_0 is deleted first, then file-b_0 meets the trigger. ABORT undoes only the failing
  // statement and leaves the transaction open, so the store has to roll back itself to bring
  // file-a_0 back.
  EXPECT_FALSE(store_->DeleteSendRelayFileSlices(kTransferId, {"file-a_0", "file-b_0", "virt-1_0"}));
  EXPECT_EQ(store_->GetSendRelayFileSliceCount(kTransferId), 5) << "nothing of the failed delete stays";
  EXPECT_NE(ErrorLog().find("row is read-only"), std::string::npos) << ErrorLog();

  // Had the transaction stayed open, this row would never reach the file
  // that another process reads.
  ASSERT_TRUE(store_->UpsertSendRelayFile(kTransferId, "later", L"later", 1, false, true));
  // 5 rows and the new one. The count is taken from the file and not through the store, whose own
  // connection would see the row even without a commit.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM sendRelayFileSlice_table"), "6");
  Rows("DROP TRIGGER keep");
  EXPECT_TRUE(store_->DeleteSendRelayFileSlices(kTransferId, {"file-a_0", "file-b_0"}));
  // With the trigger gone the same kind of delete goes through: 6 - 2 = 4.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM sendRelayFileSlice_table"), "4");
}

TEST_F(SendRelaySliceStoreTest, RowsWithoutAFileIdOrWithDamagedNumbers) {
  WriteSample();
  // An empty file id with the size 3 makes the row id _3. It has no file to be listed under.
  ASSERT_TRUE(store_->UpsertSendRelayFile(kTransferId, "", L"nameless", 3, false, true));
  Rows("UPDATE sendRelayFileSlice_table SET sliceSize = 'lots' WHERE id = 'file-a_1000'");
  std::string list;
  const auto ids = store_->SelectSendRelayFileSlices(kTransferId, &list);
  // The damaged row file-a_1000 is missing from the ids, so a caller that deletes what it was
  // given leaves it in the table. _3 is among them and can be cleared away.
  EXPECT_EQ(ids, (std::vector<std::string>{"file-a_0", "file-b_0", "virt-1_0", "file-a_2000", "_3"}));
  EXPECT_EQ(list.find("nameless"), std::string::npos) << "a row without a fileId is only among the ids";
  EXPECT_EQ(list.find("\"startOffset\":1000"), std::string::npos);
  EXPECT_NE(list.find("\"startOffset\":2000"), std::string::npos);
  EXPECT_NE(ErrorLog().find("the row file-a_1000 has a stored number that does not read"), std::string::npos);
}

TEST_F(SendRelaySliceStoreTest, EverySliceWrittenWhileTheNotifierPostsIsPostedExactlyOnce) {
  constexpr int kWriters = 3;
  constexpr int kSlices = 150;
  // Counts the writers that still have rows to add. The loop below uses it to decide when one last
  // pass is enough.
  std::atomic<int> writersLeft{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      boost::shared_ptr<CUploadFileInfo> file(new CUploadFileInfo);
      file->SetUniqueId("w" + std::to_string(w));
      file->SetFileSize(kSlices * 10);
      for (int i = 0; i < kSlices; ++i)
        EXPECT_TRUE(store_->UpsertSendRelayFileSlice(kTransferId, file, Slice(i * 10, i * 10 + 9, L"x"), L"md5"));
      // Lowered only after the thread's last row is written, so 0 means that no further row can
      // come.
      --writersLeft;
    });
  }
  // The notifier: read, post (here: keep), delete what was read.
  std::multiset<std::string> posted;
  for (;;) {
    // Read before the select. If it is 0 here, the select sees every remaining row; read
    // afterwards, it could turn 0 while rows written after the select were still waiting, and the
    // loop would leave them behind.
    const bool last = writersLeft == 0;
    std::string list;
    const auto ids = store_->SelectSendRelayFileSlices(kTransferId, &list);
    for (const auto& id : ids) {
      posted.insert(id);
      // For w1_20 this is 20. The comma in the search keeps it from matching 200.
      const std::string offset = id.substr(id.find('_') + 1);
      EXPECT_NE(list.find("\"startOffset\":" + offset + ","), std::string::npos) << id;
    }
    // Deletes exactly the ids just read, so a row written since the select waits for the next
    // pass. A pass that read nothing hands over an empty list, which has to succeed too.
    ASSERT_TRUE(store_->DeleteSendRelayFileSlices(kTransferId, ids));
    if (last) break;
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(store_->GetSendRelayFileSliceCount(kTransferId), 0);
  // 3 * 150 = 450 posts in total. Together with the loop below, which finds each expected id once,
  // this leaves no room for a stray one.
  ASSERT_EQ(posted.size(), static_cast<size_t>(kWriters * kSlices));
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kSlices; ++i)
      EXPECT_EQ(posted.count("w" + std::to_string(w) + "_" + std::to_string(i * 10)), 1u);
}

TEST_F(SendRelaySliceStoreTest, NothingHappensWhileTheFileIsClosedAndItsRowsStay) {
  WriteSample();
  store_->CloseSendRelayFileSliceDB(kTransferId);
  std::string list = "kept";
  EXPECT_FALSE(store_->UpsertSendRelayFileSlice(kTransferId, PlainFile(), Slice(0, 9, L"x"), L"md5"));
  EXPECT_FALSE(store_->UpsertSendRelayFile(kTransferId, "v", L"v", 1, false, true));
  EXPECT_TRUE(store_->SelectSendRelayFileSlices(kTransferId, &list).empty());
  EXPECT_EQ(list, "kept");
  // 0 is also the answer for an open, empty table, so the count alone does not tell a caller that
  // the file is closed.
  EXPECT_EQ(store_->GetSendRelayFileSliceCount(kTransferId), 0);
  EXPECT_FALSE(store_->DeleteSendRelayFileSlices(kTransferId, {"file-a_0"}));
  EXPECT_EQ(ErrorLog(), "") << "a closed file is not an error";

  ASSERT_TRUE(store_->OpenSendRelayFileSliceDB(kTransferId));
  // The same five rows as before the close: the refused writes and the refused delete left no
  // trace.
  EXPECT_EQ(store_->GetSendRelayFileSliceCount(kTransferId), 5);
  store_->RemoveSendRelayFileSliceDB(kTransferId);
  // The transfer had only this kind's file, so the remove leaves the folder empty and takes it as
  // well.
  EXPECT_FALSE(std::filesystem::exists(root_ / "transferInfo" / kTransferId));
}

}  // namespace
