// The download file records of CTransferInfoDBManager: one row per file of a
// persistent download in "transferDownloadFileInfo_table" of the transfer's
// "transferDownloadFileInfo" file, read back row by row or page by page by
// the page download threads, and the lookup by which a later transfer takes
// over the partial file an earlier one left.
//
// A file's row key is the coded form of its rowId, "-", its coded fileName,
// "-", its coded downloadPath, "-" and its origFileSize, all under the
// transferId, so the same file of another transfer has another key. Names,
// paths and JSON texts are kept coded with the transferId as key text.
#include <exception>

#include "common/PathHelper.h"
#include "common/StringConvert.h"
#include "store/StoreRowValues.h"
#include "store/StoreStatements.h"
#include "store/TransferFileColumns.h"
#include "store/TransferInfoDBManager.h"
#include "store/TransferStoreNames.h"
#include "transfer/model/DecryptFileInfo.h"
#include "transfer/model/FileRecordKeys.h"
#include "transfer/model/RecordProtection.h"

namespace {

namespace n = store_names;

const std::string kTable = n::TABLE_TRANSFER_DOWNLOAD_FILE_INFO;

// Columns whose stored text is coded (downloadPath too, read as wide text).
bool IsCodedColumn(const std::string& column) {
  // Must match the columns that are written coded: one missing here would reach SetValue still
  // coded, and a plain one added here would be put through decoding.
  for (const char* coded : {KEY_DOWNLOAD_FULL_PATH, KEY_URL, KEY_FILE_NAME, KEY_FILE_PATH, KEY_POST_DATA,
                            KEY_NEW_FILE_NAME, KEY_FOLDER_NAME, KEY_VELOTRA_FILE_NAME, KEY_VELOTRA_FILE_PATH,
                            KEY_MRT_INFO, KEY_CUSTOM_VALUE})
    if (column == coded) return true;
  return false;
}

// Hands one stored row to a file record, coded texts decoded with keyText.
// Throws what SetValue throws for a value that does not convert.
void ApplyDownloadRow(CDownloadFileInfo& file, const std::string& keyText, const SqlRows& rows, size_t index) {
  const auto& row = rows.rows[index];
  // The second bound guards against a row that holds fewer values than there are column names.
  for (size_t i = 0; i < rows.columns.size() && i < row.size(); ++i) {
    // A null value is skipped, so the record keeps what it held for that column.
    if (!row[i]) continue;
    const std::string& column = rows.columns[i];
    if (column == KEY_DOWNLOAD_PATH) {
      file.SetDownloadPath(DecryptRecordText(keyText, *row[i]));
      continue;
    }
    // With "SELECT *" the row key and the insertId pass through here too, as plain text under
    // their own column names.
    const std::string value = IsCodedColumn(column) ? DecryptRecordString(keyText, *row[i]) : *row[i];
    file.SetValue(column.c_str(), value.c_str());
  }
}

// The type is fixed at creation, so whether the file is encrypted must be known before any column
// is applied.
boost::shared_ptr<CDownloadFileInfo> NewDownloadFileInfo(bool crypt) {
  return crypt ? boost::shared_ptr<CDownloadFileInfo>(new CDecryptFileInfo)
               : boost::shared_ptr<CDownloadFileInfo>(new CDownloadFileInfo);
}

// Applies the row to a scratch record first, so that a row that does not
// convert leaves the caller's record as it was (and reads as absent).
bool ApplyDownloadRowWhole(CDownloadFileInfo& file, const std::string& keyText, const SqlRows& rows,
                           const char* operation) {
  // The caller must have made sure that there is a row; just the first one is used. The scratch
  // record is thrown away, and its one purpose is to let a conversion error show before the
  // caller's record is touched.
  try {
    ApplyDownloadRow(*NewDownloadFileInfo(false), keyText, rows, 0);
  } catch (const std::exception& error) {
    // keyText is the transferId the row was coded with, so it also tells in the log whose row it
    // was.
    LogUnreadableStoreRow(operation, keyText, error);
    return false;
  }
  ApplyDownloadRow(file, keyText, rows, 0);
  return true;
}

// New records of the rows, in row order: a CDecryptFileInfo for an
// encrypted file. Rows that do not convert are left out.
std::vector<boost::shared_ptr<CDownloadFileInfo>> ReadDownloadRows(const SqlRows& rows, const std::string& transferId,
                                                                   const char* operation) {
  std::vector<boost::shared_ptr<CDownloadFileInfo>> files;
  // This column is read ahead of the others because it decides which record type to create. A
  // missing column or a null value leaves isCrypt at 0 and gives a plain record.
  const int crypt = rows.Find(KEY_IS_CRYPT);
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    int64_t isCrypt = 0;
    if (crypt >= 0 && rows.rows[i][crypt]) ReadStoreInteger(*rows.rows[i][crypt], isCrypt);
    boost::shared_ptr<CDownloadFileInfo> file = NewDownloadFileInfo(isCrypt != 0);
    // The try is inside the loop, so one bad row costs only itself, and its half-filled record is
    // dropped. The result can therefore be shorter than the rows, and positions in the two need
    // not agree.
    try {
      ApplyDownloadRow(*file, transferId, rows, i);
    } catch (const std::exception& error) {
      LogUnreadableStoreRow(operation, transferId, error);
      continue;
    }
    files.push_back(std::move(file));
  }
  return files;
}

}  // namespace

