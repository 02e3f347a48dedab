// The transfer records of CTransferInfoDBManager: the shared file
// "transferInfo" with its tables "transferBaseInfo_table" (the request info
// of every persistent transfer), "transferInfo_table" (the job state of an
// upload or download request) and "DuplicationInfo_table" (the duplicate-file
// decision that applies to all files of a download).
//
// The record classes give and take their columns as texts in their stored
// forms (CTransferBaseInfo::ToRecordColumns and FromRecordJson); the secret
// ones are protected with the transferId and the install secret there.
#include <boost/lexical_cast.hpp>
#include <boost/thread/locks.hpp>
#include <exception>
#include <map>

#include "common/InstallSecret.h"
#include "store/StoreStatements.h"
#include "store/TransferInfoDBManager.h"
#include "store/TransferStoreNames.h"
#include "transfer/model/TransferDownloadInfo.h"
#include "transfer/model/TransferInfo.h"

namespace {

namespace n = store_names;

using namespace store_types;

// Columns 1 to 35, as the first version made the table.
const StoreColumn kBaseColumns[] = {
    {n::COLUMN_TRANSFER_ID, kKeyText},
    {"requestParams", kText},
    {"transferInfoType", kInteger},
    {"firstTransferTime", kText},
    {"lastTransferTime", kText},
    {"retryTransferCount", kInteger},
    {"action", kText},
    {"transferServer", kText},
    {"monitorServer", kText},
    {"responseServer", kText},
    {"rootPath", kText},
    {"savePath", kText},
    {"dataSubDir", kText},
    {"monitoringPath", kText},
    {"userId", kText},
    {"userPart", kText},
    {"serverHost", kText},
    {"serverId", kText},
    {"serverGroupId", kText},
    {"duplicationFile", kInteger},
    {"targetSubMode", kText},
    {"inputDir", kText},
    {"specificFile", kInteger},
    {"regularExpression", kText},
    {"ignoreCase", kInteger},
    {"security", kInteger},
    {"integritySlice", kText},
    {"integrityFile", kText},
    {"callbackUrl", kText},
    {"callbackExecute", kText},
    {"callbackRequestBody", kText},
    {"mftExtraData", kText},
    {"isUpload", kInteger},
    {"isStream", kInteger},
    {"product", kText},
};

// Columns 36 to 77 in the order later versions added them, then the file
// key and IV of encrypted uploads (so that a resumed upload keeps its key).
const StoreColumn kBaseLaterColumns[] = {
    {"isHighSpeed", "INTEGER DEFAULT 1"},
    {"domain", "TEXT"},
    {"sliceSize", "INTEGER DEFAULT 0"},
    {"sessionCount", "INTEGER DEFAULT 0"},
    {"isSliceTransfer", "INTEGER DEFAULT 0"},
    {"nId", "TEXT"},
    {"nPass", "TEXT"},
    {"cookie", "TEXT"},
    {"isProxy", "INTEGER DEFAULT 0"},
    {"customHeader", "TEXT"},
    {"postData", "TEXT"},
    {"retryCount", "INTEGER DEFAULT 10"},
    {"retryDelay", "INTEGER DEFAULT 5"},
    {"fileListUrl", "TEXT"},
    {"serverInfoUrl", "TEXT"},
    {"targetDeviceId", "TEXT"},
    {"charset", "TEXT"},
    {"limitRate", "INTEGER DEFAULT 0"},
    {"isSentFileInfoList", "INTEGER DEFAULT 0"},
    {"isStopRetry", "INTEGER DEFAULT 0"},
    {"maxRetryTransferCount", "INTEGER DEFAULT 0"},
    {"isRetryTransfer", "INTEGER DEFAULT 0"},
    {"socketTimeoutSecond", "INTEGER DEFAULT 60"},
    {"socketTimeoutSecondsPerBytes", "INTEGER DEFAULT 0"},
    {"socketTimeoutBytes", "INTEGER DEFAULT 0"},
    {"isViaTransfer", "INTEGER DEFAULT 0"},
    {"isPresignedUrl", "INTEGER DEFAULT 0"},
    {"safeRelayTransfer", "INTEGER DEFAULT 0"},
    {"attachFileSize", "INTEGER DEFAULT 0"},
    {"mrtVersion2", "INTEGER DEFAULT 0"},
    {"useSendTransferCompleted", "INTEGER DEFAULT 0"},
    {"transferCompletedUrl", "TEXT"},
    {"maxFileCount", "INTEGER DEFAULT 0"},
    {"maxTotalFileSize", "INTEGER DEFAULT 0"},
    {"optimizationSession", "INTEGER DEFAULT 0"},
    {"checkOptimizationSessionTime", "INTEGER DEFAULT 1000"},
    {"optimizationSessionCount", "INTEGER DEFAULT 1"},
    {"origin", "TEXT"},
    {"referer", "TEXT"},
    {"sendLogUrl", "TEXT"},
    {"isCompress", "INTEGER DEFAULT 0"},
    {"userName", "TEXT"},
    {"key", "TEXT"},
    {"iv", "TEXT"},
};

// The job table as it is first made; kJobLaterColumns holds what a migration adds. The transferId
// has to stay the first entry: UpsertTransferInfoRow takes column 0 as the conflict key and ?1 as
// its value.
const StoreColumn kJobColumns[] = {
    {n::COLUMN_TRANSFER_ID, kKeyText},
    {"jsonRequestParams", kText},
};

// One constant serves the column list, the exclusion in JobColumnList and the flag's setter and
// reader. The exclusion compares names, so a differing spelling in the list would let the upsert
// write this column too.
constexpr char kFinishAddDownloadFiles[] = "finishAddDownloadFiles";

// An entry added here also becomes part of the job row's upsert through JobColumnList. The
// record's ToRecordColumns must then give a value under the same name, or CollectColumns refuses
// the whole write.
const StoreColumn kJobLaterColumns[] = {
    {"encryptMetaData", "INTEGER DEFAULT 0"},
    {"encryptMetaDataV2", "INTEGER DEFAULT 0"},
    {"skipErrorFile", "INTEGER DEFAULT 0"},
    {"showTransferFileStatus", "INTEGER DEFAULT 0"},
    {"cancelModifiedUploadFile", "INTEGER DEFAULT 0"},
    {"createRootFolder", "INTEGER DEFAULT 0"},
    {"newRelayTransfer", "INTEGER DEFAULT 0"},
    {"mergeTransfer", "INTEGER DEFAULT 0"},
    {"lastFolderMonitoringUrl", "TEXT"},
    {kFinishAddDownloadFiles, "INTEGER DEFAULT 0"},
    {"scheduleId", "TEXT"},
    {"realTimeSchedule", "INTEGER DEFAULT 0"},
};

const StoreColumn kOwnerColumns[] = {
    {n::COLUMN_TRANSFER_ID, kKeyText},
    {n::COLUMN_REQUESTER, kText},
};

// With transferId as the key there is one decision per transfer, which is why
// ReplaceDuplicationInfo can simply replace the row.
const StoreColumn kDuplicationColumns[] = {
    {n::COLUMN_TRANSFER_ID, kKeyText},
    {n::COLUMN_IS_ALL_CHECK, kInteger},
    {n::COLUMN_DUPLICATION_TYPE, kInteger},
};

// These names must match the entries in kBaseColumns and kBaseLaterColumns, since the flag
// statements and the class code lookup find the columns by them.
constexpr char kTransferInfoType[] = "transferInfoType";
constexpr char kIsSentFileInfoList[] = "isSentFileInfoList";
constexpr char kIsStopRetry[] = "isStopRetry";

using ColumnValues = std::map<std::string, std::string>;

// "<column>, <column>, ..." and "?1, ?2, ..." of a column list; values holds
// each column's text, taken from the record's columns.
bool CollectColumns(const std::vector<const StoreColumn*>& columns, const ColumnValues& record, std::string& names,
                    std::string& marks, std::vector<SqlValue>& values) {
  // The order of the list fixes the numbering: columns a, b, c give the names "a, b, c", the marks
  // "?1, ?2, ?3" and three values in that order. The output strings and the vector must come in
  // empty, because the separators and the numbers depend on the size of values.
  for (const StoreColumn* column : columns) {
    const auto found = record.find(column->name);
    // A column without a value stops the write instead of being left out, as a REPLACE would
    // silently put the column's default in its place. The outputs may be half filled by then, so a
    // caller has to drop them on false.
    if (found == record.end()) {
      WriteStoreErrorLog(std::string("the transfer record gives no value for column ") + column->name);
      return false;
    }
    if (!values.empty()) {
      names += ", ";
      marks += ", ";
    }
    values.emplace_back(found->second);
    names += column->name;
    // The size is read after the value went in, so the first column gets ?1 and not ?0.
    marks += "?" + std::to_string(values.size());
  }
  return true;
}

// The array is taken by reference so that its length is deduced. The list keeps pointers into it,
// which is sound only for arrays that outlive the list, such as the namespace constants here.
template <size_t N>
void Append(std::vector<const StoreColumn*>& list, const StoreColumn (&columns)[N]) {
  for (const StoreColumn& column : columns) list.push_back(&column);
}

// The first 35 columns come before the 44 later ones, so a full base row binds 79 values:
// transferId is ?1, isHighSpeed is ?36 and iv is ?79.
std::vector<const StoreColumn*> BaseColumnList() {
  std::vector<const StoreColumn*> list;
  Append(list, kBaseColumns);
  Append(list, kBaseLaterColumns);
  return list;
}

// The columns the job row's upsert writes: all but finishAddDownloadFiles,
// which only SetFinishAddDownloadFiles sets.
std::vector<const StoreColumn*> JobColumnList() {
  // kJobColumns goes in first to keep transferId at index 0. With 11 of the 12 later columns the
  // upsert writes 13 in all.
  std::vector<const StoreColumn*> list;
  Append(list, kJobColumns);
  for (const StoreColumn& column : kJobLaterColumns)
    if (std::string(column.name) != kFinishAddDownloadFiles) list.push_back(&column);
  return list;
}

// A new empty record of the stored class code; empty for other codes.
boost::shared_ptr<CTransferBaseInfo> CreateTransferInfoByType(int32_t type) {
  // The class has to be chosen before a row is applied, because the object made here decides which
  // FromRecordJson receives the values.
  switch (type) {
    case TRANSFER_INFO_BASE:
      return boost::shared_ptr<CTransferBaseInfo>(new CTransferBaseInfo);
    case TRANSFER_INFO_UPLOAD:
      return boost::shared_ptr<CTransferBaseInfo>(new CTransferInfo);
    case TRANSFER_INFO_DOWNLOAD:
      return boost::shared_ptr<CTransferBaseInfo>(new CTransferDownloadInfo);
    default:
      return {};
  }
}

// Hands every value of one row to the record, the transferId first (the
// protected columns are read with it). Throws what FromRecordJson throws.
void ApplyRow(CTransferBaseInfo& info, const SqlRows& rows, size_t row) {
  // The position is looked up by name, as a "SELECT *" gives the columns in the order the table
  // holds them, which need not be the order of the lists above. A negative index means that the
  // result has no such column.
  const int idColumn = rows.Find(n::COLUMN_TRANSFER_ID);
  if (idColumn >= 0 && rows.rows[row][idColumn]) info.FromRecordJson(n::COLUMN_TRANSFER_ID, *rows.rows[row][idColumn]);
  for (size_t column = 0; column < rows.columns.size(); ++column) {
    // The id was handed over above and is not applied twice. A NULL is skipped too, so the field
    // keeps whatever the new record started with.
    if (static_cast<int>(column) == idColumn || !rows.rows[row][column]) continue;
    info.FromRecordJson(rows.columns[column], *rows.rows[row][column]);
  }
}

// The table name is joined into the text because a name cannot be a bound parameter; it has to be
// one of the store's constants. The id is bound as ?1 by the caller.
std::string SelectAll(const char* table) {
  return std::string("SELECT * from ") + table + " WHERE " + n::COLUMN_TRANSFER_ID + " = ?1";
}

}  // namespace

