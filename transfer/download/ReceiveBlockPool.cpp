#include "transfer/download/ReceiveBlockPool.h"

#include <boost/thread/locks.hpp>
#include <boost/weak_ptr.hpp>

// Back to the pool while it lives.
struct CReceiveBlockPool::GiveBack {
  boost::weak_ptr<CReceiveBlockPool> pool;
  void operator()(char* block) const {
    if (const auto owner = pool.lock())
      owner->Give(block);
    else
      delete[] block;
  }
};

CReceiveBlockPool::CReceiveBlockPool(size_t blockSize, std::function<uint64_t()> keepLimit)
    : blockSize(blockSize), keepLimit(std::move(keepLimit)) {}

CReceiveBlockPool::~CReceiveBlockPool() {
  for (char* block : idle) delete[] block;
}

boost::shared_array<char> CReceiveBlockPool::Take() {
  char* block = nullptr;
  {
    boost::lock_guard<boost::mutex> guard(lock);
    if (!idle.empty()) {
      block = idle.back();
      idle.pop_back();
    }
  }
  if (!block) {
    block = new char[blockSize];
    heldBytes += blockSize;
    ++madeCount;
  }
  return boost::shared_array<char>(block, GiveBack{weak_from_this()});
}

size_t CReceiveBlockPool::GetIdleCount() const {
  boost::lock_guard<boost::mutex> guard(lock);
  return idle.size();
}

void CReceiveBlockPool::FreeIdle() {
  std::vector<char*> freed;
  {
    boost::lock_guard<boost::mutex> guard(lock);
    freed.swap(idle);
  }
  for (char* block : freed) delete[] block;
  heldBytes -= freed.size() * blockSize;
}

void CReceiveBlockPool::Give(char* block) {
  // Kept only while the pool stays within the limit with it; above the
  // limit the sessions wait for room, and a kept block would hold them.
  if (heldBytes.load() <= keepLimit()) {
    boost::lock_guard<boost::mutex> guard(lock);
    idle.push_back(block);
    return;
  }
  delete[] block;
  heldBytes -= blockSize;
}
