/*
 * Adds the stopping stage to the generic queue, testing and setting it under the base mutex.
 */
#include "transfer/model/TransferItemQueue.h"

#include <boost/make_shared.hpp>

void CTransferItemQueue::Push(boost::shared_ptr<CTransferItem> item) {
  if (!item) return;
  PushIfOpen(std::move(item));
}

void CTransferItemQueue::PushFront(boost::shared_ptr<CTransferItem> item) {
  if (!item) return;
  boost::lock_guard<boost::mutex> lock(mutex);
  // Tested under the lock that Stop takes, so no retry can land ahead of the stop markers.
  if (stopping) return;
  AddFront(std::move(item));
  wakeUp.notify_one();
}

void CTransferItemQueue::Stop(int count) {
  boost::lock_guard<boost::mutex> lock(mutex);
  stopping = true;
  for (int i = 0; i < count; ++i) AddFront(boost::make_shared<CTransferItem>(0));
  wakeUp.notify_all();
}

void CTransferItemQueue::Close() {
  boost::lock_guard<boost::mutex> lock(mutex);
  closed = true;
}
