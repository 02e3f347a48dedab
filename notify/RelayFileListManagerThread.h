#pragma once
// CRelayFileListManagerThread: the relay file list manager, in the minimal
// form that the service's start-up and control need: it has the manager's
// life but reads no lists and runs no thread yet. Loading the stored relay
// lists and processing them are for the notification services to fill in.
//
// Ownership: the process-wide pointer holds the manager from GetInstance
// until ReleaseInstance.
#include <boost/shared_ptr.hpp>

class CRelayFileListManagerThread {
 public:
  static boost::shared_ptr<CRelayFileListManagerThread> GetInstance();
  // Stops the manager and empties the process-wide pointer.
  static void ReleaseInstance();

  // Loads the saved relay file lists and starts processing them (start-up).
  void LoadRelayFileListDB();
  // Reads every stored relay list and queues it (continue).
  void LoadRelayFileList();
};
