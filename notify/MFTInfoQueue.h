#pragma once
// CMFTInfoQueue: the rows of one transfer that its MFT sender loaded from the
// store and has not delivered yet, in delivery order, with the idx of every
// row loaded and not yet removed, so that the next load leaves them out
// (GetQueuedIdxList is the store's NOT IN list) and no row is loaded twice
// while it waits, is being sent or was put back.
//
// An empty pointer is the stop marker the sender's stop request queues; it
// counts as an item.
//
// Concurrency: any thread. The items are a CBlockingQueue (its mutex, and a
// wait with its predicate under it, so no push is missed); idxLock guards
// queuedIdx. A push enters the idx before the row becomes visible, so every
// queued row's idx is always in the set; an idx leaves it only through
// RemoveQueuedIdx.
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <set>
#include <string>

#include "notify/MFTInfoDBManager.h"
#include "transfer/model/BlockingQueue.h"

class CMFTInfoQueue {
 public:
  CMFTInfoQueue() = default;
  CMFTInfoQueue(const CMFTInfoQueue&) = delete;
  CMFTInfoQueue& operator=(const CMFTInfoQueue&) = delete;

  // A row fresh from the store, at the back.
  void PushBack(boost::shared_ptr<CMFTInfo> info);
  // A row whose delivery failed, at the front: tried again before the others.
  void PushFront(boost::shared_ptr<CMFTInfo> info);
  // The stop marker, after the rows queued.
  void PushStopMarker();
  // Blocks until an item is queued and takes the front one; its idx stays
  // in the set. An empty pointer is the stop marker.
  boost::shared_ptr<CMFTInfo> WaitPop();
  // After the row was delivered and deleted from the store.
  void RemoveQueuedIdx(int idx);
  // "'3','7','12'": the held idx ascending, each quoted, joined by commas
  // without spaces; empty when none is held.
  std::string GetQueuedIdxList() const;
  int GetQueuedIdxCount() const;
  // The queued items, stop markers included.
  int GetLockedQueueCount() const { return items.GetCount(); }

 private:
  // Items queue with a front push for rows put back.
  class Items : public CBlockingQueue<boost::shared_ptr<CMFTInfo>> {
   public:
    void PushFront(boost::shared_ptr<CMFTInfo> item) {
      boost::lock_guard<boost::mutex> lock(mutex);
      AddFront(std::move(item));
      wakeUp.notify_one();
    }
  };

  void HoldIdx(const boost::shared_ptr<CMFTInfo>& info);

  Items items;
  mutable boost::mutex idxLock;
  std::set<int32_t> queuedIdx;  // idxLock
};

// The number of items queued (stop markers included).
inline int GetLockedQueueCount(const CMFTInfoQueue& queue) { return queue.GetLockedQueueCount(); }
