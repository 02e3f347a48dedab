// Last-folder records in a transfer's "lastFolder": one coded row per file
// path, the stored forms, close and reopen, and the remove that takes the
// file and the folder it leaves empty.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/store/StoreTestSupport.h"
#include "transfer/model/RecordProtection.h"

namespace {

namespace fs = std::filesystem;
using velo::test::Sqlite3;

// Serves as the folder name below transferInfo, as the plain value of the transferId column and as
// the key text of EncryptRecordText, so an expected coded text must be made with the id its row
// was written under.
constexpr char kTransferId[] = "last-9d01";
// The token is a marker: the first test searches the stored columns for T0KEN to show that the
// address is not kept readable.
const std::wstring kUrl = L"https://monitor.example.test/last?token=T0KEN";

// Writes go through the store, while the checks read the same file by its path, so they see what
// reached the file and not what the store holds in memory.
class LastFolderStoreTest : public velo::test::StoreTest {
 protected:
  fs::path Folder() const { return root_ / "transferInfo" / kTransferId; }
  std::string Rows(const std::string& sql) { return Sqlite3(Folder() / "lastFolder", sql); }
};

TEST_F(LastFolderStoreTest, APathWrittenTwiceKeepsOneCodedRow) {
  const auto store = NewStore();
  ASSERT_TRUE(store->OpenLastFolderDB(kTransferId));
  ASSERT_TRUE(store->OpenLastFolderDB(kTransferId)) << "a second open keeps the connection";
  const std::wstring path = L"/home/u/O'Neil/report.pdf";
  ASSERT_TRUE(store->UpsertLastFolderInfo(kTransferId, path, L"report.pdf", 10, L"/home/u/O'Neil", kUrl));
  // Only size and url differ from the first write. 5368709120 is 5 * 2^30, more than 32 bits hold,
  // so a narrowed size would show in the row check below.
  ASSERT_TRUE(store->UpsertLastFolderInfo(kTransferId, path, L"report.pdf", 5368709120LL, L"/home/u/O'Neil",
                                          kUrl + L"&n=2"));
  // The same name in another folder is another file.
  ASSERT_TRUE(store->UpsertLastFolderInfo(kTransferId, L"/home/u/other/report.pdf", L"report.pdf", 0,
                                          L"/home/u/other", kUrl));

  EXPECT_EQ(Rows("SELECT COUNT(*) FROM lastFolder_table"), "2");
  // Comparing with freshly coded texts works because the same id and text give the same code. The
  // single row per path rests on that too, since filePath itself is stored coded.
  EXPECT_EQ(Rows("SELECT filePath, fileName, fileSize, typeof(fileSize), MonitoringPath, MonitoringUrl, transferId "
                 "FROM lastFolder_table ORDER BY rowid LIMIT 1"),
            EncryptRecordText(kTransferId, path) + "|" + EncryptRecordText(kTransferId, L"report.pdf") +
                "|5368709120|integer|" + EncryptRecordText(kTransferId, L"/home/u/O'Neil") + "|" +
                EncryptRecordText(kTransferId, kUrl + L"&n=2") + "|" + kTransferId);
  EXPECT_EQ(Rows("SELECT fileSize FROM lastFolder_table ORDER BY rowid LIMIT 1 OFFSET 1"), "0");
  // || binds tighter than LIKE, so the first pattern runs on the four columns joined. A NULL among
  // them would make the joined text NULL and hide the row; the exact check above rules that out
  // for the first row.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM lastFolder_table WHERE filePath || fileName || MonitoringPath || "
                 "MonitoringUrl LIKE '%report%' OR MonitoringUrl LIKE '%T0KEN%'"),
            "0");
}

