/*
 * Stores the real-time schedules in a SQLite table and runs a watcher for those the tray does not
 * handle. A schedule is first written by UpsertRealTimeSchedule, which checks its owner, and then
 * started by AddRealTimeSchedule, which reads the stored row back; StartRealTimeSchedules does the
 * same for the whole table. storeMutex guards the file and registryMutex_ the running watchers.
 * Where both are needed, registryMutex_ is taken first, and new code must keep that order or risk
 * a deadlock.
 */
#include "remote/RealTimeScheduleManager.h"

#include <optional>

#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "common/PathHelper.h"
#include "common/StringConvert.h"
#include "common/VeloSingleton.h"
#include "remote/ExecuteCommandThread.h"
#include "remote/FileDBManager.h"
#include "remote/RealTimeScheduleThread.h"
#include "service/ComponentLog.h"
#include "store/StoreRowValues.h"
#include "store/StoreStatements.h"
#include "transfer/model/RecordProtection.h"
#include "tray/VelotrayManager.h"

namespace {

// A stored row as text cells; null cells are empty.
struct StoredSchedule {
  std::string scheduleId;
  std::string folder;
  std::string isTray;
  // Stays without a value for a NULL cell or a missing column, so that StoredAccount can tell
  // "none recorded" from a text it has to read.
  std::optional<std::string> requester;
};

// The later columns of the table, added to a store made before them.
const StoreColumn kLaterColumns[] = {{"requester", store_types::kText}};

// The account a stored cell names; a row stored without one grants nothing
// and belongs to no page's account.
velo::platform::FileAccount StoredAccount(const std::optional<std::string>& text) {
  // IsSameScheduleOwner matches Nobody with no account, so a row without a requester can be
  // neither used nor replaced by anyone, the service included.
  return text ? velo::platform::FileAccount::FromText(*text) : velo::platform::FileAccount::Nobody();
}

// The mark is 1 when the tray handles the schedule; anything that is no
// integer counts as not set.
bool ReadTrayMark(const std::string& text) {
  int64_t value = 0;
  // Only the value 1 sets the mark: a cell of "0", "2" or "x" leaves the schedule to the service's
  // own watcher.
  return ReadStoreInteger(text, value) && value == 1;
}

// Looks the columns up by name, because SELECT * gives them in the table's order and a later
// column may stand anywhere or be missing.
std::vector<StoredSchedule> ReadRows(const SqlRows& rows) {
  std::vector<StoredSchedule> stored;
  const int id = rows.Find("scheduleId");
  const int folder = rows.Find("MonitoringPath");
  const int tray = rows.Find("isTray");
  const int requester = rows.Find("requester");
  const auto cell = [](const std::vector<std::optional<std::string>>& row, int index) {
    // The index is tested before the row is touched: Find gives a negative index for a missing
    // column, which would otherwise read outside the row.
    return index >= 0 && row[static_cast<size_t>(index)] ? *row[static_cast<size_t>(index)] : std::string();
  };
  for (const auto& row : rows.rows) {
    std::optional<std::string> account;
    if (requester >= 0) account = row[static_cast<size_t>(requester)];
    stored.push_back({cell(row, id), cell(row, folder), cell(row, tray), account});
  }
  return stored;
}

// The record of a row, empty when its folder is empty or does not read
// back under its scheduleId.
RealTimeScheduleInfo ToInfo(const StoredSchedule& row) {
  RealTimeScheduleInfo info;
  if (row.scheduleId.empty() || row.folder.empty()) return info;
  info.MonitoringPath = DecryptRecordText(row.scheduleId, row.folder);
  if (info.MonitoringPath.empty()) return info;
  info.isTray = ReadTrayMark(row.isTray);
  info.requester = StoredAccount(row.requester);
  // Filled in last, so callers can take a non-empty scheduleId as the sign that the folder was
  // read back.
  info.scheduleId = row.scheduleId;
  return info;
}

}  // namespace

CRealTimeScheduleManager::CRealTimeScheduleManager() = default;

CRealTimeScheduleManager::~CRealTimeScheduleManager() {
  // Each watcher stops and joins its threads as it goes.
  std::lock_guard<std::mutex> lock(registryMutex_);
  registry_.clear();
}

boost::shared_ptr<CRealTimeScheduleManager> CRealTimeScheduleManager::GetInstance() {
  bool created = false;
  boost::shared_ptr<CRealTimeScheduleManager> instance =
      CVeloSingleton<CRealTimeScheduleManager>::Get(&created);
  if (created) WriteComponentLog(L"CRealTimeScheduleManager::GetInstance created\r\n");
  return instance;
}

