// Download resume records in the shared "downloadResumeFileInfo" file, with
// real partial files in a download folder whose name holds a quote and
// LIKE's wildcards: the stored compact JSON byte for byte, a later transfer
// finding and taking over an earlier transfer's partial file, entries that
// go with their partial file, the two release operations, damaged values and
// entries edited to lead out of the download folder.
#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/StringConvert.h"
#include "tests/store/StoreTestSupport.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileInfoList.h"

namespace {

namespace fs = std::filesystem;
using velo::test::ListTree;
using velo::test::Sqlite3;

constexpr char kDomain[] = "https://site.example.test";
constexpr char kFileName[] = "report 50%_final's.pdf";
constexpr uint64_t kSize = 123456;

std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d", &parts);
  return text;
}

// A text as the sqlite3 command line needs it inside a single-quoted literal.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

class DownloadResumeStoreTest : public velo::test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    folder_ = veloRoot_.path() / "downloads" / "O'Neil 100%_done";
    fs::create_directories(folder_);
    store_ = NewStore();
    ASSERT_TRUE(store_->OpenDownloadResumeFileInfoDB());
  }

  // A download file of the shared identity whose partial file is
  // "<folder>/<partialName>"; the partial file is made when asked.
  boost::shared_ptr<CDownloadFileInfo> File(const std::string& uniqueId, const std::string& rowId,
                                            const std::string& partialName, bool makePartial = true) const {
    boost::shared_ptr<CDownloadFileInfo> file(new CDownloadFileInfo);
    file->SetUniqueId(uniqueId);
    file->SetRowId(rowId);
    file->SetFileName(Utf8ToWide(kFileName));
    file->SetNewFileName(Utf8ToWide(kFileName));
    file->SetFileSize(kSize);
    file->SetOrigFileSize(kSize);
    file->SetDownloadPath(Utf8ToWide(folder_.string()));
    file->SetVelotraFileName(Utf8ToWide(partialName));
    file->SetSliceSize(1 << 20);
    file->SetCreatedSliceSize(3 << 20);
    if (makePartial) velo::test::WriteFile(folder_ / partialName, "partial");
    return file;
  }

  std::string Key() const {
    return std::string(kDomain) + "-" + kFileName + "-" + folder_.string() + "-" + std::to_string(kSize);
  }
  std::string Entry(const std::string& transferId, const std::string& uniqueId, const std::string& rowId,
                    const std::string& partialName) const {
    const std::string path = (folder_ / partialName).string();
    return "\"" + path + "\":{\"transferId\":\"" + transferId + "\",\"uniqueId\":\"" + uniqueId +
           "\",\"rowId\":\"" + rowId + "\",\"velotraFilePath\":\"" + path + "\",\"insertTime\":\"" + Today() + "\"}";
  }
  fs::path ResumeFile() const { return StoreFile("downloadResumeFileInfo"); }
  std::string StoredValue(const std::string& key) const {
    return Sqlite3(ResumeFile(), "SELECT value FROM downloadResumeFileInfo_table WHERE uuid = " + Quoted(key));
  }
  std::string RowCount() const { return Sqlite3(ResumeFile(), "SELECT COUNT(*) FROM downloadResumeFileInfo_table"); }

  fs::path folder_;
  boost::shared_ptr<CTransferInfoDBManager> store_;
};

