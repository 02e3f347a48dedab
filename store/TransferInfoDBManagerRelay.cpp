// The relay file lists of CTransferInfoDBManager: the shared file "relay"
// with its table "relayFileList_table", one row per transfer whose relay
// file list still has to be delivered. The relay-list manager reloads them at
// every start, so delivery goes on after a restart.
#include <charconv>
#include <exception>
#include <limits>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/locks.hpp>

#include "store/StoreStatements.h"
#include "store/TransferInfoDBManager.h"
#include "store/TransferStoreNames.h"
#include "transfer/model/RecordProtection.h"

namespace {

namespace n = store_names;

const std::string kTable = n::TABLE_RELAY_FILE_LIST;

// Boost's simple time text ("2024-Jan-05 10:11:12.123456", no fraction when
// it is zero), which its time_from_string reads back; empty while unset.
std::string TimeText(const boost::posix_time::ptime& time) {
  return time.is_special() ? std::string() : boost::posix_time::to_simple_string(time);
}

// A time text as stored; unset when empty or when it does not read (a file
// changed outside the service), which is logged.
boost::posix_time::ptime ReadTime(const std::string& text, const char* column, const std::string& transferId) {
  if (text.empty()) return {};
  try {
    const boost::posix_time::ptime time = boost::posix_time::time_from_string(text);
    if (!time.is_special()) return time;
  } catch (const std::exception&) {
  }
  WriteStoreErrorLog(std::string("relay file list ") + transferId + ": " + column +
                     " is no time; it is read as unset");
  return {};
}

// A decimal 32-bit signed number with an optional sign; 0 when the text is
// not exactly that.
int32_t ReadRetry(const std::string& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') {
    ++begin;
    if (begin != end && *begin == '-') return 0;  // one sign only
  }
  int32_t value = 0;
  const auto [at, error] = std::from_chars(begin, end, value);
  return error == std::errc() && at == end && begin != end ? value : 0;
}

// One row made into a list; url and fileInfo are decoded with keyText,
// which the row's own transferId replaces when it comes first.
boost::shared_ptr<CRelayFileList> ReadRelayRow(const SqlRows& rows, size_t index, std::string keyText) {
  boost::shared_ptr<CRelayFileList> list(new CRelayFileList);
  const auto& row = rows.rows[index];
  for (size_t i = 0; i < rows.columns.size() && i < row.size(); ++i) {
    if (!row[i]) continue;
    const std::string& column = rows.columns[i];
    const std::string& value = *row[i];
    if (column == n::COLUMN_TRANSFER_ID) {
      keyText = value;
      list->transferId = value;
    } else if (column == n::COLUMN_URL) {
      list->url = DecryptRecordText(keyText, value);
    } else if (column == n::COLUMN_FILE_INFO) {
      list->fileInfo = DecryptRecordText(keyText, value);
    } else if (column == n::COLUMN_RETRY) {
      list->retry = ReadRetry(value);
    } else if (column == n::COLUMN_FIRST_TRANSFER_TIME) {
      list->firstTransferTime = ReadTime(value, n::COLUMN_FIRST_TRANSFER_TIME, keyText);
    } else if (column == n::COLUMN_LAST_TRANSFER_TIME) {
      list->lastTransferTime = ReadTime(value, n::COLUMN_LAST_TRANSFER_TIME, keyText);
    }
  }
  return list;
}

}  // namespace

bool CTransferInfoDBManager::ReplaceRelayFileList(const boost::shared_ptr<CRelayFileList>& list) {
  if (!list || list->transferId.empty()) return false;
  if (!CheckTransferId("ReplaceRelayFileList", list->transferId)) return false;
  boost::lock_guard<boost::mutex> lock(relayMutex);
  if (!relayDB.IsOpen()) return false;
  const std::string url = EncryptRecordText(list->transferId, list->url);
  const std::string fileInfo = EncryptRecordText(list->transferId, list->fileInfo);
  // An empty coded text for a text would lose it for good: the codec had no
  // key (the install secret is unavailable), which it has logged.
  if ((url.empty() && !list->url.empty()) || (fileInfo.empty() && !list->fileInfo.empty())) {
    WriteStoreErrorLog("ReplaceRelayFileList " + list->transferId +
                       ": the texts cannot be protected; the relay file list is not stored");
    return false;
  }
  return ExecuteLogged(relayDB,
                       "REPLACE INTO " + kTable + "(" + n::COLUMN_TRANSFER_ID + ", " + n::COLUMN_URL + ", " +
                           n::COLUMN_FILE_INFO + ", " + n::COLUMN_FIRST_TRANSFER_TIME + ", " +
                           n::COLUMN_LAST_TRANSFER_TIME + ", " + n::COLUMN_RETRY +
                           ") values(?1, ?2, ?3, ?4, ?5, ?6)",
                       {list->transferId, url, fileInfo, TimeText(list->firstTransferTime),
                        TimeText(list->lastTransferTime), SqlValue::Integer(list->retry)});
}

bool CTransferInfoDBManager::DeleteRelayFileList(std::string transferId) {
  if (!CheckTransferId("DeleteRelayFileList", transferId)) return false;
  {
    boost::lock_guard<boost::mutex> lock(relayMutex);
    if (!relayDB.IsOpen()) return false;
    if (!ExecuteLogged(relayDB, "DELETE FROM " + kTable + " WHERE " + n::COLUMN_TRANSFER_ID + " = ?1", {transferId}))
      return false;
  }
  NotifyStateRemoved(transferId);
  return true;
}

std::vector<boost::shared_ptr<CRelayFileList>> CTransferInfoDBManager::SelectAllRelayFileLists() {
  std::vector<boost::shared_ptr<CRelayFileList>> lists;
  boost::lock_guard<boost::mutex> lock(relayMutex);
  if (!relayDB.IsOpen()) return lists;
  SqlRows rows;
  if (!QueryLogged(relayDB, "SELECT * from " + kTable, {}, rows)) return lists;
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    boost::shared_ptr<CRelayFileList> list = ReadRelayRow(rows, i, std::string());
    if (list->transferId.empty()) continue;
    // A row edited to another id would come back to every delete refused.
    if (!CheckTransferId("SelectAllRelayFileLists", list->transferId)) continue;
    lists.push_back(std::move(list));
  }
  return lists;
}

boost::shared_ptr<CRelayFileList> CTransferInfoDBManager::SelectRelayFileList(std::string transferId) {
  if (!CheckTransferId("SelectRelayFileList", transferId)) return {};
  boost::lock_guard<boost::mutex> lock(relayMutex);
  if (!relayDB.IsOpen()) return {};
  SqlRows rows;
  if (!QueryLogged(relayDB, "SELECT * from " + kTable + " WHERE " + n::COLUMN_TRANSFER_ID + " = ?1",
                   {transferId}, rows) ||
      rows.rows.empty())
    return {};
  return ReadRelayRow(rows, rows.rows.size() - 1, transferId);
}
