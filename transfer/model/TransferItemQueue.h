#pragma once
// CTransferItemQueue: the work items of one job, from its schedule thread to
// its transfer threads. Owned by the job manager, one per job.
//
// Life: open; then closed (Push drops new work: the job failed or is
// stopping); then stopping (PushFront drops retries as well, and one stop
// marker per transfer thread waits at the front). Transfer threads take items
// with WaitPop and end when they take a stop marker (type 0), which Stop
// places before any work still queued.
//
// Only operations that keep every queued item a real CTransferItem are
// offered: the end items of the generic queue would be empty pointers, which
// a transfer thread cannot tell from work.
// Concurrency: every operation may be called from any thread; all state is
// guarded by the base queue's mutex.
#include <boost/shared_ptr.hpp>

#include "transfer/model/BlockingQueue.h"
#include "transfer/model/TransferItem.h"

class CTransferItemQueue : protected CBlockingQueue<boost::shared_ptr<CTransferItem>> {
  using Base = CBlockingQueue<boost::shared_ptr<CTransferItem>>;

 public:
  CTransferItemQueue() = default;

  // Appends new work at the back and wakes one transfer thread; dropped
  // once the queue is closed.
  void Push(boost::shared_ptr<CTransferItem> item);
  // Puts a slice to retry before new work and wakes one transfer thread;
  // dropped once the queue is stopping.
  void PushFront(boost::shared_ptr<CTransferItem> item);
  // Marks the queue stopping and puts count stop markers at the front, one
  // per transfer thread, waking them all.
  void Stop(int count);
  // Refuses further Push calls; queued items stay.
  void Close();

  using Base::Clear;
  using Base::GetCount;
  using Base::IsClosed;
  // Blocks until an item is queued and returns the front one (never empty).
  using Base::WaitPop;

 private:
  bool stopping = false;  // guarded by Base::mutex
};
