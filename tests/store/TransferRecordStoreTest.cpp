// Transfer records in the store's shared "transferInfo" file: a record saved
// by one process and loaded by another, secrets never in clear on disk,
// older files and damaged rows, flags, the duplicate decision, and transfer
// ids that are not one plain folder name.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "common/InstallSecret.h"
#include "store/TransferInfoDBManager.h"
#include "tests/store/StoreTestSupport.h"
#include "tests/transfer/model/RequestRecordDump.h"
#include "transfer/model/TransferDownloadInfo.h"
#include "transfer/model/TransferInfo.h"
#include "transfer/model/WebpageTransferInfo.h"

namespace {

namespace fs = std::filesystem;
using velo::test::ColumnCount;
using velo::test::ListTree;
using velo::test::ReadFile;
using velo::test::Sqlite3;
using velo::test::WriteFile;

// Saves transfer records through the store and checks them three ways: loaded back through the
// store, read raw with the sqlite3 program, and loaded in a child process that runs one test of
// this same executable. A record has a base row and, for job classes, a second job row, and many
// cases turn on what happens when only one of them is there or readable. The two environment names
// below carry the store root and the dump path to the child. Most tests open the store through the
// fixture's OpenStore, after first planting an older file where one is needed.
constexpr char kRootEnv[] = "VELO_STORE_CHILD_ROOT";
constexpr char kDumpEnv[] = "VELO_STORE_CHILD_DUMP";
// Fixed, so that the child process knows which record to load without being told.
constexpr char kTransferId[] = "0b6a7c1e-2f44-4a8e-9c3d-5e6f7a8b9c0d";
// Would end a quoted SQL literal and drop a table if it were pasted into a statement. It serves
// both as an ordinary column value, which must come back whole, and as a transferId, which must be
// refused.
constexpr char kInjection[] = "x'); DROP TABLE transferInfo_table;--";

// An upload request with a quote in a plain column, a cookie, a login and
// custom headers; every protected value carries a marker "SECRETn".
boost::shared_ptr<CTransferInfo> SampleUpload(const std::string& transferId) {
  boost::shared_ptr<CTransferInfo> info(new CTransferInfo(transferId));
  // The markers sit in the server's query, the cookie, the login id, the password and a custom
  // header, so each can be searched for separately in the file's bytes. The userid stays in a
  // plain column and has none.
  info->requestParams = LR"({
    "action": "upload",
    "transferServer": "https://transfer.example.test/up?SECRET1",
    "userid": "O'Brien",
    "cookie": "JSESSIONID=SECRET2",
    "nId": "login-SECRET3",
    "nPass": "pass-SECRET4",
    "customHeader": {"X-Token": "SECRET5"},
    "scheduleId": "schedule-7",
    "isMerge": true,
    "advanced": {"security": true}
  })";
  EXPECT_TRUE(info->ParseRequest()) << info->GetParseError();
  // These values are not in the request text, so parsing it again cannot restore them; a loaded
  // record has them only if their columns were saved and read.
  info->InitTransferTimes();
  info->dataSubDir = L"2024-05-06";
  info->retryTransferCount = 3;
  return info;
}

// One "key=value" line for each stored field. Both processes use this function, so comparing two
// texts compares whole records, and a mismatch names the field that differs.
std::string Dump(const CTransferInfo& info) {
  std::string text;
  for (const auto& [key, value] : reqdump::StoredFields(info)) text += key + "=" + value + "\n";
  return text;
}

// The record table as the first version made it.
constexpr char kFirstVersionColumns[] =
    "transferId TEXT PRIMARY KEY, requestParams TEXT, transferInfoType INTEGER, firstTransferTime TEXT, "
    "lastTransferTime TEXT, retryTransferCount INTEGER, action TEXT, transferServer TEXT, monitorServer TEXT, "
    "responseServer TEXT, rootPath TEXT, savePath TEXT, dataSubDir TEXT, monitoringPath TEXT, userId TEXT, "
    "userPart TEXT, serverHost TEXT, serverId TEXT, serverGroupId TEXT, duplicationFile INTEGER, "
    "targetSubMode TEXT, inputDir TEXT, specificFile INTEGER, regularExpression TEXT, ignoreCase INTEGER, "
    "security INTEGER, integritySlice TEXT, integrityFile TEXT, callbackUrl TEXT, callbackExecute TEXT, "
    "callbackRequestBody TEXT, mftExtraData TEXT, isUpload INTEGER, isStream INTEGER, product TEXT";

