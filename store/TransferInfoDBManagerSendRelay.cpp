// The send-relay slices of CTransferInfoDBManager: in a relay upload, the
// slices sent so far and the virtual entries of the upload list, kept in
// "sendRelayFileSlice_table" of the transfer's "sendRelayFileSlice" until
// the relay-slice notifier has told the receiving side about them. The
// notifier reads every row as one JSON file list, posts it and deletes the
// rows it posted.
//
// Two kinds of row share the table: a slice row (id: the file's uniqueId,
// "_" and the slice's start offset) and an entry row (id: the fileId, "_"
// and the size) for a virtual file or folder, which has no slices. Nothing
// here is coded: the receiving side gets these texts as they are.
#include <cwctype>
#include <map>

#include <rapidjson/document.h>

#include "common/StringConvert.h"
#include "common/VeloJsonWriter.h"
#include "store/StoreRowValues.h"
#include "store/StoreStatements.h"
#include "store/TransferInfoDBManager.h"
#include "store/TransferStoreNames.h"
#include "transfer/model/EncryptFileInfo.h"
#include "transfer/model/TransferFileInfo.h"

namespace {

namespace n = store_names;

const std::string kTable = n::TABLE_SEND_RELAY_FILE_SLICE;

// One stored row, read.
struct RelayRow {
  std::string id;
  std::string fileId;
  std::string fileName;
  std::string serverFileName;
  std::string subFolder;
  std::string integrityType;
  std::string integrityValue;
  int64_t fileSize = 0;
  int64_t startOffset = 0;
  int64_t sliceSize = 0;
  bool encrypt = false;
  bool isFolder = false;
  bool isVirtualFile = false;
};

// The row at index; false when a number in it does not read (a file
// changed outside the service), which the caller logs.
bool ReadRelayRow(const SqlRows& rows, size_t index, RelayRow& row) {
  const auto& values = rows.rows[index];
  for (size_t i = 0; i < rows.columns.size() && i < values.size(); ++i) {
    if (!values[i]) continue;
    const std::string& column = rows.columns[i];
    const std::string& value = *values[i];
    bool read = true;
    if (column == n::COLUMN_ID) row.id = value;
    else if (column == n::COLUMN_FILE_ID) row.fileId = value;
    else if (column == n::COLUMN_FILE_NAME) row.fileName = value;
    else if (column == n::COLUMN_SERVER_FILE_NAME) row.serverFileName = value;
    else if (column == n::COLUMN_SUB_FOLER) row.subFolder = value;
    else if (column == n::COLUMN_INTEGRITY_TYPE) row.integrityType = value;
    else if (column == n::COLUMN_INTEGRITY_VALUE) row.integrityValue = value;
    else if (column == n::COLUMN_FILE_SIZE) read = ReadStoreInteger(value, row.fileSize);
    else if (column == n::COLUMN_START_OFFSET) read = ReadStoreInteger(value, row.startOffset);
    else if (column == n::COLUMN_SLICE_SIZE) read = ReadStoreInteger(value, row.sliceSize);
    else if (column == n::COLUMN_ENCRYPT_FILE) row.encrypt = value == "1";
    else if (column == n::COLUMN_IS_FOLDER) row.isFolder = value == "1";
    else if (column == n::COLUMN_VIRTUAL_FILE) row.isVirtualFile = value == "1";
    if (!read) return false;
  }
  return true;
}

class RelayFileListBuilder {
 public:
  RelayFileListBuilder() : list_(rapidjson::kArrayType) {}

  void Add(const RelayRow& row) {
    if (row.fileId.empty()) return;
    const auto found = positions_.find(row.fileId);
    if (found == positions_.end()) {
      positions_.emplace(row.fileId, list_.Size());
      list_.PushBack(FileObject(row), allocator_);
      return;
    }
    // A slice row of a fileId that a virtual entry announced has no place
    // in that entry (the receiving side fetches no slices of it).
    rapidjson::Value& file = list_[found->second];
    const auto slices = file.FindMember("slice");
    if (slices != file.MemberEnd()) slices->value.PushBack(SliceObject(row), allocator_);
  }

