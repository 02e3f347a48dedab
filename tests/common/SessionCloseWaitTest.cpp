// The close wait the WebSocket sessions share: the close is started on the
// session's executor, and the asking thread waits for the session's report
// of its end, never longer than the bound.
#include "common/SessionCloseWait.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// An executor whose context runs on a thread of its own, as a session's.
class RunningContext {
 public:
  RunningContext() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~RunningContext() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::io_context::executor_type Executor() { return io_.get_executor(); }
  bool RunningInThisThread() { return io_.get_executor().running_in_this_thread(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

TEST(SessionCloseWait, ReturnsOnceTheCloseStartedOnTheExecutorReportsItsEnd) {
  RunningContext context;
  CSessionCloseWait wait;
  std::atomic<bool> onExecutor{false};
  std::thread closer;
  // The report may wake the caller before the executor has stored the
  // closer's handle: the caller joins only once it is stored.
  std::promise<void> handleStored;
  const Clock::time_point start = Clock::now();
  wait.PostAndWait(context.Executor(), [&] {
    onExecutor = context.RunningInThisThread();
    // The close handshake completes later, on another completion.
    closer = std::thread([&] { wait.MarkClosed(); });
    handleStored.set_value();
  });
  const Clock::duration waited = Clock::now() - start;
  ASSERT_EQ(handleStored.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  closer.join();
  EXPECT_TRUE(onExecutor);
  EXPECT_LT(waited, CSessionCloseWait::kBound) << "woken by the report, not by the bound";
}

TEST(SessionCloseWait, APeerThatNeverClosesHoldsTheCallerForTheBoundOnly) {
  // Nothing runs the context: the close never even starts.
  boost::asio::io_context idle;
  CSessionCloseWait wait;
  Clock::duration waited{};
  ASSERT_TRUE(velo::test::FinishesWithin(
      [&] {
        const Clock::time_point start = Clock::now();
        wait.PostAndWait(idle.get_executor(), [] {});
        waited = Clock::now() - start;
      },
      std::chrono::seconds(30)));
  EXPECT_GE(waited, CSessionCloseWait::kBound);
}

TEST(SessionCloseWait, ASessionAlreadyEndedIsNotWaitedFor) {
  boost::asio::io_context idle;
  CSessionCloseWait wait;
  wait.MarkClosed();
  const Clock::time_point start = Clock::now();
  wait.PostAndWait(idle.get_executor(), [] {});
  EXPECT_LT(Clock::now() - start, CSessionCloseWait::kBound);
}

}  // namespace
