#pragma once
// CRetryTransferManagerThread: the retry scheduler, in the minimal form that
// the service's start-up and control need: it has the scheduler's life but
// loads no transfers and runs no thread yet. Reading the saved transfers and
// retrying them on schedule are for the notification services to fill in.
//
// Ownership: the process-wide pointer holds the scheduler from GetInstance
// until ReleaseInstance.
#include <boost/shared_ptr.hpp>

class CRetryTransferManagerThread {
 public:
  static boost::shared_ptr<CRetryTransferManagerThread> GetInstance();
  // Stops the scheduler and empties the process-wide pointer.
  static void ReleaseInstance();

  // Loads the saved transfers that are to be retried and starts retrying.
  void LoadTransfer();
};
