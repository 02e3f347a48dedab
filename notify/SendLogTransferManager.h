#pragma once
// CSendLogTransferManager: the transfer log uploader, in the minimal form
// that the service's start-up and control need. It opens its store
// ("<root>/transferInfo/log", table "log_table") and knows whether it was
// started; the upload thread that sends the logs is for the notification
// services to fill in.
//
// Ownership: the process-wide pointer holds the uploader from GetInstance
// until ReleaseInstance.
// Concurrency: storeMutex guards logFile and running; rootFolder is written
// by the service start-up before OpenLogDB.
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <string>

#include "store/SqliteFile.h"

class CSendLogTransferManager {
 public:
  static boost::shared_ptr<CSendLogTransferManager> GetInstance();
  // Stops the upload and empties the process-wide pointer.
  static void ReleaseInstance();

  // Opens the store below rootFolder and creates its table when missing;
  // false when it cannot be opened.
  bool OpenLogDB();
  // Starts the upload unless it already runs.
  void Start();

  // The folder that holds "transferInfo" (UTF-8).
  std::string rootFolder;

 private:
  boost::mutex storeMutex;
  CSqliteFile logFile;
  bool running = false;
};
