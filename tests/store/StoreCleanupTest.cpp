// The store's cleanup: transfer files older than 30 days by their birth
// time go with their folders and resume entries, the boundary second stays,
// the shared files and a transfer with an open connection stay, and the
// thread ends at once when the store goes.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/StringConvert.h"
#include "common/SystemFileHelper.h"
#include "tests/store/StoreTestSupport.h"
#include "transfer/model/DownloadFileInfo.h"

namespace {

namespace fs = std::filesystem;
using velo::test::Sqlite3;

constexpr int64_t kThirtyDays = 2592000;

int64_t Born(const fs::path& path) {
  int64_t born = 0;
  EXPECT_TRUE(GetFileTimesA(path.string(), &born, nullptr, nullptr)) << path;
  return born;
}

class StoreCleanupTest : public velo::test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = NewStore();
    ASSERT_TRUE(store_->Initialize());
    top_ = root_ / "transferInfo";
    // T1: an old transfer with a file record, slices, a file and an empty
    // folder; T4: a file in a sub-folder.
    ASSERT_TRUE(store_->OpenTransferDownloadFileInfoDB("T1"));
    ASSERT_TRUE(store_->OpenTransferDownloadFileSliceDB("T1"));
    store_->CloseTransferDownloadFileInfoDB("T1");
    store_->CloseTransferDownloadFileSliceDB("T1");
    velo::test::WriteFile(top_ / "T1" / "old.bin", "x");
    fs::create_directories(top_ / "T1" / "empty");
    fs::create_directories(top_ / "T4" / "sub");
    velo::test::WriteFile(top_ / "T4" / "sub" / "old.bin", "x");
    // T2: a transfer that is open.
    ASSERT_TRUE(store_->OpenTransferUploadFileSliceDB("T2"));
    // An empty folder directly in the store folder.
    fs::create_directories(top_ / "E");
    // A link in a transfer folder that leads outside stays, as does its target.
    fs::create_directories(veloRoot_.path() / "outside");
    velo::test::WriteFile(veloRoot_.path() / "outside" / "keep.txt", "keep");
    fs::create_directories(top_ / "T3");
    fs::create_symlink(veloRoot_.path() / "outside", top_ / "T3" / "link");

    // Resume entries of T1 and of another transfer.
    fs::create_directories(veloRoot_.path() / "down");
    for (const char* id : {"T1", "T9"}) {
      boost::shared_ptr<CDownloadFileInfo> file(new CDownloadFileInfo);
      file->SetUniqueId(std::string("u-") + id);
      file->SetRowId("r");
      file->SetFileName(L"f.bin");
      file->SetDownloadPath(Utf8ToWide((veloRoot_.path() / "down").string()));
      file->SetVelotraFileName(Utf8ToWide(std::string(id) + ".vtx0"));
      ASSERT_TRUE(store_->InsertDownloadResumeFileInfo(id, "site", file));
    }
    for (const auto& entry : fs::recursive_directory_iterator(top_)) {
      if (!fs::is_regular_file(fs::symlink_status(entry.path()))) continue;
      const int64_t born = Born(entry.path());
      oldest_ = oldest_ == 0 ? born : std::min(oldest_, born);
      youngest_ = std::max(youngest_, born);
    }
  }

  std::string ResumeValue() const {
    return Sqlite3(top_ / "downloadResumeFileInfo", "SELECT value FROM downloadResumeFileInfo_table");
  }

  boost::shared_ptr<CTransferInfoDBManager> store_;
  fs::path top_;
  int64_t oldest_ = 0;
  int64_t youngest_ = 0;
};

TEST_F(StoreCleanupTest, OnePassRemovesStaleTransfersWithTheirResumeEntries) {
  // Exactly 30 days after the oldest birth: every file stays, only the
  // empty folders go.
  store_->cleanupClock = [this] { return oldest_ + kThirtyDays; };
  ASSERT_TRUE(store_->RunCleanupPass(kThirtyDays));
  EXPECT_FALSE(fs::exists(top_ / "E"));
  EXPECT_FALSE(fs::exists(top_ / "T1" / "empty"));
  EXPECT_TRUE(fs::exists(top_ / "T1" / "old.bin"));
  EXPECT_TRUE(fs::exists(top_ / "T4" / "sub" / "old.bin"));
  EXPECT_TRUE(fs::exists(top_ / "T1" / "transferDownloadFileInfo"));

  // One second more: T1 is emptied and goes with its resume entries in the
  // same pass; the open transfer, the shared files and the link stay. A
  // folder is judged before its files go, so T4's emptied sub-folder waits
  // for the next pass.
  store_->cleanupClock = [this] { return youngest_ + kThirtyDays + 1; };
  ASSERT_TRUE(store_->RunCleanupPass(kThirtyDays));
  const auto left = [this] {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(top_)) {
      const std::string name = entry.path().lexically_relative(top_).string();
      if (name.find("-wal") == std::string::npos && name.find("-shm") == std::string::npos) found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  EXPECT_EQ(left(), (std::vector<std::string>{"T2", "T2/transferUploadFileSlice", "T3", "T3/link", "T4", "T4/sub",
                                              "domain", "downloadResumeFileInfo", "relay", "transferInfo"}));
  EXPECT_EQ(velo::test::ReadFile(veloRoot_.path() / "outside" / "keep.txt"), "keep");
  EXPECT_EQ(ResumeValue().find("\"transferId\":\"T1\""), std::string::npos);
  EXPECT_NE(ResumeValue().find("\"transferId\":\"T9\""), std::string::npos);

  // Once the transfer is closed, the next pass takes it too.
  store_->CloseTransferUploadFileSliceDB("T2");
  ASSERT_TRUE(store_->RunCleanupPass(kThirtyDays));
  EXPECT_EQ(left(), (std::vector<std::string>{"T3", "T3/link", "domain", "downloadResumeFileInfo", "relay",
                                              "transferInfo"}));
}

TEST_F(StoreCleanupTest, TheThreadRunsAPassAtStartAndEndsAtOnceWithTheStore) {
  store_->cleanupClock = [this] { return youngest_ + kThirtyDays + 1; };
  store_->StartCleanupThread();
  store_->StartCleanupThread();
  EXPECT_TRUE(velo::test::WaitUntil([&] { return !fs::exists(top_ / "T1"); }, std::chrono::seconds(20)));
  // The thread now waits a day; the store's end wakes and joins it.
  EXPECT_TRUE(velo::test::FinishesWithin([&] { store_.reset(); }, std::chrono::seconds(5)));
}

TEST_F(StoreCleanupTest, WithoutAStoreFolderAPassDoesNothing) {
  const auto empty = boost::shared_ptr<CTransferInfoDBManager>(new CTransferInfoDBManager);
  EXPECT_TRUE(empty->RunCleanupPass(kThirtyDays));
  fs::remove_all(top_ / "T1");
  store_->rootFolder = (veloRoot_.path() / "nothing").string();
  EXPECT_TRUE(store_->RunCleanupPass(kThirtyDays));
  EXPECT_FALSE(fs::exists(veloRoot_.path() / "nothing"));
}

}  // namespace