TEST_F(DownloadResumeStoreTest, ALaterTransferFindsAndContinuesTheEarlierTransfersPartialFile) {
  // Transfer A saves its file's state and records its partial file.
  const auto fileA = File("unique-A", "row-A", "report.vtx0");
  ASSERT_TRUE(store_->OpenTransferDownloadFileInfoDB("A"));
  ASSERT_TRUE(store_->UpsertTransferDownloadFileInfo("A", "list", fileA));
  ASSERT_TRUE(store_->InsertDownloadResumeFileInfo("A", kDomain, fileA));
  store_->CloseTransferDownloadFileInfoDB("A");

  // The stored row: plain key, compact JSON as written by hand, today's date.
  EXPECT_EQ(Sqlite3(ResumeFile(), "SELECT uuid FROM downloadResumeFileInfo_table"), Key());
  EXPECT_EQ(StoredValue(Key()), "{" + Entry("A", "unique-A", "row-A", "report.vtx0") + "}");
  EXPECT_EQ(Sqlite3(ResumeFile(), "SELECT insertTime, typeof(insertTime) FROM downloadResumeFileInfo_table"),
            Today() + "|integer");
  EXPECT_EQ(store_->SelectDownloadResumeFileInfo(kDomain, fileA), StoredValue(Key()));

  // Transfer B: a new file of the same identity, its own ids and no partial file yet.
  const auto fileB = File("unique-B", "row-B", "", false);
  boost::shared_ptr<CFileInfoList> list(new CFileInfoList);
  ASSERT_TRUE(list->AddFileInfo(fileB));
  std::string transferId, rowId;
  ASSERT_TRUE(store_->DeleteDownloadResumeFileInfoEntry(kDomain, list, fileB, transferId, rowId));
  EXPECT_EQ(transferId, "A");
  EXPECT_EQ(rowId, "row-A");
  ASSERT_TRUE(store_->SelectResumeDownloadFileInfo(transferId, rowId, fileB));
  EXPECT_EQ(fileB->GetVelotraFileName(), L"report.vtx0");
  EXPECT_EQ(fileB->GetCreatedSliceSize(), fileA->GetCreatedSliceSize());
  EXPECT_EQ(fileB->GetSliceSize(), fileA->GetSliceSize());
  EXPECT_EQ(fileB->GetVelotraFilePath(), fileA->GetVelotraFilePath());
  EXPECT_EQ(StoredValue(Key()), "{" + Entry("A", "unique-A", "row-A", "report.vtx0") + "}")
      << "the usable entry stays";

  // Another domain or size is another identity.
  for (const auto& [domain, size] : {std::pair<std::string, uint64_t>{"https://other.test", kSize},
                                     std::pair<std::string, uint64_t>{kDomain, kSize + 1}}) {
    const auto other = File("unique-B", "row-B", "", false);
    other->SetOrigFileSize(size);
    EXPECT_FALSE(store_->DeleteDownloadResumeFileInfoEntry(domain, list, other, transferId, rowId));
  }

  // Once the partial file is gone the search drops the entry and the row.
  fs::remove(folder_ / "report.vtx0");
  transferId.clear();
  EXPECT_FALSE(store_->DeleteDownloadResumeFileInfoEntry(kDomain, list, fileB, transferId, rowId));
  EXPECT_EQ(transferId, "");
  EXPECT_EQ(RowCount(), "0");
  EXPECT_EQ(ErrorLog(), "");
}

