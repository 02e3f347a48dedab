// The upload file records of CTransferInfoDBManager: one row per file of a
// persistent upload in "transferFileInfo_table" of the transfer's
// "transferUploadFileInfo" file, so that a resumed upload restores its
// files' state and the page threads read a job's files back page by page.
//
// A file's row key is its rowId, "-", its coded filePath and "-", its size;
// the rows a job object writes carry its insertId. Names, paths and JSON
// texts are kept coded with the transferId as key text.
#include <exception>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/StringConvert.h"
#include "store/StoreRowValues.h"
#include "store/StoreStatements.h"
#include "store/TransferFileColumns.h"
#include "store/TransferInfoDBManager.h"
#include "store/TransferStoreNames.h"
#include "transfer/model/EncryptFileInfo.h"
#include "transfer/model/FileRecordKeys.h"
#include "transfer/model/RecordProtection.h"

namespace {

namespace n = store_names;

// A std::string rather than the bare char array, so that the statements below can be put together
// with +, which two char arrays do not allow.
const std::string kTable = n::TABLE_TRANSFER_FILE_INFO;

// Columns whose stored text is coded.
bool IsCodedColumn(const std::string& column) {
  // The list has to agree with what the write side codes: serverFilePath, rootFolderName,
  // customValue and mrtInfo go through Coded or CodedString in UpsertTransferFileInfo and stand
  // here. A column coded there but left out here would reach the record as coded text, and a plain
  // one listed here would be decoded although it never was coded.
  for (const char* coded : {KEY_URL, KEY_FILE_NAME, KEY_FILE_PATH, KEY_POST_DATA, KEY_NEW_FILE_NAME, KEY_FOLDER_NAME,
                            KEY_ROOT_FOLDER_NAME, KEY_SERVER_FILE_PATH, KEY_CUSTOM_VALUE, KEY_MRT_INFO})
    if (column == coded) return true;
  return false;
}

// Hands one stored row to a file record, coded texts decoded. Throws what
// SetValue throws for a value that does not convert.
void ApplyUploadRow(CUploadFileInfo& file, const std::string& transferId, const SqlRows& rows, size_t index) {
  const auto& row = rows.rows[index];
  for (size_t i = 0; i < rows.columns.size() && i < row.size(); ++i) {
    // A NULL column is skipped, so the record keeps the value it had before.
    if (!row[i]) continue;
    const std::string& column = rows.columns[i];
    const std::string value = IsCodedColumn(column) ? DecryptRecordString(transferId, *row[i]) : *row[i];
    // Values are set one by one, so a throw leaves the earlier columns already applied. Callers
    // therefore pass a record they can throw away, or one whose row has converted before.
    file.SetValue(column.c_str(), value.c_str());
  }
}

// The class has to be chosen before any column is applied, since an existing record cannot change
// its kind. UpsertTransferFileInfo finds the encrypted size only on a CEncryptFileInfo.
boost::shared_ptr<CUploadFileInfo> NewUploadFileInfo(bool crypt) {
  return crypt ? boost::shared_ptr<CUploadFileInfo>(new CEncryptFileInfo)
               : boost::shared_ptr<CUploadFileInfo>(new CUploadFileInfo);
}

}  // namespace

std::string CTransferInfoDBManager::UploadFileRowKey(const std::string& transferId, const CFileInfo& file) {
  const std::wstring path = file.GetFilePath();
  const std::string codedPath = EncryptRecordText(transferId, path);
  // An empty coded text for a path that is not empty means that coding failed. The empty key
  // returned then tells callers to stop, while an empty path is allowed.
  if (codedPath.empty() && !path.empty()) return std::string();
  // With rowId 7, coded path "abc" and size 10 the key is "7-abc-10". If the size becomes 12 the
  // key is "7-abc-12", so the file no longer matches its earlier row.
  return file.GetRowId() + "-" + codedPath + "-" + std::to_string(file.GetFileSize());
}

