// The four-byte reader-writer lock of the records: writers exclude everyone,
// readers share, and a mix of both under load ends (bounded, no deadlock)
// with every write counted.
#include "common/SmallSharedMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/thread/locks.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

TEST(SmallSharedMutex, ReadersShareAndWritersExclude) {
  CSmallSharedMutex mutex;
  EXPECT_EQ(sizeof mutex, 4u);
  ASSERT_TRUE(mutex.try_lock_shared());
  EXPECT_TRUE(mutex.try_lock_shared()) << "a second reader joins";
  EXPECT_FALSE(mutex.try_lock()) << "no writer while readers hold it";
  mutex.unlock_shared();
  mutex.unlock_shared();
  ASSERT_TRUE(mutex.try_lock());
  EXPECT_FALSE(mutex.try_lock_shared());
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock();
  EXPECT_TRUE(mutex.try_lock_shared());
  mutex.unlock_shared();
}

TEST(SmallSharedMutex, MixedLoadEndsWithEveryWriteCounted) {
  using namespace std::chrono_literals;
  CSmallSharedMutex mutex;
  long pair[2] = {0, 0};  // written together; a reader must never see them differ
  bool torn = false;
  ASSERT_TRUE(velo::test::FinishesWithin(
      [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
          threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
              boost::unique_lock<CSmallSharedMutex> lock(mutex);
              ++pair[0];
              ++pair[1];
            }
          });
          threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
              boost::shared_lock<CSmallSharedMutex> lock(mutex);
              if (pair[0] != pair[1]) torn = true;
            }
          });
        }
        for (auto& thread : threads) thread.join();
      },
      60s))
      << "readers and writers did not finish: deadlock";
  EXPECT_FALSE(torn);
  EXPECT_EQ(pair[0], 4 * 2000);
}

// A sleeper is woken however the lock comes free: by the writer's unlock,
// by the last of several readers (one of which came in after the sleeper
// marked the word), and a sleeping reader and writer together.
TEST(SmallSharedMutex, EveryWayTheLockComesFreeWakesItsSleepers) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    int holdingReaders;  // 0: a writer holds the lock
    int sleepingReaders;
    int sleepingWriters;
  };
  const Case cases[] = {
      {"writer held, a reader sleeps", 0, 1, 0},
      {"writer held, a writer sleeps", 0, 0, 1},
      {"writer held, readers and writers sleep", 0, 2, 2},
      {"one reader held, a writer sleeps", 1, 0, 1},
      {"three readers held, writers sleep", 3, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSmallSharedMutex mutex;
    if (c.holdingReaders == 0)
      mutex.lock();
    else
      for (int i = 0; i < c.holdingReaders; ++i) mutex.lock_shared();
    std::atomic<int> through{0};
    std::vector<std::thread> sleepers;
    for (int i = 0; i < c.sleepingReaders; ++i)
      sleepers.emplace_back([&] {
        boost::shared_lock<CSmallSharedMutex> lock(mutex);
        ++through;
      });
    for (int i = 0; i < c.sleepingWriters; ++i)
      sleepers.emplace_back([&] {
        boost::unique_lock<CSmallSharedMutex> lock(mutex);
        ++through;
      });
    // A reader coming in while a writer sleeps on the readers shares the
    // lock; the sleeper waits for it too.
    if (c.holdingReaders > 0) {
      ASSERT_TRUE(mutex.try_lock_shared());
    }
    EXPECT_EQ(through.load(), 0);
    if (c.holdingReaders == 0)
      mutex.unlock();
    else
      for (int i = 0; i <= c.holdingReaders; ++i) mutex.unlock_shared();
    EXPECT_TRUE(velo::test::FinishesWithin(
        [&] {
          for (auto& sleeper : sleepers) sleeper.join();
        },
        60s))
        << "a sleeper was not woken";
    EXPECT_EQ(through.load(), c.sleepingReaders + c.sleepingWriters);
    EXPECT_TRUE(mutex.try_lock()) << "the lock is free again";
    mutex.unlock();
  }
}