TEST_F(DownloadResumeStoreTest, EntriesOfOtherFilesOfTheJobAreNotUsedAndGoneOnesAreDropped) {
  const auto earlier = File("unique-1", "row-1", "one.vtx0");
  const auto sibling = File("unique-2", "row-2", "two.vtx0");
  const auto gone = File("unique-3", "row-3", "three.vtx0", false);
  ASSERT_TRUE(store_->InsertDownloadResumeFileInfo("T1", kDomain, gone));
  ASSERT_TRUE(store_->InsertDownloadResumeFileInfo("T1", kDomain, sibling));
  ASSERT_TRUE(store_->InsertDownloadResumeFileInfo("T0", kDomain, earlier));
  EXPECT_EQ(RowCount(), "1") << "one identity, one row";

  // The job lists the sibling's uniqueId, so only the earlier entry is usable.
  const auto asking = File("unique-9", "row-9", "", false);
  boost::shared_ptr<CFileInfoList> list(new CFileInfoList);
  ASSERT_TRUE(list->AddFileInfo(asking));
  ASSERT_TRUE(list->AddFileInfo(File("unique-2", "row-2", "", false)));
  std::string transferId, rowId;
  ASSERT_TRUE(store_->DeleteDownloadResumeFileInfoEntry(kDomain, list, asking, transferId, rowId));
  EXPECT_EQ(transferId + "/" + rowId, "T0/row-1");
  // The gone entry went; the last member took its place.
  EXPECT_EQ(StoredValue(Key()), "{" + Entry("T0", "unique-1", "row-1", "one.vtx0") + "," +
                                    Entry("T1", "unique-2", "row-2", "two.vtx0") + "}");

  // Without the earlier one, the sibling finds its own entry and the other
  // file of the job gets nothing.
  fs::remove(folder_ / "one.vtx0");
  ASSERT_TRUE(store_->DeleteDownloadResumeFileInfoEntry(kDomain, list, sibling, transferId, rowId));
  EXPECT_EQ(transferId + "/" + rowId, "T1/row-2");
  EXPECT_EQ(StoredValue(Key()), "{" + Entry("T1", "unique-2", "row-2", "two.vtx0") + "}");
  transferId.clear();
  EXPECT_FALSE(store_->DeleteDownloadResumeFileInfoEntry(kDomain, list, asking, transferId, rowId));
  EXPECT_EQ(transferId, "");
  // Without a list, an entry of another uniqueId is usable.
  EXPECT_TRUE(store_->DeleteDownloadResumeFileInfoEntry(kDomain, nullptr, asking, transferId, rowId));
}

TEST_F(DownloadResumeStoreTest, RecordingAgainReplacesTheEntryAndKeepsTheRowsFirstDate) {
  const auto one = File("unique-1", "row-1", "one.vtx0");
  const auto two = File("unique-2", "row-2", "two.vtx0");
  ASSERT_TRUE(store_->InsertDownloadResumeFileInfo("A", kDomain, one));
  ASSERT_TRUE(store_->InsertDownloadResumeFileInfo("A", kDomain, two));
  Sqlite3(ResumeFile(), "UPDATE downloadResumeFileInfo_table SET insertTime = 20200102");
  one->SetRowId("row-1b");
  ASSERT_TRUE(store_->InsertDownloadResumeFileInfo("B", kDomain, one));
  EXPECT_EQ(StoredValue(Key()), "{" + Entry("A", "unique-2", "row-2", "two.vtx0") + "," +
                                    Entry("B", "unique-1", "row-1b", "one.vtx0") + "}");
  EXPECT_EQ(Sqlite3(ResumeFile(), "SELECT insertTime FROM downloadResumeFileInfo_table"), "20200102");
}