// Opens the shared file and makes the four tables with their first columns. The chain stops at the
// first table that fails, and the result is then false. The later columns are not made here:
// MigrateTransferBaseInfoTable has to have added them before a record is written, since the write
// statements name them.
bool CTransferInfoDBManager::OpenTransferInfoDB() {
  boost::lock_guard<boost::mutex> lock(transferInfoMutex);
  if (!OpenSharedFile(transferInfoDB, n::FILE_TRANSFER_INFO)) return false;
  return MakeStoreTable(transferInfoDB, n::TABLE_TRANSFER_BASE_INFO, kBaseColumns) &&
         MakeStoreTable(transferInfoDB, n::TABLE_TRANSFER_INFO, kJobColumns) &&
         MakeStoreTable(transferInfoDB, n::TABLE_DUPLICATION_INFO, kDuplicationColumns) &&
         MakeStoreTable(transferInfoDB, n::TABLE_TRANSFER_OWNER, kOwnerColumns);
}

// Brings both record tables up to the column lists that the write statements use. It does nothing
// while the file is not open, so OpenTransferInfoDB comes first.
void CTransferInfoDBManager::MigrateTransferBaseInfoTable() {
  boost::lock_guard<boost::mutex> lock(transferInfoMutex);
  if (!transferInfoDB.IsOpen()) return;
  AddStoreColumns(transferInfoDB, n::TABLE_TRANSFER_BASE_INFO, kBaseLaterColumns);
  AddStoreColumns(transferInfoDB, n::TABLE_TRANSFER_INFO, kJobLaterColumns);
}