void CRealTimeScheduleManager::ReleaseInstance() {
  const boost::shared_ptr<CRealTimeScheduleManager> released =
      CVeloSingleton<CRealTimeScheduleManager>::Release();
  if (!released) return;
  // The process-wide pointer is already empty here, while the local copy keeps the manager alive.
  // The watchers are thus joined now, even if other code holds a copy and delays the destructor.
  released->StopAll();
  WriteComponentLog(L"CRealTimeScheduleManager::ReleaseInstance\r\n");
}

bool CRealTimeScheduleManager::OpenRealTimeDB() {
  bool ok;
  {
    boost::lock_guard<boost::mutex> lock(storeMutex);
    // An open file goes straight to the table statement. Without a root the chain fails before any
    // path is built.
    ok = (scheduleFile.IsOpen() ||
          (!rootFolder.empty() && scheduleFile.OpenFile(JoinPathA(rootFolder, "fileInfo"), "realTime",
                                                        CSqliteFile::kOpenReadWriteCreate,
                                                        CSqliteFile::kStorePragmas))) &&
         scheduleFile.Execute(
             "CREATE TABLE IF NOT EXISTS realTime_table(scheduleId TEXT PRIMARY KEY, MonitoringPath TEXT, "
             "isTray INTEGER DEFAULT 0)");
    // The statement above creates the table without the requester column even in a new store, so
    // new and older stores both get it here.
    if (ok) AddStoreColumns(scheduleFile, "realTime_table", kLaterColumns);
  }
  WriteComponentLogWith([&] {
    return (boost::wformat(L"CRealTimeScheduleManager::OpenRealTimeDB %ls %ls\r\n") %
           Utf8ToWide(rootFolder) % (ok ? L"opened" : L"failed")).str();
  });
  return ok;
}

// The service matches only the service, and other accounts match by user id. For example, user
// 1000 matches user 1000, but the service does not match user 1000, and Nobody does not match even
// Nobody.
bool IsSameScheduleOwner(const velo::platform::FileAccount& stored, const velo::platform::FileAccount& requester) {
  if (stored.IsService() || requester.IsService()) return stored.IsService() && requester.IsService();
  return !stored.IsNobody() && !requester.IsNobody() && stored.Uid() == requester.Uid();
}

// Decides in one pass over the table whether the requester may store this scheduleId; no value
// means it may. The caller must hold storeMutex and keep it until the row is written.
std::optional<CRealTimeScheduleManager::Refusal> CRealTimeScheduleManager::CheckOwner(
    const std::string& scheduleId, const velo::platform::FileAccount& requester) {
  SqlRows rows;
  // A table that cannot be read refuses the request, since neither the owner nor the count is
  // known.
  if (!QueryLogged(scheduleFile, "SELECT scheduleId, requester FROM realTime_table", {}, rows))
    return Refusal::kFailed;
  size_t held = 0;
  for (const auto& row : rows.rows) {
    // The cells follow the order of the SELECT: 0 is the scheduleId, 1 the requester.
    const velo::platform::FileAccount owner = StoredAccount(row[1]);
    if (row[0] && *row[0] == scheduleId) {
      // Storing its own schedule again never counts against the bound.
      if (IsSameScheduleOwner(owner, requester)) return std::nullopt;
      return Refusal::kOtherOwner;
    }
    if (IsSameScheduleOwner(owner, requester)) ++held;
  }
  // held counts the rows already stored, without the new one. Were the bound 3, an account with 2
  // schedules could store a third and would be refused a fourth. The service has no bound.
  if (!requester.IsService() && held >= kMaxSchedulesPerAccount) return Refusal::kOverBound;
  return std::nullopt;
}

bool CRealTimeScheduleManager::UpsertRealTimeSchedule(const std::string& scheduleId, const std::wstring& folder,
                                                      bool isTray, const velo::platform::FileAccount& requester) {
  // The scheduleId also names the schedule's registry folder.
  if (!IsPlainFolderName(scheduleId)) return false;
  // Nobody's schedule could never be read back as anyone's.
  if (requester.IsNobody()) return false;
  const std::string stored = EncryptRecordText(scheduleId, folder);
  // Empty output for a folder that is not empty means the encryption failed, and the row must not
  // be written without its folder.
  if (stored.empty() && !folder.empty()) return false;
  std::optional<Refusal> refusal;
  {
    boost::lock_guard<boost::mutex> lock(storeMutex);
    if (!scheduleFile.IsOpen()) return false;
    // Checked and written under one lock, so two requests cannot both pass.
    refusal = CheckOwner(scheduleId, requester);
    // A failed statement returns from here, so the code after the block is reached only with a
    // refusal set and may read it unchecked. It also logs without holding storeMutex.
    if (!refusal) return UpsertRow(scheduleId, stored, isTray, requester);
  }
  WriteComponentLogWith([&] {
    return (boost::wformat(L"CRealTimeScheduleManager::UpsertRealTimeSchedule %ls refused: %ls\r\n") %
            Utf8ToWide(scheduleId) %
            (*refusal == Refusal::kOtherOwner  ? L"another account's schedule"
             : *refusal == Refusal::kOverBound ? L"the account holds its most schedules"
                                               : L"the store cannot be read"))
        .str();
  });
  return false;
}

