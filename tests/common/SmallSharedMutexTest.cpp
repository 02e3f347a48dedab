// The four-byte reader-writer lock of the records: writers exclude everyone,
// readers share, and a mix of both under load ends (bounded, no deadlock)
// with every write counted.
#include "common/SmallSharedMutex.h"

#include <gtest/gtest.h>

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