// Stores a record in two steps under one lock: the base row for any class code, then the job row
// for an upload or download. Both rows are filled from one map of column texts, from which each
// statement picks its own columns. The two statements are separate, so a false result can also
// mean that the base row was written and the job row was not.
bool CTransferInfoDBManager::ReplaceTransferBaseInfo(const boost::shared_ptr<CTransferBaseInfo>& info) {
  boost::lock_guard<boost::mutex> lock(transferInfoMutex);
  if (!transferInfoDB.IsOpen() || !info) return false;
  if (!CheckTransferId("ReplaceTransferBaseInfo", info->transferId)) return false;
  try {
    // Without the secret the protected columns cannot be made: storing them
    // empty would lose them, storing them in clear would expose them.
    std::string secret;
    if (!GetInstallSecret(secret)) {
      WriteStoreErrorLog("ReplaceTransferBaseInfo: the install secret is unavailable; transfer " +
                         info->transferId + " is not stored");
      return false;
    }
    // The secret was fetched only to learn that it is available; this local copy is not used for
    // the columns and is overwritten at once.
    secret.assign(secret.size(), '\0');
    ColumnValues record;
    // The map lets CollectColumns find a value by column name, whatever order the record gives.
    // Should a name come twice, the later value stands.
    for (auto& [key, value] : info->ToRecordColumns()) record[key] = std::move(value);

    std::string names, marks;
    std::vector<SqlValue> values;
    if (!CollectColumns(BaseColumnList(), record, names, marks, values)) return false;
    // REPLACE removes an existing row and inserts a new one, so the full column list is needed to
    // carry every value over. This includes isSentFileInfoList and isStopRetry: the record's
    // values overwrite what SetSentFileInfoList and SetStopRetry stored before.
    const std::string sql =
        std::string("REPLACE INTO ") + n::TABLE_TRANSFER_BASE_INFO + "(" + names + ") values(" + marks + ");";
    if (!ExecuteLogged(transferInfoDB, sql, values)) return false;
    // Only uploads and downloads have a job row. For another class code the result is false, with
    // the base row already written.
    if (info->transferInfoType != TRANSFER_INFO_UPLOAD && info->transferInfoType != TRANSFER_INFO_DOWNLOAD)
      return false;
    // The class code is a plain field and may disagree with the object's real class. The job
    // columns belong to CTransferInfo, so the object itself is checked before the job row is
    // written.
    if (dynamic_cast<CTransferInfo*>(info.get()) == nullptr) {
      WriteStoreErrorLog("ReplaceTransferBaseInfo: transfer " + info->transferId +
                         " has the class code of a request but no request");
      return false;
    }
    return UpsertTransferInfoRow(record);
  } catch (const std::exception& e) {
    WriteStoreErrorLog(std::string("ReplaceTransferBaseInfo: ") + e.what());
    return false;
  }
}

