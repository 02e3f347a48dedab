// The MFT message store on real SQLite files in a temporary VELOTRA_ROOT:
// rows and settings as stored (read back here, in another process and by the
// sqlite3 command line), the idx rules, older files, hostile values and the
// protected columns.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "notify/MFTInfoDBManager.h"
#include "notify/MFTInfoQueue.h"
#include "tests/store/StoreTestSupport.h"
#include "transfer/job/MFTTransferInfo.h"
#include "transfer/model/UploadFileInfo.h"

namespace {

namespace fs = std::filesystem;
using velo::test::Mode;
using velo::test::ReadFile;
using velo::test::Sqlite3;

// The parent test hands its root folder and the path of the result file to the child process
// through these two environment variables; ReadSettings skips itself when either is not set.
constexpr char kChildRoot[] = "VELO_MFT_CHILD_ROOT";
constexpr char kChildDump[] = "VELO_MFT_CHILD_DUMP";

// The settings as the test compares them.
std::string Dump(const CPropertyDataBase& o) {
  // The fields are joined with "|", and MTLog becomes 1 or 0. A setting that is not listed here is
  // not compared by SettingsReadBackInAnotherProcess, so a newly stored one has to be added both
  // here and in Settings.
  return WideToUtf8(o.MFTServerURL) + "|" + o.browserInfo + "|" + std::to_string(o.connectTimeoutSecond) + "|" +
         std::to_string(o.socketTimeoutSecond) + "|" + o.charset + "|" + o.userAgent + "|" + o.cookie + "|" +
         o.JSessionId + "|" + (o.MTLog ? "1" : "0") + "|" + o.origin + "|" + o.referer;
}

boost::shared_ptr<CPropertyDataBase> Settings(const std::string& url) {
  // The values are picked to be awkward to store: single quotes, which would end an SQL text
  // literal, and the two UTF-8 bytes C3 A9, a character outside ASCII.
  auto o = boost::make_shared<CPropertyDataBase>();
  o->MFTServerURL = Utf8ToWide(url);
  o->browserInfo = "Browser 'quoted' \xC3\xA9";
  o->connectTimeoutSecond = 7;
  o->socketTimeoutSecond = 90;
  o->charset = "EUC-KR";
  // This one has to stay readable in the file: MessagesComeBackFromANewStoreAsStored looks for it
  // to prove that its byte search works.
  o->userAgent = "Agent O'Brien";
  // The cookie, session, origin and referer texts are markers which the same test must not find in
  // the raw bytes of the files. Changing one here without changing the list there would make that
  // check pass for nothing.
  o->cookie = "COOKIE_SECRET=1";
  o->JSessionId = "SESSION_SECRET";
  o->MTLog = true;
  o->origin = "https://origin.example";
  o->referer = "https://referer.example/REFERER_PATH";
  return o;
}

class MFTInfoDBManagerTest : public velo::test::StoreTest {
 protected:
  std::string Root() const { return root_.string(); }
  fs::path File(const char* name) const { return root_ / "mftInfo" / name; }
  // Opens both files in the fixture's root. EXPECT is used because ASSERT needs a function that
  // returns void, so a failed open is reported and the test goes on. The caller owns the store;
  // letting it go out of scope ends it before another one reads the files.
  std::unique_ptr<CMFTInfoDBManager> Open() const {
    auto store = std::make_unique<CMFTInfoDBManager>();
    EXPECT_TRUE(store->OpenMFTInfoDB(Root()));
    EXPECT_TRUE(store->OpenPropertyDataDB(Root()));
    return store;
  }
  static boost::shared_ptr<CMFTTransferStatusInfo> ErrorStatus(const std::string& id) {
    auto m = boost::make_shared<CMFTTransferStatusInfo>(true);
    m->action = MFT_ACTION_TRANSFER_ERROR;
    m->transferStatus = CMFTTransferStatusInfo::kError;
    m->transferId = id;
    m->errorType = L"Curl";
    m->errorCode = 28;
    m->errorMessage = L"Timeout was reached";
    // Called after the last field is set, as jsonText is what the tests compare with the contents
    // read back.
    m->WriteJson();
    return m;
  }
  // The file id travels inside the CUploadFileInfo. It is what comes back as the row's fileId,
  // while a status message, which is given no file, comes back with an empty one.
  static boost::shared_ptr<CMFTServerInfo> ServerInfo(const std::string& id, const std::string& fileId) {
    auto file = boost::make_shared<CUploadFileInfo>();
    file->SetUniqueId(fileId);
    file->SetServerId(L"server-1");
    auto m = boost::make_shared<CMFTServerInfo>();
    m->action = MFT_ACTION_TRANSFER_SERVER_INFO;
    m->transferId = id;
    m->fileInfo = file;
    m->serverResponseTime = L"12";
    m->WriteJson();
    return m;
  }
};

TEST_F(MFTInfoDBManagerTest, MessagesComeBackFromANewStoreAsStored) {
  const std::string id = "mft-1";
  const auto status = ErrorStatus(id);
  const auto server = ServerInfo(id, "file-9");
  {
    // The inner block destroys this store, so the rows read below come from the files and not from
    // anything it held in memory.
    const auto store = Open();
    ASSERT_TRUE(store->InsertMFTInfo(status));
    ASSERT_TRUE(store->InsertMFTInfo(server));
    // A third message under another id: three are stored, and selecting "mft-1" must give two.
    ASSERT_TRUE(store->InsertMFTInfo(ErrorStatus("other")));
    ASSERT_TRUE(store->ReplacePropertyData(false, id, Settings("https://mft.example/COOKIE_URL")));
  }
  const auto store = Open();
  const auto rows = store->SelectMFTInfo(10, id, "");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_LT(rows[0]->idx, rows[1]->idx);
  EXPECT_EQ(rows[0]->action, MFT_ACTION_TRANSFER_ERROR);
  EXPECT_EQ(rows[0]->contents, status->jsonText);
  EXPECT_EQ(rows[0]->fileId, "");
  EXPECT_EQ(rows[0]->GetActionName(), L"TransferStatus");
  EXPECT_EQ(rows[1]->action, MFT_ACTION_TRANSFER_SERVER_INFO);
  EXPECT_EQ(rows[1]->contents, server->jsonText);
  EXPECT_EQ(rows[1]->fileId, "file-9");
  EXPECT_EQ(rows[1]->GetActionName(), L"TransferServerInfo");
  EXPECT_TRUE(rows[1]->fileList.empty());
  EXPECT_EQ(rows[1]->transferId, id);
  EXPECT_EQ(store->CountMFTInfo(id, ""), 2);

  const fs::path messages = File("mftInfo");
  // sqlite3 prints a row's columns with "|" between them, so "1|1|1|" is a sendable row with both
  // lists NULL and an empty fileId, the status message. The second row ends in the fileId of the
  // server message.
  EXPECT_EQ(Sqlite3(messages, "SELECT isEnableSend, fileList IS NULL, virtualFileList IS NULL, fileId FROM "
                              "mft_main_table WHERE transferId = 'mft-1' ORDER BY idx"),
            "1|1|1|\n1|1|1|file-9");
  // The lowest idx is the status message. Its column may hold base64 characters only, and the
  // action name, part of the JSON in clear, must not show in it.
  const std::string contents = Sqlite3(messages, "SELECT contents FROM mft_main_table ORDER BY idx LIMIT 1");
  EXPECT_EQ(contents.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos)
      << contents;
  EXPECT_EQ(contents.find("TransferStatus"), std::string::npos);

  // No secret in clear in either file or their side files.
  std::string bytes;
  // Reads whatever is in the folder while the store is still open, so that journal files beside
  // the databases are searched as well.
  for (const auto& entry : fs::directory_iterator(root_ / "mftInfo")) bytes += ReadFile(entry.path());
  // A control for the loop below: if the folder were read wrongly and gave no bytes, no secret
  // would be found and the test would pass without checking anything.
  ASSERT_NE(bytes.find("Agent O'Brien"), std::string::npos) << "the check can see plain columns";
  for (const char* secret : {"COOKIE_SECRET", "SESSION_SECRET", "COOKIE_URL", "REFERER_PATH", "origin.example",
                             "Timeout was reached"})
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;

  EXPECT_EQ(Mode(root_ / "mftInfo"), 0700u);
  for (const auto& entry : fs::directory_iterator(root_ / "mftInfo"))
    EXPECT_EQ(Mode(entry.path()), 0600u) << entry.path();
}

TEST_F(MFTInfoDBManagerTest, QueuedRowsAreLeftOutAndIdxNeverComesBack) {
  const std::string id = "mft-2";
  const auto store = Open();
  ASSERT_TRUE(store->InsertMFTInfo(ErrorStatus(id)));
  ASSERT_TRUE(store->InsertMFTInfo(ServerInfo(id, "f")));
  const auto rows = store->SelectMFTInfo(10, id, "");
  ASSERT_EQ(rows.size(), 2u);

  CMFTInfoQueue queue;
  queue.PushBack(rows[0]);
  // The queue names its rows as quoted numbers, "'1'" for idx 1. The store takes that text as the
  // rows to leave out, so a message already waiting in memory is not loaded twice.
  const std::string held = queue.GetQueuedIdxList();
  EXPECT_EQ(held, "'" + std::to_string(rows[0]->idx) + "'");
  const auto rest = store->SelectMFTInfo(10, id, held);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]->idx, rows[1]->idx);
  EXPECT_EQ(store->CountMFTInfo(id, held), 1);
  EXPECT_EQ(store->SelectMFTInfo(1, id, "").size(), 1u) << "the limit";

  // The row with the highest idx is deleted on purpose. With rows 1 and 2, a plain SQLite integer
  // key would give 2 to the next insert again; AUTOINCREMENT goes on to 3. The held list still
  // hides the first row, so only the new one is selected.
  ASSERT_TRUE(store->DeleteMFTInfo(rows[1]->idx));
  ASSERT_TRUE(store->InsertMFTInfo(ErrorStatus(id)));
  const auto after = store->SelectMFTInfo(10, id, held);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_GT(after[0]->idx, rows[1]->idx) << "a deleted idx is not given again";
}