class TransferRecordStoreTest : public velo::test::StoreTest {
 protected:
  // The failure is reported with EXPECT because a function that returns a value cannot use gtest's
  // ASSERT; the store is handed back either way.
  boost::shared_ptr<CTransferInfoDBManager> OpenStore() {
    auto store = NewStore();
    EXPECT_TRUE(store->Initialize());
    return store;
  }
};

// The loading side, run only as a child of the test below.
TEST(TransferRecordStoreChild, LoadAndDump) {
  const char* root = std::getenv(kRootEnv);
  const char* dump = std::getenv(kDumpEnv);
  // In a normal run the variables are unset and the test is skipped. A skipped test still exits
  // with 0, which is why the parent also checks that the dump file exists.
  if (root == nullptr || dump == nullptr) GTEST_SKIP() << "runs only as a child process";
  // Built by hand because this test has no fixture: the root is the parent's, not a temporary one
  // of its own.
  boost::shared_ptr<CTransferInfoDBManager> store(new CTransferInfoDBManager);
  store->rootFolder = root;
  ASSERT_TRUE(store->Initialize());
  const auto loaded = boost::dynamic_pointer_cast<CTransferInfo>(store->SelectTransferInfo(kTransferId));
  ASSERT_TRUE(loaded);
  // The file is written only after the load succeeded, so its presence tells the parent that a
  // record was really read.
  WriteFile(dump, Dump(*loaded));
}

TEST_F(TransferRecordStoreTest, ARecordSavedHereLoadsEqualInAnotherProcessAndNoSecretIsInClear) {
  const auto store = OpenStore();
  const auto original = SampleUpload(kTransferId);
  ASSERT_TRUE(store->ReplaceTransferBaseInfo(original));

  // Neither the file nor its write-ahead log shows a protected value.
  std::string bytes;
  // In WAL mode a fresh row may still be only in the log while the store is open, so the main file
  // alone would not prove anything.
  for (const char* name : {"transferInfo", "transferInfo-wal"})
    if (fs::exists(StoreFile(name))) bytes += ReadFile(StoreFile(name));
  // A control for the searches below: if the plain user name could not be found, not finding the
  // secrets would mean nothing.
  ASSERT_NE(bytes.find("O'Brien"), std::string::npos) << "the check can see plain columns";
  for (const char* secret : {"SECRET1", "SECRET2", "SECRET3", "SECRET4", "SECRET5"})
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  // Searching for an empty text succeeds at position 0, so this also fails if the record has no
  // key at all.
  EXPECT_EQ(bytes.find(original->key), std::string::npos);
  EXPECT_EQ(Sqlite3(StoreFile("transferInfo"), "SELECT userId FROM transferBaseInfo_table"), "O'Brien");

  const fs::path dump = veloRoot_.path() / "dump";
  // The store here is still open, so the child reads the file while another process holds it.
  const auto result = velo::test::RunTestInChild("TransferRecordStoreChild.LoadAndDump", {{kRootEnv, root_.string()}, {kDumpEnv, dump.string()}});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  // Exit code 0 alone is not enough: the child also returns it when it skips.
  ASSERT_TRUE(fs::exists(dump)) << result.output;
  EXPECT_EQ(ReadFile(dump), Dump(*original));
}

