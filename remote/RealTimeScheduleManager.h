#pragma once
// CRealTimeScheduleManager: the real-time schedule manager, in the minimal
// form that the service's start-up and control need: it opens its store
// ("<root>/fileInfo/realTime", table "realTime_table") and counts the stored
// schedules when asked to start them. The schedule threads are for the
// remote control to fill in.
//
// Ownership: the process-wide pointer holds the manager from GetInstance
// until ReleaseInstance.
// Concurrency: storeMutex guards scheduleFile; rootFolder is written by the
// service start-up before OpenRealTimeDB.
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <string>

#include "store/SqliteFile.h"

// One stored schedule; an empty scheduleId means there is none.
struct RealTimeScheduleInfo {
  std::string scheduleId;
  std::wstring MonitoringPath;
  bool isTray = false;
};

class CRealTimeScheduleManager {
 public:
  static boost::shared_ptr<CRealTimeScheduleManager> GetInstance();
  // Stops every schedule thread and empties the process-wide pointer.
  static void ReleaseInstance();

  // Opens the store below rootFolder and creates its table when missing;
  // false when it cannot be opened.
  bool OpenRealTimeDB();
  // Reads every stored schedule and starts it; returns how many there are
  // (-1 when the store is not open).
  int StartRealTimeSchedules();

  // Stores the schedule's watched folder (protected under the scheduleId)
  // and its tray mark, replacing an earlier row; false when the store is
  // not open, the folder cannot be protected or the statement fails.
  bool UpsertRealTimeSchedule(const std::string& scheduleId, const std::wstring& folder, bool isTray);
  // The stored row; a missing row, or one whose folder does not read back,
  // gives an empty record.
  RealTimeScheduleInfo SelectRealTimeSchedule(const std::string& scheduleId);
  // Takes up a stored schedule that the service watches itself: true for a
  // row with a folder and without the tray mark. The folder watchers are
  // not part of this form yet; the row waits for them.
  bool AddRealTimeSchedule(const std::string& scheduleId);

  // The folder that holds "fileInfo" (UTF-8).
  std::string rootFolder;

 private:
  boost::mutex storeMutex;
  CSqliteFile scheduleFile;
};