TEST_F(MFTInfoDBManagerTest, OlderFilesAreBroughtToTheirLayout) {
  // No store has been opened yet, so the folder must be made first for sqlite3 to create its files
  // in it.
  fs::create_directories(root_ / "mftInfo");
  // The message file before the four added columns, with a row in it; the
  // property file as the first form of the manager made it.
  Sqlite3(File("mftInfo"),
          "CREATE TABLE mft_main_table(idx INTEGER NULL PRIMARY KEY AUTOINCREMENT, transferId TEXT, "
          "action INTEGER, contents TEXT); INSERT INTO mft_main_table(transferId, action, contents) "
          "VALUES('old', 4, 'x')");
  Sqlite3(File("propertyDataInfo"),
          "CREATE TABLE mft_propertyData_table (transferId TEXT PRIMARY KEY); "
          "ALTER TABLE mft_propertyData_table ADD COLUMN propertyData TEXT");
  const auto store = Open();
  // The message table grows from four columns to eight and the property table from two to
  // thirteen. The count of 1 for "old" shows that the file was altered in place and not made anew.
  EXPECT_EQ(velo::test::ColumnCount(File("mftInfo"), "mft_main_table"), 8);
  EXPECT_EQ(velo::test::ColumnCount(File("propertyDataInfo"), "mft_propertyData_table"), 13);
  EXPECT_EQ(store->CountMFTInfo("old", ""), 1);
  ASSERT_TRUE(store->ReplacePropertyData(true, "new", Settings("http://mft")));
  // The first argument of ReplacePropertyData is the transferError flag, stored as 1 for true.
  EXPECT_EQ(Sqlite3(File("propertyDataInfo"), "SELECT transferError FROM mft_propertyData_table"), "1");
  // Opening again runs the table statements again, quietly.
  EXPECT_TRUE(store->OpenMFTInfoDB(Root()));
  EXPECT_TRUE(store->OpenPropertyDataDB(Root()));
}