// Builds the key from the record's current name, download path and original size, so these must be
// the same at saving and at look-up. With rowId "7", coded name X, coded path Y and size 1024, the
// text that gets coded is "7-X-Y-1024". If one of the parts changes after a save, the old row is
// no longer found and the next save adds a second one. An empty result means that no key could be
// made, and callers must not use it.
std::string CTransferInfoDBManager::DownloadFileRowKey(const std::string& transferId, const std::string& rowId,
                                                       const CDownloadFileInfo& file) {
  const std::wstring name = file.GetFileName();
  const std::wstring path = file.GetDownloadPath();
  const std::string codedName = EncryptRecordText(transferId, name);
  const std::string codedPath = EncryptRecordText(transferId, path);
  // An empty coded text counts as a failure only if the text itself was not empty; a record
  // without a download path still gets a key.
  if ((codedName.empty() && !name.empty()) || (codedPath.empty() && !path.empty())) return std::string();
  return EncryptRecordString(transferId,
                             rowId + "-" + codedName + "-" + codedPath + "-" + std::to_string(file.GetOrigFileSize()));
}

bool CTransferInfoDBManager::UpsertTransferDownloadFileInfo(std::string transferId, std::string insertId,
                                                            boost::shared_ptr<CDownloadFileInfo> file) {
  if (!file) return false;
  return downloadFileInfoDBs.Write("UpsertTransferDownloadFileInfo", transferId, false, [&](CSqliteFile& db) {
    const std::string key = DownloadFileRowKey(transferId, file->GetRowId(), *file);
    StoreRowValues values(transferId);
    // Stored without further coding, since DownloadFileRowKey has already coded it; the look-ups
    // compare this column with a key made the same way.
    values.Plain(n::COLUMN_UUID, key);
    values.Coded(KEY_DOWNLOAD_FULL_PATH, file->GetRecordedDownloadFullPath());
    AddTransferFileColumns(values, transferId, *file);
    values.Flag(KEY_EXECUTE, file->IsExecute());
    values.Flag(KEY_FIRST_SCHEDULE, file->IsFirstSchedule());
    values.Plain(KEY_CREATED_SLICE_SIZE, std::to_string(file->GetCreatedSliceSize()));
    values.Coded(KEY_DOWNLOAD_PATH, file->GetDownloadPath());
    values.Coded(KEY_VELOTRA_FILE_NAME, file->GetVelotraFileName());
    values.Coded(KEY_VELOTRA_FILE_PATH, file->GetRecordedVelotraFilePath());
    values.CodedString(KEY_MRT_INFO, file->GetMrtInfoJson());
    values.Flag(KEY_IS_TEMP_SIZE, file->IsTempSize());
    values.Plain(KEY_TOTAL_TRANSFER_TIME, SqlValue::Integer(StoreMilliseconds(file->GetTotalTransferTime())));
    values.Plain(KEY_FILE_TRANSFER_TIME, SqlValue::Integer(StoreMilliseconds(file->GetFileTransferTime())));
    values.Coded(KEY_CUSTOM_VALUE, file->GetCustomValueJson());
    values.Plain(n::COLUMN_INSERT_ID, insertId);
    values.Plain(KEY_ORIG_FILE_SIZE, std::to_string(file->GetOrigFileSize()));
    // The key needs its own check because it was added as a plain value, so values.Failed() does
    // not report it. Were an empty key stored, all files whose key failed would share one row and
    // overwrite each other. If only the key failed, the log names the file name column.
    if (key.empty() || values.Failed() != nullptr) {
      WriteStoreErrorLog("UpsertTransferDownloadFileInfo " + transferId + ": " +
                         (values.Failed() != nullptr ? values.Failed() : KEY_FILE_NAME) +
                         " cannot be protected; the file record is not saved");
      return false;
    }
    std::vector<SqlValue> bound;
    // The row key is the conflict column, so saving the same file again updates its row. The call
    // also fills bound, so it has to run before the statement is executed.
    const std::string sql = values.UpsertStatement(kTable, n::COLUMN_UUID, {n::COLUMN_UUID}, bound);
    return ExecuteLogged(db, sql, bound);
  });
}