TEST_F(DownloadResumeStoreTest, ReleasingAPartialFileAndForgettingATransfer) {
  // Row X: entries of A and B on two partial files; row Y: A alone; row Z: a
  // partial file whose name LIKE's "_" would match without the escape.
  ASSERT_TRUE(store_->InsertDownloadResumeFileInfo("A", kDomain, File("unique-1", "row-1", "a_1.vtx0")));
  ASSERT_TRUE(store_->InsertDownloadResumeFileInfo("B", kDomain, File("unique-2", "row-2", "b.vtx0")));
  const auto otherSize = File("unique-3", "row-3", "a_1 big.vtx0");
  otherSize->SetOrigFileSize(kSize * 2);
  ASSERT_TRUE(store_->InsertDownloadResumeFileInfo("A", kDomain, otherSize));
  const auto lookAlike = File("unique-4", "row-4", "aX1.vtx0");
  lookAlike->SetOrigFileSize(kSize * 3);
  ASSERT_TRUE(store_->InsertDownloadResumeFileInfo("C", kDomain, lookAlike));
  EXPECT_EQ(RowCount(), "3");

  // Only the search text's own characters match: "_" and "%" are letters.
  EXPECT_FALSE(store_->DeleteDownloadResumeFileInfoByUniqueId(Utf8ToWide((folder_ / "a%1.vtx0").string()), ""));
  EXPECT_FALSE(store_->DeleteDownloadResumeFileInfoByUniqueId(Utf8ToWide((folder_ / "a__.vtx0").string()), ""));

  // The owner's uniqueId keeps its entry; another one's release drops it.
  const std::wstring b = Utf8ToWide((folder_ / "b.vtx0").string());
  EXPECT_TRUE(store_->DeleteDownloadResumeFileInfoByUniqueId(b, "unique-2"));
  EXPECT_NE(StoredValue(Key()).find("b.vtx0"), std::string::npos);
  EXPECT_TRUE(store_->DeleteDownloadResumeFileInfoByUniqueId(b, "unique-7"));
  EXPECT_EQ(StoredValue(Key()), "{" + Entry("A", "unique-1", "row-1", "a_1.vtx0") + "}");
  ASSERT_TRUE(store_->InsertDownloadResumeFileInfo("B", kDomain, File("unique-2", "row-2", "b.vtx0")));

  // Forgetting A keeps B's entry in row X, deletes row Y, leaves C's row.
  EXPECT_TRUE(store_->DeleteDownloadResumeFileInfoByTransferId("A"));
  EXPECT_EQ(StoredValue(Key()), "{" + Entry("B", "unique-2", "row-2", "b.vtx0") + "}");
  EXPECT_EQ(RowCount(), "2");
  EXPECT_FALSE(store_->DeleteDownloadResumeFileInfoByTransferId("A"));
  EXPECT_FALSE(store_->DeleteDownloadResumeFileInfoByTransferId("_")) << "\"_\" matches no other letter";

  // An empty uniqueId releases the partial file whoever holds it.
  EXPECT_TRUE(store_->DeleteDownloadResumeFileInfoByUniqueId(Utf8ToWide((folder_ / "aX1.vtx0").string()), ""));
  EXPECT_TRUE(store_->DeleteDownloadResumeFileInfoByUniqueId(b, ""));
  EXPECT_EQ(RowCount(), "0");
  EXPECT_EQ(ErrorLog(), "");
}

TEST_F(DownloadResumeStoreTest, PathsWithQuotesBackslashesAndControlCharactersAreStoredAsJsonAndFoundAgain) {
  // The writer escapes '"', '\' and control characters only; "/" and
  // letters beyond ASCII stay as they are.
  const fs::path plainFolder = folder_;
  folder_ = folder_ / "q\"b\\s\x01t\tü";
  fs::create_directories(folder_);
  const auto file = File("unique-1", "row-1", "p.vtx0");
  ASSERT_TRUE(store_->InsertDownloadResumeFileInfo("A", kDomain, file));
  const std::string path = plainFolder.string() + "/q\\\"b\\\\s\\u0001t\\tü/p.vtx0";
  EXPECT_EQ(StoredValue(Key()), "{\"" + path + "\":{\"transferId\":\"A\",\"uniqueId\":\"unique-1\",\"rowId\":\"row-1\","
                                    "\"velotraFilePath\":\"" + path + "\",\"insertTime\":\"" + Today() + "\"}}");
  std::string transferId, rowId;
  EXPECT_TRUE(store_->DeleteDownloadResumeFileInfoEntry(kDomain, nullptr, file, transferId, rowId));
  EXPECT_EQ(transferId, "A");
  EXPECT_TRUE(store_->DeleteDownloadResumeFileInfoByUniqueId(file->GetVelotraFilePath(), ""));
  EXPECT_EQ(RowCount(), "0");
}