TEST_F(MFTInfoDBManagerTest, ARowThatNoLongerDecodesIsDeleted) {
  const auto store = Open();
  ASSERT_TRUE(store->InsertMFTInfo(ErrorStatus("mft-3")));
  // Another install's or a damaged row: its contents do not decode here.
  Sqlite3(File("mftInfo"), "INSERT INTO mft_main_table(transferId, action, contents, fileId, isEnableSend) "
                           "VALUES('mft-3', 4, '{\"Action\":\"TransferStatus\"}', '', 1)");
  const auto rows = store->SelectMFTInfo(10, "mft-3", "");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->action, MFT_ACTION_TRANSFER_ERROR);
  // Two rows were in the table and the select gave one. Counting after it shows that the other is
  // gone from the file and was not merely passed over.
  EXPECT_EQ(store->CountMFTInfo("mft-3", ""), 1);
  EXPECT_NE(ErrorLog().find("does not decode and is deleted"), std::string::npos) << ErrorLog();
}

// A child process: reads the settings of its transfer and writes them out.
TEST(MFTInfoDBManagerChild, ReadSettings) {
  // A plain TEST without the fixture, since the root to read is the parent's. In an ordinary run
  // the variables are missing and the test is skipped.
  const char* root = std::getenv(kChildRoot);
  const char* dump = std::getenv(kChildDump);
  if (root == nullptr || dump == nullptr) GTEST_SKIP() << "runs only as a child process";
  CMFTInfoDBManager store;
  ASSERT_TRUE(store.OpenPropertyDataDB(root));
  const auto options = store.SelectPropertyData("child");
  ASSERT_TRUE(options);
  velo::test::WriteFile(dump, Dump(*options));
}

