// Virtual files in a transfer's "virtualFileInfo": entries read back page by
// page after a restart, the entry key (UTF-8, so paths differing in any
// letter stay apart), updates of one key, fresh starts, page bounds and
// what happens while the file is not open.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/StringConvert.h"
#include "tests/store/StoreTestSupport.h"
#include "transfer/model/TransferFileInfo.h"

namespace {

namespace fs = std::filesystem;
using velo::test::Sqlite3;

constexpr char kTransferId[] = "virt-2c41";

// Rows runs SQL directly on the file, so a test can see the stored form of an entry or alter it
// without the store.
class VirtualFileStoreTest : public velo::test::StoreTest {
 protected:
  fs::path File() const { return root_ / "transferInfo" / kTransferId / "virtualFileInfo"; }
  std::string Rows(const std::string& sql) { return Sqlite3(File(), sql); }

  // Every value follows from i, so a reader can work out what to expect. Entry 20 gets unique id
  // u20, control id box-6, size 1020, the folder flag and the JSON {"tag":"20"}; odd entries have
  // no JSON. The store is a parameter because one test writes through several.
  static bool Write(CTransferInfoDBManager& store, int i) {
    return store.UpsertVirtualFileInfo(kTransferId, "u" + std::to_string(i), "", "box-" + std::to_string(i % 7),
                                       L"/home/u/packed/f" + std::to_wstring(i) + L".txt",
                                       L"f" + std::to_wstring(i) + L".txt", 1000 + i, i % 10 == 0,
                                       i % 2 == 0 ? L"{\"tag\":\"" + std::to_wstring(i) + L"\"}" : L"");
  }
};

TEST_F(VirtualFileStoreTest, EntriesComeBackInPagesOfAThousandAfterARestart) {
  constexpr int kEntries = 2500;
  {
    // The inner scope destroys this store before the next one opens, so the entries below must
    // come from the file and not from memory.
    auto store = NewStore();
    ASSERT_TRUE(store->OpenVirtualFileInfoDB(kTransferId, true));
    for (int i = 0; i < kEntries; ++i) ASSERT_TRUE(Write(*store, i)) << i;
  }
  auto store = NewStore();
  // The flag must be false here, since true would delete the list that was just written.
  ASSERT_TRUE(store->OpenVirtualFileInfoDB(kTransferId, false));
  ASSERT_EQ(store->GetVirtualFileInfoCount(kTransferId), kEntries);

  // As the result builders read: pages of at most 1000 until one is empty.
  std::vector<size_t> pageSizes;
  // next is both the offset of the next page and the index of the entry expected next, so a
  // skipped, repeated or misplaced entry fails at once.
  int next = 0;
  for (;;) {
    const auto page = store->SelectVirtualFileInfoPage(kTransferId, next, 1000);
    if (page.empty()) break;
    pageSizes.push_back(page.size());
    for (const auto& file : page) {
      SCOPED_TRACE(next);
      // The unique id is checked with ASSERT, so one entry out of place ends the test and does not
      // cause a failure for each entry after it.
      ASSERT_EQ(file->GetUniqueId(), "u" + std::to_string(next));
      EXPECT_EQ(file->GetControlId(), "box-" + std::to_string(next % 7));
      EXPECT_EQ(file->GetRowId(), "");
      EXPECT_EQ(file->GetFileName(), L"f" + std::to_wstring(next) + L".txt");
      EXPECT_EQ(file->GetFilePath(), L"/home/u/packed/f" + std::to_wstring(next) + L".txt");
      EXPECT_EQ(file->GetFileSize(), 1000 + next);
      EXPECT_EQ(file->IsFolder(), next % 10 == 0);
      EXPECT_EQ(file->GetMrtInfoJson(), next % 2 == 0 ? "{\"tag\":\"" + std::to_string(next) + "\"}" : "");
      ++next;
    }
  }
  // The read at offset 2500 returns an empty page, which ends the loop and is not recorded.
  EXPECT_EQ(pageSizes, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(next, kEntries);
}

TEST_F(VirtualFileStoreTest, TheKeyIsRowIdPathAndSizeInUtf8) {
  auto store = NewStore();
  ASSERT_TRUE(store->OpenVirtualFileInfoDB(kTransferId, false));
  // Two paths of one size that differ only in non-ASCII letters.
  ASSERT_TRUE(store->UpsertVirtualFileInfo(kTransferId, "u1", "", "c", L"/d/caf\u00e9 \u4e2d.txt", L"a", 10, false, L""));
  ASSERT_TRUE(store->UpsertVirtualFileInfo(kTransferId, "u2", "", "c", L"/d/caf\u00e8 \u4e8c.txt", L"b", 10, false, L""));
  ASSERT_TRUE(store->UpsertVirtualFileInfo(kTransferId, "u3", "r9", "c", L"/d/O'Neil.txt", L"O'Neil.txt", 0, false, L""));
  // The key is row id, path and size joined by hyphens. An empty row id leaves a leading hyphen,
  // and a size of 0 is still written.
  EXPECT_EQ(Rows("SELECT uuid FROM virtualFileInfo_table ORDER BY rowid"),
            "-/d/caf\xc3\xa9 \xe4\xb8\xad.txt-10\n-/d/caf\xc3\xa8 \xe4\xba\x8c.txt-10\nr9-/d/O'Neil.txt-0");
  EXPECT_EQ(Rows("SELECT transferId, fileSize, typeof(fileSize), isFolder FROM virtualFileInfo_table WHERE uniqueId = 'u3'"),
            std::string(kTransferId) + "|0|text|0");

  // The same key again updates the entry in its place; it keeps its
  // transferId.
  Rows("UPDATE virtualFileInfo_table SET transferId = 'first' WHERE uniqueId = 'u1'");
  ASSERT_TRUE(store->UpsertVirtualFileInfo(kTransferId, "u1b", "", "c2", L"/d/caf\u00e9 \u4e2d.txt", L"a2", 10, true,
                                           L"{\"k\":\"v\"}"));
  // The entry is still first by rowid, so it was updated and not deleted and inserted again. Its
  // unique id changed from u1 to u1b, which shows that the unique id is not part of the key.
  EXPECT_EQ(Rows("SELECT uniqueId, transferId, controlId, fileName, isFolder, mrtInfo FROM virtualFileInfo_table "
                 "ORDER BY rowid LIMIT 1"),
            "u1b|first|c2|a2|1|{\"k\":\"v\"}");
  // The count includes the entry whose transferId is now "first", but the page read below leaves
  // it out, so the two can disagree.
  EXPECT_EQ(store->GetVirtualFileInfoCount(kTransferId), 3);
  const auto all = store->SelectVirtualFileInfoPage(kTransferId, 0, 0);
  ASSERT_EQ(all.size(), 2u) << "the page read asks for the transfer's own entries";
  EXPECT_EQ(all[1]->GetFileName(), L"O'Neil.txt");
}

TEST_F(VirtualFileStoreTest, PageBounds) {
  auto store = NewStore();
  ASSERT_TRUE(store->OpenVirtualFileInfoDB(kTransferId, false));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Write(*store, i));
  const auto ids = [&](int offset, int limit) {
    std::string text;
    for (const auto& file : store->SelectVirtualFileInfoPage(kTransferId, offset, limit)) text += file->GetUniqueId();
    return text;
  };
  struct Case {
    int offset, limit;
    const char* expected;
  };
  // A negative offset counts as 0, and a limit of 0 or less means no limit. The offset still
  // applies without a limit, so {2, 0} gives the last three entries. An offset at or past the end
  // gives an empty page.
  for (const Case& c : {Case{0, 0, "u0u1u2u3u4"}, Case{-3, -1, "u0u1u2u3u4"}, Case{0, 2, "u0u1"}, Case{3, 2, "u3u4"},
                        Case{2, 0, "u2u3u4"}, Case{2, -5, "u2u3u4"}, Case{5, 10, ""}, Case{9, 0, ""}}) {
    EXPECT_EQ(ids(c.offset, c.limit), c.expected) << "offset " << c.offset << " limit " << c.limit;
  }
  EXPECT_EQ(ErrorLog(), "");

  // A size no record can hold reads as absent and is logged.
  ASSERT_TRUE(store->UpsertVirtualFileInfo(kTransferId, "huge", "", "", L"/h", L"h", UINT64_MAX, false, L""));
  EXPECT_EQ(ids(0, 0), "u0u1u2u3u4");
  EXPECT_NE(ErrorLog().find("SelectVirtualFileInfoPage " + std::string(kTransferId)), std::string::npos);
}

TEST_F(VirtualFileStoreTest, AFreshStartDeletesTheEarlierRunsFileOnlyWhenNotOpen) {
  {
    auto store = NewStore();
    ASSERT_TRUE(store->OpenVirtualFileInfoDB(kTransferId, true));
    ASSERT_TRUE(Write(*store, 1));
    // Open already: the flag is passed over and the list stays.
    ASSERT_TRUE(store->OpenVirtualFileInfoDB(kTransferId, true));
    EXPECT_EQ(store->GetVirtualFileInfoCount(kTransferId), 1);
  }
  ASSERT_EQ(Rows("SELECT COUNT(*) FROM virtualFileInfo_table"), "1");
  {
    // A download job's open keeps the list of its earlier run.
    auto store = NewStore();
    ASSERT_TRUE(store->OpenVirtualFileInfoDB(kTransferId, false));
    EXPECT_EQ(store->GetVirtualFileInfoCount(kTransferId), 1);
  }
  auto store = NewStore();
  // This store has not opened the file yet, so here the flag does take effect and the earlier
  // entry is gone.
  ASSERT_TRUE(store->OpenVirtualFileInfoDB(kTransferId, true));
  EXPECT_EQ(store->GetVirtualFileInfoCount(kTransferId), 0);
  EXPECT_TRUE(store->SelectVirtualFileInfoPage(kTransferId, 0, 1000).empty());
  ASSERT_TRUE(Write(*store, 2));
  EXPECT_EQ(Rows("SELECT uniqueId FROM virtualFileInfo_table"), "u2");
}

TEST_F(VirtualFileStoreTest, NothingHappensWithoutAnOpenFileAndARemoveTakesIt) {
  auto store = NewStore();
  // A write does not open the file by itself, and none of these failed calls creates the
  // transferInfo folder.
  EXPECT_FALSE(Write(*store, 1));
  EXPECT_EQ(store->GetVirtualFileInfoCount(kTransferId), 0);
  EXPECT_EQ(store->GetVirtualFileInfoCount(""), 0);
  EXPECT_TRUE(store->SelectVirtualFileInfoPage(kTransferId, 0, 1000).empty());
  EXPECT_FALSE(fs::exists(root_ / "transferInfo"));
  EXPECT_EQ(ErrorLog(), "");

  ASSERT_TRUE(store->OpenVirtualFileInfoDB(kTransferId, false));
  // A second kind of file is opened in the same transfer folder, so that the first remove leaves
  // the folder with something in it.
  ASSERT_TRUE(store->OpenTransferDownloadFileSliceDB(kTransferId));
  ASSERT_TRUE(Write(*store, 1));
  store->RemoveVirtualFileInfoDB(kTransferId);
  EXPECT_FALSE(fs::exists(File()));
  // After the remove the store acts as if the file had never been opened, and the write does not
  // bring it back.
  EXPECT_FALSE(Write(*store, 1));
  EXPECT_TRUE(fs::exists(File().parent_path())) << "another kind's file keeps the folder";
  store->RemoveTransferDownloadFileSliceDB(kTransferId);
  // Removing the last file takes the transfer's folder with it.
  EXPECT_FALSE(fs::exists(File().parent_path()));
}

}  // namespace
