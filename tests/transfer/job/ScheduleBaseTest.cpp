// The schedule base: the slice-size rule, its lists, its workers' end items,
// and the per-path write locks.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/PropertyDataBase.h"
#include "tests/transfer/job/JobTestManager.h"
#include "transfer/job/NamedMutexManager.h"
#include "transfer/job/ScheduleBaseThread.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/UploadFileInfo.h"

namespace {

using namespace velo::test;

// Workers that record which thread took which end item.
class RecordingSchedule : public CScheduleBaseThread {
 public:
  using CScheduleBaseThread::CScheduleBaseThread;
  // The join belongs in this destructor, not the base's. Workers run the overridden Entry() and
  // touch `mutex`, `endedWorkers` and `endItems`, which are destroyed as soon as this body ends.
  ~RecordingSchedule() override { JoinWorkers(); }
  bool AddFile(const boost::shared_ptr<CFileInfo>&) override { return true; }
  boost::shared_ptr<CTransferFileInfo> GetNextPendingFile() override { return {}; }
  void RestorePendingFiles() override {}
  bool RestoreResumeInfo(const boost::shared_ptr<CTransferFileInfo>&, std::string) override { return true; }
  void SetMax(uint64_t value) { maxSliceSize = value; }

  // Guards `endedWorkers` only. `endItems` is atomic and is counted outside the lock.
  std::mutex mutex;
  std::set<std::thread::id> endedWorkers;
  std::atomic<int> endItems{0};

