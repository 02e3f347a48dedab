#pragma once
// CLastFolderMonitoringManager: stands for last-folder monitoring inside the
// service. The service start gives it the data folder and the stop releases
// it; it starts no threads and watches nothing itself: a page upload keeps
// the files of its last folder in the transfer state store and asks the tray
// program to watch that folder.
//
// Ownership: the process-wide pointer holds the manager from GetInstance
// until ReleaseInstance; a GetInstance after that makes a fresh one.
// Concurrency: stateMutex guards stopped; only the service control thread
// writes rootFolder.
#include <boost/shared_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <string>

class CLastFolderMonitoringManager {
 public:
  static boost::shared_ptr<CLastFolderMonitoringManager> GetInstance();
  // Marks the manager stopped and empties the process-wide pointer; nothing
  // when there is no manager.
  static void ReleaseInstance();

  bool IsStopped() const;

  // The data folder (UTF-8), written by the service start-up.
  std::string rootFolder;

 private:
  mutable boost::shared_mutex stateMutex;
  bool stopped = false;  // guarded by stateMutex
};