  std::string Text() const { return VeloJsonText(list_); }

 private:
  rapidjson::Value String(const std::string& text) {
    return rapidjson::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator_);
  }

  rapidjson::Value FileObject(const RelayRow& row) {
    rapidjson::Value file(rapidjson::kObjectType);
    file.AddMember("fileId", String(row.fileId), allocator_);
    file.AddMember("fileName", String(row.fileName), allocator_);
    file.AddMember("printFileName", String(row.fileName), allocator_);
    file.AddMember("fileSize", rapidjson::Value(row.fileSize), allocator_);
    file.AddMember("serverFileName", String(row.serverFileName), allocator_);
    file.AddMember("subFolder", String(row.subFolder), allocator_);
    file.AddMember("isFolder", rapidjson::Value(row.isFolder), allocator_);
    file.AddMember("encrypt", rapidjson::Value(row.encrypt), allocator_);
    file.AddMember("isVirtualFile", rapidjson::Value(row.isVirtualFile), allocator_);
    if (!row.isVirtualFile) {
      rapidjson::Value slices(rapidjson::kArrayType);
      slices.PushBack(SliceObject(row), allocator_);
      file.AddMember("slice", slices, allocator_);
    }
    return file;
  }

  rapidjson::Value SliceObject(const RelayRow& row) {
    rapidjson::Value slice(rapidjson::kObjectType);
    slice.AddMember("startOffset", rapidjson::Value(row.startOffset), allocator_);
    slice.AddMember("sliceSize", rapidjson::Value(row.sliceSize), allocator_);
    slice.AddMember("integrityType", String(row.integrityType), allocator_);
    slice.AddMember("integrityValue", String(row.integrityValue), allocator_);
    return slice;
  }

  rapidjson::MemoryPoolAllocator<> allocator_;
  rapidjson::Value list_;
  std::map<std::string, rapidjson::SizeType> positions_;
};

std::string LowerCaseUtf8(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return WideToUtf8(text);
}

}  // namespace

bool CTransferInfoDBManager::UpsertSendRelayFileSlice(std::string transferId, boost::shared_ptr<CTransferFileInfo> file,
                                                      boost::shared_ptr<CFileSlice> slice, std::wstring integrityKind) {
  if (!file || !slice) return false;
  return sendRelayFileSliceDBs.Write("UpsertSendRelayFileSlice", transferId, false, [&](CSqliteFile& db) {
    const std::string uniqueId = file->GetUniqueId();
    const int64_t start = slice->GetTransferStartOffset();
    const auto* encrypted = file->IsCrypt() ? dynamic_cast<const CEncryptFileInfo*>(file.get()) : nullptr;
    const int64_t size = encrypted != nullptr ? encrypted->GetEncryptFileSize() : file->GetFileSize();
    // An empty file is announced with one empty slice.
    const int64_t sliceSize = file->GetFileSize() == 0 ? 0 : slice->GetTransferEndOffset() - start + 1;
    StoreRowValues values(transferId);
    values.Plain(n::COLUMN_ID, uniqueId + "_" + std::to_string(static_cast<uint64_t>(start)));
    values.Plain(n::COLUMN_FILE_ID, uniqueId);
    values.Plain(n::COLUMN_FILE_NAME, WideToUtf8(file->GetFileName()));
    values.Plain(n::COLUMN_FILE_SIZE, SqlValue::Integer(size));
    values.Plain(n::COLUMN_SERVER_FILE_NAME, WideToUtf8(file->GetNewFileName()));
    values.Flag(n::COLUMN_ENCRYPT_FILE, file->IsCrypt());
    values.Flag(n::COLUMN_IS_FOLDER, file->IsFolder());
    values.Plain(n::COLUMN_SUB_FOLER, WideToUtf8(file->GetFolderName()));
    values.Plain(n::COLUMN_START_OFFSET, SqlValue::Integer(start));
    values.Plain(n::COLUMN_SLICE_SIZE, SqlValue::Integer(sliceSize));
    values.Plain(n::COLUMN_INTEGRITY_TYPE, LowerCaseUtf8(integrityKind));
    values.Plain(n::COLUMN_INTEGRITY_VALUE, slice->GetIntegrity());
    // A rewritten row keeps its virtualFile flag, which is not among these.
    std::vector<SqlValue> bound;
    return ExecuteLogged(db, values.UpsertStatement(kTable, n::COLUMN_ID, {n::COLUMN_ID}, bound), bound);
  });
}

