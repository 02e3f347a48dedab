// The transfer state store's object and shared files: Initialize on an empty
// root, rights, the tables as the sqlite3 command line sees them, quiet
// failure before Initialize, a transferInfo file that cannot be opened,
// tables of another layout, and the store's life across pause and continue.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "store/TransferInfoDBManager.h"
#include "tests/store/StoreTestSupport.h"
#include "transfer/model/TransferInfo.h"

namespace {

namespace fs = std::filesystem;
using velo::test::ColumnCount;
using velo::test::ListTree;
using velo::test::Mode;
using velo::test::Sqlite3;

// Drives the store object through its start on a missing root, on a folder, link or FIFO in a
// store file's place, and on tables of another layout. The results are judged from outside the
// store as well, by mode bits, the sqlite3 program and the error log. Initialize returns false as
// soon as one file cannot be used, yet still opens the others, and several tests rely on both
// halves of that. The last test uses the process-wide instance and replaces it while another
// thread still writes.
const char* const kSharedFiles[] = {"transferInfo", "downloadResumeFileInfo", "domain", "relay"};

// Parsed here because the tests save it as a complete upload request. A failed parse is reported
// with EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value.
boost::shared_ptr<CTransferBaseInfo> UploadRecord(const std::string& transferId) {
  boost::shared_ptr<CTransferInfo> info(new CTransferInfo(transferId));
  info->requestParams = LR"({"action":"upload","transferServer":"https://transfer.example.test/"})";
  EXPECT_TRUE(info->ParseRequest()) << info->GetParseError();
  return info;
}

class TransferInfoDBManagerTest : public velo::test::StoreTest {};

TEST_F(TransferInfoDBManagerTest, InitializeOnAnEmptyRootMakesTheFolderAndFourFilesForTheServiceAlone) {
  const auto store = NewStore();
  ASSERT_TRUE(store->Initialize());

  // Mode gives 0 for a path that does not exist, so these comparisons also prove that the folder
  // and the files were made.
  EXPECT_EQ(Mode(root_ / "transferInfo"), 0700u);
  for (const char* name : kSharedFiles) {
    EXPECT_EQ(Mode(StoreFile(name)), 0600u) << name;
    for (const char* side : {"-wal", "-shm"}) {
      const fs::path sideFile = StoreFile(std::string(name) + side);
      // SQLite makes the -wal and -shm files on demand and may remove them again, so they are
      // checked only when present; a missing one would read as mode 0 and fail.
      if (fs::exists(sideFile)) {
        EXPECT_EQ(Mode(sideFile), 0600u) << name << side;
      }
    }
  }

  // 77 columns and the file key and IV of encrypted uploads.
  EXPECT_EQ(ColumnCount(StoreFile("transferInfo"), "transferBaseInfo_table"), 79);
  EXPECT_EQ(ColumnCount(StoreFile("transferInfo"), "transferInfo_table"), 14);
  EXPECT_EQ(ColumnCount(StoreFile("transferInfo"), "DuplicationInfo_table"), 3);
  EXPECT_EQ(ColumnCount(StoreFile("downloadResumeFileInfo"), "downloadResumeFileInfo_table"), 3);
  EXPECT_EQ(ColumnCount(StoreFile("domain"), "domain_table"), 7);
  EXPECT_EQ(ColumnCount(StoreFile("relay"), "relayFileList_table"), 6);
  EXPECT_EQ(Sqlite3(StoreFile("transferInfo"), "PRAGMA journal_mode"), "wal");

  // Opening again (and a second store on the same files, as after a pause)
  // changes nothing and reports nothing: the migrations fail quietly.
  const std::string schema = Sqlite3(StoreFile("transferInfo"), ".schema");
  // The first store is still open here, so the second one below shares the files with a live
  // connection.
  EXPECT_TRUE(store->Initialize());
  EXPECT_TRUE(NewStore()->Initialize());
  EXPECT_EQ(Sqlite3(StoreFile("transferInfo"), ".schema"), schema);
  EXPECT_EQ(ErrorLog(), "");
}

TEST_F(TransferInfoDBManagerTest, OperationsBeforeInitializeFailQuietlyAndMakeNothing) {
  const auto store = NewStore();
  // Start values that the select must leave alone: with no database open there is no decision to
  // report, and the caller keeps true and 7.
  bool isAllCheck = true;
  int duplicationType = 7;
  EXPECT_FALSE(store->ReplaceTransferBaseInfo(UploadRecord("t1")));
  EXPECT_FALSE(store->SetSentFileInfoList("t1", true));
  EXPECT_FALSE(store->SetStopRetry("t1", true));
  EXPECT_FALSE(store->SetFinishAddDownloadFiles("t1", true));
  EXPECT_FALSE(store->ReplaceDuplicationInfo("t1", true, 1));
  EXPECT_FALSE(store->DeleteTransferInfo("t1"));
  EXPECT_FALSE(store->DeleteDuplicationInfo("t1"));
  EXPECT_FALSE(store->SelectTransferInfo("t1"));
  EXPECT_FALSE(store->SelectTransferBaseInfo("t1"));
  EXPECT_TRUE(store->SelectTransferIdList().empty());
  store->SelectDuplicationInfo("t1", isAllCheck, duplicationType);
  EXPECT_TRUE(isAllCheck);
  EXPECT_EQ(duplicationType, 7);
  EXPECT_FALSE(store->IsSentFileInfoList("t1"));
  EXPECT_FALSE(store->IsFinishAddDownloadFiles("t1"));
  store->MigrateTransferBaseInfoTable();
  store->MigrateDomainTable();

  // The root itself must still be missing, so no call above created a folder or file on its way to
  // failing.
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_EQ(ErrorLog(), "");
}

TEST_F(TransferInfoDBManagerTest, WithoutARootNothingIsOpenedOrMade) {
  const fs::path previous = fs::current_path();
  // An empty root could turn into a path relative to the working directory. Moving into the
  // temporary folder first makes such a stray "transferInfo" visible to the check below and keeps
  // it out of the real working directory.
  fs::current_path(veloRoot_.path());
  const auto store = NewStore();
  store->rootFolder.clear();
  EXPECT_FALSE(store->Initialize());
  EXPECT_FALSE(fs::exists(veloRoot_.path() / "transferInfo"));
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  fs::current_path(previous);
}

TEST_F(TransferInfoDBManagerTest, ATransferInfoFileThatCannotBeOpenedLeavesTheOtherThreeOpen) {
  fs::create_directories(StoreFile("transferInfo"));  // a folder where the file should be
  const auto store = NewStore();
  EXPECT_FALSE(store->Initialize());
  // The failure of the first file must not end Initialize early: the other three are still made,
  // with their usual rights.
  for (const char* name : {"downloadResumeFileInfo", "domain", "relay"}) {
    EXPECT_TRUE(fs::is_regular_file(StoreFile(name))) << name;
    EXPECT_EQ(Mode(StoreFile(name)), 0600u) << name;
  }
  // Transfer records live in the file that failed, so this store refuses them although the other
  // files are open.
  EXPECT_FALSE(store->ReplaceTransferBaseInfo(UploadRecord("t1")));
  EXPECT_TRUE(store->SelectTransferIdList().empty());
}

TEST_F(TransferInfoDBManagerTest, TheStoreFileIsNeverOpenedThroughALink) {
  const fs::path elsewhere = veloRoot_.path() / "elsewhere";
  velo::test::WriteFile(elsewhere, "");
  fs::create_directories(root_ / "transferInfo");
  fs::create_symlink(elsewhere, StoreFile("relay"));
  EXPECT_FALSE(NewStore()->Initialize());
  // Had the link been followed, creating the relay table would have written to the target, and its
  // size would no longer be 0.
  EXPECT_EQ(fs::file_size(elsewhere), 0u);
  EXPECT_NE(ErrorLog().find(StoreFile("relay").string() + ": is a symbolic link"), std::string::npos) << ErrorLog();
}

TEST_F(TransferInfoDBManagerTest, AFifoInAStoreFilesPlaceIsRefusedWithoutWaiting) {
  fs::create_directories(root_ / "transferInfo");
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. A
  // store that opened it plainly would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(StoreFile("domain").c_str(), 0600), 0);
  const auto store = NewStore();
  EXPECT_FALSE(store->Initialize());
  // The refused "domain" file does not keep "relay" from being made.
  EXPECT_TRUE(fs::is_regular_file(StoreFile("relay")));
  EXPECT_NE(ErrorLog().find(StoreFile("domain").string() + ": is not a regular file"), std::string::npos)
      << ErrorLog();
}

// The start-up stand-in of earlier builds made its tables in other layouts;
// none ever held a row, so they are made again, and the log says so.
TEST_F(TransferInfoDBManagerTest, EmptyTablesOfAnotherLayoutAreMadeAgain) {
  fs::create_directories(root_ / "transferInfo");
  Sqlite3(StoreFile("transferInfo"), "CREATE TABLE transferBaseInfo_table (transferId TEXT PRIMARY KEY)");
  Sqlite3(StoreFile("domain"),
          "CREATE TABLE domain_table (transferId TEXT PRIMARY KEY, domain TEXT, fileInfo TEXT, isUpload INTEGER, "
          "resumeId TEXT, site TEXT, userName TEXT)");
  Sqlite3(StoreFile("relay"),
          "CREATE TABLE relayFileList_table (transferId TEXT PRIMARY KEY, url TEXT, fileInfo TEXT, retry INTEGER, "
          "firstTransferTime INTEGER, lastTransferTime INTEGER)");

  const auto store = NewStore();
  ASSERT_TRUE(store->Initialize());
  EXPECT_EQ(ColumnCount(StoreFile("transferInfo"), "transferBaseInfo_table"), 79);
  // The old domain table also has seven columns, so counting cannot tell the layouts apart. The
  // primary key can: it moves from transferId to domain.
  EXPECT_EQ(Sqlite3(StoreFile("domain"), "SELECT name FROM pragma_table_info('domain_table') WHERE pk = 1"),
            "domain");
  EXPECT_EQ(ColumnCount(StoreFile("domain"), "domain_table"), 7);
  // Six columns before and after here too; the sign of the new layout is that firstTransferTime
  // changes from INTEGER to TEXT.
  EXPECT_EQ(Sqlite3(StoreFile("relay"),
                    "SELECT type FROM pragma_table_info('relayFileList_table') WHERE name = 'firstTransferTime'"),
            "TEXT");
  EXPECT_TRUE(store->ReplaceTransferBaseInfo(UploadRecord("t1")));

  const std::string log = ErrorLog();
  for (const char* name : {"transferInfo", "domain", "relay"})
    EXPECT_NE(log.find(StoreFile(name).string() + ": empty table"), std::string::npos) << name << "\n" << log;
}

TEST_F(TransferInfoDBManagerTest, ATableOfAnotherLayoutHoldingRowsIsLeftAloneAndNotUsed) {
  fs::create_directories(root_ / "transferInfo");
  Sqlite3(StoreFile("domain"),
          "CREATE TABLE domain_table (transferId TEXT PRIMARY KEY, domain TEXT); "
          "INSERT INTO domain_table VALUES ('t1', 'https://example.test/')");
  const auto store = NewStore();
  EXPECT_FALSE(store->Initialize());
  // The command line joins columns with "|", so this is the one old row, unchanged.
  EXPECT_EQ(Sqlite3(StoreFile("domain"), "SELECT * FROM domain_table"), "t1|https://example.test/");
  EXPECT_EQ(ColumnCount(StoreFile("domain"), "domain_table"), 2) << "the old table gains no column";
  EXPECT_NE(ErrorLog().find(StoreFile("domain").string() + ": table domain_table has another layout"),
            std::string::npos)
      << ErrorLog();
  // The other files are in use.
  EXPECT_TRUE(store->ReplaceTransferBaseInfo(UploadRecord("t1")));
}

// Pause releases the store while job threads may still write through their
// copies; continue makes a new store on the same files.
TEST_F(TransferInfoDBManagerTest, PauseAndContinueWhileAnotherThreadStillWrites) {
  // The shared instance is needed here, because the test is about releasing it and getting a new
  // one. Its root must be set before Initialize, and again for the second instance.
  auto first = CTransferInfoDBManager::GetInstance();
  first->rootFolder = root_.string();
  ASSERT_TRUE(first->Initialize());
  first->StartCleanupThread();

  std::atomic<bool> released{false};
  std::atomic<int> written{0};
  // The writer owns its own reference, so the old store stays alive after the main thread lets go.
  // The lambda is mutable because it resets that captured copy.
  boost::thread writer([copy = first, &released, &written]() mutable {
    // At least 40 writes, and more until the release has happened, so the writer cannot finish
    // before the store is released under it. Only successful writes are counted.
    for (int i = 0; i < 40 || !released; ++i)
      if (copy->ReplaceTransferBaseInfo(UploadRecord("old-" + std::to_string(i)))) ++written;
    copy.reset();  // the old store goes here, on the writer's thread
  });
  // Both this reference and the singleton's are dropped, which leaves the writer's copy to keep
  // the old store going.
  first.reset();
  CTransferInfoDBManager::ReleaseInstance();
  released = true;

  const auto second = CTransferInfoDBManager::GetInstance();
  second->rootFolder = root_.string();
  EXPECT_TRUE(second->Initialize());
  second->StartCleanupThread();
  // These writes may overlap with the old store's on the same file, and still each must succeed.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(second->ReplaceTransferBaseInfo(UploadRecord("new-" + std::to_string(i))));
  // The join comes before the count: until then the writer may still add rows and change written.
  writer.join();

  // The "old-" and "new-" ids never collide, so every successful write is one row: with 40 writes
  // counted, 60 ids are expected. A write reported as done but lost would make the list too short.
  EXPECT_EQ(second->SelectTransferIdList().size(), static_cast<size_t>(written + 20));
  CTransferInfoDBManager::ReleaseInstance();
}

}  // namespace
