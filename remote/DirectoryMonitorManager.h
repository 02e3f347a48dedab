#pragma once
// CDirectoryMonitorManager: the folder monitors that the dispatch server
// sets up ("insertDirectoryMonitor") and removes ("removeDirectoryMonitor").
// The watching itself is done by the configured user's tray program; the
// service passes each request on to it and keeps every monitor in a small
// store ("<root>/fileInfo/directoryMonitor", table directory_monitor_table:
// uuid TEXT PRIMARY KEY, monitoringPath TEXT), so that monitors outlive
// restarts of the service and of the tray: each port report of a tray on a
// paired PC sends it every stored monitor again.
//
// The watched folder is stored in the protected column form of
// transfer/model/RecordProtection.h, keyed with the row's uuid; a row that
// does not read back (taken from another install or machine, damaged) is
// left out of every list and restore. Statements run with bound values, so
// a monitorId with quotes is stored as it is. The folder and file keep the
// service-only rights of CSqliteFile.
//
// Ownership: the process-wide pointer holds the store from GetInstance
// until ReleaseInstance; a command still holding a copy keeps it until it
// ends. ReleaseInstance also asks the tray to drop every watch (the rows
// stay), but only a tray whose port is known: a stopping service launches
// no tray.
// Concurrency: storeMutex guards monitorFile and is held for each whole
// store operation, never across a tray exchange; rootFolder is written by
// the service start-up before OpenDirectoryMonitorDB.
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <map>
#include <string>

#include "store/SqliteFile.h"

class CDirectoryMonitorManager {
 public:
  static boost::shared_ptr<CDirectoryMonitorManager> GetInstance();
  static void ReleaseInstance();

  // Opens the file below rootFolder (an open one stays) and creates its
  // table when missing; false when either fails.
  bool OpenDirectoryMonitorDB();
  // Stores the monitor, replacing the folder of an earlier one of the same
  // uuid; false while closed, when the folder cannot be protected or the
  // statement fails.
  bool UpsertDirectoryMonitor(const std::string& uuid, const std::wstring& monitoringPath);
  // Every stored monitor that reads back, uuid to folder, in byte order of
  // the uuid; empty while closed or on error.
  std::map<std::string, std::wstring> SelectAllDirectoryMonitors();
  // Deletes one monitor's row (a missing row is no failure) or every row;
  // false while closed or when the statement fails.
  bool DeleteDirectoryMonitor(const std::string& uuid);
  bool DeleteAllDirectoryMonitors();

  // Asks the configured user's tray to watch the folder and, with store,
  // stores the row whatever the tray answered; the tray's answer text.
  std::wstring InsertDirectoryMonitor(const std::wstring& monitorId, const std::wstring& monitoringPath,
                                      bool isSendFileInfo, bool store);
  // Asks the tray to stop the watch and deletes the row whatever it
  // answered; the tray's answer text.
  std::wstring RemoveDirectoryMonitor(const std::wstring& monitorId);
  // Asks the tray to stop every watch (its answer is not needed) and, with
  // alsoRows, deletes every row.
  void RemoveAllDirectoryMonitors(bool alsoRows);
  // Sends every stored monitor to the tray again (without "isSendFileInfo"),
  // only while the PC is paired.
  void RestoreDirectoryMonitors();

  // The folder that holds "fileInfo" (UTF-8).
  std::string rootFolder;

 private:
  boost::mutex storeMutex;
  CSqliteFile monitorFile;  // guarded by storeMutex
};
