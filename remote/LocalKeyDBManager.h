#pragma once
// CLocalKeyDBManager: the pages' key/value store, in the minimal form that
// the service's start-up and control need: it opens its file
// ("<root>/key/key", table "key_table") and creates the table. Reading and
// writing keys are for the remote control to fill in.
//
// Ownership: the process-wide pointer holds the store from GetInstance until
// ReleaseInstance.
// Concurrency: storeMutex guards keyFile; rootFolder is written by the
// service start-up before OpenKeyDB.
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <string>

#include "store/SqliteFile.h"

class CLocalKeyDBManager {
 public:
  static boost::shared_ptr<CLocalKeyDBManager> GetInstance();
  static void ReleaseInstance();

  // Opens the file below rootFolder and creates its table when missing;
  // false when it cannot be opened.
  bool OpenKeyDB();

  // The folder that holds "key" (UTF-8).
  std::string rootFolder;

 private:
  boost::mutex storeMutex;
  CSqliteFile keyFile;
};
