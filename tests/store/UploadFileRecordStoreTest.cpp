// Upload file records in a transfer's "transferUploadFileInfo" file: many
// records saved here and read back page by page by another process, the
// encrypted ones as their class, a later save moving a row to its insertId,
// restoring one file's progress, the first-completed flag, rows that do not
// convert, and what happens while the file is not open.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <gtest/gtest.h>

#include "common/StringConvert.h"
#include "tests/store/StoreTestSupport.h"
#include "transfer/model/EncryptFileInfo.h"

namespace {

namespace fs = std::filesystem;
using velo::test::ReadFile;
using velo::test::Sqlite3;
using velo::test::WriteFile;

// The parent test passes both variables to the child process: the store's root folder and the path
// where the child writes its dump. When either is unset, as in a plain run of the whole suite,
// ReadPages skips itself.
constexpr char kRootEnv[] = "VELO_UPLOAD_RECORD_CHILD_ROOT";
constexpr char kDumpEnv[] = "VELO_UPLOAD_RECORD_CHILD_DUMP";
constexpr char kTransferId[] = "7d3c2b1a-0f9e-4d8c-b7a6-958473625140";
// Past one page of a thousand, so the reader crosses a page boundary and
// ends on a part page.
constexpr int kRecords = 1200;

// A record with every saved property set, different for every index; every
// seventh is encrypted.
boost::shared_ptr<CUploadFileInfo> SampleFile(int index) {
  // Indexes 3, 10, 17 and so on are encrypted. The tests below rely on this: records 0, 1, 2 and 5
  // are plain, while record 3 needs a CEncryptFileInfo to be read back into.
  const bool crypt = index % 7 == 3;
  boost::shared_ptr<CUploadFileInfo> file(crypt ? new CEncryptFileInfo : new CUploadFileInfo);
  const std::wstring n = std::to_wstring(index);
  file->SetUniqueId("unique-" + std::to_string(index));
  file->SetControlId("control-" + std::to_string(index));
  // The apostrophe here, and in the file name, path and server host, would end a quoted SQL string
  // early if a value went into a statement unescaped.
  file->SetRowId("row'" + std::to_string(index));
  file->SetUrl(L"https://up.example.test/file/" + n);
  file->SetFileName(L"O'Neil \u00e9t\u00e9 " + n + L".txt");
  file->SetFilePath(L"/home/user/O'Neil/" + n + L".txt");
  file->SetFileSize(1000 + index);
  file->SetIntegrity(L"sha256:" + n);
  file->SetFolder(index % 11 == 0);
  file->SetCrypt(crypt);
  // The raw strings join around the number, so index 5 gives {"field":"value 5"}.
  file->SetPostData(LR"({"field":"value )" + n + LR"("})");
  file->SetNewFileName(L"new " + n);
  // Every fifth record has slice size 0, so the tests also cover a zero that must come back as 0
  // and not as a missing value.
  file->SetSliceSize(index % 5 == 0 ? 0 : 4096);
  file->SetTransferBytes(static_cast<uint64_t>(index) * 3);
  file->SetServerHost(L"host'" + n);
  file->SetServerId(L"server " + n);
  file->SetServerGroupId(L"group " + n);
  file->SetServerLatitude(L"37.5");
  file->SetServerLongitude(L"127.0");
  // Each flag, like the folder flag above, has its own prime divisor, so two columns swapped in a
  // save or a read show up at some index. Index 2, for example, has start set and completed clear.
  // Index 0 sets all the flags of this kind at once.
  file->SetTransferStart(index % 2 == 0);
  file->SetTransferCompleted(index % 3 == 0);
  file->SetTransferCancel(index % 13 == 0);
  file->SetTransferError(index % 17 == 0);
  file->SetSendMFTStartedFile(index % 19 == 0);
  file->SetSendMFTCompletedFile(index % 23 == 0);
  file->SetSignalAttachFileCompleted(index % 29 == 0);
  file->SetShouldTransferPass(index % 31 == 0);
  file->SetFolderName(L"folder/" + n);
  file->SetDropId("drop-" + std::to_string(index));
  file->SetServerFilePath(L"/srv/" + n);
  file->SetRootFolderName(L"root " + n);
  file->SetUploadId(L"upload-" + n);
  file->SetCustomValue(LR"({"k":"v)" + n + LR"("})");
  // Every fourth record never gets a total time, which covers the unset case. Dump prints an unset
  // time as 0, and the column holds 0 for record 0.
  if (index % 4 != 0) file->SetTotalTransferTimeMs(index * 10);
  file->SetFileTransferTimeMs(index);
  file->SetMrtInfo(LR"({"mrt":")" + n + LR"("})");
  // The cast holds because crypt chose the class when the object was created. The encrypted size
  // is worked out from the same plain size, 1000 + index, that SetFileSize received.
  if (crypt) static_cast<CEncryptFileInfo&>(*file).SetEncryptFileSize(CEncryptFileInfo::GetEncryptedSize(1000 + index));
  return file;
}

// Every property a save keeps and a read gives back, one per line.
std::string Dump(const CUploadFileInfo& file) {
  // A property missing here is not compared by the paging test, so a newly saved column needs a
  // line of its own. isTransferPass is left out because a read does not take it back; the progress
  // test checks its column directly.
  std::string text;
  const auto add = [&text](const char* name, const std::string& value) { text += std::string(name) + "=" + value + "\n"; };
  const auto wide = [&add](const char* name, const std::wstring& value) { add(name, WideToUtf8(value)); };
  const auto flag = [&add](const char* name, bool value) { add(name, value ? "1" : "0"); };
  // The concrete class is part of the text, so an encrypted record that comes back as a plain
  // CUploadFileInfo fails even when its shared properties match.
  add("class", dynamic_cast<const CEncryptFileInfo*>(&file) != nullptr ? "encrypt" : "upload");
  add("uniqueId", file.GetUniqueId());
  add("controlId", file.GetControlId());
  add("rowId", file.GetRowId());
  wide("url", file.GetUrlText());
  wide("fileName", file.GetFileName());
  wide("filePath", file.GetFilePath());
  add("fileSize", std::to_string(file.GetFileSize()));
  wide("integrity", file.GetIntegrity());
  flag("isFolder", file.IsFolder());
  flag("isCrypt", file.IsCrypt());
  add("postData", file.GetPostDataJson());
  wide("newFileName", file.GetNewFileName());
  add("sliceSize", std::to_string(file.GetSliceSize()));
  add("transferBytes", std::to_string(file.GetTransferBytes()));
  wide("serverHost", file.GetServerHost());
  wide("serverId", file.GetServerId());
  wide("serverGroupId", file.GetServerGroupId());
  wide("serverLatitude", file.GetServerLatitude());
  wide("serverLongitude", file.GetServerLongitude());
  flag("isTransferStart", file.IsTransferStart());
  flag("isTransferCompleted", file.IsTransferCompleted());
  flag("isTransferCancel", file.IsTransferCancel());
  flag("isTransferError", file.IsTransferError());
  flag("isSendMFTStartedFile", file.IsSendMFTStartedFile());
  flag("isSendMFTCompletedFile", file.IsSendMFTCompletedFile());
  flag("isSignalAttachFileCompleted", file.IsSignalAttachFileCompleted());
  flag("isShouldTransferPass", file.IsShouldTransferPass());
  wide("folderName", file.GetFolderName());
  add("dropId", file.GetDropId());
  wide("serverFilePath", file.GetServerFilePath());
  wide("rootFolderName", file.GetRootFolderName());
  wide("uploadId", file.GetUploadId());
  wide("customValue", file.GetCustomValueJson());
  // A special time value, such as not_a_date_time, has no usable millisecond count, so it is
  // printed as 0. An unset time and a time of zero therefore look the same in a dump.
  add("totalTransferTime", std::to_string(file.GetTotalTransferTime().is_special()
                                              ? 0
                                              : file.GetTotalTransferTime().total_milliseconds()));
  add("fileTransferTime", std::to_string(file.GetFileTransferTime().total_milliseconds()));
  add("mrtInfo", file.GetMrtInfoJson());
  // Plain records get no such line, so the two classes also differ in the number of lines they
  // print.
  if (const auto* encrypted = dynamic_cast<const CEncryptFileInfo*>(&file))
    add("encryptFileSize", std::to_string(encrypted->GetEncryptFileSize()));
  return text;
}

// The "--" line closes each record, which keeps the properties of neighbouring records apart.
// Parent and child both build their text with this function, so the two results can be compared
// byte for byte.
std::string DumpAll(const std::vector<boost::shared_ptr<CUploadFileInfo>>& files) {
  std::string text;
  for (const auto& file : files) text += Dump(*file) + "--\n";
  return text;
}

// Gives each test a store with the upload file already open, and the path of that file, so that
// Sqlite3 can check or damage rows without going through the store.
class UploadFileRecordStoreTest : public velo::test::StoreTest {
 protected:
  boost::shared_ptr<CTransferInfoDBManager> OpenStore(const std::string& transferId = kTransferId) {
    auto store = NewStore();
    // This has to be EXPECT_TRUE: the ASSERT macros return without a value and do not compile in a
    // function that returns one. A failed open is reported, but the test goes on.
    EXPECT_TRUE(store->OpenTransferUploadFileInfoDB(transferId));
    return store;
  }
  fs::path UploadFile() const { return root_ / "transferInfo" / kTransferId / "transferUploadFileInfo"; }
};

// The reading side, run only as a child of the test below: the count, then
// the pages as a caller reads them.
TEST(UploadFileRecordChild, ReadPages) {
  const char* root = std::getenv(kRootEnv);
  const char* dump = std::getenv(kDumpEnv);
  if (root == nullptr || dump == nullptr) GTEST_SKIP() << "runs only as a child process";
  // This is a plain TEST without the fixture, so it builds its own manager and points it at the
  // parent's root folder before opening anything.
  boost::shared_ptr<CTransferInfoDBManager> store(new CTransferInfoDBManager);
  store->rootFolder = root;
  ASSERT_TRUE(store->OpenTransferUploadFileInfoDB(kTransferId));
  const int count = store->GetTransferFileInfoCount(kTransferId, "job-1");
  std::string text = "count=" + std::to_string(count) + "\n";
  // The offset moves on by the rows actually returned. With 1200 records the reads start at 0
  // (1000 rows) and at 1000 (200 rows), and the loop ends at 1200. The break on an empty page
  // prevents an endless loop if the count is higher than the number of rows that can be read.
  for (int offset = 0; offset < count;) {
    const auto page = store->SelectTransferFileInfoPage(kTransferId, "job-1", offset, 1000);
    if (page.empty()) break;
    text += "page=" + std::to_string(page.size()) + "\n" + DumpAll(page);
    offset += static_cast<int>(page.size());
  }
  WriteFile(dump, text);
}

TEST_F(UploadFileRecordStoreTest, ManyRecordsComeBackPageByPageInAnotherProcess) {
  const auto store = OpenStore();
  std::vector<boost::shared_ptr<CUploadFileInfo>> saved;
  // The saved objects are kept because they serve twice: as the expected text for the child's
  // dump, and as the record that moves to another job further down.
  for (int i = 0; i < kRecords; ++i) {
    saved.push_back(SampleFile(i));
    ASSERT_TRUE(store->UpsertTransferFileInfo(kTransferId, "job-1", saved.back())) << i;
  }
  // This must follow the layout ReadPages writes: count=1200, then page=1000 with its records,
  // then page=200 with the rest. Records are expected in the order they were saved.
  std::string expected = "count=" + std::to_string(kRecords) + "\n";
  for (int first = 0; first < kRecords; first += 1000) {
    const int size = std::min(1000, kRecords - first);
    expected += "page=" + std::to_string(size) + "\n" +
                DumpAll(std::vector<boost::shared_ptr<CUploadFileInfo>>(saved.begin() + first,
                                                                         saved.begin() + first + size));
  }

  const fs::path dump = veloRoot_.path() / "dump";
  // The store is still open at this point, so the child reads the file over a second connection,
  // and the saved rows must already be visible outside this process.
  const auto result = velo::test::RunTestInChild("UploadFileRecordChild.ReadPages", {{kRootEnv, root_.string()}, {kDumpEnv, dump.string()}});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  const std::string child = ReadFile(dump);
  // Comparing inside EXPECT_TRUE keeps two very long dumps out of the failure message and gives
  // only the offset where they part. The four-iterator std::mismatch stops at the shorter text, so
  // if one dump is the start of the other, the offset is the shorter one's length.
  EXPECT_TRUE(child == expected) << "first difference at byte "
                                 << std::mismatch(child.begin(), child.end(), expected.begin(), expected.end()).first -
                                        child.begin();

  // Names and paths are not in clear in the file.
  EXPECT_EQ(Sqlite3(UploadFile(), "SELECT COUNT(*) FROM transferFileInfo_table WHERE fileName LIKE '%Neil%' OR "
                                  "filePath LIKE '%Neil%' OR url LIKE '%example%'"),
            "0");
  // Record 0 covers the zero cases: slice size 0 is stored as the text "0", the total time that
  // was never set as 0, and the encrypted size of a plain record as 0. The server host is
  // readable, with its apostrophe intact.
  EXPECT_EQ(Sqlite3(UploadFile(), "SELECT serverHost, sliceSize, typeof(sliceSize), totalTransferTime, encryptFileSize "
                                  "FROM transferFileInfo_table WHERE uniqueId = 'unique-0'"),
            "host'0|0|text|0|0");

  // A later job object's save moves the row to its insertId.
  ASSERT_TRUE(store->UpsertTransferFileInfo(kTransferId, "job-2", saved[5]));
  // The two counts together show a move and not a copy: 1199 rows are left under job-1 and one is
  // under job-2.
  EXPECT_EQ(store->GetTransferFileInfoCount(kTransferId, "job-1"), kRecords - 1);
  EXPECT_EQ(store->GetTransferFileInfoCount(kTransferId, "job-2"), 1);
  // A limit of 0 means no limit, so this returns every row of job-2.
  EXPECT_EQ(DumpAll(store->SelectTransferFileInfoPage(kTransferId, "job-2", 0, 0)), DumpAll({saved[5]}));
  // 1199 rows remain, so the page from offset 1000 holds 199. The unsigned literal makes the
  // expected value unsigned, like size().
  EXPECT_EQ(store->SelectTransferFileInfoPage(kTransferId, "job-1", 1000, 1000).size(), kRecords - 1 - 1000u);
  // Without a limit the offset is ignored and all 1199 rows come back. SelectVirtualFileInfoPage
  // behaves differently: it applies the offset even then.
  EXPECT_EQ(store->SelectTransferFileInfoPage(kTransferId, "job-1", 1000, 0).size(), kRecords - 1u)
      << "an offset counts only with a limit";
}

TEST_F(UploadFileRecordStoreTest, AFileGetsItsSavedProgressBack) {
  const auto store = OpenStore();
  // Index 3 gives an encrypted record (3 % 7 == 3) that is marked completed and has slice size
  // 4096, so the values compared below differ from zero and false.
  const auto saved = SampleFile(3);
  ASSERT_TRUE(store->UpsertTransferFileInfo(kTransferId, "job-1", saved));
  saved->SetTransferPass(true);
  saved->SetTransferBytes(777);
  ASSERT_TRUE(store->UpsertTransferFileInfo(kTransferId, "job-1", saved)) << "the second save rewrites the row";
  // One row with 777 in place of the first save's 9 (3 * 3) shows that the second save updated the
  // row and did not add another.
  EXPECT_EQ(Sqlite3(UploadFile(), "SELECT COUNT(*), transferBytes, isTransferPass FROM transferFileInfo_table"),
            "1|777|1");

  // The file as a new job builds it: identity only.
  boost::shared_ptr<CUploadFileInfo> fresh(new CEncryptFileInfo);
  // Row id, path and size are what finds the row. The unique id is not set here, because it is one
  // of the values the read brings back.
  fresh->SetRowId(saved->GetRowId());
  fresh->SetFilePath(saved->GetFilePath());
  fresh->SetFileSize(saved->GetFileSize());
  fresh->SetCrypt(true);
  ASSERT_TRUE(store->SelectTransferFileInfo(kTransferId, fresh));
  EXPECT_EQ(fresh->GetUniqueId(), saved->GetUniqueId());
  EXPECT_EQ(fresh->GetNewFileName(), saved->GetNewFileName());
  EXPECT_EQ(fresh->GetServerFilePath(), saved->GetServerFilePath());
  EXPECT_EQ(fresh->GetSliceSize(), saved->GetSliceSize());
  EXPECT_EQ(fresh->GetUploadId(), saved->GetUploadId());
  EXPECT_EQ(fresh->IsTransferCompleted(), saved->IsTransferCompleted());
  EXPECT_FALSE(fresh->IsTransferPass()) << "isTransferPass is saved but not taken back";
  EXPECT_EQ(fresh->GetTransferBytes(), 0u) << "only the progress columns are read";
  // The two saves so far have left this column NULL. Only SetFirstTransferCompleted gives it a
  // value.
  EXPECT_EQ(Sqlite3(UploadFile(), "SELECT isFirstTransferCompleted IS NULL FROM transferFileInfo_table"), "1");

  // Storing false writes 0 and not NULL, which the query after the next save confirms.
  ASSERT_TRUE(store->SetFirstTransferCompleted(kTransferId, saved, false));
  ASSERT_TRUE(store->SelectTransferFileInfo(kTransferId, fresh));
  EXPECT_FALSE(fresh->IsFirstTransferCompleted());
  ASSERT_TRUE(store->UpsertTransferFileInfo(kTransferId, "job-1", saved));
  EXPECT_EQ(Sqlite3(UploadFile(), "SELECT isFirstTransferCompleted FROM transferFileInfo_table"), "0")
      << "a save leaves the flag";

  // Another path is another file: a new row, the old one stays; a file
  // never saved is left as it is.
  boost::shared_ptr<CUploadFileInfo> other(new CUploadFileInfo);
  other->SetRowId(saved->GetRowId());
  other->SetFilePath(L"/elsewhere");
  other->SetFileSize(saved->GetFileSize());
  // True means only that the lookup ran. Nothing matched, because the path differs although row id
  // and size are the same, so a caller has to look at the unique id to learn whether a row was
  // found.
  EXPECT_TRUE(store->SelectTransferFileInfo(kTransferId, other));
  EXPECT_EQ(other->GetUniqueId(), "");
  // Setting the flag for a file that has no row also counts as success.
  EXPECT_TRUE(store->SetFirstTransferCompleted(kTransferId, other, true));
  ASSERT_TRUE(store->UpsertTransferFileInfo(kTransferId, "job-1", other));
  EXPECT_EQ(store->GetTransferFileInfoCount(kTransferId, "job-1"), 2);
  EXPECT_EQ(store->GetTransferFileInfoCount(kTransferId, "nobody"), 0);
  EXPECT_EQ(store->GetTransferFileInfoCount("", "job-1"), 0);
}

TEST_F(UploadFileRecordStoreTest, ARowThatDoesNotConvertReadsAsAbsent) {
  const auto store = OpenStore();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->UpsertTransferFileInfo(kTransferId, "job-1", SampleFile(i)));
  // One number column and one flag column are damaged, in different rows, so both kinds of
  // conversion are tested. Record 0 stays intact.
  Sqlite3(UploadFile(), "UPDATE transferFileInfo_table SET sliceSize = 'lots' WHERE uniqueId = 'unique-1'");
  Sqlite3(UploadFile(), "UPDATE transferFileInfo_table SET isCrypt = 'maybe' WHERE uniqueId = 'unique-2'");
  const auto page = store->SelectTransferFileInfoPage(kTransferId, "job-1", 0, 1000);
  // A bad row is dropped from the page without failing the read, so a page can hold fewer records
  // than there are matching rows.
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(Dump(*page[0]), Dump(*SampleFile(0)));

