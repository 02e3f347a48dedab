// CAccountLanes: each account's requests run on threads of their own lane,
// a bounded number at once and a bounded number waiting; one account whose
// requests never end holds up no other account's, a waiting request can be
// taken back, and a stop drops what waits and joins what runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "server/AccountLanes.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// Requests that block until the gate opens.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits (bounded) until that many requests wait at the gate.
  bool Holds(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

constexpr long long kPressing = 65534;
constexpr long long kOther = 1000;

TEST(AccountLanes, OneAccountsBlockedRequestsHoldUpNoOtherAccount) {
  Gate gate;
  std::atomic<int> ran{0}, dropped{0};
  // Declared last: stopped first, while what its requests use is there.
  CAccountLanes lanes(2, 3);
  const auto blocked = [&] {
    gate.Pass();
    ++ran;
  };
  // Two run at once, three wait behind them; the sixth is refused.
  std::vector<CAccountLanes::TicketPtr> tickets;
  for (int i = 0; i < 5; ++i) {
    tickets.push_back(lanes.Post(kPressing, blocked, [&] { ++dropped; }));
    ASSERT_TRUE(tickets.back()) << i;
  }
  ASSERT_TRUE(gate.Holds(2));
  EXPECT_EQ(lanes.Running(kPressing), 2u);
  EXPECT_EQ(lanes.Waiting(kPressing), 3u);
  EXPECT_FALSE(lanes.Post(kPressing, blocked, nullptr)) << "past the account's bound";

  // Another account is served meanwhile, on a lane of its own.
  std::atomic<bool> served{false};
  ASSERT_TRUE(lanes.Post(kOther, [&] { served = true; }, nullptr));
  EXPECT_TRUE(velo::test::WaitUntil([&] { return served.load(); }, 10s));

  // A waiting request taken back never runs and frees its room; one that
  // runs cannot be taken back.
  EXPECT_TRUE(tickets[4]->Cancel());
  EXPECT_FALSE(tickets[4]->Cancel());
  EXPECT_FALSE(tickets[0]->Cancel());
  EXPECT_EQ(lanes.Waiting(kPressing), 2u);
  EXPECT_TRUE(lanes.Post(kPressing, [&] { ++ran; }, [&] { ++dropped; }));

  gate.Open();
  EXPECT_TRUE(velo::test::WaitUntil([&] { return ran.load() == 5; }, 10s)) << ran.load();
  EXPECT_EQ(dropped.load(), 0);
  lanes.Stop();
  EXPECT_EQ(ran.load(), 5);
}

TEST(AccountLanes, AStopDropsWhatWaitsAndJoinsWhatRuns) {
  Gate gate;
  std::atomic<int> ran{0}, dropped{0};
  CAccountLanes lanes(1, 4);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(lanes.Post(kPressing, [&] {
                                 gate.Pass();
                                 ++ran;
                               }, [&] { ++dropped; }));
  ASSERT_TRUE(gate.Holds(1));
  std::thread stop([&] { lanes.Stop(); });
  // The waiting two are dropped at once; the stop then waits for the
  // running one.
  EXPECT_TRUE(velo::test::WaitUntil([&] { return dropped.load() == 2; }, 10s));
  EXPECT_FALSE(lanes.Post(kOther, [] {}, nullptr)) << "a stopping lane takes nothing";
  gate.Open();
  stop.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(dropped.load(), 2);
}

}  // namespace