bool CTransferInfoDBManager::UpsertTransferFileInfo(std::string transferId, std::string insertId,
                                                    boost::shared_ptr<CUploadFileInfo> file) {
  if (!file) return false;
  return uploadFileInfoDBs.Write("UpsertTransferFileInfo", transferId, false, [&](CSqliteFile& db) {
    const std::string key = UploadFileRowKey(transferId, *file);
    StoreRowValues values(transferId);
    // Stays null for a plain record, and encryptFileSize is then stored as 0.
    const auto* encrypted = file->IsCrypt() ? dynamic_cast<const CEncryptFileInfo*>(file.get()) : nullptr;
    values.Plain(n::COLUMN_UUID, key);
    AddTransferFileColumns(values, transferId, *file);
    values.Flag(KEY_IS_SIGNAL_ATTACH_FILE_COMPLETED, file->IsSignalAttachFileCompleted());
    values.Plain(KEY_DROP_ID, file->GetDropId());
    values.Coded(KEY_SERVER_FILE_PATH, file->GetServerFilePath());
    values.Coded(KEY_ROOT_FOLDER_NAME, file->GetRootFolderName());
    // Kept as plain UTF-8, which is why IsCodedColumn does not list it.
    values.Plain(KEY_UPLOAD_ID, WideToUtf8(file->GetUploadId()));
    values.Coded(KEY_CUSTOM_VALUE, file->GetCustomValueJson());
    values.Flag(KEY_IS_SHOULD_TRANSFER_PASS, file->IsShouldTransferPass());
    values.Flag(KEY_IS_TRANSFER_PASS, file->IsTransferPass());
    values.Plain(KEY_TOTAL_TRANSFER_TIME, SqlValue::Integer(StoreMilliseconds(file->GetTotalTransferTime())));
    values.Plain(KEY_FILE_TRANSFER_TIME, SqlValue::Integer(StoreMilliseconds(file->GetFileTransferTime())));
    values.CodedString(KEY_MRT_INFO, file->GetMrtInfoJson());
    values.Plain(KEY_ENCRYPT_FILE_SIZE, SqlValue::Integer(encrypted != nullptr ? encrypted->GetEncryptFileSize() : 0));
    values.Plain(n::COLUMN_INSERT_ID, insertId);
    // One check after all columns are gathered and before any statement is built, so a value that
    // could not be coded never leads to a partly filled row.
    if (key.empty() || values.Failed() != nullptr) {
      WriteStoreErrorLog("UpsertTransferFileInfo " + transferId + ": " +
                         (values.Failed() != nullptr ? values.Failed() : KEY_FILE_PATH) +
                         " cannot be protected; the file record is not saved");
      return false;
    }
    // An existing row keeps its key and the transferId of its first save.
    std::vector<SqlValue> bound;
    // insertId is not among the kept columns: saving the file again under another insertId moves
    // its row to that job's pages and count.
    const std::string sql = values.UpsertStatement(kTable, n::COLUMN_UUID, {n::COLUMN_UUID, n::COLUMN_TRANSFER_ID}, bound);
    return ExecuteLogged(db, sql, bound);
  });
}

// True means that the read worked, not that a row was found: with no row, or one that does not
// convert, the result is also true and the record is unchanged. False comes from a null record, a
// path that cannot be coded or a failed query.
bool CTransferInfoDBManager::SelectTransferFileInfo(std::string transferId, boost::shared_ptr<CUploadFileInfo> file) {
  if (!file) return false;
  return uploadFileInfoDBs.Read("SelectTransferFileInfo", transferId, false, [&](CSqliteFile& db) {
    const std::string key = UploadFileRowKey(transferId, *file);
    if (key.empty()) return false;
    SqlRows rows;
    if (!QueryLogged(db,
                     std::string("SELECT ") + KEY_UNIQUE_ID + ", " + KEY_NEW_FILE_NAME + ", " + KEY_SERVER_FILE_PATH +
                         ", " + KEY_SLICE_SIZE + ", " + KEY_IS_SIGNAL_ATTACH_FILE_COMPLETED + ", " +
                         KEY_IS_TRANSFER_COMPLETED + ", " + KEY_IS_SHOULD_TRANSFER_PASS + ", " + KEY_IS_TRANSFER_PASS +
                         ", " + KEY_IS_SEND_MFT_STARTED_FILE + ", " + KEY_IS_FIRST_TRANSFER_COMPLETED + ", " +
                         KEY_IS_SEND_MFT_COMPLETED_FILE + ", " + KEY_UPLOAD_ID + " from " + kTable + " WHERE " +
                         n::COLUMN_UUID + " = ?1 LIMIT 1",
                     {key}, rows))
      return false;
    if (rows.rows.empty()) return true;
    // Tried on a scratch record first, so that a row that does not convert
    // leaves the caller's record as it was.
    try {
      // The scratch record is of the same kind as the caller's, so its SetValue meets the same
      // conversions.
      ApplyUploadRow(*NewUploadFileInfo(file->IsCrypt()), transferId, rows, 0);
    } catch (const std::exception& error) {
      LogUnreadableStoreRow("SelectTransferFileInfo", transferId, error);
      return true;
    }
    ApplyUploadRow(*file, transferId, rows, 0);
    return true;
  });
}

