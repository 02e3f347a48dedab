// Download file records in a transfer's "transferDownloadFileInfo" file:
// saving and restoring, lists read row by row and page by page, the
// encrypted ones as their class, the lookup by which a later transfer takes
// over an earlier transfer's partial file, folder names with SQL's special
// characters, and transfer ids that are refused.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/StringConvert.h"
#include "tests/store/StoreTestSupport.h"
#include "transfer/model/DecryptFileInfo.h"

namespace {

namespace fs = std::filesystem;
using velo::test::ListTree;
using velo::test::Sqlite3;

// A folder name holding a quote and LIKE's two wildcards.
const std::wstring kOddFolder = L"/data/O'Neil 100%_done";

// Every field gets a value, so a column that is lost or swapped on the way through the store shows
// up when Dump compares the records. Only the unique id, row id and URL follow rowId. Two samples
// therefore share name, folder and size, and only their row ids tell them apart as records of one
// transfer.
boost::shared_ptr<CDownloadFileInfo> SampleFile(const std::string& rowId, bool crypt = false) {
  // crypt picks the class here and the flag further down. Both branches end up as a base pointer,
  // so the object is deleted through CDownloadFileInfo.
  boost::shared_ptr<CDownloadFileInfo> file(crypt ? new CDecryptFileInfo : new CDownloadFileInfo);
  file->SetUniqueId("unique-" + rowId);
  file->SetControlId("control");
  file->SetRowId(rowId);
  file->SetUrl(L"https://down.example.test/" + Utf8ToWide(rowId));
  file->SetFileName(L"report 50%_final's.pdf");
  file->SetFilePath(L"remote/report.pdf");
  file->SetFileSize(123456);
  file->SetOrigFileSize(123456);
  file->SetCrypt(crypt);
  file->SetNewFileName(L"report (1).pdf");
  file->SetFolderName(L"sub'folder_%");
  file->SetDownloadPath(kOddFolder);
  file->SetVelotraFileName(L"abc123.vtx0");
  // The three byte counts differ on purpose: 1 << 20 is 1048576, 3 << 20 is 3145728 and 2 << 20 is
  // 2097152. Reading one column into another's field cannot go unnoticed.
  file->SetSliceSize(1 << 20);
  file->SetCreatedSliceSize(3 << 20);
  file->SetTransferBytes(2 << 20);
  file->SetFirstSchedule(true);
  file->SetTransferStart(true);
  file->SetServerHost(L"host'1");
  file->SetCustomValue(LR"({"k":"v"})");
  file->SetFileTransferTimeMs(1500);
  return file;
}

// Writes one "name=value" line per field, so a single EXPECT_EQ covers a whole record and its
// failure message shows which field differs. A field that is not added here goes unchecked in
// those comparisons.
std::string Dump(const CDownloadFileInfo& file) {
  std::string text;
  const auto add = [&text](const char* name, const std::string& value) { text += std::string(name) + "=" + value + "\n"; };
  const auto wide = [&add](const char* name, const std::wstring& value) { add(name, WideToUtf8(value)); };
  // The class is taken from the object itself, not from IsCrypt, so an encrypted record restored
  // as a plain CDownloadFileInfo fails even when its flag is right.
  add("class", dynamic_cast<const CDecryptFileInfo*>(&file) != nullptr ? "decrypt" : "download");
  add("uniqueId", file.GetUniqueId());
  add("rowId", file.GetRowId());
  wide("url", file.GetUrlText());
  wide("fileName", file.GetFileName());
  wide("filePath", file.GetFilePath());
  add("fileSize", std::to_string(file.GetFileSize()));
  add("origFileSize", std::to_string(file.GetOrigFileSize()));
  add("isCrypt", file.IsCrypt() ? "1" : "0");
  wide("newFileName", file.GetNewFileName());
  wide("folderName", file.GetFolderName());
  wide("downloadPath", file.GetDownloadPath());
  wide("velotraFileName", file.GetVelotraFileName());
  // SampleFile sets neither of these two paths directly.
  wide("downloadFullPath", file.GetDownloadFullPath());
  wide("velotraFilePath", file.GetVelotraFilePath());
  add("sliceSize", std::to_string(file.GetSliceSize()));
  add("createdSliceSize", std::to_string(file.GetCreatedSliceSize()));
  add("transferBytes", std::to_string(file.GetTransferBytes()));
  add("firstSchedule", file.IsFirstSchedule() ? "1" : "0");
  add("isTransferStart", file.IsTransferStart() ? "1" : "0");
  wide("serverHost", file.GetServerHost());
  wide("customValue", file.GetCustomValueJson());
  add("fileTransferTime", std::to_string(file.GetFileTransferTime().total_milliseconds()));
  return text;
}

class DownloadFileRecordStoreTest : public velo::test::StoreTest {
 protected:
  // For transfer "A" this is root_/transferInfo/A/transferDownloadFileInfo. The tests query it
  // with Sqlite3 to check the stored rows without going through the store's own readers.
  fs::path DownloadFile(const std::string& transferId) const {
    return root_ / "transferInfo" / transferId / "transferDownloadFileInfo";
  }
};

TEST_F(DownloadFileRecordStoreTest, RecordsAreSavedAndReadBackWithTheirClassAndOddFolderNames) {
  const auto store = NewStore();
  ASSERT_TRUE(store->OpenTransferDownloadFileInfoDB("A"));
  const auto plain = SampleFile("row-1");
  const auto encrypted = SampleFile("row-2", true);
  ASSERT_TRUE(store->UpsertTransferDownloadFileInfo("A", "list-1", plain));
  ASSERT_TRUE(store->UpsertTransferDownloadFileInfo("A", "list-1", encrypted));
  // The record is changed after its first save and saved again. The count of 2 below shows that
  // the second save updated the row instead of adding a third.
  plain->SetTransferBytes(99);
  plain->SetNewFileName(L"renamed.pdf");
  ASSERT_TRUE(store->UpsertTransferDownloadFileInfo("A", "list-1", plain)) << "newFileName is not in the key";
  EXPECT_EQ(Sqlite3(DownloadFile("A"), "SELECT COUNT(*) FROM transferDownloadFileInfo_table"), "2");
  // Saving leaves both columns NULL, which keeps "never set" apart from the 0 that
  // SetDownloadFirstTransferCompleted writes further down.
  EXPECT_EQ(Sqlite3(DownloadFile("A"), "SELECT COUNT(*) FROM transferDownloadFileInfo_table WHERE "
                                       "isFirstTransferCompleted IS NULL AND isCompress IS NULL"),
            "2");

  EXPECT_EQ(store->GetTransferDownloadFileInfoCount("A", "list-1"), 2);
  // A count of 0 means no limit here, unlike SQL's LIMIT 0, which returns no rows. The order is
  // also checked: row-1 stays first although it was saved again after row-2.
  const auto page = store->SelectTransferDownloadFileInfoPage("A", "list-1", 0, 0);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(Dump(*page[0]), Dump(*plain));
  EXPECT_EQ(Dump(*page[1]), Dump(*encrypted));
  ASSERT_TRUE(store->SelectTransferDownloadFileInfoAt("A", "list-1", 1));
  EXPECT_EQ(Dump(*store->SelectTransferDownloadFileInfoAt("A", "list-1", 1)), Dump(*encrypted));
  // Rows are numbered from 0, so with two rows index 2 is just past the end and gives a null
  // pointer.
  EXPECT_FALSE(store->SelectTransferDownloadFileInfoAt("A", "list-1", 2));
  const auto rest = store->SelectTransferDownloadFileInfoPage("A", "list-1", 1, 0);
  ASSERT_EQ(rest.size(), 1u) << "an offset without a count reads to the end";
  EXPECT_EQ(Dump(*rest[0]), Dump(*encrypted));
  // As a LIKE pattern "list-%" would match "list-1"; an empty page shows that the tag is compared
  // as plain text.
  EXPECT_TRUE(store->SelectTransferDownloadFileInfoPage("A", "list-%", 0, 0).empty());

  // Restoring one file built anew from its identity.
  boost::shared_ptr<CDownloadFileInfo> fresh(new CDownloadFileInfo);
  // Row id, file name, download folder and original size are all the lookup gets besides the
  // transfer id. The fields checked afterwards can only have come from the stored row.
  fresh->SetRowId("row-1");
  fresh->SetFileName(plain->GetFileName());
  fresh->SetDownloadPath(kOddFolder);
  fresh->SetOrigFileSize(plain->GetOrigFileSize());
  ASSERT_TRUE(store->SelectTransferDownloadFileInfo("A", fresh));
  EXPECT_EQ(fresh->GetNewFileName(), L"renamed.pdf");
  EXPECT_EQ(fresh->GetFolderName(), plain->GetFolderName());
  EXPECT_EQ(fresh->GetVelotraFilePath(), plain->GetVelotraFilePath());
  EXPECT_EQ(fresh->GetCreatedSliceSize(), plain->GetCreatedSliceSize());

  // The flag; a later list tag moves the row.
  ASSERT_TRUE(store->SetDownloadFirstTransferCompleted("A", plain, false));
  EXPECT_EQ(Sqlite3(DownloadFile("A"), "SELECT COUNT(*) FROM transferDownloadFileInfo_table WHERE "
                                       "isFirstTransferCompleted = 0"),
            "1");
  // The list tag is not part of what identifies a row: saving under "list-2" takes the row out of
  // "list-1", leaving one row in each.
  ASSERT_TRUE(store->UpsertTransferDownloadFileInfo("A", "list-2", plain));
  EXPECT_EQ(store->GetTransferDownloadFileInfoCount("A", "list-1"), 1);
  EXPECT_EQ(store->GetTransferDownloadFileInfoCount("A", "list-2"), 1);
  EXPECT_EQ(store->GetTransferDownloadFileInfoCount("", "list-2"), 0);

  // Another transfer's key differs: the same file is not found under B.
  ASSERT_TRUE(store->OpenTransferDownloadFileInfoDB("B"));
  // B is opened first because a file that is not open also gives false; this way the result comes
  // from the lookup itself.
  EXPECT_FALSE(store->SelectTransferDownloadFileInfo("B", SampleFile("row-1")));
}

TEST_F(DownloadFileRecordStoreTest, ALaterTransferTakesOverTheEarlierTransfersPartialFile) {
  const auto store = NewStore();
  ASSERT_TRUE(store->OpenTransferDownloadFileInfoDB("A"));
  const auto earlier = SampleFile("row-A");
  ASSERT_TRUE(store->UpsertTransferDownloadFileInfo("A", "list", earlier));
  // With A closed, the lookup below has to reach the records of a transfer that is no longer open,
  // which the ordinary select does not do.
  store->CloseTransferDownloadFileInfoDB("A");

  // Transfer B's file: same name, folder and size, its own row id.
  boost::shared_ptr<CDownloadFileInfo> later(new CDownloadFileInfo);
  later->SetRowId("row-B");
  later->SetFileName(earlier->GetFileName());
  later->SetDownloadPath(kOddFolder);
  later->SetOrigFileSize(earlier->GetOrigFileSize());
  // The earlier transfer's id and row id come from the arguments, while name, folder and size come
  // from the new file, so both sides must agree for a match.
  ASSERT_TRUE(store->SelectResumeDownloadFileInfo("A", "row-A", later));
  EXPECT_EQ(later->GetVelotraFileName(), L"abc123.vtx0");
  EXPECT_EQ(later->GetCreatedSliceSize(), earlier->GetCreatedSliceSize());
  EXPECT_EQ(later->GetSliceSize(), earlier->GetSliceSize());
  EXPECT_EQ(later->GetFolderName(), earlier->GetFolderName());
  EXPECT_EQ(later->GetRowId(), "row-B") << "the file keeps its own identity";

  EXPECT_FALSE(store->SelectResumeDownloadFileInfo("A", "row-X", later));
  // Taken after the successful lookup, so a difference can only come from the two refused calls.
  const auto before = ListTree(root_);
  EXPECT_FALSE(store->SelectResumeDownloadFileInfo("gone", "row-A", later));
  // Joined unchecked, "../A" would turn root_/transferInfo/../A into root_/A, outside the
  // transfers' folder. The log check below shows that the id was refused, not merely not found.
  EXPECT_FALSE(store->SelectResumeDownloadFileInfo("../A", "row-A", later));
  EXPECT_EQ(ListTree(root_), before) << "nothing is made for a transfer that is gone";
  EXPECT_NE(ErrorLog().find("SelectResumeDownloadFileInfo: refused transferId \"../A\""), std::string::npos);
}

TEST_F(DownloadFileRecordStoreTest, NothingHappensWhileTheFileIsNotOpenOrForARefusedTransferId) {
  const auto store = NewStore();
  const auto file = SampleFile("row-1");
  EXPECT_FALSE(store->UpsertTransferDownloadFileInfo("A", "list", file));
  EXPECT_FALSE(store->SelectTransferDownloadFileInfo("A", file));
  EXPECT_FALSE(store->SelectTransferDownloadFileInfoAt("A", "list", 0));
  EXPECT_TRUE(store->SelectTransferDownloadFileInfoPage("A", "list", 0, 10).empty());
  EXPECT_EQ(store->GetTransferDownloadFileInfoCount("A", "list"), 0);
  EXPECT_FALSE(store->SetDownloadFirstTransferCompleted("A", file, true));
  // Calls made before an open leave the disk untouched, not even creating the root folder, and
  // count as ordinary, so they log nothing.
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_EQ(ErrorLog(), "");
  // The id becomes a folder name, so separators and ".." are refused; the last one would end a
  // quoted SQL literal if it were pasted into a statement.
  for (const std::string id : {"../x", "a/b", "..", "x'); DROP TABLE transferDownloadFileInfo_table;--"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(store->OpenTransferDownloadFileInfoDB(id));
    EXPECT_FALSE(store->UpsertTransferDownloadFileInfo(id, "list", file));
    EXPECT_FALSE(store->SelectTransferDownloadFileInfo(id, file));
    EXPECT_FALSE(store->SelectTransferDownloadFileInfoAt(id, "list", 0));
    EXPECT_TRUE(store->SelectTransferDownloadFileInfoPage(id, "list", 0, 10).empty());
    EXPECT_EQ(store->GetTransferDownloadFileInfoCount(id, "list"), 0);
    EXPECT_FALSE(store->SetDownloadFirstTransferCompleted(id, file, true));
  }
  // Checked after the loop, since a refused open must not leave folders behind either, such as "a"
  // for the id "a/b".
  EXPECT_FALSE(fs::exists(root_));
}

}  // namespace