TEST_F(MFTInfoDBManagerTest, SettingsReadBackInAnotherProcess) {
  const auto original = Settings("https://mft.example/report");
  {
    const auto store = Open();
    ASSERT_TRUE(store->ReplacePropertyData(false, "child", original));
  }
  const fs::path dump = veloRoot_.path() / "dump";
  const auto result = velo::test::RunTestInChild("MFTInfoDBManagerChild.ReadSettings",
                                                 {{kChildRoot, Root()}, {kChildDump, dump.string()}});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  // A skipped test also exits with 0, so the exit code alone would not show that the child read
  // anything; the dump file does.
  ASSERT_TRUE(fs::exists(dump)) << result.output;
  EXPECT_EQ(ReadFile(dump), Dump(*original));
}

TEST_F(MFTInfoDBManagerTest, OnlyWebUrlsAreReadBack) {
  // Each pair is the stored URL and what is read back. The scheme is matched without regard to
  // case and the text is kept as written, while "https:/x", one slash short, comes back empty.
  const std::pair<const char*, const char*> cases[] = {
      {"ftp://x", ""}, {"x", ""}, {"", ""}, {"HTTPS://x", "HTTPS://x"}, {"http://x", "http://x"},
      {"Http://x/y", "Http://x/y"}, {"https:/x", ""},
  };
  const auto store = Open();
  for (const auto& [stored, read] : cases) {
    ASSERT_TRUE(store->ReplacePropertyData(false, "u", Settings(stored))) << stored;
    const auto options = store->SelectPropertyData("u");
    // A refused URL empties only that field: the settings object is still returned. Only an id
    // without a row, as "none" below, gives a null pointer.
    ASSERT_TRUE(options) << stored;
    EXPECT_EQ(WideToUtf8(options->MFTServerURL), read) << stored;
  }
  EXPECT_FALSE(store->SelectPropertyData("none"));
}

TEST_F(MFTInfoDBManagerTest, ATimeoutThatIsNoNumberKeepsTheDefault) {
  const auto store = Open();
  ASSERT_TRUE(store->ReplacePropertyData(false, "t", Settings("https://x")));
  // Written past the store, which takes only numbers here. "12x" matters because a lenient
  // conversion would stop at the x and take 12; it must fall back to the default just as "abc"
  // does, without spoiling the other columns.
  Sqlite3(File("propertyDataInfo"), "UPDATE mft_propertyData_table SET connectTimeout = 'abc', socketTimeout = '12x'");
  const auto options = store->SelectPropertyData("t");
  ASSERT_TRUE(options);
  const CPropertyDataBase defaults;
  EXPECT_EQ(options->connectTimeoutSecond, defaults.connectTimeoutSecond);
  EXPECT_EQ(options->socketTimeoutSecond, defaults.socketTimeoutSecond);
  EXPECT_EQ(options->charset, "EUC-KR");
  EXPECT_EQ(options->cookie, "COOKIE_SECRET=1");
  EXPECT_TRUE(options->MTLog);
}

TEST_F(MFTInfoDBManagerTest, SettingsRowsUpdatedListedAndDeleted) {
  const auto store = Open();
  ASSERT_TRUE(store->ReplacePropertyData(false, "a", Settings("https://a")));
  ASSERT_TRUE(store->ReplacePropertyData(false, "b", Settings("https://b")));
  // Storing "a" again replaces its row, so two ids are listed and not three. They are sorted
  // before comparing, so the test does not depend on the order the store lists them in.
  ASSERT_TRUE(store->ReplacePropertyData(false, "a", Settings("https://a2")));
  auto ids = store->SelectPropertyTransferIds();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.end()), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(store->UpdateTransferError(true, "b"));
  EXPECT_EQ(Sqlite3(File("propertyDataInfo"),
                    "SELECT transferId, transferError FROM mft_propertyData_table ORDER BY transferId"),
            "a|0\nb|1");
  ASSERT_TRUE(store->DeletePropertyData("a"));
  EXPECT_EQ(store->SelectPropertyTransferIds(), std::deque<std::string>{"b"});
  EXPECT_EQ(WideToUtf8(store->SelectPropertyData("b")->MFTServerURL), "https://b");
}

