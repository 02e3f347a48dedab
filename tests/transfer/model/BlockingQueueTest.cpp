// The generic blocking queue in each form the job's threads use it: shared
// pointers with empty end items, plain {code, key} records closed at the
// head, and schedule requests with their own count and end items.
#include "transfer/model/BlockingQueue.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Long enough for a healthy run never to hit it; a hang fails instead of
// blocking the test program.
constexpr auto kHangLimit = 20s;
constexpr int kHangLimitMs = 20000;

struct CodedRequest {
  int32_t code = 0;
  std::string key;
};

struct ScheduleRequest {
  ScheduleRequest(int type, std::wstring key) : type(type), key(std::move(key)) {}
  int type;
  std::wstring key;
};
using ScheduleRequestPtr = boost::shared_ptr<ScheduleRequest>;

struct ScheduleQueueTraits {
  static bool IsCounted(const ScheduleRequestPtr& item) { return item && item->type == 2; }
  static ScheduleRequestPtr MakeEndItem() { return boost::make_shared<ScheduleRequest>(0, L""); }
};
using ScheduleQueue = CBlockingQueue<ScheduleRequestPtr, ScheduleQueueTraits>;

// Starts count consumers that each pop until they take an end item
// (isEnd(item)), recording what they took before it.
template <typename Queue, typename IsEnd>
std::vector<std::future<int>> StartConsumers(Queue& queue, int count, IsEnd isEnd) {
  std::vector<std::future<int>> done;
  for (int i = 0; i < count; ++i) {
    done.push_back(std::async(std::launch::async, [&queue, isEnd] {
      int taken = 0;
      while (!isEnd(queue.WaitPop())) ++taken;
      return taken;
    }));
  }
  return done;
}

int JoinAll(std::vector<std::future<int>>& done) {
  int total = 0;
  for (auto& one : done) {
    if (one.wait_for(kHangLimit) != std::future_status::ready) {
      ADD_FAILURE() << "a consumer did not end";
      std::abort();  // a blocked consumer would otherwise hang the program
    }
    total += one.get();
  }
  return total;
}

TEST(BlockingQueueTest, PopsInArrivalOrder) {
  CBlockingQueue<boost::shared_ptr<int>> queue;
  for (int i = 0; i < 5; ++i) queue.Push(boost::make_shared<int>(i));
  EXPECT_EQ(queue.GetCount(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*queue.WaitPop(), i);
  EXPECT_EQ(queue.GetCount(), 0);
}

TEST(BlockingQueueTest, CloseWakesEveryWaitingConsumerWithAnEmptyItem) {
  CBlockingQueue<boost::shared_ptr<int>> queue;
  auto done = StartConsumers(queue, 4, [](const boost::shared_ptr<int>& item) { return !item; });
  std::this_thread::sleep_for(50ms);  // most consumers are waiting by now
  queue.Close(4);
  EXPECT_EQ(JoinAll(done), 0);
  EXPECT_TRUE(queue.IsClosed());
}

TEST(BlockingQueueTest, CloseQueuesEndItemsAfterTheWorkAndPushStillAppends) {
  CBlockingQueue<boost::shared_ptr<int>> queue;
  queue.Push(boost::make_shared<int>(1));
  queue.Close(2);
  queue.Push(boost::make_shared<int>(2));  // the decrypt and schedule queues append after closing
  EXPECT_FALSE(queue.PushIfOpen(boost::make_shared<int>(3)));
  EXPECT_EQ(queue.GetCount(), 4);
  EXPECT_EQ(*queue.WaitPop(), 1);
  EXPECT_FALSE(queue.WaitPop());
  EXPECT_FALSE(queue.WaitPop());
  EXPECT_EQ(*queue.WaitPop(), 2);
}

TEST(BlockingQueueTest, ManyProducersAndConsumersLoseNothing) {
  CBlockingQueue<boost::shared_ptr<int>> queue;
  constexpr int kConsumers = 4, kProducers = 3, kEach = 2000;
  auto done = StartConsumers(queue, kConsumers, [](const boost::shared_ptr<int>& item) { return !item; });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue] {
      for (int i = 0; i < kEach; ++i) queue.Push(boost::make_shared<int>(i));
    });
  }
  for (auto& producer : producers) producer.join();
  queue.Close(kConsumers);
  EXPECT_EQ(JoinAll(done), kProducers * kEach);
}

