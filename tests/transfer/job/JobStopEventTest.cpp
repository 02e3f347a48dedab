// The stop event every worker wait ends on: a set ends a wait at once, a
// wait for a condition ends on the condition or the stop, and a wait with
// neither runs its time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "transfer/job/JobStopEvent.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(JobStopEventTest, ASetEndsAWaitAtOnce) {
  CJobStopEvent stop;
  std::promise<void> waiting;
  auto waiter = std::async(std::launch::async, [&] {
    waiting.set_value();
    const auto start = Clock::now();
    const bool stopped = stop.WaitFor(60s);
    return std::make_pair(stopped, Clock::now() - start);
  });
  waiting.get_future().wait();
  stop.Set();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  const auto [stopped, took] = waiter.get();
  EXPECT_TRUE(stopped);
  EXPECT_LT(took, 60s);
  EXPECT_TRUE(stop.IsSet());
  EXPECT_TRUE(stop.WaitFor(60s)) << "a set event ends every later wait at once";
}

TEST(JobStopEventTest, AConditionWaitEndsOnTheConditionOrTheStop) {
  CJobStopEvent stop;
  std::atomic<bool> ready{false};
  auto onCondition = std::async(std::launch::async, [&] { return stop.WaitUntil(60s, [&] { return ready.load(); }); });
  ready = true;
  stop.Notify();
  ASSERT_EQ(onCondition.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(onCondition.get());

  std::atomic<bool> never{false};
  auto onStop = std::async(std::launch::async, [&] { return stop.WaitUntil(60s, [&] { return never.load(); }); });
  stop.Set();
  ASSERT_EQ(onStop.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(onStop.get()) << "a stop ends the wait with the condition still false";
}

TEST(JobStopEventTest, AResetEventWaitsItsTime) {
  CJobStopEvent stop;
  stop.Set();
  stop.Reset();
  EXPECT_FALSE(stop.IsSet());
  EXPECT_FALSE(stop.WaitFor(1ms));
  EXPECT_FALSE(stop.WaitUntil(1ms, [] { return false; }));
}

}  // namespace
