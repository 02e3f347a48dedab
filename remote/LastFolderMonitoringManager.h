#pragma once
// CLastFolderMonitoringManager: the last-folder monitor, in the minimal form
// that the service's start-up and control need: it holds its folder and its
// stop flag; its two worker threads are for the remote control to fill in.
//
// Ownership: the process-wide pointer holds the monitor from GetInstance
// until ReleaseInstance.
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <string>

class CLastFolderMonitoringManager {
 public:
  static boost::shared_ptr<CLastFolderMonitoringManager> GetInstance();
  // Sets the stop flag and empties the process-wide pointer.
  static void ReleaseInstance();

  // The data folder (UTF-8), written by the service start-up.
  std::string rootFolder;
  std::atomic<bool> stopFlag{false};
};
