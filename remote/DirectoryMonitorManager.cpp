/*
 * Keeps folder monitors in two places: as live watches in the configured user's tray program and
 * as encrypted rows in a SQLite table. Insert and remove requests go to the tray first and then to
 * the table, and the caller gets the tray's answer. Restoring runs the other way: the rows are
 * read back and each one is sent through the insert path again. Until OpenDirectoryMonitorDB has
 * opened the file, the store methods return false or an empty map.
 */
#include "remote/DirectoryMonitorManager.h"

#include <boost/format.hpp>
#include <boost/thread/locks.hpp>

#include "common/PathHelper.h"
#include "common/StringConvert.h"
#include "common/VeloSingleton.h"
#include "service/ComponentLog.h"
#include "service/VelosvcConfig.h"
#include "store/StoreStatements.h"
#include "transfer/model/RecordProtection.h"
#include "tray/VelotrayManager.h"

namespace {

// Read from the configuration on each call, so a request goes to the user configured at that
// moment.
std::wstring MonitorUser() { return CVelosvcConfig::GetInstance()->GetUserName(); }

}  // namespace

boost::shared_ptr<CDirectoryMonitorManager> CDirectoryMonitorManager::GetInstance() {
  bool created = false;
  boost::shared_ptr<CDirectoryMonitorManager> instance =
      CVeloSingleton<CDirectoryMonitorManager>::Get(&created);
  if (created) WriteComponentLog(L"CDirectoryMonitorManager::GetInstance created\r\n");
  return instance;
}

void CDirectoryMonitorManager::ReleaseInstance() {
  // The local pointer keeps the manager alive to the end of this function even when it was the
  // last one. With nothing left to release, the function stops before it touches the tray.
  const boost::shared_ptr<CDirectoryMonitorManager> released =
      CVeloSingleton<CDirectoryMonitorManager>::Release();
  if (!released) return;
  WriteComponentLog(L"CDirectoryMonitorManager::ReleaseInstance\r\n");
  // The tray drops every watch while the rows stay for the next start. This
  // is done here rather than in the destructor, which may run at process
  // exit when the tray manager is already gone.
  const std::wstring user = MonitorUser();
  const boost::shared_ptr<CVelotrayManager> tray = CVelotrayManager::GetInstance();
  if (tray->GetTrayPort(true, user) != 0) tray->RemoveAllDirectoryMonitor(user);
}

bool CDirectoryMonitorManager::OpenDirectoryMonitorDB() {
  bool ok;
  {
    boost::lock_guard<boost::mutex> lock(storeMutex);
    // An open file skips the path check, so a repeated call only runs the CREATE TABLE, which
    // changes nothing when the table exists. A closed file with an empty rootFolder fails before
    // any path is built.
    ok = (monitorFile.IsOpen() ||
          (!rootFolder.empty() && monitorFile.OpenFile(JoinPathA(rootFolder, "fileInfo"), "directoryMonitor",
                                                       CSqliteFile::kOpenReadWriteCreate,
                                                       CSqliteFile::kStorePragmas))) &&
         monitorFile.Execute(
             "CREATE TABLE IF NOT EXISTS directory_monitor_table(uuid TEXT PRIMARY KEY, monitoringPath TEXT)");
  }
  // The result is carried out of the locked block so that the log line is written with storeMutex
  // already free.
  WriteComponentLogWith([&] {
    return (boost::wformat(L"CDirectoryMonitorManager::OpenDirectoryMonitorDB %ls %ls\r\n") %
           Utf8ToWide(rootFolder) % (ok ? L"opened" : L"failed")).str();
  });
  return ok;
}

bool CDirectoryMonitorManager::UpsertDirectoryMonitor(const std::string& uuid, const std::wstring& monitoringPath) {
  // Encrypting needs nothing from the store, so it is done before the lock is taken.
  const std::string stored = EncryptRecordText(uuid, monitoringPath);
  // A folder without a protected form would be stored as nothing.
  if (stored.empty() && !monitoringPath.empty()) return false;
  boost::lock_guard<boost::mutex> lock(storeMutex);
  if (!monitorFile.IsOpen()) return false;
  // One statement covers both insert and replace: a second monitor with uuid "a1" hits the primary
  // key and only changes monitoringPath, so a uuid never has two rows.
  return ExecuteLogged(monitorFile,
                       "INSERT INTO directory_monitor_table(uuid, monitoringPath) VALUES(?1, ?2) "
                       "ON CONFLICT(uuid) DO UPDATE SET monitoringPath = ?2 WHERE uuid = ?1",
                       {uuid, stored});
}