TEST_F(DownloadResumeStoreTest, AnyRowIdIsStoredAndTakenOverAsTheTextItIs) {
  // A rowId names no file or folder: blanks, "/", letters beyond ASCII,
  // quotes, LIKE's wildcards, an empty one and one that looks like a path
  // out are all only text.
  ASSERT_TRUE(store_->OpenTransferDownloadFileInfoDB("A"));
  for (const std::string rowIdText : {"row 1/á", "", "../../y", "it's 50%_\"q\""}) {
    SCOPED_TRACE(rowIdText);
    const auto earlier = File("unique-A", rowIdText, "p.vtx0");
    ASSERT_TRUE(store_->UpsertTransferDownloadFileInfo("A", "list", earlier));
    ASSERT_TRUE(store_->InsertDownloadResumeFileInfo("A", kDomain, earlier));
    std::string quoted = rowIdText;
    for (size_t at = 0; (at = quoted.find('"', at)) != std::string::npos; at += 2) quoted.insert(at, "\\");
    EXPECT_EQ(StoredValue(Key()), "{" + Entry("A", "unique-A", quoted, "p.vtx0") + "}");

    const auto later = File("unique-B", "row-B", "", false);
    std::string transferId, rowId = "before";
    ASSERT_TRUE(store_->DeleteDownloadResumeFileInfoEntry(kDomain, nullptr, later, transferId, rowId));
    EXPECT_EQ(transferId, "A");
    EXPECT_EQ(rowId, rowIdText);
    ASSERT_TRUE(store_->SelectResumeDownloadFileInfo(transferId, rowId, later));
    EXPECT_EQ(later->GetVelotraFileName(), L"p.vtx0");
    EXPECT_EQ(later->GetVelotraFilePath(), earlier->GetVelotraFilePath());
    EXPECT_TRUE(store_->DeleteDownloadResumeFileInfoByUniqueId(earlier->GetVelotraFilePath(), ""));
    EXPECT_EQ(RowCount(), "0");
  }
  store_->CloseTransferDownloadFileInfoDB("A");
  EXPECT_EQ(ErrorLog(), "");
}

TEST_F(DownloadResumeStoreTest, EntriesLeadingOutOfTheDownloadFolderAreRefused) {
  const auto file = File("unique-1", "row-1", "one.vtx0");
  ASSERT_TRUE(store_->InsertDownloadResumeFileInfo("A", kDomain, file));
  const std::string stored = StoredValue(Key());

  // An entry edited to name "../x" as its transfer, whose store folder the
  // take-over would open.
  std::string edited = stored;
  const std::string from = "\"transferId\":\"A\"";
  edited.replace(edited.find(from), from.size(), "\"transferId\":\"../x\"");
  Sqlite3(ResumeFile(), "UPDATE downloadResumeFileInfo_table SET value = " + Quoted(edited));
  const auto asking = File("unique-2", "row-2", "", false);
  std::string transferId, rowId;
  EXPECT_FALSE(store_->DeleteDownloadResumeFileInfoEntry(kDomain, nullptr, asking, transferId, rowId));
  EXPECT_EQ(transferId, "");
  EXPECT_EQ(StoredValue(Key()), edited);
  EXPECT_NE(ErrorLog().find("whose transferId is not one plain folder name"), std::string::npos);

  // A partial file outside the download folder: neither used nor looked at
  // (a missing file there would otherwise drop the entry).
  const fs::path outside = veloRoot_.path() / "outside";
  fs::create_directories(outside);
  velo::test::WriteFile(outside / "secret.vtx0", "keep");
  const std::string inside = (folder_ / "one.vtx0").string();
  for (const std::string& path : {(outside / "secret.vtx0").string(), folder_.string() + "/../../outside/secret.vtx0",
                                  (outside / "missing.vtx0").string(), std::string("relative.vtx0")}) {
    SCOPED_TRACE(path);
    std::string value = stored;
    for (size_t at; (at = value.find(inside)) != std::string::npos;) value.replace(at, inside.size(), path);
    Sqlite3(ResumeFile(), "UPDATE downloadResumeFileInfo_table SET value = " + Quoted(value));
    const auto before = ListTree(outside);
    EXPECT_FALSE(store_->DeleteDownloadResumeFileInfoEntry(kDomain, nullptr, asking, transferId, rowId));
    EXPECT_EQ(StoredValue(Key()), value) << "the refused entry is left as it is";
    EXPECT_EQ(ListTree(outside), before);
    EXPECT_NE(ErrorLog().find("refused the partial file \"" + path + "\""), std::string::npos);
  }
  // A link inside the folder that leads out is refused the same way.
  fs::create_symlink(outside, folder_ / "link");
  const std::string linked = (folder_ / "link" / "secret.vtx0").string();
  std::string value = stored;
  for (size_t at; (at = value.find(inside)) != std::string::npos;) value.replace(at, inside.size(), linked);
  Sqlite3(ResumeFile(), "UPDATE downloadResumeFileInfo_table SET value = " + Quoted(value));
  EXPECT_FALSE(store_->DeleteDownloadResumeFileInfoEntry(kDomain, nullptr, asking, transferId, rowId));
  EXPECT_EQ(velo::test::ReadFile(outside / "secret.vtx0"), "keep");

  // Recording refuses a transfer id that could name another folder.
  EXPECT_FALSE(store_->InsertDownloadResumeFileInfo("../x", kDomain, file));
  EXPECT_FALSE(store_->DeleteDownloadResumeFileInfoByTransferId("../x"));
}

