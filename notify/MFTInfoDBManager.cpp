/*
 * Keeps undelivered MFT messages and the settings for delivering them in two SQLite files, so both
 * survive a restart. Writers protect their texts under the transferId before taking a lock, and
 * readers copy rows out under the lock and decode them afterwards, so the codec does not run while
 * a connection is held. The column lists, CMFTInfo::SetColumn and the branches of
 * SelectPropertyData rely on the same column names and have to change together. OpenMFTInfoDB must
 * come before work on messages and OpenPropertyDataDB before work on settings.
 */
#include "notify/MFTInfoDBManager.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>
#include <cctype>
#include <cstdlib>
#include <limits>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "store/StoreRowValues.h"
#include "store/StoreStatements.h"
#include "transfer/job/MFTTransferInfo.h"
#include "transfer/model/RecordProtection.h"
#include "transfer/model/TransferFileInfo.h"

namespace {

using ReadLock = boost::shared_lock<boost::shared_mutex>;
using WriteLock = boost::unique_lock<boost::shared_mutex>;
using MessageLock = boost::lock_guard<boost::mutex>;
using namespace store_types;

const char kFolder[] = "mftInfo";
const char kMessageFileName[] = "mftInfo";
const char kPropertyFileName[] = "propertyDataInfo";
const char kMessageTable[] = "mft_main_table";
const char kPropertyTable[] = "mft_propertyData_table";

// SQLite assigns idx itself, rising with each insert, so ORDER BY idx gives the order in which
// messages were stored.
const StoreColumn kMessageColumns[] = {
    {"idx", "INTEGER NULL PRIMARY KEY AUTOINCREMENT"},
    {"transferId", kText},
    {"action", kInteger},
    {"contents", kText},
};
// A new message column belongs in this list and not in the one above, so that tables made before
// it receive it too.
const StoreColumn kMessageAddedColumns[] = {
    {"fileId", kText},
    {"isEnableSend", kInteger},
    {"fileList", kText},
    {"virtualFileList", kText},
};
// ReplacePropertyData passes transferId as the key of its upsert, which is how a transfer keeps a
// single settings row.
const StoreColumn kPropertyColumns[] = {
    {"transferId", kKeyText}, {"url", kText},         {"browserInfo", kText}, {"connectTimeout", kInteger},
    {"socketTimeout", kInteger}, {"charset", kText},  {"userAgent", kText},   {"cookie", kText},
    {"session", kText},       {"log", kInteger},      {"transferError", kInteger},
};
const StoreColumn kPropertyAddedColumns[] = {
    {"origin", kText},
    {"referer", kText},
};

// Opens one file of the folder and makes its table; the added columns of
// later versions are put in each time (a column that exists fails quietly).
template <size_t N, size_t M>
bool OpenStoreFile(CSqliteFile& file, const std::string& root, const char* fileName, const char* table,
                   const StoreColumn (&columns)[N], const StoreColumn (&added)[M]) {
  // An open file skips the second test, so a repeated call keeps its connection. N and M are
  // deduced from the arrays, so a longer column list needs no count changed.
  if (!file.IsOpen() && !file.Open(root, kFolder, fileName)) return false;
  if (!MakeStoreTable(file, table, columns)) return false;
  AddStoreColumns(file, table, added);
  return true;
}

// The whole text as a decimal int32 (a sign allowed); false otherwise.
bool ReadInt32(const std::string& text, int32_t& value) {
  int64_t number = 0;
  // The value is written only after the parse and both range tests, so a caller's default survives
  // a bad text: "3000000000" is above 2147483647 and changes nothing.
  if (!ReadStoreInteger(text, number) || number < std::numeric_limits<int32_t>::min() ||
      number > std::numeric_limits<int32_t>::max())
    return false;
  value = static_cast<int32_t>(number);
  return true;
}

// Names the columns that SelectMFTInfo decodes. A protected column left out here would reach
// SetColumn still encoded.
bool IsMessageCodedColumn(const std::string& name) {
  return name == "contents" || name == "fileList" || name == "virtualFileList";
}

// An MFT server address is only ever one of the web schemes; anything else
// read back (another install's row, a damaged one) leaves the transfer
// without MFT reports.
std::wstring WebUrlOrEmpty(const std::wstring& url) {
  // The test ignores case, so a scheme in capitals passes and the URL comes back unchanged. An
  // empty text gives an empty URL.
  if (boost::algorithm::istarts_with(url, L"http://") || boost::algorithm::istarts_with(url, L"https://"))
    return url;
  return std::wstring();
}

}  // namespace

// ---- CMFTInfo ----