TEST(BlockingQueueTest, CodedFormClosesAtTheHead) {
  CBlockingQueue<CodedRequest> queue;
  queue.PushCoded({1, "a"});
  queue.PushCoded({2, "b"});
  queue.CloseCoded();
  EXPECT_TRUE(queue.IsClosed());
  queue.PushCoded({1, "c"});  // the file-write form does not look at the flag
  const CodedRequest first = queue.WaitPop();
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(first.key, "");
  EXPECT_EQ(queue.WaitPop().key, "a");
  EXPECT_EQ(queue.GetCount(), 2);
}

TEST(BlockingQueueTest, CodedFormEndsAWaitingWriter) {
  CBlockingQueue<CodedRequest> queue;
  auto done = StartConsumers(queue, 1, [](const CodedRequest& item) { return item.code == 0; });
  queue.PushCoded({1, "x"});
  std::this_thread::sleep_for(20ms);
  queue.CloseCoded();
  // The writer may have taken "x" before the close or not; it ends either way.
  EXPECT_LE(JoinAll(done), 1);
}

TEST(BlockingQueueTest, ScheduleFormCountsOnlyTypeTwoRequests) {
  ScheduleQueue queue;
  queue.PushBack(boost::make_shared<ScheduleRequest>(2, L"a"));
  queue.PushBack(boost::make_shared<ScheduleRequest>(3, L"b"));
  queue.PushBack(boost::make_shared<ScheduleRequest>(2, L"c"));
  EXPECT_EQ(queue.GetCount(), 2);

  EXPECT_EQ(queue.WaitPopFront()->key, L"a");
  EXPECT_EQ(queue.GetCount(), 1);
  EXPECT_EQ(queue.WaitPopFront()->key, L"b");
  EXPECT_EQ(queue.GetCount(), 1);

  queue.CloseWithItems(2);
  EXPECT_EQ(queue.GetCount(), 1) << "end requests are not counted";
  EXPECT_FALSE(queue.PushIfOpen(boost::make_shared<ScheduleRequest>(2, L"dropped")));
  queue.PushBack(boost::make_shared<ScheduleRequest>(2, L"after close"));
  EXPECT_EQ(queue.GetCount(), 2);

  EXPECT_EQ(queue.WaitPopFront()->key, L"c");
  for (int i = 0; i < 2; ++i) {
    const ScheduleRequestPtr end = queue.WaitPopFront();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->type, 0);
    EXPECT_EQ(end->key, L"");
  }
  EXPECT_EQ(queue.WaitPopFront()->key, L"after close");
  EXPECT_EQ(queue.GetCount(), 0);
}

// A schedule worker with nothing to do rests in WaitForUncounted: next
// requests do not end the rest, any other request does, at once, and one
// already queued ends it before it begins.
TEST(BlockingQueueTest, ScheduleFormRestEndsOnlyForOtherRequests) {
  ScheduleQueue queue;
  queue.PushBack(boost::make_shared<ScheduleRequest>(2, L"next"));
  EXPECT_FALSE(queue.WaitForUncounted(20)) << "a next request does not end the rest";

  auto rest = std::async(std::launch::async, [&queue] { return queue.WaitForUncounted(kHangLimitMs); });
  queue.PushBack(boost::make_shared<ScheduleRequest>(1, L"completed"));
  ASSERT_EQ(rest.wait_for(kHangLimit), std::future_status::ready);
  EXPECT_TRUE(rest.get());
  EXPECT_TRUE(queue.WaitForUncounted(0)) << "the request is still queued";
  EXPECT_EQ(queue.WaitPopFront()->key, L"next") << "the rest takes nothing";
  EXPECT_EQ(queue.WaitPopFront()->key, L"completed");

  // A consumer waiting for work is not robbed of its wake-up by a resting
  // worker.
  auto resting = std::async(std::launch::async, [&queue] { return queue.WaitForUncounted(kHangLimitMs); });
  auto consumer = std::async(std::launch::async, [&queue] { return queue.WaitPopFront()->key; });
  queue.PushBack(boost::make_shared<ScheduleRequest>(2, L"work"));
  ASSERT_EQ(consumer.wait_for(kHangLimit), std::future_status::ready);
  EXPECT_EQ(consumer.get(), L"work");
  queue.CloseWithItems(1);
  ASSERT_EQ(resting.wait_for(kHangLimit), std::future_status::ready);
  EXPECT_TRUE(resting.get()) << "an end request ends the rest";
}

