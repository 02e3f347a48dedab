// The transfer-item queue: closing and stopping, stop markers ahead of work,
// and the items keeping their file records and slices alive.
#include "transfer/model/TransferItemQueue.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"
#include "transfer/model/FileInfo.h"
#include "transfer/model/FileSlice.h"

namespace {

using namespace std::chrono_literals;
using ItemPtr = boost::shared_ptr<CTransferItem>;

// An upper limit for waits that normally end much sooner. It turns a stuck thread into a reported
// failure without making a slow machine fail.
constexpr auto kHangLimit = 20s;

// Leaves the type at its default of 1. Type 0 is the stop marker, so work made here does not end a
// transfer thread's loop.
ItemPtr Work(const std::string& id) {
  auto item = boost::make_shared<CTransferItem>();
  item->SetUniqueId(id);
  return item;
}

// A transfer thread's loop: pops until a stop marker; returns the work taken.
std::future<std::vector<std::string>> StartTransferThread(CTransferItemQueue& queue) {
  // The async policy is needed: a deferred task would not start until get, and wait_for would not
  // report it as ready. The queue is captured by reference and must outlive the thread, so the
  // tests declare it before their futures.
  return std::async(std::launch::async, [&queue] {
    std::vector<std::string> taken;
    // A thread takes one marker and leaves, so a stop needs as many markers as there are threads.
    // The marker itself is not recorded as work.
    for (ItemPtr item = queue.WaitPop(); item->GetType() != 0; item = queue.WaitPop()) {
      taken.push_back(item->GetUniqueId());
    }
    return taken;
  });
}

// Ends with get, which empties the future, so it may be called once per thread.
std::vector<std::string> Join(std::future<std::vector<std::string>>& thread) {
  if (thread.wait_for(kHangLimit) != std::future_status::ready) {
    ADD_FAILURE() << "a transfer thread did not end";
    // Returning instead would not help: the destructor of a future from std::async waits for its
    // thread, so the test would hang there.
    std::abort();
  }
  return thread.get();
}

// Asks for the count first because WaitPop blocks on an empty queue. That holds as long as no
// other thread pops meanwhile, so it is used in tests without transfer threads.
std::vector<std::string> Drain(CTransferItemQueue& queue) {
  std::vector<std::string> ids;
  while (queue.GetCount() > 0) {
    ItemPtr item = queue.WaitPop();
    ids.push_back(item->GetType() == 0 ? "<stop>" : item->GetUniqueId());
  }
  return ids;
}

TEST(TransferItemQueueTest, StopPutsOneMarkerPerThreadBeforeTheWork) {
  CTransferItemQueue queue;
  for (int i = 0; i < 5; ++i) queue.Push(Work("w" + std::to_string(i)));
  // Three markers on top of five items make the count of 8 below, and the work keeps its order
  // behind them.
  queue.Stop(3);
  EXPECT_EQ(queue.GetCount(), 8);
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{"<stop>", "<stop>", "<stop>", "w0", "w1", "w2", "w3",
                                                    "w4"}));
}

TEST(TransferItemQueueTest, EveryTransferThreadEndsWithWorkStillQueued) {
  constexpr int kThreads = 4;
  CTransferItemQueue queue;
  for (int i = 0; i < 5; ++i) queue.Push(Work("w" + std::to_string(i)));
  // Stopped before any thread exists, so the four markers are already waiting. Each thread meets a
  // marker first and returns an empty list, which leaves all five items queued.
  queue.Stop(kThreads);
  std::vector<std::future<std::vector<std::string>>> threads;
  for (int i = 0; i < kThreads; ++i) threads.push_back(StartTransferThread(queue));
  for (auto& thread : threads) EXPECT_TRUE(Join(thread).empty()) << "a marker comes before any work";
  EXPECT_EQ(queue.GetCount(), 5);
}

TEST(TransferItemQueueTest, StopWakesEveryWaitingTransferThread) {
  constexpr int kThreads = 6;
  CTransferItemQueue queue;
  std::vector<std::future<std::vector<std::string>>> threads;
  for (int i = 0; i < kThreads; ++i) threads.push_back(StartTransferThread(queue));
  // The pause merely makes it likely that threads are blocked in WaitPop. A thread that arrives
  // later finds its marker in the queue, so the result does not depend on the timing.
  std::this_thread::sleep_for(50ms);  // most threads are waiting by now
  queue.Stop(kThreads);
  for (auto& thread : threads) Join(thread);
  EXPECT_EQ(queue.GetCount(), 0);
}

TEST(TransferItemQueueTest, ThreadsShareTheWorkThenEndOnStop) {
  constexpr int kThreads = 4, kItems = 3000;
  CTransferItemQueue queue;
  std::vector<std::future<std::vector<std::string>>> threads;
  for (int i = 0; i < kThreads; ++i) threads.push_back(StartTransferThread(queue));
  for (int i = 0; i < kItems; ++i) queue.Push(Work("w"));
  // Wait until the work is taken, so the markers end the threads after it.
  ASSERT_TRUE(velo::test::WaitUntil([&queue] { return queue.GetCount() == 0; }, kHangLimit))
      << "the transfer threads did not take the work";
  // Markers go ahead of queued work, so stopping before the queue is empty would leave items
  // behind and lower the total.
  queue.Stop(kThreads);
  size_t taken = 0;
  for (auto& thread : threads) taken += Join(thread).size();
  // A lost item would make the sum smaller and one handed out twice would make it larger.
  EXPECT_EQ(taken, static_cast<size_t>(kItems));
}