void CMFTInfo::SetColumn(const char* name, const char* value) {
  // A null name or value leaves the fields as they are. The numbers go through atoi, so a text
  // that does not begin with a number becomes 0 and not an error.
  if (name == nullptr || value == nullptr) return;
  const std::string column(name);
  if (column == "idx") {
    idx = std::atoi(value);
  } else if (column == "transferId") {
    transferId = value;
  } else if (column == "action") {
    action = std::atoi(value);
  } else if (column == "contents") {
    contents = Utf8ToWide(value);
  } else if (column == "fileList") {
    fileList = Utf8ToWide(value);
  } else if (column == "virtualFileList") {
    virtualFileList = Utf8ToWide(value);
  } else if (column == "fileId") {
    fileId = value;
  }
}

std::wstring CMFTInfo::GetActionName() const { return GetMFTActionName(action); }

// ---- opening ----

bool CMFTInfoDBManager::OpenMFTInfoDB(const std::string& root) {
  MessageLock lock(messageLock);
  return OpenStoreFile(messageFile, root, kMessageFileName, kMessageTable, kMessageColumns, kMessageAddedColumns);
}

bool CMFTInfoDBManager::OpenPropertyDataDB(const std::string& root) {
  // Exclusive, because opening changes the connection that readers use under the shared lock.
  WriteLock lock(propertyLock);
  return OpenStoreFile(propertyFile, root, kPropertyFileName, kPropertyTable, kPropertyColumns,
                       kPropertyAddedColumns);
}

// ---- messages ----

bool CMFTInfoDBManager::IsIdxList(const std::string& idxList) {
  // '<digits>' items joined by single commas.
  size_t i = 0;
  const size_t n = idxList.size();
  while (i < n) {
    // Each pass takes one item. For '3','12' the first pass reads the quote, the 3, the closing
    // quote and the comma; the second reads '12' and returns true at the end of the text.
    if (idxList[i++] != '\'') return false;
    const size_t digits = i;
    while (i < n && std::isdigit(static_cast<unsigned char>(idxList[i]))) ++i;
    // Allows one to ten digits, enough for 2147483647. The test i >= n comes before the read of
    // the closing quote, so an unfinished item such as '12 is refused without reading past the
    // end.
    if (i == digits || i - digits > 10 || i >= n || idxList[i++] != '\'') return false;
    if (i == n) return true;
    // The comma must have another item after it, so a list that ends in a comma is refused.
    if (idxList[i++] != ',' || i == n) return false;
  }
  return true;  // empty
}

// A list of varying length cannot be bound as one parameter, so its text goes into the statement:
// '3','7' becomes AND idx NOT IN('3','7'). SQLite compares the quoted digits with the integer
// column as numbers. The clause is cleared first, so a refused list leaves no old text with the
// caller.
bool CMFTInfoDBManager::NotInClause(const std::string& idxList, std::string& clause) {
  clause.clear();
  if (idxList.empty()) return true;
  if (!IsIdxList(idxList)) {
    WriteStoreErrorLog("CMFTInfoDBManager: an idx list of another form was refused: " + idxList);
    return false;
  }
  // Checked above to be quoted decimal numbers and commas only.
  clause = " AND idx NOT IN(" + idxList + ")";
  return true;
}

bool CMFTInfoDBManager::InsertMFTInfo(const boost::shared_ptr<CMFTTransferInfo>& message) {
  if (!message) return false;
  const std::string& transferId = message->transferId;
  const std::string contents = EncryptRecordText(transferId, message->jsonText);
  // An empty result is a failure only when there was text to protect; an empty message is let
  // through.
  if (contents.empty() && !message->jsonText.empty()) {
    WriteStoreErrorLog("CMFTInfoDBManager::InsertMFTInfo: the message of " + transferId +
                       " cannot be protected and is not stored");
    return false;
  }
  std::string fileId;
  if (message->action == MFT_ACTION_TRANSFER_SERVER_INFO) {
    // The cast gives null when the object is not of the type its action suggests, and fileInfo may
    // be null as well. The message is then still stored, with an empty fileId.
    const auto* serverInfo = dynamic_cast<const CMFTServerInfo*>(message.get());
    if (serverInfo != nullptr && serverInfo->fileInfo) fileId = serverInfo->fileInfo->GetUniqueId();
  }
  // Taken only after the text is protected, so that work does not hold up other users of the
  // message file.
  MessageLock lock(messageLock);
  if (!messageFile.IsOpen()) return false;
  return ExecuteLogged(messageFile,
                       "INSERT INTO mft_main_table (transferId, action, contents, fileId, isEnableSend) "
                       "values(?1, ?2, ?3, ?4, 1)",
                       {transferId, SqlValue::Integer(message->action), contents, fileId});
}

