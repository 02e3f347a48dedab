// The sessions' receive blocks: a block dropped comes back and serves the
// next taker, the pool never holds more blocks than its capacity (read at
// every take), a take at the capacity waits for a block to come back or for
// its job to end, and a block that outlives its pool is freed with it gone.
#include "transfer/download/ReceiveBlockPool.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>

#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <vector>

namespace {

constexpr size_t kBlock = 64 * 1024;

boost::shared_ptr<CReceiveBlockPool> PoolOf(const std::atomic<size_t>& capacity) {
  return boost::make_shared<CReceiveBlockPool>(kBlock, [&capacity] { return capacity.load(); });
}

TEST(ReceiveBlockPool, ADroppedBlockServesTheNextTaker) {
  std::atomic<size_t> capacity{4};
  const auto pool = PoolOf(capacity);
  const char* first = nullptr;
  for (int round = 0; round < 100; ++round) {
    boost::shared_array<char> block = pool->TryTake();
    ASSERT_TRUE(block);
    std::memset(block.get(), round, kBlock);
    if (!first) first = block.get();
    EXPECT_EQ(block.get(), first) << round;
    EXPECT_EQ(pool->GetBusyBytes(), kBlock);
  }
  EXPECT_EQ(pool->GetMadeCount(), 1u);
  EXPECT_EQ(pool->GetIdleCount(), 1u);
  EXPECT_EQ(pool->GetBusyBytes(), 0u) << "an idle block is not in use";
  EXPECT_EQ(pool->GetHeldBytes(), kBlock) << "but it is kept";
  pool->FreeIdle();
  EXPECT_EQ(pool->GetIdleCount(), 0u);
  EXPECT_EQ(pool->GetHeldBytes(), 0u);
}

TEST(ReceiveBlockPool, TheCapacityBoundsTheBlocksMadeAndIsReadAtEveryTake) {
  for (const size_t most : {size_t{0}, size_t{1}, size_t{3}}) {
    SCOPED_TRACE(most);
    std::atomic<size_t> capacity{most};
    const auto pool = PoolOf(capacity);
    // A capacity of none still allows one block: a session must go on.
    const size_t allowed = most > 0 ? most : 1;
    std::vector<boost::shared_array<char>> blocks;
    for (size_t i = 0; i < allowed; ++i) {
      blocks.push_back(pool->TryTake());
      ASSERT_TRUE(blocks.back());
    }
    EXPECT_FALSE(pool->TryTake());
    EXPECT_EQ(pool->GetBusyBytes(), allowed * kBlock);
    // One back: the next taker gets that one, no new block is made.
    const char* back = blocks.front().get();
    blocks.erase(blocks.begin());
    blocks.push_back(pool->TryTake());
    EXPECT_EQ(blocks.back().get(), back);
    EXPECT_EQ(pool->GetMadeCount(), allowed);
    // A session more raises the capacity by one block.
    capacity = allowed + 1;
    EXPECT_TRUE(pool->TryTake());
    EXPECT_EQ(pool->GetMadeCount(), allowed + 1);
    blocks.clear();
    EXPECT_EQ(pool->GetIdleCount(), allowed + 1) << "blocks coming back are kept, none freed";
  }
}

TEST(ReceiveBlockPool, ATakeAtTheCapacityWaitsForABlockToComeBack) {
  std::atomic<size_t> capacity{1};
  const auto pool = PoolOf(capacity);
  boost::shared_array<char> held = pool->TryTake();
  const char* address = held.get();
  auto taker = std::async(std::launch::async, [&] { return pool->Take([] { return false; }); });
  EXPECT_EQ(taker.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the take did not wait for the block in use";
  held.reset();
  ASSERT_EQ(taker.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(taker.get().get(), address);
  EXPECT_EQ(pool->GetMadeCount(), 1u);
}

TEST(ReceiveBlockPool, AWaitingTakeEndsEmptyWhenItsJobEnds) {
  std::atomic<size_t> capacity{1};
  const auto pool = PoolOf(capacity);
  const boost::shared_array<char> held = pool->TryTake();
  std::atomic<bool> stopped{false};
  auto taker = std::async(std::launch::async, [&] { return pool->Take([&] { return stopped.load(); }); });
  EXPECT_EQ(taker.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  const auto stop = std::chrono::steady_clock::now();
  stopped = true;
  ASSERT_EQ(taker.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(taker.get());
  // The wait asks every few milliseconds; a loaded machine may add more.
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(2));
  EXPECT_EQ(pool->GetMadeCount(), 1u);
}

TEST(ReceiveBlockPool, ABlockOutlivingItsPoolIsFreed) {
  std::atomic<size_t> capacity{2};
  auto pool = PoolOf(capacity);
  boost::shared_array<char> kept = pool->TryTake();
  char* const idleAddress = [&] {
    const boost::shared_array<char> idle = pool->TryTake();
    return idle.get();
  }();
  char* const keptAddress = kept.get();
  pool.reset();
  // msync answers ENOMEM for memory that is not mapped.
  EXPECT_EQ(msync(idleAddress, kBlock, MS_ASYNC), -1) << "the idle block went with its pool";
  EXPECT_EQ(msync(keptAddress, kBlock, MS_ASYNC), 0);
  kept[kBlock - 1] = 'x';
  kept.reset();
  EXPECT_EQ(msync(keptAddress, kBlock, MS_ASYNC), -1) << "the last reference unmapped the block";
  EXPECT_EQ(errno, ENOMEM);
}

}  // namespace