TEST_F(TransferRecordStoreTest, EachRequestClassComesBackAsItself) {
  const auto store = OpenStore();
  boost::shared_ptr<CTransferDownloadInfo> download(new CTransferDownloadInfo("down-1"));
  download->requestParams = LR"({"action":"download","relayTransferId":"relay-9","stream":true})";
  ASSERT_TRUE(download->ParseDownloadRequest());
  EXPECT_TRUE(store->ReplaceTransferBaseInfo(download));
  boost::shared_ptr<CTransferBaseInfo> base(new CTransferBaseInfo("base-1"));
  base->userId = L"plain";
  // False does not mean that nothing was written: the base row is saved and loads further down.
  // Only the job row is missing, as this class has none.
  EXPECT_FALSE(store->ReplaceTransferBaseInfo(base)) << "a base record has no job row";
  boost::shared_ptr<CWebpageTransferInfo> page(new CWebpageTransferInfo("page-1"));
  // The same holds for the page record: the save reports failure, but its base row can still be
  // read below.
  EXPECT_FALSE(store->ReplaceTransferBaseInfo(page));

  const auto loadedDownload = boost::dynamic_pointer_cast<CTransferDownloadInfo>(store->SelectTransferInfo("down-1"));
  ASSERT_TRUE(loadedDownload);
  EXPECT_EQ(loadedDownload->relayTransferId, "relay-9") << "the request was parsed again";
  EXPECT_TRUE(loadedDownload->isStream);
  // The stored class code picks the class to build, so this one comes back as the base class
  // without a job row.
  const auto loadedBase = store->SelectTransferInfo("base-1");
  ASSERT_TRUE(loadedBase);
  EXPECT_EQ(loadedBase->transferInfoType, TRANSFER_INFO_BASE);
  EXPECT_EQ(loadedBase->userId, L"plain");
  EXPECT_FALSE(store->SelectTransferInfo("page-1")) << "class code 3 is not recreated";
  EXPECT_TRUE(store->SelectTransferBaseInfo("page-1")) << "its base row stays written";
  EXPECT_FALSE(store->SelectTransferInfo("nobody"));
}

TEST_F(TransferRecordStoreTest, AnOlderFileGainsTheMissingColumnsAndARowThatDoesNotConvertReadsAsAbsent) {
  fs::create_directories(root_ / "transferInfo");
  // Three rows, two of them damaged on purpose. SQLite keeps a text that is not a number as text
  // even in an INTEGER column, so 'x' and 'many' really end up in the file.
  Sqlite3(StoreFile("transferInfo"),
          std::string("CREATE TABLE transferBaseInfo_table(") + kFirstVersionColumns +
              "); INSERT INTO transferBaseInfo_table (transferId, transferInfoType, userId, retryTransferCount) "
              "VALUES ('good', 1, 'kept', 2), ('bad', 'x', 'lost', 0), ('worse', 0, 'lost', 'many')");
  // Confirms the starting point: 35 columns here and 79 after the store has opened the file, so 44
  // are added.
  ASSERT_EQ(ColumnCount(StoreFile("transferInfo"), "transferBaseInfo_table"), 35);

  const auto store = OpenStore();
  EXPECT_EQ(ColumnCount(StoreFile("transferInfo"), "transferBaseInfo_table"), 79);
  // The row existed before these columns did, so the values shown can only be the defaults the
  // columns were added with.
  EXPECT_EQ(Sqlite3(StoreFile("transferInfo"),
                    "SELECT retryCount, retryDelay, socketTimeoutSecond, checkOptimizationSessionTime, "
                    "optimizationSessionCount, isHighSpeed FROM transferBaseInfo_table WHERE transferId = 'good'"),
            "10|5|60|1000|1|1");

  const auto good = store->SelectTransferInfo("good");
  ASSERT_TRUE(good) << "a request without its job row loads with its base row";
  EXPECT_EQ(good->userId, L"kept");
  EXPECT_EQ(good->retryTransferCount, 2);
  EXPECT_EQ(good->retryCount, 10);
  // One row fails on its class code and the other on a plain number; both read as absent instead
  // of loading with a made-up value.
  EXPECT_FALSE(store->SelectTransferInfo("bad"));
  EXPECT_FALSE(store->SelectTransferInfo("worse"));
  // The id list still names rows that cannot be loaded, so a caller must expect a listed id to
  // give no record. The ids are sorted because the test does not depend on their order.
  std::vector<std::string> ids = store->SelectTransferIdList();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"bad", "good", "worse"}));
  const std::string log = ErrorLog();
  EXPECT_NE(log.find("transfer bad has the class code \"x\""), std::string::npos) << log;
  EXPECT_NE(log.find("record of transfer worse holds a value that does not convert"), std::string::npos) << log;
}

