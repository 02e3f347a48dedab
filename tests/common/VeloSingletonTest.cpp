// The process-wide instance template: one object for concurrent first
// callers, release and remake, and no wait on the pointer lock while an
// object is being made.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/VeloSingleton.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

struct Counted {
  static inline std::atomic<int> made{0};
  Counted() { ++made; }
};

// A maker that blocks until the test lets it go, standing for a component
// whose constructor opens its files.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
};

struct Slow {};

TEST(VeloSingletonTest, ConcurrentFirstCallersShareOneObject) {
  using Single = CVeloSingleton<Counted>;
  std::vector<std::thread> threads;
  std::vector<boost::shared_ptr<Counted>> got(8);
  std::atomic<int> created{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      bool made = false;
      got[i] = Single::Get(&made);
      if (made) ++created;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(Counted::made.load(), 1);
  EXPECT_EQ(created.load(), 1) << "exactly one caller is told it made the object";
  for (const auto& each : got) EXPECT_EQ(each, got[0]);

  // Release hands the object back; a holder keeps it; the next Get remakes.
  const boost::shared_ptr<Counted> released = Single::Release();
  EXPECT_EQ(released, got[0]);
  EXPECT_FALSE(Single::Current());
  EXPECT_FALSE(Single::Release()) << "a second release finds nothing";
  EXPECT_NE(Single::Get(), released);
  EXPECT_EQ(Counted::made.load(), 2);
  EXPECT_FALSE(Single::ReleaseIf(released)) << "an older object no longer held is not dropped";
  EXPECT_TRUE(Single::ReleaseIf(Single::Current()));
}

TEST(VeloSingletonTest, PointerLockIsFreeWhileTheObjectIsMade) {
  using Single = CVeloSingleton<Slow>;
  Gate gate;
  std::thread maker([&] {
    Single::Get([&] {
      std::unique_lock<std::mutex> lock(gate.mutex);
      gate.entered = true;
      gate.changed.notify_all();
      gate.changed.wait(lock, [&] { return gate.open; });
      return new Slow;
    });
  });
  {
    std::unique_lock<std::mutex> lock(gate.mutex);
    ASSERT_TRUE(gate.changed.wait_for(lock, 10s, [&] { return gate.entered; }));
  }
  // The maker is stuck inside construction: a reader of the pointer answers.
  EXPECT_TRUE(velo::test::FinishesWithin([] { EXPECT_FALSE(Single::Current()); }, 10s))
      << "Current waited for an object being made";

  // A release that meets the creation waits for it and drops what it made.
  // (Were it not to wait, it would find the pointer empty and return
  // nothing, and the object made would stay.)
  boost::shared_ptr<Slow> released;
  std::thread releaser([&] { released = Single::Release(); });
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.open = true;
  }
  gate.changed.notify_all();
  maker.join();
  releaser.join();
  EXPECT_TRUE(released) << "the release dropped the object made meanwhile";
  EXPECT_FALSE(Single::Current());
}

}  // namespace