// Writes the job row from a record's column texts. It takes no lock itself: the caller must hold
// transferInfoMutex, as ReplaceTransferBaseInfo does, and locking again here would block, since
// boost::mutex is not recursive.
bool CTransferInfoDBManager::UpsertTransferInfoRow(const std::map<std::string, std::string>& record) {
  if (!transferInfoDB.IsOpen()) return false;
  const std::vector<const StoreColumn*> columns = JobColumnList();
  std::string names, marks;
  std::vector<SqlValue> values;
  if (!CollectColumns(columns, record, names, marks, values)) return false;
  // A first write inserts the row; later ones update it in place, so that
  // finishAddDownloadFiles keeps its value.
  std::string updates;
  // Starts at 1 because column 0 is the key, which an update leaves alone. The update reuses the
  // parameters of the insert, and they count from 1: index 1, jsonRequestParams, becomes
  // "jsonRequestParams = ?2", and the last, index 12, uses ?13.
  for (size_t i = 1; i < columns.size(); ++i) {
    if (!updates.empty()) updates += ", ";
    updates += std::string(columns[i]->name) + " = ?" + std::to_string(i + 1);
  }
  const std::string sql = std::string("INSERT INTO ") + n::TABLE_TRANSFER_INFO + "(" + names + ") values(" + marks +
                          ") ON CONFLICT(" + n::COLUMN_TRANSFER_ID + ") DO UPDATE SET " + updates + " WHERE " +
                          n::COLUMN_TRANSFER_ID + " = ?1;";
  return ExecuteLogged(transferInfoDB, sql, values);
}

