/*
 * Hands out fixed-size blocks mapped with mmap and takes them back through the deleter of the
 * shared array that carries them. A take reuses an idle block first; otherwise it reserves a place
 * in madeBlocks under the lock and maps the block outside it. When the last reference drops,
 * GiveBack returns the block to idle and wakes a waiting take, or unmaps it if the pool is gone.
 * madeBlocks thus covers idle and busy blocks alike.
 */
#include "transfer/download/ReceiveBlockPool.h"

#include <sys/mman.h>

#include <boost/thread/locks.hpp>
#include <boost/weak_ptr.hpp>

// Back to the pool while it lives.
struct CReceiveBlockPool::GiveBack {
  boost::weak_ptr<CReceiveBlockPool> pool;
  size_t size;
  void operator()(char* block) const {
    if (const auto owner = pool.lock())
      owner->Give(block);
    else
      munmap(block, size);
  }
};

CReceiveBlockPool::CReceiveBlockPool(size_t blockSize, std::function<size_t()> capacity)
    : blockSize(blockSize), capacity(std::move(capacity)) {}

CReceiveBlockPool::~CReceiveBlockPool() {
  // Blocks still out are not touched: their weak reference no longer locks, so GiveBack unmaps
  // them with the size it carries.
  for (char* block : idle) Unmap(block);
}

char* CReceiveBlockPool::Map() const {
  // Mapped with its pages present: the block is filled whole anyway, and
  // one call brings its pages in instead of a fault for each.
  void* block = mmap(nullptr, blockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  return block == MAP_FAILED ? nullptr : static_cast<char*>(block);
}

void CReceiveBlockPool::Unmap(char* block) const { munmap(block, blockSize); }

boost::shared_array<char> CReceiveBlockPool::TryTake() {
  bool mapFailed = false;
  return TakeBlock(mapFailed);
}

boost::shared_array<char> CReceiveBlockPool::TakeBlock(bool& mapFailed) {
  mapFailed = false;
  char* block = nullptr;
  bool make = false;
  {
    boost::lock_guard<boost::mutex> guard(lock);
    if (!idle.empty()) {
      block = idle.back();
      idle.pop_back();
    } else {
      make = CanTakeLocked();
      // Counted before the lock is let go, so that takers at once never
      // make more than the capacity.
      if (make) ++madeBlocks;
    }
  }
  if (make) {
    block = Map();
    if (!block) {
      // Returns the reserved place; otherwise each failed mapping would shrink the pool for good.
      --madeBlocks;
      mapFailed = true;
      return {};
    }
    ++madeCount;
  }
  if (!block) return {};
  ++busyBlocks;
  return boost::shared_array<char>(block, GiveBack{weak_from_this(), blockSize});
}

bool CReceiveBlockPool::CanTakeLocked() const {
  if (!idle.empty()) return true;
  const size_t most = capacity ? capacity() : 1;
  return madeBlocks.load() < (most > 0 ? most : 1);
}

boost::shared_array<char> CReceiveBlockPool::Take(const std::function<bool()>& stopped) {
  for (;;) {
    bool mapFailed = false;
    if (auto block = TakeBlock(mapFailed)) return block;
    if (mapFailed || stopped()) return {};
    boost::unique_lock<boost::mutex> guard(lock);
    ++takers;
    // The predicate runs before the first sleep, so a block given back since TakeBlock is not
    // missed. Another taker may still win it, hence the loop.
    blockBack.wait_for(guard, boost::chrono::milliseconds(kStopLookMs), [&] { return CanTakeLocked(); });
    --takers;
  }
}

size_t CReceiveBlockPool::GetIdleCount() const {
  boost::lock_guard<boost::mutex> guard(lock);
  return idle.size();
}

void CReceiveBlockPool::FreeIdle() {
  std::vector<char*> freed;
  {
    boost::lock_guard<boost::mutex> guard(lock);
    // Swapped out so that munmap runs without the lock; the lowered madeBlocks lets later takes
    // map new blocks.
    freed.swap(idle);
    madeBlocks -= freed.size();
  }
  for (char* block : freed) Unmap(block);
}

void CReceiveBlockPool::Give(char* block) {
  {
    boost::lock_guard<boost::mutex> guard(lock);
    idle.push_back(block);
    --busyBlocks;
    if (takers > 0) blockBack.notify_one();
  }
}