std::map<std::string, std::wstring> CDirectoryMonitorManager::SelectAllDirectoryMonitors() {
  std::map<std::string, std::wstring> monitors;
  SqlRows rows;
  {
    // The lock covers the query alone. The rows are a copy in memory, so decrypting them below
    // does not hold up other store calls.
    boost::lock_guard<boost::mutex> lock(storeMutex);
    if (!monitorFile.IsOpen() || !QueryLogged(monitorFile, "SELECT * FROM directory_monitor_table", {}, rows))
      return monitors;
  }
  const int uuidColumn = rows.Find("uuid");
  const int pathColumn = rows.Find("monitoringPath");
  // SELECT * gives the columns in the table's own order, so they are found by name, and a negative
  // index means the column is absent.
  if (uuidColumn < 0 || pathColumn < 0) return monitors;
  for (const auto& row : rows.rows) {
    const auto& uuid = row[static_cast<size_t>(uuidColumn)];
    const auto& stored = row[static_cast<size_t>(pathColumn)];
    // SQLite accepts NULL in a TEXT primary key, so both columns are tested before they are
    // dereferenced.
    if (!uuid || uuid->empty() || !stored) continue;
    // A folder that does not decrypt reads empty and leaves the row out.
    std::wstring path = DecryptRecordText(*uuid, *stored);
    if (!path.empty()) monitors.emplace(*uuid, std::move(path));
  }
  return monitors;
}

bool CDirectoryMonitorManager::DeleteDirectoryMonitor(const std::string& uuid) {
  boost::lock_guard<boost::mutex> lock(storeMutex);
  return monitorFile.IsOpen() &&
         ExecuteLogged(monitorFile, "DELETE FROM directory_monitor_table WHERE uuid = ?1", {uuid});
}

bool CDirectoryMonitorManager::DeleteAllDirectoryMonitors() {
  boost::lock_guard<boost::mutex> lock(storeMutex);
  return monitorFile.IsOpen() && ExecuteLogged(monitorFile, "DELETE FROM directory_monitor_table");
}

std::wstring CDirectoryMonitorManager::InsertDirectoryMonitor(const std::wstring& monitorId,
                                                              const std::wstring& monitoringPath,
                                                              bool isSendFileInfo, bool store) {
  // The answer reports the tray's side only; the outcome of the store write below does not change
  // it.
  const std::wstring answer =
      CVelotrayManager::GetInstance()->InsertDirectoryMonitor(MonitorUser(), monitorId, monitoringPath, isSendFileInfo);
  // The row is kept whether or not the tray was reached: the next port
  // report of a tray brings the watch back.
  if (store) UpsertDirectoryMonitor(WideToUtf8(monitorId), monitoringPath);
  return answer;
}

std::wstring CDirectoryMonitorManager::RemoveDirectoryMonitor(const std::wstring& monitorId) {
  const std::wstring answer = CVelotrayManager::GetInstance()->RemoveDirectoryMonitor(MonitorUser(), monitorId);
  // If the row stayed after a failed tray call, the next restore would bring the removed watch
  // back.
  DeleteDirectoryMonitor(WideToUtf8(monitorId));
  return answer;
}

void CDirectoryMonitorManager::RemoveAllDirectoryMonitors(bool alsoRows) {
  CVelotrayManager::GetInstance()->RemoveAllDirectoryMonitor(MonitorUser());
  // With alsoRows false the rows remain, and RestoreDirectoryMonitors can set the same watches
  // again.
  if (alsoRows) DeleteAllDirectoryMonitors();
}

void CDirectoryMonitorManager::RestoreDirectoryMonitors() {
  // Monitors belong to the dispatch server this PC is paired with.
  if (CVelosvcConfig::GetInstance()->GetUniqueId().empty()) return;
  // The map is complete and storeMutex is free again before the first insert. That matters because
  // each insert locks this non-recursive mutex itself. Passing store as true writes each row back
  // under the same uuid with the same folder.
  for (const auto& [uuid, path] : SelectAllDirectoryMonitors())
    InsertDirectoryMonitor(Utf8ToWide(uuid), path, false, true);
}