TEST_F(MFTInfoDBManagerTest, HostileValuesAreStoredAsTheyAreAndAnIdxListOfAnotherFormIsRefused) {
  // Pasted into an INSERT, this text would close the value and the parenthesis and then drop the
  // table. It must come back unchanged as id, charset and browserInfo, with both tables still
  // there.
  const std::string hostile = "x'); DROP TABLE mft_main_table;--";
  const auto store = Open();
  ASSERT_TRUE(store->InsertMFTInfo(ErrorStatus(hostile)));
  auto settings = Settings("https://x");
  settings->charset = hostile;
  settings->browserInfo = hostile;
  ASSERT_TRUE(store->ReplacePropertyData(false, hostile, settings));
  const auto rows = store->SelectMFTInfo(10, hostile, "");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->transferId, hostile);
  const auto options = store->SelectPropertyData(hostile);
  ASSERT_TRUE(options);
  EXPECT_EQ(options->charset, hostile);
  EXPECT_EQ(options->browserInfo, hostile);
  EXPECT_EQ(Sqlite3(File("mftInfo"), "SELECT count(*) FROM sqlite_master WHERE name = 'mft_main_table'"), "1");
  EXPECT_EQ(Sqlite3(File("propertyDataInfo"),
                    "SELECT count(*) FROM sqlite_master WHERE name = 'mft_propertyData_table'"),
            "1");

  // The accepted form is empty, or quoted runs of digits with single commas between them. Refused
  // here are missing quotes, stray commas, empty or signed numbers, blanks and a number of eleven
  // digits.
  for (const char* list : {"1) OR (1=1", "'1' OR 1=1", "1,2", "'1',", ",'1'", "'1''2'", "''", "'-1'", "' 1'",
                           "'12345678901'"}) {
    EXPECT_FALSE(CMFTInfoDBManager::IsIdxList(list)) << list;
    // One row does match this id, as the select with an empty list showed, so an empty result here
    // means that the query was refused and not that the list was ignored.
    EXPECT_TRUE(store->SelectMFTInfo(10, hostile, list).empty()) << list;
    EXPECT_EQ(store->CountMFTInfo(hostile, list), 0) << list;
  }
  for (const char* list : {"", "'1'", "'3','7','12'"}) EXPECT_TRUE(CMFTInfoDBManager::IsIdxList(list)) << list;
  EXPECT_NE(ErrorLog().find("1) OR (1=1"), std::string::npos);
}

TEST_F(MFTInfoDBManagerTest, AStoreWhoseFilesDidNotOpenDoesNothing) {
  // An empty root makes both opens fail. Each later call must then report failure or nothing found
  // through its usual return value, so callers need no separate check for an open store.
  CMFTInfoDBManager store;
  EXPECT_FALSE(store.OpenMFTInfoDB(""));
  EXPECT_FALSE(store.OpenPropertyDataDB(""));
  EXPECT_FALSE(store.InsertMFTInfo(ErrorStatus("x")));
  EXPECT_TRUE(store.SelectMFTInfo(10, "x", "").empty());
  EXPECT_EQ(store.CountMFTInfo("x", ""), 0);
  EXPECT_FALSE(store.DeleteMFTInfo(1));
  EXPECT_FALSE(store.ReplacePropertyData(false, "x", Settings("https://x")));
  EXPECT_FALSE(store.SelectPropertyData("x"));
  EXPECT_TRUE(store.SelectPropertyTransferIds().empty());
}

TEST(MFTInfoTest, SetColumnAndActionName) {
  CMFTInfo info;
  info.SetColumn("idx", "42");
  info.SetColumn("transferId", "t");
  info.SetColumn("action", "7");
  // Column text arrives as UTF-8 and contents is wide, so the bytes C3 A9 become the single
  // character U+00E9.
  info.SetColumn("contents", "{\"a\":\"\xC3\xA9\"}");
  info.SetColumn("fileId", "f");
  info.SetColumn("isEnableSend", "1");
  // An unknown column name is ignored and leaves the other fields as they were.
  info.SetColumn("unknown", "x");
  EXPECT_EQ(info.idx, 42);
  EXPECT_EQ(info.transferId, "t");
  EXPECT_EQ(info.action, 7);
  EXPECT_EQ(info.contents, L"{\"a\":\"\u00E9\"}");
  EXPECT_EQ(info.fileId, "f");
  // Action 7 has no name here and gives an empty text; after the change to 13 the same object
  // answers "TransferStatus".
  EXPECT_EQ(info.GetActionName(), L"");
  info.SetColumn("action", "13");
  EXPECT_EQ(info.GetActionName(), L"TransferStatus");
}

}  // namespace
