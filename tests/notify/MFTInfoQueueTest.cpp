// The MFT sender's queue: delivery order, the held idx and their list, the
// stop marker, and a consumer that waits for work.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <thread>

#include "notify/MFTInfoQueue.h"

namespace {

// Checks a queue that keeps two records: the waiting entries, handed out in push order, and the
// idx numbers it holds, listed by value. Popping an entry leaves its idx held until
// RemoveQueuedIdx is called, and PushFront can return a popped row without holding its idx twice.
// Each test builds its own queue and feeds it rows on which only the idx is set.
boost::shared_ptr<CMFTInfo> Row(int idx) {
  auto info = boost::make_shared<CMFTInfo>();
  info->idx = idx;
  return info;
}

TEST(MFTInfoQueueTest, PoppedRowsKeepTheirIdxUntilRemoved) {
  CMFTInfoQueue queue;
  EXPECT_EQ(queue.GetQueuedIdxList(), "");
  queue.PushBack(Row(9));
  queue.PushBack(Row(5));
  // 9 went in before 5, yet the list reads '5','9': it is sorted by idx, while the pops below
  // follow push order.
  EXPECT_EQ(queue.GetQueuedIdxList(), "'5','9'");
  EXPECT_EQ(queue.WaitPop()->idx, 9);
  EXPECT_EQ(queue.WaitPop()->idx, 5);
  EXPECT_EQ(queue.GetQueuedIdxList(), "'5','9'");
  EXPECT_EQ(queue.GetQueuedIdxCount(), 2);
  queue.RemoveQueuedIdx(9);
  queue.RemoveQueuedIdx(77);  // not held: nothing changes
  EXPECT_EQ(queue.GetQueuedIdxList(), "'5'");
  queue.RemoveQueuedIdx(5);
  EXPECT_EQ(queue.GetQueuedIdxList(), "");
  EXPECT_EQ(queue.GetQueuedIdxCount(), 0);

  // 12 comes last, so the sort is by number; sorted as text it would stand before 3.
  for (int idx : {3, 7, 12}) queue.PushBack(Row(idx));
  EXPECT_EQ(queue.GetQueuedIdxList(), "'3','7','12'");
}

TEST(MFTInfoQueueTest, ARowPutBackComesFirstAndIsHeldOnce) {
  CMFTInfoQueue queue;
  queue.PushBack(Row(1));
  queue.PushBack(Row(2));
  auto failed = queue.WaitPop();
  queue.PushBack(Row(3));
  // Row 1 was popped but its idx is still held, so putting it back gives a count of 3, not 4.
  queue.PushFront(failed);
  EXPECT_EQ(queue.GetQueuedIdxCount(), 3);
  EXPECT_EQ(queue.GetQueuedIdxList(), "'1','2','3'");
  EXPECT_EQ(queue.WaitPop()->idx, 1);
  EXPECT_EQ(queue.WaitPop()->idx, 2);
  EXPECT_EQ(queue.WaitPop()->idx, 3);
}

TEST(MFTInfoQueueTest, AStopMarkerIsCountedAndEndsAWait) {
  CMFTInfoQueue queue;
  queue.PushBack(Row(4));
  queue.PushStopMarker();
  EXPECT_EQ(queue.GetLockedQueueCount(), 2);
  EXPECT_EQ(GetLockedQueueCount(queue), 2);
  EXPECT_EQ(queue.GetQueuedIdxCount(), 1) << "the marker holds no idx";
  EXPECT_EQ(queue.WaitPop()->idx, 4);
  EXPECT_FALSE(queue.WaitPop());
  EXPECT_EQ(queue.GetLockedQueueCount(), 0);
}

TEST(MFTInfoQueueTest, WaitPopBlocksUntilAPushOrAStopMarker) {
  for (const bool stop : {false, true}) {
    CMFTInfoQueue queue;
    std::atomic<bool> popped{false};
    boost::shared_ptr<CMFTInfo> got;
    std::thread consumer([&] {
      got = queue.WaitPop();
      popped = true;
    });
    // The consumer has nothing to take yet; whatever it does meanwhile, it
    // cannot have returned.
    std::this_thread::yield();
    EXPECT_FALSE(popped.load());
    if (stop)
      queue.PushStopMarker();
    else
      queue.PushBack(Row(8));
    // The join must come before got is read: it is a plain pointer that the consumer thread
    // writes.
    consumer.join();
    EXPECT_TRUE(popped.load());
    if (stop)
      EXPECT_FALSE(got);
    else
      EXPECT_EQ(got->idx, 8);
  }
}

}  // namespace