// Shared by the flag setters, which hold transferInfoMutex around the call. Table and column are
// joined into the statement and so must be constants of the store; the flag and the id are bound.
// An UPDATE makes no row, so a transfer that has none in the table does not get the flag.
bool CTransferInfoDBManager::SetFlag(const char* operation, const char* table, const char* column,
                                     const std::string& transferId, bool value) {
  if (!transferInfoDB.IsOpen()) return false;
  if (!CheckTransferId(operation, transferId)) return false;
  return ExecuteLogged(transferInfoDB,
                       std::string("UPDATE ") + table + " SET " + column + " = ?1 WHERE " + n::COLUMN_TRANSFER_ID +
                           " = ?2",
                       {SqlValue::Integer(value ? 1 : 0), transferId});
}

// The flag sits in the base row and lasts until the next ReplaceTransferBaseInfo, which writes the
// record's own value over it. A caller that keeps the record in memory should have the same value
// there.
bool CTransferInfoDBManager::SetSentFileInfoList(std::string transferId, bool value) {
  boost::lock_guard<boost::mutex> lock(transferInfoMutex);
  return SetFlag("SetSentFileInfoList", n::TABLE_TRANSFER_BASE_INFO, kIsSentFileInfoList, transferId, value);
}

bool CTransferInfoDBManager::SetStopRetry(std::string transferId, bool value) {
  boost::lock_guard<boost::mutex> lock(transferInfoMutex);
  return SetFlag("SetStopRetry", n::TABLE_TRANSFER_BASE_INFO, kIsStopRetry, transferId, value);
}

// This flag sits in the job row, so that row has to be stored first. Later upserts leave the
// column out, and the value set here survives them.
bool CTransferInfoDBManager::SetFinishAddDownloadFiles(std::string transferId, bool value) {
  boost::lock_guard<boost::mutex> lock(transferInfoMutex);
  return SetFlag("SetFinishAddDownloadFiles", n::TABLE_TRANSFER_INFO, kFinishAddDownloadFiles, transferId, value);
}

// Replaces the whole decision of a transfer, both values at once. The check flag is stored as 1 or
// 0, which SelectDuplicationInfo compares with the text "1"; the type is stored as given, without
// a range check.
bool CTransferInfoDBManager::ReplaceDuplicationInfo(std::string transferId, bool isAllCheck, int duplicationType) {
  boost::lock_guard<boost::mutex> lock(transferInfoMutex);
  if (!transferInfoDB.IsOpen()) return false;
  if (!CheckTransferId("ReplaceDuplicationInfo", transferId)) return false;
  return ExecuteLogged(transferInfoDB,
                       std::string("REPLACE INTO ") + n::TABLE_DUPLICATION_INFO + "(" + n::COLUMN_TRANSFER_ID + ", " +
                           n::COLUMN_IS_ALL_CHECK + ", " + n::COLUMN_DUPLICATION_TYPE + ") values(?1, ?2, ?3);",
                       {transferId, SqlValue::Integer(isAllCheck ? 1 : 0), SqlValue::Integer(duplicationType)});
}

