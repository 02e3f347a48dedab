/*
 * Pairs a blocking queue of rows with a set of their idx under its own mutex. Both row pushes
 * enter the idx before queueing, while a pop leaves the set alone, so an idx outlasts its row's
 * stay in the queue.
 */
#include "notify/MFTInfoQueue.h"

#include <boost/thread/locks.hpp>

namespace {
using Lock = boost::lock_guard<boost::mutex>;
}  // namespace

void CMFTInfoQueue::HoldIdx(const boost::shared_ptr<CMFTInfo>& info) {
  if (!info) return;
  Lock lock(idxLock);
  // A row put back still has its idx here; the set ignores the second insert.
  queuedIdx.insert(info->idx);
}

void CMFTInfoQueue::PushBack(boost::shared_ptr<CMFTInfo> info) {
  HoldIdx(info);
  items.PushBack(std::move(info));
}

void CMFTInfoQueue::PushFront(boost::shared_ptr<CMFTInfo> info) {
  HoldIdx(info);
  items.PushFront(std::move(info));
}

void CMFTInfoQueue::PushStopMarker() { items.PushBack(boost::shared_ptr<CMFTInfo>()); }

boost::shared_ptr<CMFTInfo> CMFTInfoQueue::WaitPop() { return items.WaitPop(); }

void CMFTInfoQueue::RemoveQueuedIdx(int idx) {
  Lock lock(idxLock);
  queuedIdx.erase(idx);
}

std::string CMFTInfoQueue::GetQueuedIdxList() const {
  Lock lock(idxLock);
  std::string list;
  for (const int32_t idx : queuedIdx) {
    if (!list.empty()) list += ',';
    list += '\'' + std::to_string(idx) + '\'';
  }
  return list;
}

int CMFTInfoQueue::GetQueuedIdxCount() const {
  Lock lock(idxLock);
  return static_cast<int>(queuedIdx.size());
}