bool CRealTimeScheduleManager::UpsertRow(const std::string& scheduleId, const std::string& stored, bool isTray,
                                         const velo::platform::FileAccount& requester) {
  // Relies on the caller for the lock and the owner check. The update also overwrites the
  // requester, which cannot hand a row to another account because CheckOwner lets an existing row
  // through only for its own account.
  return ExecuteLogged(scheduleFile,
                       "INSERT INTO realTime_table(scheduleId, MonitoringPath, isTray, requester) "
                       "VALUES(?1, ?2, ?3, ?4) "
                       "ON CONFLICT(scheduleId) DO UPDATE SET MonitoringPath = ?2, isTray = ?3, requester = ?4 "
                       "WHERE scheduleId = ?1",
                       {scheduleId, stored, SqlValue::Integer(isTray ? 1 : 0), requester.ToText()});
}

RealTimeScheduleInfo CRealTimeScheduleManager::SelectRealTimeSchedule(const std::string& scheduleId) {
  if (scheduleId.empty()) return {};
  SqlRows rows;
  {
    boost::lock_guard<boost::mutex> lock(storeMutex);
    if (!scheduleFile.IsOpen() ||
        !QueryLogged(scheduleFile, "SELECT * FROM realTime_table WHERE scheduleId = ?1", {scheduleId}, rows))
      return {};
  }
  for (StoredSchedule& row : ReadRows(rows)) {
    // ToInfo decrypts under this id, so the folder is read under the very id that was asked for.
    // The id is the primary key, so the loop returns with its first and only row.
    row.scheduleId = scheduleId;
    return ToInfo(row);
  }
  return {};
}

std::vector<RealTimeScheduleInfo> CRealTimeScheduleManager::SelectAllRealTimeSchedules() {
  SqlRows rows;
  {
    boost::lock_guard<boost::mutex> lock(storeMutex);
    // The rows are copied out under the lock and decrypted after it, so other store calls do not
    // wait for the decryption.
    if (!scheduleFile.IsOpen() || !QueryLogged(scheduleFile, "SELECT * FROM realTime_table", {}, rows)) return {};
  }
  std::vector<RealTimeScheduleInfo> schedules;
  for (const StoredSchedule& row : ReadRows(rows)) {
    RealTimeScheduleInfo info = ToInfo(row);
    // A row whose folder cannot be read back is left out without hiding the others.
    if (!info.scheduleId.empty()) schedules.push_back(std::move(info));
  }
  return schedules;
}

// Tells whether the account may act under this scheduleId. An id without a row is free to use,
// whereas a query that fails refuses, because the id might belong to someone else.
bool CRealTimeScheduleManager::MayUseSchedule(const std::string& scheduleId,
                                              const velo::platform::FileAccount& requester) {
  SqlRows rows;
  {
    boost::lock_guard<boost::mutex> lock(storeMutex);
    // A store that is not open holds no schedule of anyone.
    if (!scheduleFile.IsOpen()) return true;
    if (!QueryLogged(scheduleFile, "SELECT requester FROM realTime_table WHERE scheduleId = ?1", {scheduleId}, rows))
      return false;
  }
  if (rows.rows.empty()) return true;
  // A row that records no requester yields Nobody here and is refused to every account.
  return IsSameScheduleOwner(StoredAccount(rows.rows[0][0]), requester);
}

bool CRealTimeScheduleManager::DeleteRealTimeSchedule(const std::string& scheduleId) {
  boost::lock_guard<boost::mutex> lock(storeMutex);
  // Removes only the row. A running watcher goes on until StopRealTimeSchedule, which is why the
  // remove command calls that first.
  return scheduleFile.IsOpen() &&
         ExecuteLogged(scheduleFile, "DELETE FROM realTime_table WHERE scheduleId = ?1", {scheduleId});
}