TEST_F(LastFolderStoreTest, AfterTheCloseAnUpsertFailsAndTheRemoveTakesFileAndFolder) {
  const auto store = NewStore();
  ASSERT_TRUE(store->OpenLastFolderDB(kTransferId));
  ASSERT_TRUE(store->UpsertLastFolderInfo(kTransferId, L"/a/1.txt", L"1.txt", 1, L"/a", kUrl));
  store->CloseLastFolderDB(kTransferId);
  EXPECT_FALSE(store->UpsertLastFolderInfo(kTransferId, L"/a/2.txt", L"2.txt", 2, L"/a", kUrl));
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM lastFolder_table"), "1") << "the file keeps its rows";

  // A reopen finds them; a remove while another kind's file is in the
  // folder keeps the folder.
  ASSERT_TRUE(store->OpenLastFolderDB(kTransferId));
  ASSERT_TRUE(store->UpsertLastFolderInfo(kTransferId, L"/a/2.txt", L"2.txt", 2, L"/a", kUrl));
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM lastFolder_table"), "2");
  // Puts a second kind's file into the same folder, so the remove below has a reason to leave the
  // folder standing.
  ASSERT_TRUE(store->OpenTransferUploadFileSliceDB(kTransferId));
  EXPECT_TRUE(store->RemoveLastFolderDB(kTransferId));
  EXPECT_FALSE(fs::exists(Folder() / "lastFolder"));
  EXPECT_TRUE(fs::exists(Folder()));
  // The remove ran while the connection was open, so this refusal shows that it dropped the
  // connection along with the file.
  EXPECT_FALSE(store->UpsertLastFolderInfo(kTransferId, L"/a/3.txt", L"3.txt", 3, L"/a", kUrl));
  store->RemoveTransferUploadFileSliceDB(kTransferId);

  ASSERT_TRUE(store->OpenLastFolderDB(kTransferId));
  ASSERT_TRUE(store->UpsertLastFolderInfo(kTransferId, L"/a/1.txt", L"1.txt", 1, L"/a", kUrl));
  // The file held two rows before the remove, so a count of 1 means that none of them came back.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM lastFolder_table"), "1") << "a new file after the remove";
  store->CloseLastFolderDB(kTransferId);
  // Here the file is closed first: a remove works from the path and needs no open connection.
  EXPECT_TRUE(store->RemoveLastFolderDB(kTransferId));
  EXPECT_FALSE(fs::exists(Folder())) << "the remove takes the file and the then empty folder";
  EXPECT_TRUE(store->RemoveLastFolderDB(kTransferId)) << "nothing left to remove";
  EXPECT_TRUE(store->RemoveLastFolderDB("never-opened"));
  // Upserts on a closed file and removes of missing files are ordinary outcomes, reported by the
  // return value at most and not logged.
  EXPECT_EQ(ErrorLog(), "");
}

// How many descriptors of this process lead to path.
int OpenDescriptors(const fs::path& path) {
  // Each entry of /proc/self/fd is a link to what the descriptor has open. The comparison is
  // exact, so descriptors on the -wal and -shm files do not count.
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // A descriptor can close between the listing and this read. The error_code form then returns
    // an empty path, which matches nothing, where the other form would throw.
    if (fs::read_symlink(entry.path(), error) == path) ++count;
  }
  return count;
}

TEST_F(LastFolderStoreTest, AnOpenWhoseTableFailsClosesTheConnectionItOpened) {
  fs::create_directories(Folder());
  // A table of another layout holding a row is not written into.
  Rows("CREATE TABLE lastFolder_table(filePath INTEGER PRIMARY KEY, note TEXT); INSERT INTO lastFolder_table "
       "VALUES(1, 'kept')");
  const auto store = NewStore();
  EXPECT_FALSE(store->OpenLastFolderDB(kTransferId));
  // A failed open must give back its descriptor, as no later close would know of a connection that
  // was never kept.
  EXPECT_EQ(OpenDescriptors(Folder() / "lastFolder"), 0);
  EXPECT_FALSE(store->UpsertLastFolderInfo(kTransferId, L"/a/1.txt", L"1.txt", 1, L"/a", kUrl));
  EXPECT_EQ(Rows("SELECT note FROM lastFolder_table"), "kept");
}

}  // namespace