// Removes the base row and the job row, then reports the removal. The duplicate-file decision is a
// row of its own and goes with DeleteDuplicationInfo.
bool CTransferInfoDBManager::DeleteTransferInfo(std::string transferId) {
  {
    boost::lock_guard<boost::mutex> lock(transferInfoMutex);
    if (!transferInfoDB.IsOpen()) return false;
    if (!CheckTransferId("DeleteTransferInfo", transferId)) return false;
    // The base row goes first, so a transfer whose job row could not be deleted no longer shows up
    // in SelectTransferIdList. The call can be repeated: deleting an absent base row does no harm,
    // and the job row is tried again.
    for (const char* table : {n::TABLE_TRANSFER_BASE_INFO, n::TABLE_TRANSFER_INFO}) {
      const std::string sql = std::string("DELETE FROM ") + table + " WHERE " + n::COLUMN_TRANSFER_ID + " = ?1";
      if (!ExecuteLogged(transferInfoDB, sql, {transferId})) return false;
    }
  }
  // Runs after the inner block has released the lock: a callee that came back to a locking method
  // of this class would otherwise block on the mutex its own thread holds. It is reached only when
  // both deletes succeeded.
  NotifyStateRemoved(transferId);
  return true;
}

bool CTransferInfoDBManager::DeleteDuplicationInfo(std::string transferId) {
  boost::lock_guard<boost::mutex> lock(transferInfoMutex);
  if (!transferInfoDB.IsOpen()) return false;
  if (!CheckTransferId("DeleteDuplicationInfo", transferId)) return false;
  return ExecuteLogged(
      transferInfoDB,
      std::string("DELETE FROM ") + n::TABLE_DUPLICATION_INFO + " WHERE " + n::COLUMN_TRANSFER_ID + " = ?1",
      {transferId});
}

// Rebuilds a record from its base row and, for an upload or download, lays the job row over it.
// The class code in the base row picks the class. The result is empty when the file is closed, the
// id is refused, the query fails, there is no row, the code is unknown or a base value does not
// convert, so an empty result does not prove that the transfer is absent.
boost::shared_ptr<CTransferBaseInfo> CTransferInfoDBManager::SelectTransferInfo(std::string transferId) {
  boost::lock_guard<boost::mutex> lock(transferInfoMutex);
  if (!transferInfoDB.IsOpen()) return {};
  if (!CheckTransferId("SelectTransferInfo", transferId)) return {};
  try {
    SqlRows rows;
    if (!QueryLogged(transferInfoDB, SelectAll(n::TABLE_TRANSFER_BASE_INFO), {transferId}, rows)) return {};
    const int typeColumn = rows.Find(kTransferInfoType);
    if (rows.rows.empty() || typeColumn < 0) return {};
    // The key allows one row; should there be more, the last one stands.
    boost::shared_ptr<CTransferBaseInfo> result;
    for (size_t row = 0; row < rows.rows.size(); ++row) {
      // A NULL becomes an empty text, which lexical_cast rejects like any text that is not wholly
      // a number, for example "1x". Both therefore end in the log entry below and not in a default
      // class.
      const std::string typeText = rows.rows[row][typeColumn].value_or("");
      int32_t type = -1;
      try {
        type = boost::lexical_cast<int32_t>(typeText);
      } catch (const boost::bad_lexical_cast&) {
        WriteStoreErrorLog("SelectTransferInfo: transfer " + transferId + " has the class code \"" + typeText +
                           "\", which is not a number; the record is passed over");
        return {};
      }
      // Each pass starts a fresh record, so nothing of an earlier row mixes into a later one. An
      // unknown code empties the result again.
      result = CreateTransferInfoByType(type);
      if (result) ApplyRow(*result, rows, row);
    }
    if (!result) return {};
    if (result->transferInfoType == TRANSFER_INFO_UPLOAD || result->transferInfoType == TRANSFER_INFO_DOWNLOAD) {
      auto* request = dynamic_cast<CTransferInfo*>(result.get());
      SqlRows jobRows;
      try {
        // The returned value is not needed: on false nothing of a job row has been applied, and
        // the record goes out with its base values.
        if (request != nullptr) SelectTransferInfoRow(*request, jobRows);
      } catch (const std::exception& e) {
        // The job row reads as absent: the record loads with its base row.
        WriteStoreErrorLog("SelectTransferInfo: the job row of transfer " + transferId +
                           " holds a value that does not convert (" + e.what() + "); it is passed over");
        // The failed job row may already have changed some fields, so the record is made anew and
        // filled from the same last base row. The old object is released here, and request, which
        // points to it, must not be used afterwards. An exception from this second filling goes to
        // the outer handler.
        result = CreateTransferInfoByType(result->transferInfoType);
        ApplyRow(*result, rows, rows.rows.size() - 1);
      }
    }
    return result;
  } catch (const std::exception& e) {
    WriteStoreErrorLog("SelectTransferInfo: the record of transfer " + transferId +
                       " holds a value that does not convert (" + e.what() + "); it is passed over");
    return {};
  }
}

