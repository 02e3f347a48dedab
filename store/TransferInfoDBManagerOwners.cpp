// The owner records of page transfers in CTransferInfoDBManager
// ("transferOwner_table" of the shared file "transferInfo"), what of a
// transfer the store holds, and the notice that some of it went.
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include "store/StoreStatements.h"
#include "store/TransferInfoDBManager.h"
#include "store/TransferStoreNames.h"

namespace {

namespace n = store_names;

// The one listener of the process: stores come and go (pause and
// continue), the listener stays.
boost::mutex g_listenerMutex;
std::function<void(const std::string&)> g_stateRemoved;  // g_listenerMutex

// Whether the shared file has a row of the transferId in the table; false
// when it is not open (the caller holds the file's lock).
bool HasRowOf(CSqliteFile& file, const char* table, const std::string& transferId) {
  if (!file.IsOpen()) return false;
  return CountLogged(file, std::string("SELECT COUNT(*) FROM ") + table + " WHERE " + n::COLUMN_TRANSFER_ID + " = ?1",
                     {transferId}) > 0;
}

}  // namespace

void CTransferInfoDBManager::SetTransferStateRemovedListener(std::function<void(const std::string&)> listener) {
  boost::lock_guard<boost::mutex> lock(g_listenerMutex);
  g_stateRemoved = std::move(listener);
}

void CTransferInfoDBManager::NotifyStateRemoved(const std::string& transferId) {
  std::function<void(const std::string&)> listener;
  {
    boost::lock_guard<boost::mutex> lock(g_listenerMutex);
    listener = g_stateRemoved;
  }
  if (listener && !transferId.empty()) listener(transferId);
}

bool CTransferInfoDBManager::HoldsTransferState(std::string transferId) {
  if (!CheckTransferId("HoldsTransferState", transferId)) return false;
  if (HasTransferFolder(transferId) || SelectTransferBaseInfo(transferId)) return true;
  {
    boost::lock_guard<boost::mutex> lock(domainMutex);
    if (HasRowOf(domainDB, n::TABLE_DOMAIN, transferId)) return true;
  }
  boost::lock_guard<boost::mutex> lock(relayMutex);
  return HasRowOf(relayDB, n::TABLE_RELAY_FILE_LIST, transferId);
}

std::optional<std::string> CTransferInfoDBManager::SelectTransferOwner(std::string transferId) {
  boost::lock_guard<boost::mutex> lock(transferInfoMutex);
  if (!transferInfoDB.IsOpen()) return std::nullopt;
  if (!CheckTransferId("SelectTransferOwner", transferId)) return std::nullopt;
  SqlRows rows;
  if (!QueryLogged(transferInfoDB,
                   std::string("SELECT ") + n::COLUMN_REQUESTER + " FROM " + n::TABLE_TRANSFER_OWNER + " WHERE " +
                       n::COLUMN_TRANSFER_ID + " = ?1",
                   {transferId}, rows) ||
      rows.rows.empty() || rows.rows[0].empty())
    return std::nullopt;
  // A row without a value names no account: read as the text of none.
  return rows.rows[0][0].value_or(std::string());
}

bool CTransferInfoDBManager::InsertTransferOwner(std::string transferId, std::string owner) {
  boost::lock_guard<boost::mutex> lock(transferInfoMutex);
  if (!transferInfoDB.IsOpen()) return false;
  if (!CheckTransferId("InsertTransferOwner", transferId)) return false;
  return ExecuteLogged(transferInfoDB,
                       std::string("INSERT OR IGNORE INTO ") + n::TABLE_TRANSFER_OWNER + "(" + n::COLUMN_TRANSFER_ID +
                           ", " + n::COLUMN_REQUESTER + ") values(?1, ?2);",
                       {transferId, owner});
}

bool CTransferInfoDBManager::DeleteTransferOwner(std::string transferId) {
  boost::lock_guard<boost::mutex> lock(transferInfoMutex);
  if (!transferInfoDB.IsOpen()) return false;
  if (!CheckTransferId("DeleteTransferOwner", transferId)) return false;
  return ExecuteLogged(transferInfoDB,
                       std::string("DELETE FROM ") + n::TABLE_TRANSFER_OWNER + " WHERE " + n::COLUMN_TRANSFER_ID +
                           " = ?1",
                       {transferId});
}

std::vector<std::string> CTransferInfoDBManager::SelectTransferOwnerIdList() {
  boost::lock_guard<boost::mutex> lock(transferInfoMutex);
  std::vector<std::string> ids;
  if (!transferInfoDB.IsOpen()) return ids;
  SqlRows rows;
  if (!QueryLogged(transferInfoDB,
                   std::string("SELECT ") + n::COLUMN_TRANSFER_ID + " FROM " + n::TABLE_TRANSFER_OWNER +
                       " ORDER BY rowid",
                   {}, rows))
    return ids;
  for (const auto& row : rows.rows)
    if (row[0] && !row[0]->empty()) ids.push_back(*row[0]);
  return ids;
}