// Takes messageLock itself, and boost::mutex is not recursive, so it must not be called with that
// lock held.
bool CMFTInfoDBManager::DeleteMFTInfo(int idx) {
  MessageLock lock(messageLock);
  if (!messageFile.IsOpen()) return false;
  return ExecuteLogged(messageFile, "DELETE FROM mft_main_table WHERE idx = ?1", {SqlValue::Integer(idx)});
}

std::vector<boost::shared_ptr<CMFTInfo>> CMFTInfoDBManager::SelectMFTInfo(int limit, const std::string& transferId,
                                                                          const std::string& idxList) {
  std::vector<boost::shared_ptr<CMFTInfo>> list;
  std::string notIn;
  if (!NotInClause(idxList, notIn)) return list;
  // Without a working codec no row can be told from a damaged one: leave
  // them all for a later start.
  if (EncryptRecordString(transferId, "x").empty()) {
    WriteStoreErrorLog("CMFTInfoDBManager::SelectMFTInfo: the column codec does not work; the messages of " +
                       transferId + " stay stored");
    return list;
  }
  // The rows are copied out inside the block, and the lock ends with it; DeleteMFTInfo further
  // down needs it free.
  SqlRows rows;
  {
    MessageLock lock(messageLock);
    if (!messageFile.IsOpen()) return list;
    if (!QueryLogged(messageFile,
                     "SELECT * FROM mft_main_table WHERE transferId = ?1" + notIn + " ORDER BY idx LIMIT ?2",
                     {transferId, SqlValue::Integer(limit)}, rows))
      return list;
  }
  std::vector<int32_t> undeliverable;
  for (const auto& row : rows.rows) {
    auto info = boost::make_shared<CMFTInfo>();
    bool lost = false;
    for (size_t c = 0; c < rows.columns.size() && c < row.size(); ++c) {
      // A NULL cell keeps the field's default. fileList and virtualFileList are such cells in rows
      // from InsertMFTInfo, which does not fill them.
      if (!row[c]) continue;
      const std::string& name = rows.columns[c];
      if (IsMessageCodedColumn(name)) {
        const std::string plain = DecryptRecordString(transferId, *row[c]);
        // Stored contents that turn into an empty text count as undecodable, while contents stored
        // empty do not. A file list that does not decode comes back empty without costing the
        // message.
        if (name == "contents" && plain.empty() && !row[c]->empty()) lost = true;
        info->SetColumn(name.c_str(), plain.c_str());
      } else {
        info->SetColumn(name.c_str(), row[c]->c_str());
      }
    }
    // Decided after the whole row, since info->idx has to be read first wherever its column
    // stands. Such a row has still used a place of the limit: with limit 5 and two of them among
    // five rows, three messages come back.
    if (lost) {
      undeliverable.push_back(info->idx);
      continue;
    }
    list.push_back(info);
  }
  // Each deletion takes the lock for itself and goes by idx, so messages stored in the meantime
  // are not touched.
  for (const int32_t idx : undeliverable) {
    WriteStoreErrorLog("CMFTInfoDBManager::SelectMFTInfo: the message " + std::to_string(idx) + " of " +
                       transferId + " does not decode and is deleted");
    DeleteMFTInfo(idx);
  }
  return list;
}

// Rows are counted without decoding, so a message that SelectMFTInfo would delete as undecodable
// is still included.
int CMFTInfoDBManager::CountMFTInfo(const std::string& transferId, const std::string& idxList) {
  std::string notIn;
  if (!NotInClause(idxList, notIn)) return 0;
  MessageLock lock(messageLock);
  if (!messageFile.IsOpen()) return 0;
  return CountLogged(messageFile, "SELECT COUNT(*) FROM mft_main_table WHERE transferId = ?1" + notIn,
                     {transferId});
}

// ---- settings ----