TEST_F(DownloadResumeStoreTest, DamagedValuesAndAClosedFile) {
  const auto file = File("unique-1", "row-1", "one.vtx0");
  const std::string damaged = "{\"" + (folder_ / "one.vtx0").string() + "\": \"transferId\":\"A\" [";
  Sqlite3(ResumeFile(),
          "INSERT INTO downloadResumeFileInfo_table VALUES(" + Quoted(Key()) + ", " + Quoted(damaged) + ", 20200101)");
  std::string transferId, rowId;
  EXPECT_FALSE(store_->DeleteDownloadResumeFileInfoEntry(kDomain, nullptr, file, transferId, rowId));
  store_->DeleteDownloadResumeFileInfoByUniqueId(file->GetVelotraFilePath(), "");
  EXPECT_TRUE(store_->DeleteDownloadResumeFileInfoByTransferId("A")) << "the row is found and passed over";
  EXPECT_EQ(StoredValue(Key()), damaged) << "the release operations leave a damaged row as it is";
  ASSERT_TRUE(store_->InsertDownloadResumeFileInfo("A", kDomain, file));
  EXPECT_EQ(StoredValue(Key()), "{" + Entry("A", "unique-1", "row-1", "one.vtx0") + "}");
  EXPECT_EQ(Sqlite3(ResumeFile(), "SELECT insertTime FROM downloadResumeFileInfo_table"), "20200101");
  EXPECT_EQ(ErrorLog(), "");

  // A file record with no usable partial-file name is not recorded.
  EXPECT_FALSE(store_->InsertDownloadResumeFileInfo("A", kDomain, File("unique-2", "row-2", "", false)));
  EXPECT_NE(ErrorLog().find("has no partial file in its download folder"), std::string::npos);

  // Before the file is open nothing happens and nothing is logged.
  const std::string log = ErrorLog();
  const auto closed = NewStore();
  EXPECT_FALSE(closed->InsertDownloadResumeFileInfo("A", kDomain, file));
  EXPECT_EQ(closed->SelectDownloadResumeFileInfo(kDomain, file), "");
  EXPECT_FALSE(closed->DeleteDownloadResumeFileInfoEntry(kDomain, nullptr, file, transferId, rowId));
  EXPECT_FALSE(closed->DeleteDownloadResumeFileInfoByUniqueId(file->GetVelotraFilePath(), ""));
  EXPECT_FALSE(closed->DeleteDownloadResumeFileInfoByTransferId("A"));
  EXPECT_EQ(ErrorLog(), log);
}

}  // namespace
