// The virtual files of CTransferInfoDBManager: per transfer, the entries a
// job reports as complete files although it does not move them (the files
// a page upload packed into one archive, the virtual entries a download job
// was given), kept in "virtualFileInfo_table" of the transfer's
// "virtualFileInfo" so that the result survives a restart.
//
// An entry is keyed by its rowId, "-", its file path and "-", its size, all
// UTF-8, so two paths differing in any character never share a key. Texts
// are stored as given; fileSize is decimal text and isFolder 1 or 0.
#include <exception>

#include "common/StringConvert.h"
#include "store/StoreRowValues.h"
#include "store/StoreStatements.h"
#include "store/TransferInfoDBManager.h"
#include "store/TransferStoreNames.h"
#include "transfer/model/FileRecordKeys.h"
#include "transfer/model/TransferFileInfo.h"

namespace {

namespace n = store_names;

const std::string kTable = n::TABLE_VIRTUAL_FILE_INFO;

// The plain file record the reading job gets: the transfer record without a
// derived kind, since a virtual entry is neither uploaded nor downloaded.
class CVirtualFileRecord final : public CTransferFileInfo {
 public:
  CVirtualFileRecord() = default;
};

}  // namespace

bool CTransferInfoDBManager::UpsertVirtualFileInfo(std::string transferId, std::string uniqueId, std::string rowId,
                                                   std::string controlId, std::wstring filePath, std::wstring fileName,
                                                   uint64_t fileSize, bool isFolder, std::wstring mrtInfo) {
  return virtualFileInfoDBs.Write("UpsertVirtualFileInfo", transferId, false, [&](CSqliteFile& db) {
    const std::string path = WideToUtf8(filePath);
    const std::string sizeText = std::to_string(fileSize);
    StoreRowValues values(transferId);
    values.Plain(n::COLUMN_UUID, rowId + "-" + path + "-" + sizeText);
    values.Plain(KEY_UNIQUE_ID, uniqueId);
    values.Plain(n::COLUMN_TRANSFER_ID, transferId);
    values.Plain(KEY_CONTROL_ID, controlId);
    values.Plain(KEY_ROW_ID, rowId);
    values.Plain(KEY_FILE_NAME, WideToUtf8(fileName));
    values.Plain(KEY_FILE_PATH, path);
    values.Plain(KEY_FILE_SIZE, sizeText);
    values.Flag(KEY_IS_FOLDER, isFolder);
    values.Plain(KEY_MRT_INFO, WideToUtf8(mrtInfo));
    // An existing entry keeps the transferId it was first written with.
    std::vector<SqlValue> bound;
    const std::string sql =
        values.UpsertStatement(kTable, n::COLUMN_UUID, {n::COLUMN_UUID, n::COLUMN_TRANSFER_ID}, bound);
    return ExecuteLogged(db, sql, bound);
  });
}

int CTransferInfoDBManager::GetVirtualFileInfoCount(std::string transferId) {
  if (transferId.empty()) return 0;
  // Taken exclusively like the writes: the count is read between them.
  return virtualFileInfoDBs.Write("GetVirtualFileInfoCount", transferId, 0,
                                  [&](CSqliteFile& db) { return CountLogged(db, "SELECT COUNT(*) FROM " + kTable); });
}

std::vector<boost::shared_ptr<CTransferFileInfo>> CTransferInfoDBManager::SelectVirtualFileInfoPage(
    std::string transferId, int offset, int limit) {
  using List = std::vector<boost::shared_ptr<CTransferFileInfo>>;
  return virtualFileInfoDBs.Read("SelectVirtualFileInfoPage", transferId, List(), [&](CSqliteFile& db) {
    // In the order the entries were first written (an update keeps its
    // place), so that pages read one after the other neither skip nor
    // repeat an entry.
    std::string sql = "SELECT * from " + kTable + " WHERE " + n::COLUMN_TRANSFER_ID + " = ?1 ORDER BY rowid";
    std::vector<SqlValue> bound{transferId};
    AppendPageClause(sql, bound, offset, limit);
    List files;
    SqlRows rows;
    if (!QueryLogged(db, sql, bound, rows)) return files;
    for (size_t i = 0; i < rows.rows.size(); ++i) {
      boost::shared_ptr<CTransferFileInfo> file(new CVirtualFileRecord);
      try {
        for (size_t c = 0; c < rows.columns.size(); ++c) {
          const auto& value = rows.rows[i][c];
          const std::string& column = rows.columns[c];
          // The key and the transferId are the store's, not the record's.
          if (!value || column == n::COLUMN_UUID || column == n::COLUMN_TRANSFER_ID) continue;
          file->SetValue(column.c_str(), value->c_str());
        }
      } catch (const std::exception& error) {
        LogUnreadableStoreRow("SelectVirtualFileInfoPage", transferId, error);
        continue;
      }
      files.push_back(std::move(file));
    }
    return files;
  });
}