bool CMFTInfoDBManager::ReplacePropertyData(bool transferError, const std::string& transferId,
                                            const boost::shared_ptr<CPropertyDataBase>& options) {
  if (!options) return false;
  // The row gets the transferId as key for its coded values; SelectPropertyData must decode with
  // the same one.
  StoreRowValues row(transferId);
  row.Plain("transferId", transferId);
  row.Coded("url", options->MFTServerURL);
  row.Plain("browserInfo", options->browserInfo);
  row.Plain("connectTimeout", SqlValue::Integer(options->connectTimeoutSecond));
  row.Plain("socketTimeout", SqlValue::Integer(options->socketTimeoutSecond));
  row.Plain("charset", options->charset);
  row.Plain("userAgent", options->userAgent);
  row.CodedString("cookie", options->cookie);
  row.CodedString("session", options->JSessionId);
  row.Flag("log", options->MTLog);
  row.Flag("transferError", transferError);
  row.CodedString("origin", options->origin);
  row.CodedString("referer", options->referer);
  // One value that cannot be protected gives up the whole write before the database is touched, so
  // settings stored earlier stay as they were.
  if (row.Failed() != nullptr) {
    WriteStoreErrorLog(std::string("CMFTInfoDBManager::ReplacePropertyData: ") + row.Failed() + " of " +
                       transferId + " cannot be protected; the settings are not stored");
    return false;
  }
  // The statement and its values are produced together and must be executed together.
  std::vector<SqlValue> bound;
  const std::string sql = row.UpsertStatement(kPropertyTable, "transferId", {}, bound);
  WriteLock lock(propertyLock);
  if (!propertyFile.IsOpen()) return false;
  return ExecuteLogged(propertyFile, sql, bound);
}

bool CMFTInfoDBManager::UpdateTransferError(bool transferError, const std::string& transferId) {
  // Only the flag changes. For a transfer without a settings row the UPDATE matches nothing, and
  // no row is made.
  WriteLock lock(propertyLock);
  if (!propertyFile.IsOpen()) return false;
  return ExecuteLogged(propertyFile, "UPDATE mft_propertyData_table SET transferError = ?1 WHERE transferId = ?2",
                       {SqlValue::Integer(transferError ? 1 : 0), transferId});
}

bool CMFTInfoDBManager::DeletePropertyData(const std::string& transferId) {
  // Removes the settings only; the transfer's messages are in the other file and stay there.
  WriteLock lock(propertyLock);
  if (!propertyFile.IsOpen()) return false;
  return ExecuteLogged(propertyFile, "DELETE FROM mft_propertyData_table WHERE transferId = ?1", {transferId});
}

boost::shared_ptr<CPropertyDataBase> CMFTInfoDBManager::SelectPropertyData(const std::string& transferId) {
  SqlRows rows;
  {
    // Shared, so several readers can query at once; it ends before the values are decoded.
    ReadLock lock(propertyLock);
    if (!propertyFile.IsOpen()) return {};
    if (!QueryLogged(propertyFile, "SELECT * FROM mft_propertyData_table WHERE transferId = ?1", {transferId},
                     rows))
      return {};
  }
  if (rows.rows.empty()) return {};
  auto options = boost::make_shared<CPropertyDataBase>();
  for (const auto& row : rows.rows) {
    for (size_t c = 0; c < rows.columns.size() && c < row.size(); ++c) {
      // A NULL cell, as in a row written before its column was added, leaves the option at its
      // default.
      if (!row[c]) continue;
      const std::string& name = rows.columns[c];
      const std::string& value = *row[c];
      if (name == "url") {
        // The scheme can be tested only on the decoded text, so decoding comes first.
        options->MFTServerURL = WebUrlOrEmpty(DecryptRecordText(transferId, value));
      } else if (name == "browserInfo") {
        options->browserInfo = value;
      } else if (name == "connectTimeout") {
        // The result can be ignored, because a text that is no int32 leaves the default timeout in
        // place.
        ReadInt32(value, options->connectTimeoutSecond);
      } else if (name == "socketTimeout") {
        ReadInt32(value, options->socketTimeoutSecond);
      } else if (name == "charset") {
        options->charset = value;
      } else if (name == "userAgent") {
        options->userAgent = value;
      } else if (name == "cookie") {
        options->cookie = DecryptRecordString(transferId, value);
      } else if (name == "session") {
        options->JSessionId = DecryptRecordString(transferId, value);
      } else if (name == "log") {
        // Any stored text other than "1" sets the flag to false.
        options->MTLog = value == "1";
      } else if (name == "origin") {
        options->origin = DecryptRecordString(transferId, value);
      } else if (name == "referer") {
        options->referer = DecryptRecordString(transferId, value);
      }
    }
  }
  return options;
}

std::deque<std::string> CMFTInfoDBManager::SelectPropertyTransferIds() {
  std::deque<std::string> ids;
  SqlRows rows;
  {
    // A closed file, a failed query and an empty table all give an empty list, so the caller
    // cannot tell them apart.
    ReadLock lock(propertyLock);
    if (!propertyFile.IsOpen()) return ids;
    if (!QueryLogged(propertyFile, "SELECT transferId FROM mft_propertyData_table", {}, rows)) return ids;
  }
  // Rows whose id is NULL are passed over, as there is nothing to look their settings up by.
  for (const auto& row : rows.rows)
    if (!row.empty() && row[0]) ids.push_back(*row[0]);
  return ids;
}