// Rows that cannot be read are dropped after the limit was applied, so a page shorter than the
// limit does not prove that it is the last. A failed query gives an empty list too.
std::vector<boost::shared_ptr<CUploadFileInfo>> CTransferInfoDBManager::SelectTransferFileInfoPage(
    std::string transferId, std::string insertId, int offset, int limit) {
  using List = std::vector<boost::shared_ptr<CUploadFileInfo>>;
  return uploadFileInfoDBs.Read("SelectTransferFileInfoPage", transferId, List(), [&](CSqliteFile& db) {
    std::string sql = "SELECT * from " + kTable + " WHERE " + n::COLUMN_INSERT_ID + " = ?1";
    std::vector<SqlValue> bound{insertId};
    // An offset counts only together with a positive limit.
    if (limit > 0) {
      // With limit 100 and offset 200 the statement skips 200 rows and returns up to 100. With
      // limit 0 the offset is ignored and all rows of the insertId are read.
      sql += " LIMIT ?2";
      bound.push_back(SqlValue::Integer(limit));
      if (offset > 0) {
        sql += " OFFSET ?3";
        bound.push_back(SqlValue::Integer(offset));
      }
    }
    List files;
    SqlRows rows;
    if (!QueryLogged(db, sql, bound, rows)) return files;
    const int crypt = rows.Find(KEY_IS_CRYPT);
    for (size_t i = 0; i < rows.rows.size(); ++i) {
      int64_t isCrypt = 0;
      // A missing or NULL isCrypt leaves 0 and gives a plain record. Text that is no number skips
      // the row, because its class cannot be chosen.
      if (crypt >= 0 && rows.rows[i][crypt] && !ReadStoreInteger(*rows.rows[i][crypt], isCrypt)) {
        WriteStoreErrorLog("SelectTransferFileInfoPage " + transferId +
                           ": a stored file record has no number as isCrypt; it reads as absent");
        continue;
      }
      boost::shared_ptr<CUploadFileInfo> file = NewUploadFileInfo(isCrypt != 0);
      try {
        ApplyUploadRow(*file, transferId, rows, i);
      } catch (const std::exception& error) {
        LogUnreadableStoreRow("SelectTransferFileInfoPage", transferId, error);
        continue;
      }
      files.push_back(std::move(file));
    }
    return files;
  });
}

int CTransferInfoDBManager::GetTransferFileInfoCount(std::string transferId, std::string insertId) {
  if (transferId.empty()) return 0;
  return uploadFileInfoDBs.Read("GetTransferFileInfoCount", transferId, 0, [&](CSqliteFile& db) {
    // Counts stored rows without converting them, so it can exceed the number of records the pages
    // return.
    return CountLogged(db, "SELECT COUNT(*) FROM " + kTable + " WHERE " + n::COLUMN_INSERT_ID + " = ?1", {insertId});
  });
}

// Changes this one column of the row and leaves the passed record as it is. No row is inserted, so
// the file must have been saved before with the same rowId, path and size.
bool CTransferInfoDBManager::SetFirstTransferCompleted(std::string transferId, boost::shared_ptr<CUploadFileInfo> file,
                                                       bool value) {
  if (!file) return false;
  return uploadFileInfoDBs.Write("SetFirstTransferCompleted", transferId, false, [&](CSqliteFile& db) {
    const std::string key = UploadFileRowKey(transferId, *file);
    if (key.empty()) return false;
    return ExecuteLogged(db,
                         "UPDATE " + kTable + " SET " + KEY_IS_FIRST_TRANSFER_COMPLETED + " = ?1 WHERE " +
                             n::COLUMN_UUID + " = ?2",
                         {SqlValue::Integer(value ? 1 : 0), key});
  });
}