// Whose a page transfer is: recorded once (a later account's record does
// not replace the first), kept by the store after the transfer's records go
// (only its release deletes it), read back by a new store, and made in a
// file of an earlier version that had no place for it, whose rows stay
// readable.
TEST_F(TransferRecordStoreTest, TheOwnerOfATransferIsKeptFirstComeAndOutlivesItsRecords) {
  fs::create_directories(root_ / "transferInfo");
  Sqlite3(StoreFile("transferInfo"),
          std::string("CREATE TABLE transferBaseInfo_table(") + kFirstVersionColumns +
              "); INSERT INTO transferBaseInfo_table (transferId, transferInfoType) VALUES ('old', 0)");
  {
    // This store lives only in the inner block, so the reads after it come from a newly opened
    // store and not from anything kept in memory.
    const auto store = OpenStore();
    EXPECT_TRUE(store->SelectTransferInfo("old")) << "the earlier version's row reads as before";
    EXPECT_FALSE(store->SelectTransferOwner("old")) << "an earlier version recorded no owner";
    ASSERT_TRUE(store->ReplaceTransferBaseInfo(SampleUpload("t1")));
    ASSERT_TRUE(store->InsertTransferOwner("t1", "1001:1001:1001"));
    // Success here does not mean that the owner was taken over: the call returns true while the
    // first owner stays, as the next line shows.
    EXPECT_TRUE(store->InsertTransferOwner("t1", "1002:1002:1002"));
    EXPECT_EQ(store->SelectTransferOwner("t1"), std::optional<std::string>("1001:1001:1001"));
    // Removes the record but not the owner, which the second store still finds below.
    ASSERT_TRUE(store->DeleteTransferInfo("t1"));
    // An owner needs a plain transferId like any other record.
    EXPECT_FALSE(store->InsertTransferOwner(kInjection, "1001:1001:1001"));
  }
  const auto store = OpenStore();
  EXPECT_FALSE(store->SelectTransferInfo("t1"));
  EXPECT_EQ(store->SelectTransferOwner("t1"), std::optional<std::string>("1001:1001:1001"));
  EXPECT_FALSE(store->SelectTransferOwner("t2"));
  ASSERT_TRUE(store->InsertTransferOwner("t3", "service"));
  // "t1" is listed although its record is gone, and "old" is not, because it has a record but no
  // owner.
  EXPECT_EQ(store->SelectTransferOwnerIdList(), (std::vector<std::string>{"t1", "t3"}));
  EXPECT_TRUE(store->DeleteTransferOwner("t1"));
  EXPECT_TRUE(store->DeleteTransferOwner("t1")) << "none left is no failure";
  EXPECT_FALSE(store->SelectTransferOwner("t1"));
  EXPECT_EQ(store->SelectTransferOwnerIdList(), (std::vector<std::string>{"t3"}));
}

