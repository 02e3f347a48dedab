#pragma once
// CDirectoryMonitorManager: the folder-monitor registry, in the minimal form
// that the service's start-up and control need: it opens its file
// ("<root>/fileInfo/directoryMonitor", table "directory_monitor_table") and
// creates the table. The monitors themselves are for the remote control to
// fill in.
//
// Ownership: the process-wide pointer holds the registry from GetInstance
// until ReleaseInstance.
// Concurrency: storeMutex guards monitorFile; rootFolder is written by the
// service start-up before OpenDirectoryMonitorDB.
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <string>

#include "store/SqliteFile.h"

class CDirectoryMonitorManager {
 public:
  static boost::shared_ptr<CDirectoryMonitorManager> GetInstance();
  static void ReleaseInstance();

  // Opens the file below rootFolder and creates its table when missing;
  // false when it cannot be opened.
  bool OpenDirectoryMonitorDB();
  // Sends the stored folder monitors to the tray program again, when the
  // configuration enables it (a tray that just reported its port). Nothing
  // is stored yet, so nothing is sent.
  void RestoreDirectoryMonitors();
  // Asks the configured user's tray program to stop every folder watch (its
  // answer is not needed) and, with alsoRows, deletes every stored monitor.
  void RemoveAllDirectoryMonitors(bool alsoRows);

  // The folder that holds "fileInfo" (UTF-8).
  std::string rootFolder;

 private:
  boost::mutex storeMutex;
  CSqliteFile monitorFile;
};