 protected:
  // A worker leaves after its first end item, so it can never take a second one. Four workers
  // therefore need four end items, and with fewer a worker would stay in WaitPop().
  void Entry() override {
    for (;;) {
      auto item = itemQueue.WaitPop();
      ASSERT_TRUE(item) << "every item is a real item, the end one too";
      // The type alone marks the end. Other items, such as the request pushed before the close,
      // are thrown away and the worker waits on.
      if (item->GetType() != CScheduleItem::kEnd) continue;
      EXPECT_TRUE(item->GetKey().empty());
      ++endItems;
      std::lock_guard<std::mutex> lock(mutex);
      endedWorkers.insert(std::this_thread::get_id());
      return;
    }
  }
};

// The rows are filled by position, so a new field has to go at the end or all rows need changing.
// An `expected` left out counts as 0.
struct SliceCase {
  const char* name;
  uint64_t maxSlice;
  int64_t fileSize;
  bool crypt = false;
  bool jobPreSigned = false;
  bool filePreSigned = false;
  int64_t preset = 0;        // slice size already set
  // The test adds a slice from 0 upwards, so 0 would mean a slice of one byte and only a negative
  // value means no slice.
  int64_t firstSliceEnd = -1;  // a first slice 0..end already made
  int64_t expected = 0;
};

TEST(ScheduleBaseTest, SliceSizeRule) {
  // The pre-signed rule compares the maximum with a ten-thousandth of the file: 20000000000 /
  // 10000 = 2000000 is above 1048576 and wins, while 25000000 / 10000 = 2500 is below it and the
  // maximum stays. For encryption, 100 bytes become 7 x 16 = 112, but 0 stays 0.
  const SliceCase cases[] = {
      {"whole maximum", 1048576, 25000000, false, false, false, 0, -1, 1048576},
      {"pre-signed, small file keeps the maximum", 1048576, 25000000, false, true, false, 0, -1, 1048576},
      {"pre-signed, huge file needs 10,000 parts at most", 1048576, 20000000000LL, false, true, false, 0, -1,
       2000000},
      {"pre-signed file of its own keeps the maximum", 1048576, 20000000000LL, false, true, true, 0, -1, 1048576},
      {"cut to the file", 1048576, 100, false, false, false, 0, -1, 100},
      {"encrypted rounds up to 16", 1048576, 100, true, false, false, 0, -1, 112},
      {"empty file", 1048576, 0, false, false, false, 0, -1, 0},
      {"encrypted empty file", 1048576, 0, true, false, false, 0, -1, 0},
      {"already set", 1048576, 25000000, false, false, false, 4096, -1, 4096},
      {"existing slices give the size", 1048576, 25000000, false, false, false, 0, 499999, 500000},
      {"a maximum below 1 falls back to the default", 0, 25000000, false, false, false, 0, -1,
       CPropertyDataBase::kDefaultSliceSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = boost::make_shared<CPropertyDataBase>();
    options->preSignedUrl = c.jobPreSigned;
    // Declared before the schedule, which keeps a plain pointer to it, so that the queue is
    // destroyed after the schedule.
    CTransferItemQueue queue;
    RecordingSchedule schedule(options, boost::make_shared<CFileInfoList>(), &queue);
    schedule.SetMax(c.maxSlice);
    auto file = boost::make_shared<CUploadFileInfo>();
    file->SetFileSize(c.fileSize);
    file->SetCrypt(c.crypt);
    file->SetUsePresignedUrl(c.filePreSigned);
    // A preset of 0 is not passed on, so such rows start from the state a new file record has.
    if (c.preset > 0) file->SetSliceSize(c.preset);
    if (c.firstSliceEnd >= 0) {
      auto slice = boost::make_shared<CFileSlice>();
      slice->SetTransferStartOffset(0);
      // The end offset is inclusive: a slice 0..499999 holds 500000 bytes, which is the size
      // expected from it.
      slice->SetTransferEndOffset(c.firstSliceEnd);
      file->AddFileSlice(slice);
    }
    // The result is read back from the file record, where the call leaves it.
    schedule.GetSliceSize(file);
    EXPECT_EQ(file->GetSliceSize(), c.expected);
  }
}

TEST(ScheduleBaseTest, ClosingHandsAnEndItemToEachWorker) {
  auto options = boost::make_shared<CPropertyDataBase>();
  CTransferItemQueue queue;
  RecordingSchedule schedule(options, boost::make_shared<CFileInfoList>(), &queue);
  // Sets the number of workers Run() starts; AddWorkerThread() then brings it from 3 to 4, so the
  // close has to count the added worker too.
  std::atomic<int32_t> sessions{3};
  schedule.Run(1048576, &sessions);
  EXPECT_EQ(schedule.GetWorkerThreadCount(), 3);
  ASSERT_TRUE(schedule.AddWorkerThread());
  EXPECT_EQ(schedule.GetWorkerThreadCount(), 4);
  // Queued ahead of the end items, so one worker meets it first and must still go on to take an
  // end item of its own.
  schedule.PushNextRequest("");
  schedule.CloseQueue();
  schedule.PushNamedItem("dropped");  // after the close: dropped
  // Must come before the checks below: `endedWorkers` is read there without its mutex, which is
  // sound only once no worker runs.
  schedule.JoinWorkers();
  EXPECT_EQ(schedule.endItems, 4);
  // The count of 4 alone would not show who took the items; four different thread ids show that
  // each worker got one.
  EXPECT_EQ(schedule.endedWorkers.size(), 4u);
  EXPECT_EQ(schedule.GetQueuedRequestCount(), 0);
}

TEST(ScheduleBaseTest, WorkingFileList) {
  CTransferItemQueue queue;
  RecordingSchedule schedule(boost::make_shared<CPropertyDataBase>(), boost::make_shared<CFileInfoList>(), &queue);
  schedule.AddWorkingFile("a");
  schedule.AddWorkingFile("b");
  EXPECT_EQ(schedule.GetWorkingFileCount(), 2);
  EXPECT_EQ(schedule.GetWorkingFile(1), "b");
  // With two entries the valid indexes are 0 and 1. One past the end and a negative index both
  // give an empty string instead of failing.
  EXPECT_EQ(schedule.GetWorkingFile(2), "");
  EXPECT_EQ(schedule.GetWorkingFile(-1), "");
  EXPECT_TRUE(schedule.RemoveWorkingFile("a"));
  // The return value tells whether an entry was removed, so a second removal of the same name
  // gives false.
  EXPECT_FALSE(schedule.RemoveWorkingFile("a"));
  // Removing "a" moves "b" from index 1 to 0, so an index is good only until the next removal.
  EXPECT_EQ(schedule.GetWorkingFile(0), "b");
}

// A lister held back by many pending files goes on as soon as the schedule
// takes one, not at the end of its poll.
TEST(ScheduleBaseTest, APendingFileWaitEndsWhenTheScheduleTakesAFile) {
  CTransferItemQueue queue;
  RecordingSchedule schedule(boost::make_shared<CPropertyDataBase>(), boost::make_shared<CFileInfoList>(), &queue);
  schedule.AddPendingFile("a");
  schedule.AddPendingFile("b");
  // Two files are pending and two are allowed, so the condition already holds and a wait of 0 ms
  // succeeds.
  EXPECT_TRUE(schedule.WaitPendingFilesAtMost(2, 0));
  EXPECT_FALSE(schedule.WaitPendingFilesAtMost(1, 20)) << "nothing was taken";
  // The lister's own bound is far above the test's: only the wake-up can
  // end its wait within the test's bound.
  std::atomic<bool> waited{false}, returned{false};
  // `waited` is stored before `returned`, so whoever sees `returned` set can rely on `waited`.
  std::thread lister([&] {
    waited = schedule.WaitPendingFilesAtMost(1, 120000);
    returned = true;
  });
  // Nothing makes sure that the lister is already waiting here, and nothing needs to: if it comes
  // late, it finds one pending file, which is within its bound, and returns true at once.
  schedule.RemovePendingFile("b");
  EXPECT_TRUE(WaitFor([&] { return returned.load(); }, std::chrono::milliseconds(30000)));
  lister.join();
  EXPECT_TRUE(waited);
  EXPECT_EQ(schedule.GetPendingFileCount(), 1);
}

// Both threads go through acquire, lock, unlock and release for the same path. If the registry
// ever gave them two different entries, their locks would not exclude each other and `inside`
// could reach 2.
TEST(NamedMutexTest, WritersOfOnePathNeverOverlapAndTheEntryLeavesWithTheLastUser) {
  CNamedMutexRegistry registry;
  const std::wstring path = L"/data/file.bin";
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> writes{0};
  auto writer = [&] {
    for (int i = 0; i < 200; ++i) {
      // Held in a local pointer for the whole round, so the mutex outlives the lock taken on it
      // below.
      boost::shared_ptr<CNamedMutexManager> entry = registry.AcquireNamedMutex(path);
      {
        boost::lock_guard<boost::mutex> lock(entry->GetMutex());
        if (++inside > 1) overlapped = true;
        // Gives the other thread a chance to run while this one is inside; without it the section
        // is so short that an overlap could easily go unseen.
        std::this_thread::yield();
        --inside;
        ++writes;
      }
      // Comes after the lock's scope has closed, so the mutex is already free when this user gives
      // up the entry.
      registry.ReleaseNamedMutex(path);
    }
  };
  std::thread a(writer), b(writer);
  a.join();
  b.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(writes, 400);
  // Each of the 2 x 200 acquires had its release, so no entry may be left behind.
  EXPECT_EQ(registry.GetEntryCount(), 0u);

  // Two holders share one entry; it leaves only after both released it.
  auto first = registry.AcquireNamedMutex(path);
  auto second = registry.AcquireNamedMutex(path);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->GetRefCount(), 2);
  registry.ReleaseNamedMutex(path);
  EXPECT_TRUE(registry.HasEntry(path));
  registry.ReleaseNamedMutex(path);
  EXPECT_FALSE(registry.HasEntry(path));
  auto fresh = registry.AcquireNamedMutex(path);
  // `first` still holds the old entry, so its address cannot be used again and different pointers
  // do mean a new entry.
  EXPECT_NE(fresh, first);
  EXPECT_EQ(fresh->GetRefCount(), 1);
  registry.ReleaseNamedMutex(path);

  // Paths differing in case are different entries; an unknown path is left alone.
  auto lower = registry.AcquireNamedMutex(L"/data/a");
  auto upper = registry.AcquireNamedMutex(L"/data/A");
  EXPECT_NE(lower, upper);
  registry.ReleaseNamedMutex(L"/data/none");
  // The two are "/data/a" and "/data/A"; releasing the unknown path neither added an entry nor
  // took one away.
  EXPECT_EQ(registry.GetEntryCount(), 2u);
}

}  // namespace