// What the store holds of a transfer (its record, its folder of
// per-transfer files, a resume-list row naming it, its relay file list),
// and the notice, with the transferId, each time some of it goes: from
// removing one kind of per-transfer file, deleting the record, the relay
// list or a resume-list row, or a resume-list row that another transfer
// takes over.
TEST_F(TransferRecordStoreTest, WhatTheStoreHoldsOfATransferAndANoticeWhenSomeOfItGoes) {
  std::vector<std::string> notices;
  // The listener is shared by all stores and holds notices by reference. Locals are destroyed in
  // reverse order, so unlisten, declared after the vector, clears the listener while the vector
  // still exists. A shared_ptr with a deleter calls it even for a null pointer.
  CTransferInfoDBManager::SetTransferStateRemovedListener(
      [&](const std::string& transferId) { notices.push_back(transferId); });
  // Whatever way the test ends, the listener does not outlive it.
  const std::shared_ptr<void> unlisten(nullptr,
                                       [](void*) { CTransferInfoDBManager::SetTransferStateRemovedListener(nullptr); });
  const auto store = OpenStore();
  const std::wstring user = L"someone";
  const std::string domain = "https://page.test/app";
  // The steps build on each other: first each kind of state is added for its own transfer, then
  // each is taken away. Inserting or reordering one changes what the later ones must hold.
  const struct Step {
    const char* what;
    std::function<bool()> act;
    // The exact notices of this step alone. Steps that only add state, or write the same row
    // again, expect none, and a removal expects its transferId once.
    std::vector<std::string> noticed;
    std::vector<std::string> held;  // of t1..t4, after the step
  } steps[] = {
      {"nothing yet", [] { return true; }, {}, {}},
      {"a record", [&] { return store->ReplaceTransferBaseInfo(SampleUpload("t1")); }, {}, {"t1"}},
      {"per-transfer files", [&] { return store->OpenTransferUploadFileInfoDB("t2"); }, {}, {"t1", "t2"}},
      {"a resume-list row", [&] { return store->UpsertDomainInfo(domain, "t3", L"[]", "", user, true); }, {},
       {"t1", "t2", "t3"}},
      {"the same row again", [&] { return store->UpsertDomainInfo(domain, "t3", L"[1]", "", user, true); }, {},
       {"t1", "t2", "t3"}},
      {"a relay list",
       [&] { return store->ReplaceRelayFileList(boost::make_shared<CRelayFileList>("t4", L"https://r.test/", L"[]", 0)); },
       {},
       {"t1", "t2", "t3", "t4"}},
      {"the record deleted", [&] { return store->DeleteTransferInfo("t1"); }, {"t1"}, {"t2", "t3", "t4"}},
      {"the files removed",
       [&] {
         // The removal's outcome is judged by the notice and the held list, so the step itself
         // just reports true.
         store->RemoveTransferUploadFileInfoDB("t2");
         return true;
       },
       {"t2"},
       {"t3", "t4"}},
      {"the row taken over", [&] { return store->UpsertDomainInfo(domain, "t1", L"[]", "", user, true); }, {"t3"},
       {"t1", "t4"}},
      {"the row deleted", [&] { return store->DeleteDomainInfo(domain, "", user, true); }, {"t1"}, {"t4"}},
      {"the relay list deleted", [&] { return store->DeleteRelayFileList("t4"); }, {"t4"}, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Emptied before each step, so a late or repeated notice is not mistaken for part of another
    // step.
    notices.clear();
    // Ends the test on the first failed step, since the later ones would start from the wrong
    // state.
    ASSERT_TRUE(step.act());
    EXPECT_EQ(notices, step.noticed);
    std::vector<std::string> held;
    // Asked in the fixed order t1 to t4, so the held lists in the table must keep that order.
    // After the row is taken over, for example, t3 is gone and t1 is back, though its record was
    // deleted earlier: one resume-list row is enough to hold it.
    for (const char* id : {"t1", "t2", "t3", "t4"})
      if (store->HoldsTransferState(id)) held.push_back(id);
    EXPECT_EQ(held, step.held);
  }
}

TEST_F(TransferRecordStoreTest, AJobRowThatDoesNotConvertLeavesTheBaseRow) {
  const auto store = OpenStore();
  ASSERT_TRUE(store->ReplaceTransferBaseInfo(SampleUpload("t1")));
  // Damages only the job row, behind the open store's back. The text 'yes' stays text in the
  // column and cannot be read as a number.
  Sqlite3(StoreFile("transferInfo"), "UPDATE transferInfo_table SET mergeTransfer = 'yes' WHERE transferId = 't1'");
  // The cast still succeeds because the class comes from the base row, which is intact.
  const auto loaded = boost::dynamic_pointer_cast<CTransferInfo>(store->SelectTransferInfo("t1"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->userId, L"O'Brien");
  // The job row counts as a whole: one value that does not convert drops all of it, and the
  // request is not parsed either.
  EXPECT_FALSE(loaded->mergeTransfer) << "nothing of the job row";
  EXPECT_TRUE(loaded->request.IsNull());
  EXPECT_NE(ErrorLog().find("job row of transfer t1"), std::string::npos);
}

TEST_F(TransferRecordStoreTest, FlagsAndTheDuplicateDecision) {
  const auto store = OpenStore();
  const auto info = SampleUpload("t1");
  ASSERT_TRUE(store->ReplaceTransferBaseInfo(info));
  EXPECT_FALSE(store->IsSentFileInfoList("t1"));
  // An unknown transfer reads as false, just like one whose flag is not set, so the answer cannot
  // tell the two apart.
  EXPECT_FALSE(store->IsSentFileInfoList("other")) << "no record";

  EXPECT_TRUE(store->SetSentFileInfoList("t1", true));
  EXPECT_TRUE(store->IsSentFileInfoList("t1"));
  EXPECT_TRUE(store->SetFinishAddDownloadFiles("t1", true));
  EXPECT_TRUE(store->SetStopRetry("t1", true));
  EXPECT_EQ(Sqlite3(StoreFile("transferInfo"), "SELECT isStopRetry FROM transferBaseInfo_table"), "1");
  EXPECT_TRUE(store->SetSentFileInfoList("other", true)) << "no row matched, still a success";

  // A save rewrites the base flags from the info; the job row keeps
  // finishAddDownloadFiles.
  ASSERT_TRUE(store->ReplaceTransferBaseInfo(info));
  // The info object never learned of the flag set through the store, so saving it again turns the
  // flag off. Code that sets flags this way must not save an older copy afterwards.
  EXPECT_FALSE(store->IsSentFileInfoList("t1"));
  EXPECT_TRUE(store->IsFinishAddDownloadFiles("t1"));

  bool isAllCheck = true;
  int duplicationType = 9;
  store->SelectDuplicationInfo("t1", isAllCheck, duplicationType);
  EXPECT_TRUE(isAllCheck);
  EXPECT_EQ(duplicationType, 9) << "no decision: the outputs stay";
  // Two decisions for one transfer: the second must replace the first, so the select gives true
  // and 2, not false and 3.
  EXPECT_TRUE(store->ReplaceDuplicationInfo("t1", false, 3));
  EXPECT_TRUE(store->ReplaceDuplicationInfo("t1", true, 2));
  store->SelectDuplicationInfo("t1", isAllCheck, duplicationType);
  EXPECT_TRUE(isAllCheck);
  EXPECT_EQ(duplicationType, 2);
  EXPECT_EQ(Sqlite3(StoreFile("transferInfo"), "SELECT typeof(duplicationType) FROM DuplicationInfo_table"),
            "integer");
  EXPECT_TRUE(store->DeleteDuplicationInfo("t1"));
  // Set to the opposite of the deleted decision, so a row that was still there would turn it back
  // to true.
  isAllCheck = false;
  store->SelectDuplicationInfo("t1", isAllCheck, duplicationType);
  EXPECT_FALSE(isAllCheck);

  EXPECT_TRUE(store->DeleteTransferInfo("t1"));
  EXPECT_FALSE(store->SelectTransferBaseInfo("t1"));
  // Deleting a transfer takes both of its rows, so no job row is left behind without a base row.
  EXPECT_EQ(Sqlite3(StoreFile("transferInfo"), "SELECT count(*) FROM transferInfo_table"), "0");
  EXPECT_TRUE(store->DeleteTransferInfo("t1")) << "nothing left to delete is a success";
}

TEST_F(TransferRecordStoreTest, NumbersAreStoredAsNumbersAndTextsAsTheyAre) {
  const auto store = OpenStore();
  const auto info = SampleUpload("t1");
  // The hostile text goes in as ordinary data and has to survive the round trip character for
  // character.
  info->dataSubDir = Utf8ToWide(kInjection);
  ASSERT_TRUE(store->ReplaceTransferBaseInfo(info));
  // typeof reports how SQLite stored each value, not what the column declares, so a number saved
  // as text would show here.
  EXPECT_EQ(Sqlite3(StoreFile("transferInfo"),
                    "SELECT typeof(transferInfoType), typeof(isUpload), typeof(retryCount), typeof(userId) "
                    "FROM transferBaseInfo_table"),
            "integer|integer|integer|text");
  EXPECT_EQ(Sqlite3(StoreFile("transferInfo"), "SELECT typeof(mergeTransfer), scheduleId FROM transferInfo_table"),
            "integer|schedule-7");
  const auto loaded = store->SelectTransferInfo("t1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(WideToUtf8(loaded->dataSubDir), kInjection);
  // The table that the text names for dropping is still there, with all its columns.
  EXPECT_EQ(ColumnCount(StoreFile("transferInfo"), "transferInfo_table"), 14);
}

TEST_F(TransferRecordStoreTest, TransferIdsThatAreNotOnePlainFolderNameAreRefused) {
  const auto store = OpenStore();
  ASSERT_TRUE(store->ReplaceTransferBaseInfo(SampleUpload("t1")));
  // Taken while the store holds one good record, so the comparison at the end would also notice
  // damage to that record's row or files.
  const auto before = ListTree(root_);
  const std::string contentBefore = Sqlite3(StoreFile("transferInfo"), "SELECT transferId FROM transferBaseInfo_table");

  // Parent and sub-folder paths, the empty name, the two dot names, a quoted statement and a name
  // of 129 characters. The ids become folder names below the store, so one such as "../x" would
  // lead out of the store's folder.
  const std::vector<std::string> ids = {"../x", "a/b", "", ".", "..", kInjection, std::string(129, 'a')};
  for (const std::string& id : ids) {
    SCOPED_TRACE("transferId \"" + id + "\"");
    bool isAllCheck = false;
    int duplicationType = 4;
    // The request itself is valid and parses; only the id can be the reason for the refusal.
    EXPECT_FALSE(store->ReplaceTransferBaseInfo(SampleUpload(id)));
    EXPECT_FALSE(store->SetSentFileInfoList(id, true));
    EXPECT_FALSE(store->SetStopRetry(id, true));
    EXPECT_FALSE(store->SetFinishAddDownloadFiles(id, true));
    EXPECT_FALSE(store->ReplaceDuplicationInfo(id, true, 1));
    // Deleting an unknown but plain id counts as success, so false here means that the id was
    // refused before any lookup.
    EXPECT_FALSE(store->DeleteTransferInfo(id));
    EXPECT_FALSE(store->DeleteDuplicationInfo(id));
    EXPECT_FALSE(store->SelectTransferInfo(id));
    EXPECT_FALSE(store->SelectTransferBaseInfo(id));
    store->SelectDuplicationInfo(id, isAllCheck, duplicationType);
    // The output parameter keeps its start value, as it does when a transfer has no decision.
    EXPECT_EQ(duplicationType, 4);
    EXPECT_FALSE(store->IsSentFileInfoList(id));
    EXPECT_FALSE(store->IsFinishAddDownloadFiles(id));
  }
  // The listing covers the whole root and not just the store folder, so a path built from "../x",
  // which would land directly in the root, would be seen.
  EXPECT_EQ(ListTree(root_), before);
  EXPECT_EQ(Sqlite3(StoreFile("transferInfo"), "SELECT transferId FROM transferBaseInfo_table"), contentBefore);
  const std::string log = ErrorLog();
  // The log names both the operation and the refused id, and it does so for the empty id too.
  EXPECT_NE(log.find("SelectTransferInfo: refused transferId \"../x\""), std::string::npos) << log;
  EXPECT_NE(log.find("ReplaceTransferBaseInfo: refused transferId \"\""), std::string::npos) << log;
}

TEST_F(TransferRecordStoreTest, WithoutTheInstallSecretNothingIsWritten) {
  // Opened while the secret is still in order, so the failure below comes from the save and not
  // from Initialize.
  const auto store = OpenStore();
  const fs::path damaged = veloRoot_.path() / "damaged-config";
  fs::create_directories(damaged / "keys");
  // A key file that exists but is damaged: the save must fail and not go on without a usable
  // secret.
  WriteFile(damaged / "keys" / "record.key", "short");
  SetInstallSecretFolder(damaged.string());
  // The result is kept and checked only after the folder is set back, because that setting is
  // shared by the whole process.
  const bool written = store->ReplaceTransferBaseInfo(SampleUpload("t1"));
  SetInstallSecretFolder("");  // back to the default below the test's root
  EXPECT_FALSE(written);
  // Read with the default folder in force again, so an absent record means that no row was
  // written, not that one could not be decoded.
  EXPECT_FALSE(store->SelectTransferBaseInfo("t1"));
  EXPECT_NE(ErrorLog().find("install secret is unavailable"), std::string::npos);
}

}  // namespace