// The record is both question and answer: its rowId, name, download path and original size find
// the row, and the selected columns are then written into it. False means no key, a failed query,
// no row or a row that does not convert, and the caller cannot tell these apart.
bool CTransferInfoDBManager::SelectTransferDownloadFileInfo(std::string transferId,
                                                            boost::shared_ptr<CDownloadFileInfo> file) {
  if (!file) return false;
  return downloadFileInfoDBs.Write("SelectTransferDownloadFileInfo", transferId, false, [&](CSqliteFile& db) {
    const std::string key = DownloadFileRowKey(transferId, file->GetRowId(), *file);
    if (key.empty()) return false;
    SqlRows rows;
    // The URL and the paths are not selected, so the record keeps its own.
    if (!QueryLogged(db,
                     std::string("SELECT ") + KEY_UNIQUE_ID + ", " + KEY_IS_FOLDER + ", " + KEY_NEW_FILE_NAME + ", " +
                         KEY_FOLDER_NAME + ", " + KEY_SLICE_SIZE + ", " + KEY_IS_TRANSFER_COMPLETED + ", " +
                         KEY_CREATED_SLICE_SIZE + ", " + KEY_FIRST_SCHEDULE + ", " + KEY_VELOTRA_FILE_NAME + ", " +
                         KEY_IS_SEND_MFT_STARTED_FILE + ", " + KEY_IS_FIRST_TRANSFER_COMPLETED + ", " +
                         KEY_IS_SEND_MFT_COMPLETED_FILE + ", " + KEY_ORIG_FILE_SIZE + " from " + kTable + " WHERE " +
                         n::COLUMN_UUID + " = ?1",
                     {key}, rows) ||
        rows.rows.empty())
      return false;
    return ApplyDownloadRowWhole(*file, transferId, rows, "SelectTransferDownloadFileInfo");
  });
}

// The key joins the earlier transfer's id and rowId with the name, download path and original size
// of the new record. A partial file is thus taken over only if those three still agree: if the
// earlier size was 1000 and the file now has 1200, the keys differ and the result is false.
bool CTransferInfoDBManager::SelectResumeDownloadFileInfo(std::string earlierTransferId, std::string rowId,
                                                          boost::shared_ptr<CDownloadFileInfo> file) {
  // The id is checked first because it becomes a folder name in the path below.
  if (!file || !CheckTransferId("SelectResumeDownloadFileInfo", earlierTransferId)) return false;
  const std::string folder = StoreFolder();
  if (folder.empty()) return false;
  // The kind's lock keeps a remove of that file from running meanwhile.
  return downloadFileInfoDBs.WithSharedLock([&] {
    // A connection local to this call, which goes out of scope while the shared lock is still
    // held.
    CSqliteFile earlier;
    // Read-only and only when it exists: an earlier transfer whose folder
    // is gone gets nothing made for it.
    if (!earlier.OpenExisting(JoinPathA(JoinPathA(folder, earlierTransferId), n::FILE_TRANSFER_DOWNLOAD_FILE_INFO),
                              CSqliteFile::kStorePragmas))
      return false;
    const std::string key = DownloadFileRowKey(earlierTransferId, rowId, *file);
    if (key.empty()) return false;
    SqlRows rows;
    // The completion flags and the unique id are left out, so the new record keeps its own and
    // takes over only names and sizes.
    if (!QueryLogged(earlier,
                     std::string("SELECT ") + KEY_NEW_FILE_NAME + ", " + KEY_FOLDER_NAME + ", " + KEY_SLICE_SIZE +
                         ", " + KEY_CREATED_SLICE_SIZE + ", " + KEY_VELOTRA_FILE_NAME + ", " + KEY_ORIG_FILE_SIZE +
                         " from " + kTable + " WHERE " + n::COLUMN_UUID + " = ?1",
                     {key}, rows) ||
        rows.rows.empty())
      return false;
    // Decoded with the earlier transfer's id, since its texts were coded under that one.
    return ApplyDownloadRowWhole(*file, earlierTransferId, rows, "SelectResumeDownloadFileInfo");
  });
}

// The index is used as the offset of a page of one row. The pointer is null both when there is no
// such row and when the row there does not convert, so null alone does not prove that the list has
// ended.
boost::shared_ptr<CDownloadFileInfo> CTransferInfoDBManager::SelectTransferDownloadFileInfoAt(std::string transferId,
                                                                                            std::string insertId,
                                                                                            int index) {
  const auto page = SelectTransferDownloadFileInfoRows("SelectTransferDownloadFileInfoAt", transferId, insertId,
                                                       index, 1);
  return page.empty() ? boost::shared_ptr<CDownloadFileInfo>() : page.front();
}

