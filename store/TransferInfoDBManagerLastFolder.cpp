// The last-folder records of CTransferInfoDBManager: while an upload with a
// last-folder monitoring URL runs, "lastFolder_table" of the transfer's
// "lastFolder" lists its files with the folder holding each and the URL;
// when the upload has completed the list goes to the tray's folder monitor
// and the file is removed.
//
// One row per file path. The path, name, folder and URL are coded with the
// transferId as key text; the coding is deterministic, so a path written
// again finds its row. The size is a number, the transferId plain.
#include "store/StoreRowValues.h"
#include "store/StoreStatements.h"
#include "store/TransferInfoDBManager.h"
#include "store/TransferStoreNames.h"

namespace {

namespace n = store_names;

const std::string kTable = n::TABLE_LAST_FOLDER;

}  // namespace

bool CTransferInfoDBManager::UpsertLastFolderInfo(std::string transferId, std::wstring filePath,
                                                  std::wstring fileName, int64_t fileSize,
                                                  std::wstring monitoringPath, std::wstring monitoringUrl) {
  return lastFolderDBs.Write("UpsertLastFolderInfo", transferId, false, [&](CSqliteFile& db) {
    StoreRowValues values(transferId);
    values.Coded(n::COLUMN_FILE_PATH, filePath);
    values.Coded(n::COLUMN_FILE_NAME, fileName);
    values.Plain(n::COLUMN_FILE_SIZE, SqlValue::Integer(fileSize));
    values.Coded(n::COLUMN_MONITORING_PATH, monitoringPath);
    values.Coded(n::COLUMN_MONITORING_URL, monitoringUrl);
    values.Plain(n::COLUMN_TRANSFER_ID, transferId);
    if (values.Failed() != nullptr) {
      WriteStoreErrorLog("UpsertLastFolderInfo " + transferId + ": " + values.Failed() +
                         " cannot be protected; the file is not recorded");
      return false;
    }
    std::vector<SqlValue> bound;
    return ExecuteLogged(db, values.UpsertStatement(kTable, n::COLUMN_FILE_PATH, {n::COLUMN_FILE_PATH}, bound),
                         bound);
  });
}
