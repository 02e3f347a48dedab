#pragma once
// CReceiveBlockPool: the large blocks a download job's sessions fill with
// the bytes they receive. A session takes a block, copies each chunk the
// client library hands it into the block's free end, and queues the block
// for the file writer once it is full or the answer ended; when the writer
// has written it and drops its last reference, the block comes back to the
// pool and serves the next answer. So the bytes are copied once, and no
// memory is allocated per chunk.
//
// The pool's bytes are every block it made and did not free: blocks idle
// in the pool, blocks a session fills, blocks queued for the writer. They
// count in the job's write-buffer limit (keepLimit): a block that comes back
// while the pool holds more than the limit is freed instead of kept, so idle
// blocks never hold sessions back. Taking a block never waits; the sessions
// wait for room between slices, as for any held bytes.
//
// The blocks hold a weak reference to the pool: one dropped after the pool
// went away (a slice that outlives its job) is freed.
//
// Threads: every member may be called from any thread. The pool's lock is
// a leaf: nothing else is locked under it and no callback runs under it.
#include <atomic>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_array.hpp>
#include <boost/thread/mutex.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class CReceiveBlockPool : public boost::enable_shared_from_this<CReceiveBlockPool> {
 public:
  // The size of the blocks the download sessions fill.
  static constexpr size_t kBlockSize = 1024 * 1024;

  // keepLimit: bytes the pool holds at most while keeping blocks that come
  // back.
  CReceiveBlockPool(size_t blockSize, std::function<uint64_t()> keepLimit);
  ~CReceiveBlockPool();
  CReceiveBlockPool(const CReceiveBlockPool&) = delete;
  CReceiveBlockPool& operator=(const CReceiveBlockPool&) = delete;

  // An idle block, or a new one when none is idle. The pool must be held
  // by a boost::shared_ptr.
  boost::shared_array<char> Take();
  size_t GetBlockSize() const { return blockSize; }

  // Bytes of the blocks the pool made and did not free.
  uint64_t GetHeldBytes() const { return heldBytes.load(); }
  // Blocks made since the pool was made.
  uint64_t GetMadeCount() const { return madeCount.load(); }
  // Blocks idle in the pool.
  size_t GetIdleCount() const;
  // Frees the idle blocks (the job ended: nothing fills them any more).
  void FreeIdle();

 private:
  // The blocks' deleter.
  struct GiveBack;
  // A block's last reference went away.
  void Give(char* block);

  const size_t blockSize;
  const std::function<uint64_t()> keepLimit;
  std::atomic<uint64_t> heldBytes{0};
  std::atomic<uint64_t> madeCount{0};
  mutable boost::mutex lock;
  std::vector<char*> idle;  // lock
};