TEST(TransferItemQueueTest, CloseRefusesNewWorkButTakesRetriesUntilStop) {
  CTransferItemQueue queue;
  queue.Push(Work("a"));
  queue.Close();
  EXPECT_TRUE(queue.IsClosed());
  // Refused without any signal to the caller; the unchanged count is what shows it. PushFront is
  // still accepted at this stage, so that work already begun can be retried.
  queue.Push(Work("dropped"));
  EXPECT_EQ(queue.GetCount(), 1);
  queue.PushFront(Work("retry"));
  EXPECT_EQ(queue.GetCount(), 2);
  queue.Stop(1);
  // After Stop a retry is refused too. The marker went in front of the earlier retry, hence the
  // order stop, retry, a.
  queue.PushFront(Work("dropped after stop"));
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{"<stop>", "retry", "a"}));
}

TEST(TransferItemQueueTest, RetryGoesBeforeNewWorkAndEmptyItemsAreRefused) {
  CTransferItemQueue queue;
  queue.Push(Work("new"));
  queue.PushFront(Work("retry"));
  // An empty pointer that got in would be dereferenced by whoever pops it, in Drain as well as in
  // a transfer thread.
  queue.Push(ItemPtr());
  queue.PushFront(ItemPtr());
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{"retry", "new"}));
}

TEST(TransferItemQueueTest, ClearEmptiesTheQueue) {
  CTransferItemQueue queue;
  queue.Push(Work("a"));
  queue.Stop(2);
  // Removes the two markers along with the work. The push that follows is accepted even though
  // Stop was called before.
  queue.Clear();
  EXPECT_EQ(queue.GetCount(), 0);
  queue.Push(Work("b"));
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{"b"}));
}

// The file list and the file record drop their references while items are
// still queued; the transfer threads still read the record and slice the
// items name (under the sanitizer build a freed one would be reported).
TEST(TransferItemQueueTest, QueuedItemsKeepTheirFileAndSliceAlive) {
  constexpr int kThreads = 3, kFiles = 20, kSlices = 8;
  CTransferItemQueue queue;
  // Weak pointers watch the records without keeping them alive, so the end of the test can tell
  // whether the items' references were the last ones.
  std::vector<boost::weak_ptr<CFileInfo>> watched;
  {
    std::vector<boost::shared_ptr<CFileInfo>> fileList;
    std::vector<boost::shared_ptr<CFileSlice>> sliceMap;
    for (int f = 0; f < kFiles; ++f) {
      auto file = boost::make_shared<CFileInfo>();
      file->SetUniqueId("file-" + std::to_string(f));
      fileList.push_back(file);
      watched.push_back(file);
      for (int s = 0; s < kSlices; ++s) {
        // Alternates plain and encrypted slices behind the same base pointer, so both kinds are
        // used and destroyed through it.
        boost::shared_ptr<CFileSlice> slice =
            (s % 2) ? boost::make_shared<CEncryptFileSlice>() : boost::make_shared<CFileSlice>();
        slice->SetTransferStartOffset(s * 1000);
        slice->SetTransferEndOffset(s * 1000 + 999);
        sliceMap.push_back(slice);
        auto item = boost::make_shared<CTransferItem>();
        item->SetUniqueId(file->GetUniqueId());
        item->SetFileInfo(file);
        item->SetFileSlice(slice);
        // Item and slice carry the same offset, and item and file the same id, so the threads can
        // tell that they reached the right objects. Slice 3 of a file gives 3000 in both places.
        item->SetStartOffset(slice->GetTransferStartOffset());
        queue.Push(item);
      }
    }
    // The list and the slice map go here, with every item still queued.
  }
  std::atomic<int> checked{0};
  std::vector<std::future<void>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::async(std::launch::async, [&queue, &checked] {
      for (ItemPtr item = queue.WaitPop(); item->GetType() != 0; item = queue.WaitPop()) {
        EXPECT_EQ(item->GetFileInfo()->GetUniqueId(), item->GetUniqueId());
        EXPECT_EQ(item->GetFileSlice()->GetTransferStartOffset(), item->GetStartOffset());
        // Writes to the slice as well as reading it, so a slice freed too early would be touched
        // both ways.
        item->GetFileSlice()->AddTransferBytes(1000);
        ++checked;
      }
    }));
  }
  // An empty queue means that the work was taken, not that it was finished. The counter is
  // therefore read after the threads have ended.
  ASSERT_TRUE(velo::test::WaitUntil([&queue] { return queue.GetCount() == 0; }, kHangLimit))
      << "the transfer threads did not take the work";
  queue.Stop(kThreads);
  for (auto& thread : threads) {
    ASSERT_EQ(thread.wait_for(kHangLimit), std::future_status::ready);
    thread.get();
  }
  // Twenty files with eight slices make 160 items. By now the threads have dropped the items they
  // popped, so nothing should hold a file record any more.
  EXPECT_EQ(checked.load(), kFiles * kSlices);
  // The last item of a file took the record with it.
  for (const auto& file : watched) EXPECT_TRUE(file.expired());
}

}  // namespace
