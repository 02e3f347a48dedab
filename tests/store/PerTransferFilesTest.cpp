// Per-transfer store files: every kind opens its table in the transfer's
// folder, rows outlive a close and are read by another process, a remove
// takes the file, its side files and the folder it leaves empty, older files
// gain the later columns, a fresh start empties a kind, and transfer ids
// that are not one plain folder name are refused.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/PerTransferKinds.h"
#include "tests/store/StoreTestSupport.h"

namespace {

namespace fs = std::filesystem;
using velo::test::ColumnCount;
using velo::test::ListTree;
using velo::test::Mode;
using velo::test::ReadFile;
using velo::test::Sqlite3;
using velo::test::WriteFile;

// Both variables carry paths from the parent test to its child process. An ordinary run leaves
// them unset, and the child test then skips itself.
constexpr char kRootEnv[] = "VELO_PER_TRANSFER_CHILD_ROOT";
constexpr char kDumpEnv[] = "VELO_PER_TRANSFER_CHILD_DUMP";
// Used as a transfer id: a quote, a bracket and a semicolon that would end an SQL text if the id
// were pasted into one.
constexpr char kInjection[] = "x'); DROP TABLE transferFileInfo_table;--";

// The table is built on the first call and then shared. Its size enters the file count below, so a
// kind added here is covered by the open test without another change.
const std::vector<const PerTransferKind*>& AllKinds() {
  static const std::vector<const PerTransferKind*> kinds = {
      &store_kinds::kUploadFileInfo,     &store_kinds::kDownloadFileInfo,  &store_kinds::kUploadFileSlice,
      &store_kinds::kSendRelayFileSlice, &store_kinds::kDownloadFileSlice, &store_kinds::kVirtualFileInfo,
      &store_kinds::kLastFolder};
  return kinds;
}

// The third argument of Write is the result when no file is open for the id, so false means either
// a closed file or a failed statement. The values are bound to ?1 to ?3 and never become part of
// the SQL text.
bool InsertUploadRow(CPerTransferFiles& files, const std::string& transferId, const std::string& uuid) {
  return files.Write("test", transferId, false, [&](CSqliteFile& file) {
    return file.Execute("INSERT INTO transferFileInfo_table(uuid, transferId, fileName) VALUES(?1, ?2, ?3)",
                        {uuid, transferId, "name of " + uuid});
  });
}

// The fallback is -1 and not 0, so a caller can tell a file that is not open from an open table
// without rows.
int64_t CountUploadRows(const CPerTransferFiles& files, const std::string& transferId) {
  return files.Read("test", transferId, int64_t{-1}, [](CSqliteFile& file) {
    return file.QueryInt64("SELECT COUNT(*) FROM transferFileInfo_table");
  });
}

// CPerTransferFiles is handed its folder at each open, while the store finds its own. Both lead to
// transferInfo below root_, so TransferFile serves the tests of either one.
class PerTransferFilesTest : public velo::test::StoreTest {
 protected:
  std::string StoreFolder() const { return (root_ / "transferInfo").string(); }
  fs::path TransferFile(const std::string& transferId, const char* name) const {
    return root_ / "transferInfo" / transferId / name;
  }
};

TEST_F(PerTransferFilesTest, EveryKindOpensItsTableInTheTransfersFolder) {
  // Holds the connections until the end of the test. If each went at the end of its turn, SQLite
  // would delete the side files and the count after the loop would fall short.
  std::vector<std::unique_ptr<CPerTransferFiles>> open;
  for (const PerTransferKind* kind : AllKinds()) {
    SCOPED_TRACE(kind->fileName);
    open.push_back(std::make_unique<CPerTransferFiles>(*kind));
    CPerTransferFiles& files = *open.back();
    ASSERT_TRUE(files.Open("test", StoreFolder(), "t1"));
    EXPECT_TRUE(files.IsOpen("t1"));
    const fs::path file = TransferFile("t1", kind->fileName);
    EXPECT_TRUE(fs::is_regular_file(file));
    // Owner-only rights for the file, and below for its folder, as both are made by the open
    // itself.
    EXPECT_EQ(Mode(file), 0600u);
    EXPECT_EQ(Mode(file.parent_path()), 0700u);
    // A new table gets the later columns at once: for the upload kind that is 44 + 4 = 48, the
    // same width an older file reaches by being extended.
    EXPECT_EQ(ColumnCount(file, kind->table), static_cast<int>(kind->columnCount + kind->laterColumnCount));
    // A second open keeps its connection and makes the table again.
    EXPECT_TRUE(files.Open("test", StoreFolder(), "t1"));
    EXPECT_EQ(Sqlite3(file, "PRAGMA journal_mode"), "wal");
  }
  // The seven kinds share the folder t1, so with three files each the listing has 7 * 3 = 21
  // entries. Two kinds with the same file name would make it smaller.
  EXPECT_EQ(ListTree(root_ / "transferInfo" / "t1").size(), AllKinds().size() * 3) << "each file with -wal, -shm";
  // Without a root nothing is made relative to the working folder.
  CPerTransferFiles files(store_kinds::kUploadFileInfo);
  EXPECT_FALSE(files.Open("test", "", "t1"));
}

// The reading side, run only as a child of the test below.
TEST(PerTransferFilesChild, ReadUploadRows) {
  const char* root = std::getenv(kRootEnv);
  const char* dump = std::getenv(kDumpEnv);
  if (root == nullptr || dump == nullptr) GTEST_SKIP() << "runs only as a child process";
  CPerTransferFiles files(store_kinds::kUploadFileInfo);
  ASSERT_TRUE(files.Open("child", (fs::path(root) / "transferInfo").string(), "t1"));
  // The empty string is the fallback if the file is not open, so a failed read reaches the parent
  // as an empty dump. ORDER BY uuid fixes the order of the lines the parent compares.
  const std::string names = files.Read("child", "t1", std::string(), [](CSqliteFile& file) {
    SqlRows rows;
    std::string text;
    if (file.Query("SELECT fileName FROM transferFileInfo_table ORDER BY uuid", {}, rows))
      for (const auto& row : rows.rows) text += row[0].value_or("NULL") + "\n";
    return text;
  });
  // The rows travel through a file because the child's own output also carries the test runner's
  // text.
  WriteFile(dump, names);
}

TEST_F(PerTransferFilesTest, RowsOutliveACloseAndAreReadInAnotherProcess) {
  CPerTransferFiles files(store_kinds::kUploadFileInfo);
  ASSERT_TRUE(files.Open("test", StoreFolder(), "t1"));
  ASSERT_TRUE(InsertUploadRow(files, "t1", "u1"));
  ASSERT_TRUE(InsertUploadRow(files, "t1", "u2"));
  files.Close("test", "t1");
  EXPECT_FALSE(files.IsOpen("t1"));
  // The close forgets the connection, and a write does not open the file again by itself. The
  // fallbacks come back instead: false here and -1 from the count.
  EXPECT_FALSE(InsertUploadRow(files, "t1", "u3")) << "no row work without an open file";
  EXPECT_EQ(CountUploadRows(files, "t1"), -1);
  EXPECT_TRUE(fs::exists(TransferFile("t1", "transferUploadFileInfo")));

  const fs::path dump = veloRoot_.path() / "dump";
  const auto result = velo::test::RunTestInChild("PerTransferFilesChild.ReadUploadRows", {{kRootEnv, root_.string()}, {kDumpEnv, dump.string()}});
  // Exit code 0 alone proves little, since a child that skipped its test ends with 0 too. The dump
  // compared next shows that the rows were really read.
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(ReadFile(dump), "name of u1\nname of u2\n");

  // Opening again continues with the rows.
  ASSERT_TRUE(files.Open("test", StoreFolder(), "t1"));
  EXPECT_EQ(CountUploadRows(files, "t1"), 2);
}

TEST_F(PerTransferFilesTest, ARemoveTakesTheFileItsSideFilesAndTheFolderItLeavesEmpty) {
  const auto store = NewStore();
  ASSERT_TRUE(store->OpenTransferUploadFileInfoDB("t1"));
  ASSERT_TRUE(store->OpenTransferUploadFileSliceDB("t1"));
  // A precondition: without a -wal file at this point the listing below could not show that the
  // remove takes side files.
  ASSERT_TRUE(fs::exists(TransferFile("t1", "transferUploadFileInfo-wal")));

  store->RemoveTransferUploadFileInfoDB("t1");
  // The whole listing is compared, so a side file of the removed kind that stayed behind would
  // fail here as well as a lost file of the slice kind.
  EXPECT_EQ(ListTree(root_ / "transferInfo" / "t1"),
            (std::vector<std::string>{"transferUploadFileSlice", "transferUploadFileSlice-shm",
                                      "transferUploadFileSlice-wal"}))
      << "the folder stays while another kind's file is in it";
  store->RemoveTransferUploadFileSliceDB("t1");
  EXPECT_FALSE(fs::exists(root_ / "transferInfo" / "t1"));

  // Opening after a remove makes a new, empty file.
  ASSERT_TRUE(store->OpenTransferDownloadFileInfoDB("t2"));
  // The row goes in from outside while the store has the file open. It would be counted after the
  // remove if the old file or its -wal were picked up again.
  Sqlite3(TransferFile("t2", "transferDownloadFileInfo"), "INSERT INTO transferDownloadFileInfo_table(uuid) VALUES('x')");
  store->RemoveTransferDownloadFileInfoDB("t2");
  ASSERT_TRUE(store->OpenTransferDownloadFileInfoDB("t2"));
  EXPECT_EQ(Sqlite3(TransferFile("t2", "transferDownloadFileInfo"), "SELECT COUNT(*) FROM transferDownloadFileInfo_table"),
            "0");

  // A file left by an earlier run that ended without closing it (its side
  // files still there) goes without an open in this one.
  const auto later = NewStore();
  // Closing lets SQLite clear away the real side files. The two written next stand in for those of
  // a run that ended early, and the second store, which never opened t2, has to find them by name.
  store->CloseTransferDownloadFileInfoDB("t2");
  ASSERT_TRUE(fs::exists(TransferFile("t2", "transferDownloadFileInfo")));
  WriteFile(TransferFile("t2", "transferDownloadFileInfo-wal"), "left over");
  WriteFile(TransferFile("t2", "transferDownloadFileInfo-shm"), "left over");
  later->RemoveTransferDownloadFileInfoDB("t2");
  EXPECT_FALSE(fs::exists(root_ / "transferInfo" / "t2"));
  // Removing what is not there is nothing.
  later->RemoveSendRelayFileSliceDB("t3");
  EXPECT_FALSE(fs::exists(root_ / "transferInfo" / "t3"));
}

TEST_F(PerTransferFilesTest, ARemoveNeverFollowsALinkInTheTransfersPlace) {
  // The outside folder holds a file with exactly the name the upload kind uses, so a remove that
  // went through the link would delete it.
  const fs::path outside = veloRoot_.path() / "outside";
  fs::create_directories(outside);
  WriteFile(outside / "transferUploadFileInfo", "not a store file");
  fs::create_directories(root_ / "transferInfo");
  fs::create_directory_symlink(outside, root_ / "transferInfo" / "t1");

  const auto store = NewStore();
  store->RemoveTransferUploadFileInfoDB("t1");
  EXPECT_EQ(ReadFile(outside / "transferUploadFileInfo"), "not a store file");
  // The open is refused for the same link. The listing below would show a -wal or -shm if SQLite
  // had touched the file through it.
  EXPECT_FALSE(store->OpenTransferUploadFileInfoDB("t1"));
  EXPECT_EQ(ReadFile(outside / "transferUploadFileInfo"), "not a store file");
  EXPECT_EQ(ListTree(outside), std::vector<std::string>{"transferUploadFileInfo"});
}

TEST_F(PerTransferFilesTest, OlderFilesGainTheLaterColumns) {
  const auto store = NewStore();
  const fs::path upload = TransferFile("t1", "transferUploadFileInfo");
  fs::create_directories(upload.parent_path());
  std::string columns = "uuid TEXT PRIMARY KEY";
  // Starts at 1 because column 0, uuid, is written above with its primary key. The loop takes only
  // the first columnCount columns, which gives the table as it was before the later ones.
  for (size_t i = 1; i < store_kinds::kUploadFileInfo.columnCount; ++i)
    columns += std::string(", ") + store_kinds::kUploadFileInfo.columns[i].name + " " +
               store_kinds::kUploadFileInfo.columns[i].type;
  Sqlite3(upload, "CREATE TABLE transferFileInfo_table(" + columns + "); INSERT INTO transferFileInfo_table(uuid) VALUES('old')");
  ASSERT_EQ(ColumnCount(upload, "transferFileInfo_table"), 44);

  ASSERT_TRUE(store->OpenTransferUploadFileInfoDB("t1"));
  // The four later columns are added in place, 44 + 4 = 48, and the row already there is kept. It
  // reads 0, 0 and NULL in the columns queried next.
  EXPECT_EQ(ColumnCount(upload, "transferFileInfo_table"), 48);
  EXPECT_EQ(Sqlite3(upload, "SELECT uuid, totalTransferTime, encryptFileSize, insertId IS NULL FROM transferFileInfo_table"),
            "old|0|0|1");
  // SQLite refuses to add a column that exists, so a second open must look at what the table has
  // before it adds anything.
  ASSERT_TRUE(store->OpenTransferUploadFileInfoDB("t1"));
  EXPECT_EQ(ColumnCount(upload, "transferFileInfo_table"), 48);

  // A send-relay table that has its later column already opens as it is.
  const fs::path relay = TransferFile("t2", "sendRelayFileSlice");
  fs::create_directories(relay.parent_path());
  // Twelve columns and then virtualFile, the later one, make 13. The open must succeed and leave
  // that number alone.
  Sqlite3(relay,
          "CREATE TABLE sendRelayFileSlice_table(id TEXT PRIMARY KEY, fileId TEXT, fileName TEXT, fileSize INTEGER, "
          "serverFileName TEXT, encryptFile INTEGER DEFAULT 0, isFolder INTEGER DEFAULT 0, subFoler TEXT, "
          "startOffset INTEGER, sliceSize INTEGER, integrityType TEXT, integrityValue TEXT, virtualFile INTEGER "
          "DEFAULT 0)");
  EXPECT_TRUE(store->OpenSendRelayFileSliceDB("t2"));
  EXPECT_EQ(ColumnCount(relay, "sendRelayFileSlice_table"), 13);
}

// The last argument of Open asks for the fresh start. It acts only when the open makes a new
// connection: the count stays 1 while the file is open and after a plain reopen, and drops to 0
// when the flag comes with a reopen after a close.
TEST_F(PerTransferFilesTest, AFreshStartEmptiesOnlyAKindThatIsNotOpen) {
  CPerTransferFiles files(store_kinds::kVirtualFileInfo);
  const auto insert = [&](const std::string& uuid) {
    return files.Write("test", "t1", false, [&](CSqliteFile& file) {
      return file.Execute("INSERT INTO virtualFileInfo_table(uuid) VALUES(?1)", {uuid});
    });
  };
  const auto count = [&] {
    return files.Read("test", "t1", int64_t{-1},
                      [](CSqliteFile& file) { return file.QueryInt64("SELECT COUNT(*) FROM virtualFileInfo_table"); });
  };
  ASSERT_TRUE(files.Open("test", StoreFolder(), "t1", true));
  ASSERT_TRUE(insert("a"));
  EXPECT_TRUE(files.Open("test", StoreFolder(), "t1", true));
  EXPECT_EQ(count(), 1) << "an open connection keeps its rows";
  files.Close("test", "t1");
  EXPECT_TRUE(files.Open("test", StoreFolder(), "t1"));
  EXPECT_EQ(count(), 1);
  files.Close("test", "t1");
  EXPECT_TRUE(files.Open("test", StoreFolder(), "t1", true));
  EXPECT_EQ(count(), 0);
}

TEST_F(PerTransferFilesTest, TheStoreClosesEveryPerTransferConnectionWhenItGoes) {
  auto store = NewStore();
  ASSERT_TRUE(store->OpenTransferUploadFileInfoDB("t1"));
  ASSERT_TRUE(store->OpenTransferDownloadFileInfoDB("t1"));
  ASSERT_TRUE(store->OpenTransferUploadFileSliceDB("t1"));
  ASSERT_TRUE(store->OpenSendRelayFileSliceDB("t1"));
  // Four kinds with three files each. The side files must be there now, or their absence after the
  // reset would prove nothing.
  ASSERT_EQ(ListTree(root_ / "transferInfo" / "t1").size(), 12u);
  store.reset();
  // SQLite deletes a file's side files when its last connection closes.
  EXPECT_EQ(ListTree(root_ / "transferInfo" / "t1"),
            (std::vector<std::string>{"sendRelayFileSlice", "transferDownloadFileInfo", "transferUploadFileInfo",
                                      "transferUploadFileSlice"}));
}

TEST_F(PerTransferFilesTest, ThreadsOpeningWritingReadingAndRemovingAtOnceKeepEveryRowWork) {
  // One object serves all the threads. They write to the shared transfer while each opens and
  // removes a transfer of its own, so connections come and go in it during the row work.
  CPerTransferFiles files(store_kinds::kUploadFileInfo);
  ASSERT_TRUE(files.Open("test", StoreFolder(), "shared"));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads are already
    // running.
    threads.emplace_back([&, t] {
      const std::string own = "own" + std::to_string(t);
      for (int i = 0; i < 10; ++i) {
        const std::string uuid = own + "-" + std::to_string(i);
        if (!InsertUploadRow(files, "shared", uuid)) ++failures;
        // Only a lower bound can hold here: the thread's own row is in, and the number the others
        // have added is unknown.
        if (CountUploadRows(files, "shared") < 1) ++failures;
        if (!files.Open("test", StoreFolder(), own) || !InsertUploadRow(files, own, uuid)) ++failures;
        // Exactly 1, because the remove at the end of the previous round took that round's row
        // with the file. A 2 would mean that an old file or connection survived.
        if (CountUploadRows(files, own) != 1) ++failures;
        files.Remove("test", StoreFolder(), own);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads with 10 rows each. The uuids differ by thread and round, so no insert meets
  // another's row.
  EXPECT_EQ(CountUploadRows(files, "shared"), 40);
  EXPECT_EQ(ListTree(root_ / "transferInfo"),
            (std::vector<std::string>{"shared", "shared/transferUploadFileInfo", "shared/transferUploadFileInfo-shm",
                                      "shared/transferUploadFileInfo-wal"}));
}

TEST_F(PerTransferFilesTest, TransferIdsThatAreNotOnePlainFolderNameAreRefused) {
  const auto store = NewStore();
  // Opens the relay file, so that the relay calls below meet the id check and do not fail merely
  // because the file is closed.
  ASSERT_TRUE(store->Initialize());
  ASSERT_TRUE(store->OpenTransferUploadFileInfoDB("t1"));
  const auto before = ListTree(root_);
  // As paths, the empty id and "." lead to transferInfo itself and ".." to the store's root, where
  // a remove would reach other transfers. The last id is made of plain letters and is refused for
  // its length of 129.
  const std::vector<std::string> ids = {"../x", "a/b", "", ".", "..", kInjection, std::string(129, 'a')};
  for (const std::string& id : ids) {
    SCOPED_TRACE("transferId \"" + id + "\"");
    EXPECT_FALSE(store->OpenTransferUploadFileInfoDB(id));
    // The close and remove calls return nothing to check. What they did shows in the listing after
    // the loop and in the log.
    store->CloseTransferUploadFileInfoDB(id);
    store->RemoveTransferUploadFileInfoDB(id);
    EXPECT_FALSE(store->OpenTransferDownloadFileInfoDB(id));
    store->CloseTransferDownloadFileInfoDB(id);
    store->RemoveTransferDownloadFileInfoDB(id);
    EXPECT_FALSE(store->OpenTransferUploadFileSliceDB(id));
    store->CloseTransferUploadFileSliceDB(id);
    store->RemoveTransferUploadFileSliceDB(id);
    EXPECT_FALSE(store->OpenSendRelayFileSliceDB(id));
    store->RemoveSendRelayFileSliceDB(id);
    // The list is filled in apart from its id, so the id is what the replace turns down.
    boost::shared_ptr<CRelayFileList> list(new CRelayFileList(id, L"https://relay.example.test/", L"{}", 0));
    list->firstTransferTime = boost::posix_time::ptime(boost::gregorian::date(2024, 1, 5));
    EXPECT_FALSE(store->ReplaceRelayFileList(list));
    EXPECT_FALSE(store->DeleteRelayFileList(id));
    EXPECT_FALSE(store->SelectRelayFileList(id));
  }
  // The listing was taken with t1 open, so the same entries afterwards mean that nothing was made
  // and that t1's file and side files were spared.
  EXPECT_EQ(ListTree(root_), before);
  EXPECT_EQ(Sqlite3(StoreFile("relay"), "SELECT COUNT(*) FROM relayFileList_table"), "0");
  const std::string log = ErrorLog();
  // The message names the method that was called and the id in quotes, so a refusal can be traced
  // to its caller.
  EXPECT_NE(log.find("RemoveTransferUploadFileInfoDB: refused transferId \"../x\""), std::string::npos) << log;
  EXPECT_NE(log.find("OpenSendRelayFileSliceDB: refused transferId \"..\""), std::string::npos) << log;
  EXPECT_NE(log.find("DeleteRelayFileList: refused transferId \"a/b\""), std::string::npos) << log;
}

}  // namespace