// Reads the base row into a plain CTransferBaseInfo, whatever class code is stored, and leaves the
// job row alone. Unlike SelectTransferInfo it therefore also gives a record when the code matches
// none of the known classes.
boost::shared_ptr<CTransferBaseInfo> CTransferInfoDBManager::SelectTransferBaseRecord(std::string transferId) {
  boost::lock_guard<boost::mutex> lock(transferInfoMutex);
  if (!transferInfoDB.IsOpen() || !CheckTransferId("SelectTransferBaseRecord", transferId)) return {};
  try {
    SqlRows rows;
    if (!QueryLogged(transferInfoDB, SelectAll(n::TABLE_TRANSFER_BASE_INFO), {transferId}, rows) || rows.rows.empty())
      return {};
    boost::shared_ptr<CTransferBaseInfo> record(new CTransferBaseInfo);
    ApplyRow(*record, rows, rows.rows.size() - 1);
    return record;
  } catch (const std::exception& e) {
    WriteStoreErrorLog("SelectTransferBaseRecord: the record of transfer " + transferId +
                       " holds a value that does not convert (" + e.what() + "); it is passed over");
    return {};
  }
}

// Adds the job row to a record whose base row has been applied; info.transferId must be set, as it
// is the search key. The caller holds transferInfoMutex. A value that does not convert throws out
// of here with info partly changed, which is why SelectTransferInfo then builds a new record.
bool CTransferInfoDBManager::SelectTransferInfoRow(CTransferInfo& info, SqlRows& rows) {
  if (!transferInfoDB.IsOpen()) return false;
  if (!QueryLogged(transferInfoDB, SelectAll(n::TABLE_TRANSFER_INFO), {info.transferId}, rows)) return false;
  if (rows.rows.empty()) return false;
  // The stored fields go in before the request is parsed, since the parser works on the request
  // text they bring and its values have to win.
  for (size_t row = 0; row < rows.rows.size(); ++row) ApplyRow(info, rows, row);
  // The request text is parsed again, so that what the parser reads takes
  // the request's values; a stored request that does not parse leaves the
  // stored fields.
  if (auto* download = dynamic_cast<CTransferDownloadInfo*>(&info))
    download->ParseDownloadRequest();
  else
    info.ParseRequest();
  return true;
}

// Tells whether a base row exists; no record is built and no value is decoded. A closed file, a
// refused id or a failed query also gives false.
bool CTransferInfoDBManager::SelectTransferBaseInfo(std::string transferId) {
  boost::lock_guard<boost::mutex> lock(transferInfoMutex);
  if (!transferInfoDB.IsOpen()) return false;
  if (!CheckTransferId("SelectTransferBaseInfo", transferId)) return false;
  SqlRows rows;
  if (!QueryLogged(transferInfoDB, SelectAll(n::TABLE_TRANSFER_BASE_INFO), {transferId}, rows)) return false;
  return !rows.rows.empty();
}

