#pragma once
// One wake-up of a job manager's completion wait: true counts one more file
// finished; false only makes the waiter look at its end conditions again
// (stop, error, list complete). Every change of those conditions posts one,
// because the completion queue has no other way to end a wait.
#include <boost/shared_ptr.hpp>

#include "transfer/model/BlockingQueue.h"

class CTransferCompletedItem {
 public:
  explicit CTransferCompletedItem(bool completed) : completed(completed) {}
  bool IsCompleted() const { return completed; }

 private:
  bool completed;
};

using CTransferCompletedQueue = CBlockingQueue<boost::shared_ptr<CTransferCompletedItem>>;
