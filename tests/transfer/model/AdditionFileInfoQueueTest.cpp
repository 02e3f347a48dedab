// The addition queue between the page threads and a job's file-info thread.
#include "transfer/model/AdditionFileInfoQueue.h"

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using RecordPtr = boost::shared_ptr<CAdditionFileInfo>;

// Join waits this long at most; a consumer still blocked in Pop by then counts as hung.
constexpr auto kHangLimit = 20s;

RecordPtr Record(const std::wstring& path) {
  return boost::make_shared<CAdditionUploadFileInfo>(L"u", path, 0, false, false, "", "");
}

// Only the flag marks the end. The path stays empty, so a consumer has to test isEndOfList before
// it uses the record as a file.
RecordPtr EndOfList() {
  auto end = boost::make_shared<CAdditionUploadFileInfo>();
  end->isEndOfList = true;
  return end;
}

// A file-info thread: pops until an empty pointer or the end-of-list
// record; returns the paths of the files it would add.
std::future<std::vector<std::wstring>> StartFileInfoThread(CAdditionFileInfoQueue& queue) {
  // The thread holds the queue by reference, so each test declares the queue first and joins
  // before it goes out of scope. std::launch::async forces a real thread; a deferred task would
  // not start popping until get().
  return std::async(std::launch::async, [&queue] {
    std::vector<std::wstring> added;
    // The pointer is tested before the flag because a stopped queue's Pop returns an empty
    // pointer.
    for (RecordPtr record = queue.Pop(); record && !record->isEndOfList; record = queue.Pop()) {
      added.push_back(record->GetText1());
    }
    return added;
  });
}

std::vector<std::wstring> Join(std::future<std::vector<std::wstring>>& thread) {
  if (thread.wait_for(kHangLimit) != std::future_status::ready) {
    ADD_FAILURE() << "a file-info thread did not end";
    // A future from std::async blocks in its destructor until its thread ends, so returning here
    // would hang the program instead of reporting the failure.
    std::abort();
  }
  return thread.get();
}

TEST(AdditionFileInfoQueueTest, PopsInOrderAndPushFrontGoesFirst) {
  CAdditionFileInfoQueue queue;
  queue.Push(Record(L"/a"));
  queue.Push(Record(L"/b"));
  queue.PushFront(Record(L"/back"));
  EXPECT_EQ(queue.GetCount(), 3);
  EXPECT_EQ(queue.Pop()->GetText1(), L"/back");
  EXPECT_EQ(queue.Pop()->GetText1(), L"/a");
  EXPECT_EQ(queue.Pop()->GetText1(), L"/b");
  EXPECT_EQ(queue.GetCount(), 0);
}

TEST(AdditionFileInfoQueueTest, StoppedQueueGivesNothingAndKeepsItsRecords) {
  CAdditionFileInfoQueue queue;
  queue.Push(Record(L"/a"));
  queue.Push(Record(L"/b"));
  queue.SetStop(true);
  EXPECT_TRUE(queue.IsStop());
  EXPECT_FALSE(queue.Pop());
  EXPECT_FALSE(queue.Pop());
  // Both failed pops left the records in place and in order, which is why "/a" comes out first
  // once the stop is lifted.
  EXPECT_EQ(queue.GetCount(), 2);
  queue.SetStop(false);
  EXPECT_EQ(queue.Pop()->GetText1(), L"/a");
}

TEST(AdditionFileInfoQueueTest, SetStopWakesEveryWaitingConsumer) {
  // A stop that woke just one waiter would pass with 1 consumer but leave threads blocked with 2
  // and 5.
  for (int consumers : {1, 2, 5}) {
    CAdditionFileInfoQueue queue;
    std::vector<std::future<std::vector<std::wstring>>> threads;
    for (int i = 0; i < consumers; ++i) threads.push_back(StartFileInfoThread(queue));
    // The result does not depend on this sleep: a consumer that reaches Pop after the stop gets an
    // empty pointer too.
    std::this_thread::sleep_for(50ms);  // most consumers are waiting by now
    queue.SetStop(true);
    for (auto& thread : threads) EXPECT_TRUE(Join(thread).empty()) << consumers << " consumers";
  }
}

TEST(AdditionFileInfoQueueTest, StopRacingWithConsumersIsNeverLost) {
  // Stop lands at every point of a consumer's way into its wait.
  for (int round = 0; round < 200; ++round) {
    CAdditionFileInfoQueue queue;
    auto a = StartFileInfoThread(queue);
    auto b = StartFileInfoThread(queue);
    queue.SetStop(true);
    Join(a);
    Join(b);
  }
}

TEST(AdditionFileInfoQueueTest, FileInfoThreadEndsAtTheEndOfList) {
  CAdditionFileInfoQueue queue;
  auto thread = StartFileInfoThread(queue);
  queue.Push(Record(L"/a"));
  queue.Push(Record(L"/b"));
  queue.Push(EndOfList());
  EXPECT_EQ(Join(thread), (std::vector<std::wstring>{L"/a", L"/b"})) << "the end marker adds no file";
  // Zero shows that the consumer took the end marker off the queue as well as the two files.
  EXPECT_EQ(queue.GetCount(), 0);
}

TEST(AdditionFileInfoQueueTest, ClearDropsRecordsWithoutWakingAnyone) {
  CAdditionFileInfoQueue queue;
  boost::weak_ptr<CAdditionFileInfo> watched;
  {
    // The inner scope drops the test's own reference, so afterwards the queue alone keeps the
    // record alive and the weak pointer shows whether Clear released it.
    RecordPtr record = Record(L"/a");
    watched = record;
    queue.Push(record);
  }
  queue.Push(Record(L"/b"));
  queue.Clear();
  EXPECT_EQ(queue.GetCount(), 0);
  EXPECT_TRUE(watched.expired());
  queue.Push(Record(L"/c"));
  EXPECT_EQ(queue.Pop()->GetText1(), L"/c");
}

}  // namespace