// Lists the ids of the stored base rows, in no set order as the statement asks for none. An empty
// list can also mean that the file is closed or the query failed.
std::vector<std::string> CTransferInfoDBManager::SelectTransferIdList() {
  boost::lock_guard<boost::mutex> lock(transferInfoMutex);
  std::vector<std::string> list;
  if (!transferInfoDB.IsOpen()) return list;
  SqlRows rows;
  const std::string sql = std::string("SELECT ") + n::COLUMN_TRANSFER_ID + " from " + n::TABLE_TRANSFER_BASE_INFO;
  if (!QueryLogged(transferInfoDB, sql, {}, rows)) return list;
  const int column = rows.Find(n::COLUMN_TRANSFER_ID);
  if (column < 0) return list;
  // Rows with a NULL or empty id are left out, because the other methods could not address them.
  for (const auto& row : rows.rows)
    if (row[column] && !row[column]->empty()) list.push_back(*row[column]);
  return list;
}

// Changes the two references only where a stored value is read. With no row, a closed file or a
// failed query they keep what the caller put in, so the caller must set its defaults first. A row
// with "1" and "2" gives true and 2.
void CTransferInfoDBManager::SelectDuplicationInfo(std::string transferId, bool& isAllCheck, int& duplicationType) {
  boost::lock_guard<boost::mutex> lock(transferInfoMutex);
  if (!transferInfoDB.IsOpen()) return;
  if (!CheckTransferId("SelectDuplicationInfo", transferId)) return;
  SqlRows rows;
  const std::string sql = std::string("SELECT ") + n::COLUMN_IS_ALL_CHECK + ", " + n::COLUMN_DUPLICATION_TYPE +
                          " from " + n::TABLE_DUPLICATION_INFO + " WHERE " + n::COLUMN_TRANSFER_ID + " = ?1";
  if (!QueryLogged(transferInfoDB, sql, {transferId}, rows)) return;
  const int checkColumn = rows.Find(n::COLUMN_IS_ALL_CHECK);
  const int typeColumn = rows.Find(n::COLUMN_DUPLICATION_TYPE);
  for (const auto& row : rows.rows) {
    if (checkColumn >= 0 && row[checkColumn]) isAllCheck = *row[checkColumn] == "1";
    if (typeColumn >= 0 && row[typeColumn]) {
      try {
        // When the text is not a number the cast throws before the assignment, so duplicationType
        // keeps its earlier value, while isAllCheck may already have been set from the same row.
        duplicationType = boost::lexical_cast<int>(*row[typeColumn]);
      } catch (const boost::bad_lexical_cast&) {
        WriteStoreErrorLog("SelectDuplicationInfo: transfer " + transferId + " has the duplication type \"" +
                           *row[typeColumn] + "\", which is not a number");
      }
    }
  }
}

// The reading side of SetFlag, with the same demands: the caller holds transferInfoMutex, and
// table and column are constants. False stands for a cleared flag, but also for a missing row, a
// closed file, a refused id or a failed query.
bool CTransferInfoDBManager::IsFlagSet(const char* operation, const char* table, const char* column,
                                       const std::string& transferId) {
  if (!transferInfoDB.IsOpen()) return false;
  if (!CheckTransferId(operation, transferId)) return false;
  SqlRows rows;
  const std::string sql =
      std::string("SELECT ") + column + " from " + table + " WHERE " + n::COLUMN_TRANSFER_ID + " = ?1";
  if (!QueryLogged(transferInfoDB, sql, {transferId}, rows)) return false;
  bool set = false;
  // The statement selects a single column, hence index 0. Only the exact text "1", which SetFlag's
  // integer 1 reads back as, counts as set; NULL counts as not set.
  for (const auto& row : rows.rows) set = row[0] && *row[0] == "1";
  return set;
}

bool CTransferInfoDBManager::IsSentFileInfoList(std::string transferId) {
  boost::lock_guard<boost::mutex> lock(transferInfoMutex);
  return IsFlagSet("IsSentFileInfoList", n::TABLE_TRANSFER_BASE_INFO, kIsSentFileInfoList, transferId);
}

// Reads from the job table, so the answer stays false until the transfer's job row has been stored
// and the flag set on it.
bool CTransferInfoDBManager::IsFinishAddDownloadFiles(std::string transferId) {
  boost::lock_guard<boost::mutex> lock(transferInfoMutex);
  return IsFlagSet("IsFinishAddDownloadFiles", n::TABLE_TRANSFER_INFO, kFinishAddDownloadFiles, transferId);
}
