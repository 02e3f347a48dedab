#pragma once
// CReceiveBlockPool: the large blocks a download job's sessions fill with
// the bytes they receive. A session takes a block, copies each chunk the
// client library hands it into the block's free end, and queues the block
// for the file writer once it is full or the answer ended; when the writer
// has written it and drops its last reference, the block comes back to the
// pool and serves the next answer. So the bytes are copied once, and no
// memory is allocated per chunk.
//
// The pool holds at most a number of blocks (capacity, read at every take:
// the job's write-buffer limit in blocks plus one per session). A block
// once made is kept until the job ends, so its pages are faulted in once
// (each block is mapped with its pages present) and never handed back to
// the system and faulted in again while the job runs. A session that finds
// no idle block and the pool at its capacity waits for one to come back.
// A session fills one block at a time and queues a full block before it
// takes the next, so with one block per session the others always reach
// the writer, which gives them back.
//
// The pool's bytes that count in the write-buffer limit are the blocks in
// use (being filled or queued for the writer); idle blocks are bounded by
// the capacity and never hold sessions back.
//
// The blocks hold a weak reference to the pool: one dropped after the pool
// went away (a slice that outlives its job) is unmapped.
//
// Threads: every member may be called from any thread. The pool's lock is
// a leaf: nothing else is locked under it; the capacity function runs
// under it and must take no lock.
#include <atomic>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_array.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class CReceiveBlockPool : public boost::enable_shared_from_this<CReceiveBlockPool> {
 public:
  // The size of the blocks the download sessions fill.
  static constexpr size_t kBlockSize = 1024 * 1024;

  // How often a waiting take asks whether its job ended.
  static constexpr int kStopLookMs = 20;

  // capacity: blocks the pool holds at most (at least one is always
  // allowed).
  CReceiveBlockPool(size_t blockSize, std::function<size_t()> capacity);
  ~CReceiveBlockPool();
  CReceiveBlockPool(const CReceiveBlockPool&) = delete;
  CReceiveBlockPool& operator=(const CReceiveBlockPool&) = delete;

  // An idle block, or a new one while the pool is below its capacity;
  // empty when neither (or when no memory could be mapped). The pool must
  // be held by a boost::shared_ptr.
  boost::shared_array<char> TryTake();
  // A block as TryTake gives it, waiting for one to come back while the
  // pool is at its capacity; empty once stopped() holds (asked every
  // kStopLookMs while waiting) or when no memory could be mapped.
  boost::shared_array<char> Take(const std::function<bool()>& stopped);
  size_t GetBlockSize() const { return blockSize; }

  // Bytes of the blocks taken and not yet back.
  uint64_t GetBusyBytes() const { return busyBlocks.load() * blockSize; }
  // Bytes of the blocks the pool made and did not free.
  uint64_t GetHeldBytes() const { return madeBlocks.load() * blockSize; }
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
  // TryTake, telling a block that could not be mapped from a full pool.
  boost::shared_array<char> TakeBlock(bool& mapFailed);
  char* Map() const;
  void Unmap(char* block) const;

  const size_t blockSize;
  const std::function<size_t()> capacity;
  std::atomic<uint64_t> madeBlocks{0};  // made and not freed
  std::atomic<uint64_t> busyBlocks{0};  // taken and not back
  std::atomic<uint64_t> madeCount{0};
  mutable boost::mutex lock;
  boost::condition_variable blockBack;  // with lock
  std::vector<char*> idle;              // lock
  int takers = 0;                       // lock; takes waiting for a block
  bool CanTakeLocked() const;
};
