#pragma once
// CMFTManager: the MFT notifier, in the minimal form that the service's
// start-up and control need. It opens its two stores below "<data
// folder>/mftInfo" (the message file "mftInfo" and the property file
// "propertyDataInfo") with their tables, and counts the messages left there
// when asked to retry them. Queueing, the poller and the senders that reach
// the MFT server are for the notification services to fill in.
//
// Ownership: the process-wide pointer holds the notifier from GetInstance
// until ReleaseInstance.
// Concurrency: storeMutex guards both files; stopFlag is atomic.
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "store/SqliteFile.h"

class CMFTManager {
 public:
  // The process-wide notifier, made on first use; making it opens its stores
  // below the configured data folder.
  static boost::shared_ptr<CMFTManager> GetInstance();
  // Sets the stop flag and empties the process-wide pointer.
  static void ReleaseInstance();

  CMFTManager();
  CMFTManager(const CMFTManager&) = delete;
  CMFTManager& operator=(const CMFTManager&) = delete;

  // Queues again every message left in the store; returns how many there
  // are (-1 when the store is not open).
  int RetryAllMftTransfer();

 private:
  std::atomic<bool> stopFlag{false};
  boost::mutex storeMutex;
  CSqliteFile messageFile;
  CSqliteFile propertyFile;
};
