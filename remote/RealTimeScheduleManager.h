#pragma once
// CRealTimeScheduleManager: the real-time schedules, each a local folder
// the service watches for the dispatch server. It keeps them in a small
// store ("<root>/fileInfo/realTime", table realTime_table: scheduleId TEXT
// PRIMARY KEY, MonitoringPath TEXT, isTray INTEGER DEFAULT 0), so that they
// survive restarts, and a registry of the running watchers, one
// CRealTimeScheduleThread per schedule that the service watches itself. A
// schedule marked isTray belongs to the tray program: its row is kept but
// never watched here.
//
// Each row also keeps, in a later column "requester", the rights of the
// account whose page asked for the schedule (platform/FileAccount.h text
// form): the watcher looks at the folder with them, after a restart too. A
// row without one (stored before the column was added) grants none.
//
// A schedule belongs to that account (or to the machine, for the dispatch
// server's own jobs): a request of any other account that names the same
// scheduleId neither replaces nor takes over the row, and an account holds
// at most kMaxSchedulesPerAccount schedules, since each one costs the
// service threads and folder watches. A row without an account belongs to
// nobody a page could be; the dispatch server may still remove it.
//
// The folder is stored in the protected column form of
// transfer/model/RecordProtection.h, keyed with the row's scheduleId; a row
// that does not read back is left out. Statements run with bound values.
// A scheduleId names the schedule's registry folder, so one that is no
// plain folder name is never stored nor watched.
//
// Ownership: the process-wide pointer holds the manager from GetInstance
// until ReleaseInstance, which stops every watcher first; the manager owns
// the watchers of its registry and the store connection.
// Concurrency: registryMutex_ guards registry_ and is held across each
// whole start or stop, including the wait for a watcher's threads (they
// never call the manager); storeMutex_ guards scheduleFile_ and is held for
// each store operation. Lock order: registry before store.
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileAccount.h"
#include "store/SqliteFile.h"

class CExecuteCommandThread;
class CRealTimeScheduleThread;

// One stored schedule; an empty scheduleId means there is none.
struct RealTimeScheduleInfo {
  std::string scheduleId;
  std::wstring MonitoringPath;
  bool isTray = false;
  velo::platform::FileAccount requester = velo::platform::FileAccount::Nobody();
};

class CRealTimeScheduleManager {
 public:
  CRealTimeScheduleManager();
  // Releases the watchers (each stopped and joined) and the connection.
  ~CRealTimeScheduleManager();
  CRealTimeScheduleManager(const CRealTimeScheduleManager&) = delete;
  CRealTimeScheduleManager& operator=(const CRealTimeScheduleManager&) = delete;

  static boost::shared_ptr<CRealTimeScheduleManager> GetInstance();
  // Stops every watcher and empties the process-wide pointer.
  static void ReleaseInstance();

  // Opens the store below rootFolder and creates its table when missing;
  // false when it cannot be opened.
  bool OpenRealTimeDB();
  // The most schedules one account may hold; the machine's own are not
  // counted against it.
  static constexpr size_t kMaxSchedulesPerAccount = 16;

  // Stores the schedule's folder and tray mark, replacing an earlier row of
  // the same account; false when the store is not open, the scheduleId is
  // no plain folder name, the row belongs to another account, a new row
  // would take the account over its bound, the requester is nobody, the
  // folder cannot be protected or the statement fails.
  bool UpsertRealTimeSchedule(const std::string& scheduleId, const std::wstring& folder, bool isTray,
                              const velo::platform::FileAccount& requester);
  // The stored row; a missing row, or one whose folder does not read back,
  // gives an empty record.
  RealTimeScheduleInfo SelectRealTimeSchedule(const std::string& scheduleId);
  // Every row that reads back, in the store's order.
  std::vector<RealTimeScheduleInfo> SelectAllRealTimeSchedules();
  // Deletes the row (a missing row is no failure); false while closed or
  // when the statement fails.
  bool DeleteRealTimeSchedule(const std::string& scheduleId);

  // Whether the stored schedule may be used by the requester: true when
  // there is no such row or it is the requester's own.
  bool MayUseSchedule(const std::string& scheduleId, const velo::platform::FileAccount& requester);

  // Starts and registers the watcher of a stored schedule the service
  // watches: false for an unknown or tray schedule or a failed start, true
  // when it runs (an already registered one is not started again).
  bool AddRealTimeSchedule(const std::string& scheduleId);
  // Starts a watcher for every stored schedule the service watches that is
  // not registered yet; the number started.
  int StartRealTimeSchedules();
  // Stops the schedule's watcher, waits for its threads and forgets it.
  void StopRealTimeSchedule(const std::string& scheduleId);
  // Stops every watcher and waits for their threads; the entries stay
  // until the manager goes.
  void StopAll();
  // The registered watcher of the schedule; empty when none.
  boost::shared_ptr<CRealTimeScheduleThread> FindWatcher(const std::string& scheduleId);

  // The folder that holds "fileInfo" (UTF-8).
  std::string rootFolder;

 private:
  enum class Refusal { kOtherOwner, kOverBound, kFailed };
  // Why the requester may not store the schedule, nothing when it may;
  // storeMutex is held.
  std::optional<Refusal> CheckOwner(const std::string& scheduleId, const velo::platform::FileAccount& requester);
  // Inserts or replaces the row; storeMutex is held.
  bool UpsertRow(const std::string& scheduleId, const std::string& stored, bool isTray,
                 const velo::platform::FileAccount& requester);
  // Starts the watcher and enters it; registryMutex_ is held.
  bool StartWatcher(const RealTimeScheduleInfo& info);

  std::mutex registryMutex_;
  std::map<std::string, boost::shared_ptr<CRealTimeScheduleThread>> registry_;  // guarded by registryMutex_

  boost::mutex storeMutex;
  CSqliteFile scheduleFile;  // guarded by storeMutex
};

// Whether a schedule stored for `stored` belongs to `requester`: both the
// machine, or both the same user (groups may differ between two requests).
// Nobody owns nothing.
bool IsSameScheduleOwner(const velo::platform::FileAccount& stored, const velo::platform::FileAccount& requester);

// The "removeSchedule" command: stops and forgets a schedule the service
// watches (its row and file registry go), or asks the tray program to drop
// one it handles; answers {"value":true} or {"value":false}.
void RemoveScheduleCommand(CExecuteCommandThread& command, const std::string& scheduleId);