// The caller must hold registryMutex_ and have made sure that the id has no entry, because the
// assignment below would replace a running watcher.
bool CRealTimeScheduleManager::StartWatcher(const RealTimeScheduleInfo& info) {
  const std::string& scheduleId = info.scheduleId;
  auto watcher = boost::make_shared<CRealTimeScheduleThread>(scheduleId, info.MonitoringPath, info.requester);
  if (!watcher->Start()) {
    // Threads that did start end with it.
    watcher->SetStop();
    watcher->Join();
    return false;
  }
  // Entered only after Start succeeded, so a failed watcher leaves no entry and a later call can
  // try again.
  registry_[scheduleId] = std::move(watcher);
  return true;
}

bool CRealTimeScheduleManager::AddRealTimeSchedule(const std::string& scheduleId) {
  std::lock_guard<std::mutex> lock(registryMutex_);
  const RealTimeScheduleInfo info = SelectRealTimeSchedule(scheduleId);
  if (info.scheduleId.empty() || info.MonitoringPath.empty() || info.isTray || !IsPlainFolderName(scheduleId))
    return false;
  // A running watcher counts as success but keeps the folder and account it was started with. To
  // take up a changed row, it has to be stopped first.
  if (registry_.count(scheduleId) != 0) return true;
  return StartWatcher(info);
}

int CRealTimeScheduleManager::StartRealTimeSchedules() {
  int started = 0;
  {
    std::lock_guard<std::mutex> lock(registryMutex_);
    for (const RealTimeScheduleInfo& info : SelectAllRealTimeSchedules()) {
      // Skipped rows are not counted. With three rows, one handled by the tray and one already
      // running, the result is at most 1.
      if (info.MonitoringPath.empty() || info.isTray || !IsPlainFolderName(info.scheduleId) ||
          registry_.count(info.scheduleId) != 0)
        continue;
      if (StartWatcher(info)) ++started;
    }
  }
  WriteComponentLogWith([&] {
    return (boost::wformat(L"CRealTimeScheduleManager::StartRealTimeSchedules %d\r\n") % started).str();
  });
  return started;
}

void CRealTimeScheduleManager::StopRealTimeSchedule(const std::string& scheduleId) {
  std::lock_guard<std::mutex> lock(registryMutex_);
  const auto found = registry_.find(scheduleId);
  if (found == registry_.end()) return;
  found->second->SetStop();
  // Joins while registryMutex_ is held, so a watcher's threads must not wait for that lock on
  // their way out.
  found->second->Join();
  registry_.erase(found);
}

void CRealTimeScheduleManager::StopAll() {
  std::lock_guard<std::mutex> lock(registryMutex_);
  // Every watcher is asked first, so their threads wind down together.
  for (const auto& [scheduleId, watcher] : registry_) watcher->SetStop();
  // The joined watchers stay in registry_, and the destructor clears what is left.
  for (const auto& [scheduleId, watcher] : registry_) watcher->Join();
}

boost::shared_ptr<CRealTimeScheduleThread> CRealTimeScheduleManager::FindWatcher(const std::string& scheduleId) {
  std::lock_guard<std::mutex> lock(registryMutex_);
  const auto found = registry_.find(scheduleId);
  // The shared pointer keeps the watcher object alive for the caller even if StopRealTimeSchedule
  // erases the entry meanwhile; the watcher may then already be stopped.
  return found == registry_.end() ? nullptr : found->second;
}

void RemoveScheduleCommand(CExecuteCommandThread& command, const std::string& scheduleId) {
  bool result = true;
  // An id that is no plain folder name was never stored and names no
  // registry folder: nothing is touched for it.
  if (IsPlainFolderName(scheduleId)) {
    const auto schedules = CRealTimeScheduleManager::GetInstance();
    const RealTimeScheduleInfo info = schedules->SelectRealTimeSchedule(scheduleId);
    if (!info.scheduleId.empty() && info.isTray) {
      // A tray schedule is passed on to the tray program, whose answer becomes the result. The row
      // and the file registry are not touched on this path.
      result = CVelotrayManager::GetInstance()->RemoveRealTimeSchedule(command.UserName(), scheduleId);
    } else {
      if (!info.scheduleId.empty()) {
        // The watcher is joined before its row and file registry go, so it cannot work on a
        // registry that is being deleted.
        schedules->StopRealTimeSchedule(scheduleId);
        schedules->DeleteRealTimeSchedule(scheduleId);
      }
      // Also runs without a stored record, because page uploads can create a file registry for an
      // id that has no real-time schedule.
      CFileDBManager::GetInstance()->RemoveFileDataDB(scheduleId);
    }
  }
  // Only the tray's answer can make this false. An id that was skipped and a removal done here
  // both answer true.
  command.SendResult(result ? L"{\"value\":true}" : L"{\"value\":false}");
}