TEST(BlockingQueueTest, ClearDropsEverythingAndResetsTheCount) {
  ScheduleQueue queue;
  for (int i = 0; i < 3; ++i) queue.PushBack(boost::make_shared<ScheduleRequest>(2, L"k"));
  boost::weak_ptr<ScheduleRequest> watched;
  {
    auto last = boost::make_shared<ScheduleRequest>(2, L"w");
    watched = last;
    queue.PushBack(last);
  }
  queue.Clear();
  EXPECT_EQ(queue.GetCount(), 0);
  EXPECT_TRUE(watched.expired()) << "Clear destroys the queued items";
  queue.PushBack(boost::make_shared<ScheduleRequest>(2, L"new"));
  EXPECT_EQ(queue.WaitPopFront()->key, L"new");
}

// A worker pausing before it tries again waits in WaitClosedOrCleared:
// work pushed meanwhile does not end the pause; a close or a clear (the job
// stopped or failed), before or during the pause, ends it at once. A
// schedule worker's rest (WaitForUncounted) ends at once on each of them
// too; a rest begun after a clear waits its time again, so a failed job's
// workers do not spin until the queue is closed.
TEST(BlockingQueueTest, PauseEndsOnlyWhenTheQueueIsClosedOrCleared) {
  using Close = void (*)(ScheduleQueue&);
  const std::pair<const char*, Close> ends[] = {
      {"close with items", [](ScheduleQueue& q) { q.CloseWithItems(2); }},
      {"close at the head", [](ScheduleQueue& q) { q.CloseCoded(); }},
      {"clear", [](ScheduleQueue& q) { q.Clear(); }},
  };
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    ScheduleQueue queue;
    queue.PushBack(boost::make_shared<ScheduleRequest>(1, L"completed"));
    queue.PushBack(boost::make_shared<ScheduleRequest>(2, L"next"));
    EXPECT_FALSE(queue.WaitClosedOrCleared(20)) << "queued work does not end the pause";
    // Its own limit lies well past the test's: only the wake-up can end it
    // in time.
    auto pause = std::async(std::launch::async, [&queue] { return queue.WaitClosedOrCleared(3 * kHangLimitMs); });
    end(queue);
    ASSERT_EQ(pause.wait_for(kHangLimit), std::future_status::ready);
    EXPECT_TRUE(pause.get());
  }
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    ScheduleQueue queue;
    end(queue);
    queue.PushBack(boost::make_shared<ScheduleRequest>(2, L"next"));
    EXPECT_TRUE(queue.WaitClosedOrCleared(kHangLimitMs)) << "an end before the pause ends it before it begins";
  }
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(std::string("rest, ") + name);
    ScheduleQueue queue;
    queue.PushBack(boost::make_shared<ScheduleRequest>(2, L"next"));
    auto rest = std::async(std::launch::async, [&queue] { return queue.WaitForUncounted(3 * kHangLimitMs); });
    // Only an end during the rest counts, and nothing shows when the rest
    // has begun: the end is repeated until the rest is over.
    const auto giveUp = std::chrono::steady_clock::now() + kHangLimit;
    do {
      end(queue);
    } while (rest.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < giveUp);
    ASSERT_EQ(rest.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    EXPECT_TRUE(rest.get());
  }
  ScheduleQueue cleared;
  cleared.Clear();
  cleared.PushBack(boost::make_shared<ScheduleRequest>(2, L"next"));
  EXPECT_FALSE(cleared.WaitForUncounted(20)) << "a clear before the rest does not end it";
}

TEST(BlockingQueueTest, PushEndMarkerClosesAndAppendsOneEndItem) {
  CBlockingQueue<boost::shared_ptr<int>> queue;
  queue.Push(boost::make_shared<int>(7));
  queue.PushEndMarker();
  EXPECT_TRUE(queue.IsClosed());
  EXPECT_EQ(*queue.WaitPop(), 7);
  EXPECT_FALSE(queue.WaitPop());
}

}  // namespace