bool CTransferInfoDBManager::UpsertSendRelayFile(std::string transferId, std::string fileId, std::wstring fileName,
                                                 uint64_t fileSize, bool isFolder, bool isVirtualFile) {
  return sendRelayFileSliceDBs.Write("UpsertSendRelayFile", transferId, false, [&](CSqliteFile& db) {
    const std::string sizeText = std::to_string(fileSize);
    StoreRowValues values(transferId);
    values.Plain(n::COLUMN_ID, fileId + "_" + sizeText);
    values.Plain(n::COLUMN_FILE_ID, fileId);
    values.Plain(n::COLUMN_FILE_NAME, WideToUtf8(fileName));
    // The decimal text: SQLite keeps it as an integer when it fits one.
    values.Plain(n::COLUMN_FILE_SIZE, sizeText);
    values.Flag(n::COLUMN_IS_FOLDER, isFolder);
    values.Flag(n::COLUMN_VIRTUAL_FILE, isVirtualFile);
    std::vector<SqlValue> bound;
    return ExecuteLogged(db, values.UpsertStatement(kTable, n::COLUMN_ID, {n::COLUMN_ID}, bound), bound);
  });
}

std::vector<std::string> CTransferInfoDBManager::SelectSendRelayFileSlices(std::string transferId,
                                                                           std::string* fileList) {
  using Ids = std::vector<std::string>;
  return sendRelayFileSliceDBs.Read("SelectSendRelayFileSlices", transferId, Ids(), [&](CSqliteFile& db) {
    Ids ids;
    SqlRows rows;
    if (!QueryLogged(db, "SELECT * from " + kTable + " ORDER BY rowid", {}, rows)) return ids;
    RelayFileListBuilder list;
    for (size_t i = 0; i < rows.rows.size(); ++i) {
      RelayRow row;
      if (!ReadRelayRow(rows, i, row)) {
        // Posting it would announce a wrong range; deleting it unposted
        // would lose it. It stays, unlisted, for the file's removal.
        WriteStoreErrorLog("SelectSendRelayFileSlices " + transferId + ": the row " + row.id +
                           " has a stored number that does not read; it is left out");
        continue;
      }
      ids.push_back(row.id);
      list.Add(row);
    }
    if (!ids.empty() && fileList != nullptr) *fileList = list.Text();
    return ids;
  });
}

int CTransferInfoDBManager::GetSendRelayFileSliceCount(std::string transferId) {
  return sendRelayFileSliceDBs.Read("GetSendRelayFileSliceCount", transferId, 0,
                                    [&](CSqliteFile& db) { return CountLogged(db, "SELECT COUNT(*) from " + kTable); });
}

bool CTransferInfoDBManager::DeleteSendRelayFileSlices(std::string transferId, std::vector<std::string> ids) {
  return sendRelayFileSliceDBs.Write("DeleteSendRelayFileSlices", transferId, false, [&](CSqliteFile& db) {
    if (!ExecuteLogged(db, "BEGIN TRANSACTION")) return false;
    for (const std::string& id : ids) {
      if (ExecuteLogged(db, "DELETE FROM " + kTable + " WHERE " + n::COLUMN_ID + " = ?1", {id})) continue;
      // The rows stay for the next post; later writes must not join an
      // open transaction that is never committed. SQLite may have ended
      // it already, so a failed rollback says nothing.
      db.Execute("ROLLBACK");
      return false;
    }
    if (ExecuteLogged(db, "END TRANSACTION")) return true;
    db.Execute("ROLLBACK");
    return false;
  });
}
