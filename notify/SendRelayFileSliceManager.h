#pragma once
// CSendRelayFileSliceManager: the relay slice notifier, in the minimal form
// that the service's start-up and control need. It opens its store
// ("<root>/transferInfo/relayFileSlice", table "relayFileSlice_table") and
// counts the stored notices when asked to load them; the sender threads are
// for the notification services to fill in.
//
// Ownership: the process-wide pointer holds the notifier from GetInstance
// until ReleaseInstance.
// Concurrency: storeMutex guards sliceFile.
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <string>

#include "store/SqliteFile.h"

class CSendRelayFileSliceManager {
 public:
  static boost::shared_ptr<CSendRelayFileSliceManager> GetInstance();
  // Stops every sender and empties the process-wide pointer.
  static void ReleaseInstance();

  // Opens the store below the folder (UTF-8) and creates its table when
  // missing; false when it cannot be opened.
  bool OpenRelayFileSliceDB(const std::string& rootFolder);
  // Reads every stored notice back; returns how many (-1 when not open).
  int LoadRelayFileSlices();

 private:
  boost::mutex storeMutex;
  CSqliteFile sliceFile;
};