std::vector<boost::shared_ptr<CDownloadFileInfo>> CTransferInfoDBManager::SelectTransferDownloadFileInfoPage(
    std::string transferId, std::string insertId, int offset, int count) {
  return SelectTransferDownloadFileInfoRows("SelectTransferDownloadFileInfoPage", transferId, insertId, offset, count);
}

// Shared by the single-row and the page look-up; operation names the caller in the logs.
// Unreadable rows are left out after paging, so a page may hold fewer than count records although
// more rows follow.
std::vector<boost::shared_ptr<CDownloadFileInfo>> CTransferInfoDBManager::SelectTransferDownloadFileInfoRows(
    const char* operation, const std::string& transferId, const std::string& insertId, int offset, int count) {
  using List = std::vector<boost::shared_ptr<CDownloadFileInfo>>;
  return downloadFileInfoDBs.Read(operation, transferId, List(), [&](CSqliteFile& db) {
    std::string sql = "SELECT * from " + kTable + " WHERE " + n::COLUMN_INSERT_ID + " = ?1";
    std::vector<SqlValue> bound{insertId};
    // Comes after the insertId is bound, because the statement already uses ?1 for it.
    AppendPageClause(sql, bound, offset, count);
    SqlRows rows;
    if (!QueryLogged(db, sql, bound, rows)) return List();
    return ReadDownloadRows(rows, transferId, operation);
  });
}

// Reads the files of all insertIds, each paired with its own. ok must not be null. It becomes true
// only if the query ran and every row converted, so a table without rows gives an empty list with
// ok true, while a failed query gives an empty list with ok false.
std::vector<CTransferInfoDBManager::StoredDownloadFile> CTransferInfoDBManager::SelectAllTransferDownloadFiles(
    const std::string& transferId, bool* ok) {
  using List = std::vector<StoredDownloadFile>;
  static const char* const kOperation = "SelectAllTransferDownloadFiles";
  *ok = false;
  return downloadFileInfoDBs.Read(kOperation, transferId, List(), [&](CSqliteFile& db) {
    SqlRows rows;
    if (!QueryLogged(db, "SELECT * from " + kTable, {}, rows)) return List();
    const int insertColumn = rows.Find(n::COLUMN_INSERT_ID);
    List files;
    bool all = true;
    for (size_t i = 0; i < rows.rows.size(); ++i) {
      // Each row is read as a set of its own so that a record stays paired with its insertId. Read
      // together, three rows with an unreadable second would give two records, and the third row's
      // record would get the second row's insertId.
      SqlRows one;
      one.columns = rows.columns;
      one.rows.push_back(rows.rows[i]);
      std::vector<boost::shared_ptr<CDownloadFileInfo>> read = ReadDownloadRows(one, transferId, kOperation);
      if (read.empty()) {
        // The readable rows are still returned; ok tells the caller that the list is incomplete.
        all = false;
        continue;
      }
      const std::string insertId =
          insertColumn >= 0 && rows.rows[i][insertColumn] ? *rows.rows[i][insertColumn] : std::string();
      files.push_back({insertId, read.front()});
    }
    *ok = all;
    return files;
  });
}

// Counts stored rows without converting them, so the number can be higher than that of the records
// the page look-ups return.
int CTransferInfoDBManager::GetTransferDownloadFileInfoCount(std::string transferId, std::string insertId) {
  if (transferId.empty()) return 0;
  return downloadFileInfoDBs.Read("GetTransferDownloadFileInfoCount", transferId, 0, [&](CSqliteFile& db) {
    return CountLogged(db, "SELECT COUNT(*) FROM " + kTable + " WHERE " + n::COLUMN_INSERT_ID + " = ?1", {insertId});
  });
}

bool CTransferInfoDBManager::SetDownloadFirstTransferCompleted(std::string transferId,
                                                               boost::shared_ptr<CDownloadFileInfo> file,
                                                               bool completed) {
  if (!file) return false;
  return downloadFileInfoDBs.Write("SetDownloadFirstTransferCompleted", transferId, false, [&](CSqliteFile& db) {
    const std::string key = DownloadFileRowKey(transferId, file->GetRowId(), *file);
    if (key.empty()) return false;
    // Changes this one column and leaves the rest of the row and the caller's record alone. For a
    // file that was never saved the UPDATE matches nothing, which SQLite does not treat as an
    // error, and no row is made.
    return ExecuteLogged(db,
                         "UPDATE " + kTable + " SET " + KEY_IS_FIRST_TRANSFER_COMPLETED + " = ?1 WHERE " +
                             n::COLUMN_UUID + " = ?2",
                         {SqlValue::Integer(completed ? 1 : 0), key});
  });
}
