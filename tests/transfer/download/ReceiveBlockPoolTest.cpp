// The sessions' receive blocks: a block dropped comes back and serves the
// next taker, the pool's bytes are every block it made and did not free,
// blocks coming back above the keep limit are freed, and a block that
// outlives its pool is freed with it gone.
#include "transfer/download/ReceiveBlockPool.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kBlock = 64 * 1024;

TEST(ReceiveBlockPool, ADroppedBlockServesTheNextTaker) {
  const auto pool = boost::make_shared<CReceiveBlockPool>(kBlock, [] { return uint64_t{4 * kBlock}; });
  const char* first = nullptr;
  for (int round = 0; round < 100; ++round) {
    boost::shared_array<char> block = pool->Take();
    std::memset(block.get(), round, kBlock);
    if (!first) first = block.get();
    EXPECT_EQ(block.get(), first) << round;
  }
  EXPECT_EQ(pool->GetMadeCount(), 1u);
  EXPECT_EQ(pool->GetIdleCount(), 1u);
  EXPECT_EQ(pool->GetHeldBytes(), kBlock) << "an idle block counts as held";
  pool->FreeIdle();
  EXPECT_EQ(pool->GetIdleCount(), 0u);
  EXPECT_EQ(pool->GetHeldBytes(), 0u);
}

TEST(ReceiveBlockPool, BlocksComingBackAboveTheKeepLimitAreFreed) {
  struct Case {
    uint64_t limit;
    size_t taken;
    size_t keptIdle;
  };
  const Case cases[] = {
      {0, 3, 0},                 // nothing kept
      {2 * kBlock, 3, 2},        // the first back is freed, the others kept
      {2 * kBlock + 1, 3, 2},    // a limit between two blocks keeps the lower count
      {8 * kBlock, 3, 3},        // all kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    const uint64_t limit = c.limit;
    const auto pool = boost::make_shared<CReceiveBlockPool>(kBlock, [limit] { return limit; });
    std::vector<boost::shared_array<char>> blocks;
    for (size_t i = 0; i < c.taken; ++i) blocks.push_back(pool->Take());
    EXPECT_EQ(pool->GetHeldBytes(), c.taken * kBlock);
    blocks.clear();
    EXPECT_EQ(pool->GetIdleCount(), c.keptIdle);
    EXPECT_EQ(pool->GetHeldBytes(), c.keptIdle * kBlock);
    EXPECT_EQ(pool->GetMadeCount(), c.taken);
  }
}

TEST(ReceiveBlockPool, ABlockOutlivingItsPoolIsFreed) {
  auto pool = boost::make_shared<CReceiveBlockPool>(kBlock, [] { return uint64_t{kBlock}; });
  boost::shared_array<char> kept = pool->Take();
  { boost::shared_array<char> idle = pool->Take(); }
  pool.reset();
  kept[kBlock - 1] = 'x';
  kept.reset();  // the sanitizer finds a leak or a double free
}

}  // namespace