  // SampleFile gives the same values for the same index, so this has the key of the damaged row
  // without reading it from the file.
  const auto damaged = SampleFile(1);
  boost::shared_ptr<CUploadFileInfo> fresh(new CUploadFileInfo);
  fresh->SetRowId(damaged->GetRowId());
  fresh->SetFilePath(damaged->GetFilePath());
  fresh->SetFileSize(damaged->GetFileSize());
  // The result is the same as for a file that was never saved: true, with the object untouched.
  // The log entry checked below is what tells the two cases apart.
  EXPECT_TRUE(store->SelectTransferFileInfo(kTransferId, fresh));
  EXPECT_EQ(fresh->GetUniqueId(), "") << "nothing of the row is taken";
  EXPECT_NE(ErrorLog().find("does not convert"), std::string::npos) << ErrorLog();
}

TEST_F(UploadFileRecordStoreTest, NothingHappensWhileTheFileIsNotOpenOrForARefusedTransferId) {
  const auto store = OpenStore();
  const auto file = SampleFile(1);
  ASSERT_TRUE(store->UpsertTransferFileInfo(kTransferId, "job-1", file));
  store->CloseTransferUploadFileInfoDB(kTransferId);
  EXPECT_FALSE(store->UpsertTransferFileInfo(kTransferId, "job-1", file));
  EXPECT_FALSE(store->SelectTransferFileInfo(kTransferId, file));
  EXPECT_TRUE(store->SelectTransferFileInfoPage(kTransferId, "job-1", 0, 10).empty());
  // A count of 0 can therefore mean either no rows or a file that is not open.
  EXPECT_EQ(store->GetTransferFileInfoCount(kTransferId, "job-1"), 0);
  EXPECT_FALSE(store->SetFirstTransferCompleted(kTransferId, file, true));
  // Calls on a closed file fail quietly, unlike the refused ids below, which are logged.
  EXPECT_EQ(ErrorLog(), "");

  // The transfer id names a folder under transferInfo, so ids that would lead to another folder
  // are refused, and so is one that carries SQL text.
  for (const std::string id : {"../x", "a/b", ".", "x'); DROP TABLE transferFileInfo_table;--"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(store->UpsertTransferFileInfo(id, "job-1", file));
    EXPECT_FALSE(store->SelectTransferFileInfo(id, file));
    EXPECT_TRUE(store->SelectTransferFileInfoPage(id, "job-1", 0, 10).empty());
    EXPECT_EQ(store->GetTransferFileInfoCount(id, "job-1"), 0);
    EXPECT_FALSE(store->SetFirstTransferCompleted(id, file, true));
  }
  EXPECT_NE(ErrorLog().find("UpsertTransferFileInfo: refused transferId \"../x\""), std::string::npos);
  // The row saved before the close is still there, so neither the failed calls nor the refused ids
  // changed the table.
  EXPECT_EQ(Sqlite3(UploadFile(), "SELECT COUNT(*) FROM transferFileInfo_table"), "1");
}

}  // namespace
