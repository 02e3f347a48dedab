#pragma once
// CRetryTransferManagerThread: the retry scheduler, in the minimal form that
// the service and the transfer threads need: it keeps the transfers handed
// to it for a later retry in memory, by transferId, and gives them up on a
// cancel. Reading the saved transfers and retrying them on schedule (through
// the activation manager) are for the notification services to fill in.
//
// Ownership: the process-wide pointer holds the scheduler from GetInstance
// until ReleaseInstance; the queued requests are shared with whoever handed
// them in.
// Concurrency: any thread; queueMutex guards the queue.
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

class CTransferBaseInfo;

class CRetryTransferManagerThread {
 public:
  static boost::shared_ptr<CRetryTransferManagerThread> GetInstance();
  // Stops the scheduler and empties the process-wide pointer.
  static void ReleaseInstance();

  // Loads the saved transfers that are to be retried and starts retrying.
  void LoadTransfer();

  // Queues the request for a later retry; a request already queued under
  // the same transferId is replaced.
  void AddRetryTransfer(const boost::shared_ptr<CTransferBaseInfo>& info);
  // The request queued under the transferId, or an empty pointer.
  boost::shared_ptr<CTransferBaseInfo> FindRetryTransfer(const std::wstring& transferId);
  // Takes the transfer out of the queue; an absent one is ignored.
  void RemoveRetryTransfer(const std::wstring& transferId);

 private:
  boost::mutex queueMutex;
  std::map<std::string, boost::shared_ptr<CTransferBaseInfo>> queued;  // queueMutex
};
