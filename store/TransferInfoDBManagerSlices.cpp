// The slice stores of CTransferInfoDBManager: one row per slice of each file
// of a persistent upload ("transferFileSlice_table" in the transfer's
// "transferUploadFileSlice") or download ("transferDownloadFileSlice_table"
// in "transferDownloadFileSlice"), so that a stopped transfer goes on from
// the slices already moved, and a later download of the same file goes on
// from the slices an earlier transfer left.
//
// A row is keyed by the file's uniqueId, "_" and the slice's start offset.
// Numbers are decimal text, the flags 1 or 0. Only the 16-byte cipher blocks
// are coded, with the uniqueId of the file that wrote them as key text; the
// other columns of a plain file's row are empty texts.
//
// The isCombined and isSealed flags of a slice belong to its file's slice
// list: they are read and set only under the record's slice-list lock
// (WithFileSlicesLocked), inside which the kind's lock is taken (the batch
// write takes the two one after the other, never the list's inside the
// kind's). A combined
// slice is never written (its range matches no row); a complete slice of a
// plain file, or any complete upload slice, is sealed once it is stored.
#include <algorithm>
#include <exception>

#include <boost/lexical_cast.hpp>

#include "common/PathHelper.h"
#include "common/StringConvert.h"
#include "store/StoreRowValues.h"
#include "store/StoreStatements.h"
#include "store/TransferInfoDBManager.h"
#include "store/TransferStoreNames.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileRecordKeys.h"
#include "transfer/model/RecordProtection.h"
#include "transfer/model/TransferFileInfo.h"

namespace {

namespace n = store_names;

const std::string kUploadTable = n::TABLE_TRANSFER_FILE_SLICE;
const std::string kDownloadTable = n::TABLE_TRANSFER_DOWNLOAD_FILE_SLICE;

std::string SliceId(const std::string& uniqueId, int64_t startOffset) {
  return uniqueId + "_" + std::to_string(startOffset);
}

// The coded text of a cipher block; empty when it cannot be coded.
std::string CodedBlock(const std::string& keyText, const CipherBlock& block) {
  return EncryptDBBytes(keyText, block.data(), block.size());
}

// The columns every slice row shares.
void AddSliceCounters(StoreRowValues& values, const CFileSlice& slice) {
  values.Plain(KEY_TRANSFER_START_OFFSET, std::to_string(slice.GetTransferStartOffset()));
  values.Plain(KEY_TRANSFER_END_OFFSET, std::to_string(slice.GetTransferEndOffset()));
  values.Plain(KEY_TOTAL_TRANSFER_BYTES, std::to_string(slice.GetTotalTransferBytes()));
  values.Plain(KEY_SLICE_TRANSFER_BYTES, std::to_string(slice.GetTransferBytes()));
  values.Flag(KEY_SLICE_IS_TRANSFER_COMPLETED, slice.IsTransferCompleted());
}

// Writes the row; an existing row is replaced only when it is the same
// transfer's.
bool UpsertSliceRow(CSqliteFile& db, const std::string& table, const StoreRowValues& values) {
  std::vector<SqlValue> bound;
  const std::string sql = values.UpsertStatement(table, KEY_FILE_SLICE_ID, {}, bound) + " WHERE " +
                          n::COLUMN_TRANSFER_ID + " = excluded." + n::COLUMN_TRANSFER_ID;
  return ExecuteLogged(db, sql, bound);
}

// Hands the stored row to the slice: the coded blocks (the columns named in
// blocks) deciphered with keyText first. False, with a log line, when a
// value does not convert or a block does not decipher: the row then reads
// as absent rather than as a slice with a broken cipher chain.
bool ApplySliceRow(CFileSlice& slice, const SqlRows& rows, const std::string& keyText,
                   std::initializer_list<const char*> blocks, const char* operation, const std::string& transferId) {
  const auto& row = rows.rows[0];
  try {
    for (size_t i = 0; i < rows.columns.size() && i < row.size(); ++i) {
      if (!row[i]) continue;
      const std::string& column = rows.columns[i];
      bool isBlock = false;
      for (const char* name : blocks) isBlock = isBlock || column == name;
      if (!isBlock) {
        slice.SetValue(column.c_str(), *row[i]);
        continue;
      }
      CipherBlock block{};
      if (!row[i]->empty() && !DecryptDBBytes(keyText, *row[i], block.data(), block.size()))
        throw boost::bad_lexical_cast();
      slice.SetValue(column.c_str(), std::string(block.begin(), block.end()));
    }
  } catch (const std::exception& error) {
    WriteStoreErrorLog(std::string(operation) + " " + transferId + ": a stored slice does not convert (" +
                       error.what() + "); it reads as absent");
    return false;
  }
  return true;
}

template <class Slice>
boost::shared_ptr<Slice> FirstRowSlice(boost::shared_ptr<Slice> slice, const SqlRows& rows, const std::string& keyText,
                                       std::initializer_list<const char*> blocks, const char* operation,
                                       const std::string& transferId) {
  if (rows.rows.empty() || !ApplySliceRow(*slice, rows, keyText, blocks, operation, transferId)) return {};
  return slice;
}

// Writes every slice of the file under its slice-list lock, each tried
// even after a failure; a file without slices has its rows deleted instead
// (true whatever the delete gives).
template <class Upsert, class DeleteRows>
bool SaveEverySlice(CTransferFileInfo& file, Upsert upsert, DeleteRows deleteRows) {
  return file.WithFileSlicesLocked([&](const CTransferFileInfo::FileSliceMap& slices) {
    if (slices.empty()) {
      deleteRows();
      return true;
    }
    bool ok = true;
    for (const auto& entry : slices) ok = upsert(entry.second) && ok;
    return ok;
  });
}

// The row of a download slice: its counters and, for an encrypted file,
// the coded cipher blocks. Reads the slice, so the caller holds its file's
// slice-list lock. False, logged, when the blocks cannot be coded.
bool DownloadSliceValues(const std::string& transferId, const CDownloadFileInfo& file, const CFileSlice& slice,
                         StoreRowValues& values) {
  const std::string uniqueId = file.GetUniqueId();
  values.Plain(KEY_FILE_SLICE_ID, SliceId(uniqueId, slice.GetTransferStartOffset()));
  values.Plain(KEY_DOWNLOAD_FULL_PATH, WideToUtf8(file.GetRecordedDownloadFullPath()));
  values.Plain(KEY_VELOTRA_FILE_NAME, WideToUtf8(file.GetVelotraFileName()));
  values.Plain(KEY_VELOTRA_FILE_PATH, WideToUtf8(file.GetRecordedVelotraFilePath()));
  values.Plain(n::COLUMN_TRANSFER_ID, transferId);
  values.Plain(KEY_UNIQUE_ID, uniqueId);
  values.Plain(KEY_ROW_ID, file.GetRowId());
  AddSliceCounters(values, slice);
  if (file.IsCrypt()) {
    const auto* decrypting = dynamic_cast<const CDecryptFileSlice*>(&slice);
    const std::string current = decrypting ? CodedBlock(uniqueId, decrypting->GetCurrent()) : std::string();
    const std::string next = decrypting ? CodedBlock(uniqueId, decrypting->GetNext()) : std::string();
    if (current.empty() || next.empty()) {
      WriteStoreErrorLog("UpsertTransferDownloadFileSlice " + transferId + ": the cipher blocks of a slice of " +
                         uniqueId + " cannot be stored; the slice is not saved");
      return false;
    }
    values.Plain(KEY_DECRYPT_WRITE_SIZE, std::to_string(decrypting->GetDecryptWriteSize()));
    values.Flag(KEY_IS_READY_DECRYPT, decrypting->IsReadyDecrypt());
    values.Plain(KEY_CURRENT, current);
    values.Plain(KEY_NEXT, next);
  } else {
    values.Plain(KEY_DECRYPT_WRITE_SIZE, std::string());
    values.Flag(KEY_IS_READY_DECRYPT, false);
    values.Plain(KEY_CURRENT, std::string());
    values.Plain(KEY_NEXT, std::string());
  }
  return true;
}

}  // namespace

// ---- upload slices ----

bool CTransferInfoDBManager::UpsertUploadSliceLocked(const std::string& transferId, const CFileInfo& file,
                                                     const boost::shared_ptr<CFileSlice>& slice) {
  return uploadFileSliceDBs.Write("UpsertTransferFileSlice", transferId, false, [&](CSqliteFile& db) {
    if (slice->isCombined) return true;
    const std::string uniqueId = file.GetUniqueId();
    StoreRowValues values(uniqueId);
    values.Plain(KEY_FILE_SLICE_ID, SliceId(uniqueId, slice->GetTransferStartOffset()));
    values.Plain(n::COLUMN_TRANSFER_ID, transferId);
    values.Plain(KEY_UNIQUE_ID, uniqueId);
    AddSliceCounters(values, *slice);
    if (file.IsCrypt()) {
      const auto encrypted = boost::dynamic_pointer_cast<CEncryptFileSlice>(slice);
      const std::string beginning = encrypted ? CodedBlock(uniqueId, encrypted->GetBeginning()) : std::string();
      const std::string last = encrypted ? CodedBlock(uniqueId, encrypted->GetLast()) : std::string();
      if (beginning.empty() || last.empty()) {
        WriteStoreErrorLog("UpsertTransferFileSlice " + transferId + ": the cipher blocks of a slice of " + uniqueId +
                           " cannot be stored; the slice is not saved");
        return false;
      }
      values.Plain(KEY_START_OFFSET, std::to_string(encrypted->GetStartOffset()));
      values.Plain(KEY_END_OFFSET, std::to_string(encrypted->GetEndOffset()));
      values.Plain(KEY_BEGINNING, beginning);
      values.Plain(KEY_LAST, last);
    } else {
      for (const char* column : {KEY_START_OFFSET, KEY_END_OFFSET, KEY_BEGINNING, KEY_LAST})
        values.Plain(column, std::string());
    }
    if (!UpsertSliceRow(db, kUploadTable, values)) return false;
    if (slice->IsTransferCompleted()) slice->isSealed = true;
    return true;
  });
}

bool CTransferInfoDBManager::UpsertTransferFileSlice(std::string transferId, boost::shared_ptr<CFileInfo> file,
                                                     boost::shared_ptr<CFileSlice> slice) {
  const auto record = boost::dynamic_pointer_cast<CTransferFileInfo>(file);
  if (!record || !slice) return false;
  return record->WithFileSlicesLocked(
      [&](const CTransferFileInfo::FileSliceMap&) { return UpsertUploadSliceLocked(transferId, *record, slice); });
}

bool CTransferInfoDBManager::SaveTransferFileSlices(std::string transferId,
                                                    boost::shared_ptr<CTransferFileInfo> file) {
  if (!file) return false;
  return SaveEverySlice(
      *file, [&](const boost::shared_ptr<CFileSlice>& slice) { return UpsertUploadSliceLocked(transferId, *file, slice); },
      [&] { DeleteTransferFileSlices(transferId, file); });
}

boost::shared_ptr<CFileSlice> CTransferInfoDBManager::SelectTransferFileSlice(std::string transferId,
                                                                             boost::shared_ptr<CFileInfo> file,
                                                                             uint64_t startOffset) {
  using Result = boost::shared_ptr<CFileSlice>;
  if (!file) return {};
  return uploadFileSliceDBs.Read("SelectTransferFileSlice", transferId, Result(), [&](CSqliteFile& db) {
    const std::string uniqueId = file->GetUniqueId();
    SqlRows rows;
    if (!QueryLogged(db, "SELECT * from " + kUploadTable + " WHERE " + KEY_FILE_SLICE_ID + " = ?1 LIMIT 1",
                     {SliceId(uniqueId, static_cast<int64_t>(startOffset))}, rows))
      return Result();
    Result slice = file->IsCrypt() ? Result(new CEncryptFileSlice) : Result(new CFileSlice);
    slice = FirstRowSlice(slice, rows, uniqueId, {KEY_BEGINNING, KEY_LAST}, "SelectTransferFileSlice", transferId);
    // Not shared yet: the flag needs no lock.
    if (slice && slice->IsTransferCompleted()) slice->isSealed = true;
    return slice;
  });
}

bool CTransferInfoDBManager::DeleteTransferFileSlices(std::string transferId, boost::shared_ptr<CFileInfo> file) {
  if (!file) return false;
  return uploadFileSliceDBs.Write("DeleteTransferFileSlices", transferId, false, [&](CSqliteFile& db) {
    return ExecuteLogged(db, "DELETE FROM " + kUploadTable + " WHERE " + KEY_UNIQUE_ID + " = ?1",
                         {file->GetUniqueId()});
  });
}

// ---- download slices ----

bool CTransferInfoDBManager::UpsertDownloadSliceLocked(const std::string& transferId, const CDownloadFileInfo& file,
                                                       const boost::shared_ptr<CFileSlice>& slice) {
  return downloadFileSliceDBs.Write("UpsertTransferDownloadFileSlice", transferId, false, [&](CSqliteFile& db) {
    if (slice->isCombined) return true;
    StoreRowValues values(file.GetUniqueId());
    if (!DownloadSliceValues(transferId, file, *slice, values)) return false;
    if (!UpsertSliceRow(db, kDownloadTable, values)) return false;
    // The decrypting writer seals an encrypted file's slices itself.
    if (!file.IsCrypt() && slice->IsTransferCompleted()) slice->isSealed = true;
    return true;
  });
}

bool CTransferInfoDBManager::UpsertTransferDownloadFileSlice(std::string transferId,
                                                             boost::shared_ptr<CDownloadFileInfo> file,
                                                             boost::shared_ptr<CDownloadFileSlice> slice) {
  if (!file || !slice) return false;
  return file->WithFileSlicesLocked(
      [&](const CTransferFileInfo::FileSliceMap&) { return UpsertDownloadSliceLocked(transferId, *file, slice); });
}

bool CTransferInfoDBManager::UpsertTransferDownloadFileSliceBatch(std::string transferId,
                                                                  const std::vector<DownloadSliceRow>& rows) {
  struct Made {
    const DownloadSliceRow* row;
    StoreRowValues values;
    bool seal;
  };
  std::vector<Made> made;
  made.reserve(rows.size());
  bool ok = true;
  for (const DownloadSliceRow& row : rows) {
    if (!row.file || !row.slice) {
      ok = false;
      continue;
    }
    StoreRowValues values(row.file->GetUniqueId());
    bool combined = false;
    bool valid = false;
    bool seal = false;
    row.file->WithFileSlicesLocked([&](const CTransferFileInfo::FileSliceMap&) {
      combined = row.slice->isCombined;
      if (combined) return;
      valid = DownloadSliceValues(transferId, *row.file, *row.slice, values);
      // Complete now, complete when sealed: a slice's range changes only
      // by joining, and only sealed slices are joined.
      seal = !row.file->IsCrypt() && row.slice->IsTransferCompleted();
    });
    if (combined) continue;
    if (!valid) {
      ok = false;
      continue;
    }
    made.push_back({&row, std::move(values), seal});
  }
  if (made.empty()) return ok;

  std::vector<char> written(made.size(), 0);
  const bool open = downloadFileSliceDBs.Write(
      "UpsertTransferDownloadFileSliceBatch", transferId, false, [&](CSqliteFile& db) {
        const bool inTransaction = ExecuteLogged(db, "BEGIN");
        for (size_t i = 0; i < made.size(); ++i) written[i] = UpsertSliceRow(db, kDownloadTable, made[i].values);
        if (inTransaction && !ExecuteLogged(db, "COMMIT")) {
          ExecuteLogged(db, "ROLLBACK");
          std::fill(written.begin(), written.end(), 0);
        }
        return true;
      });
  if (!open) return false;
  for (size_t i = 0; i < made.size(); ++i) {
    if (!written[i]) {
      ok = false;
      continue;
    }
    if (!made[i].seal) continue;
    const DownloadSliceRow& row = *made[i].row;
    row.file->WithFileSlicesLocked([&](const CTransferFileInfo::FileSliceMap&) { row.slice->isSealed = true; });
  }
  return ok;
}

std::vector<CTransferInfoDBManager::StoredSliceBlocks> CTransferInfoDBManager::SelectDownloadSliceBlocks(
    const std::string& transferId, bool* ok) {
  using List = std::vector<StoredSliceBlocks>;
  *ok = false;
  return downloadFileSliceDBs.Read("SelectDownloadSliceBlocks", transferId, List(), [&](CSqliteFile& db) {
    SqlRows rows;
    if (!QueryLogged(db,
                     "SELECT " + std::string(KEY_FILE_SLICE_ID) + ", " + KEY_UNIQUE_ID + ", " + KEY_CURRENT + ", " +
                         KEY_NEXT + " from " + kDownloadTable + " WHERE " + KEY_CURRENT + " <> ''",
                     {}, rows))
      return List();
    List blocks;
    bool all = true;
    for (const auto& row : rows.rows) {
      StoredSliceBlocks one;
      one.sliceId = row[0].value_or("");
      one.uniqueId = row[1].value_or("");
      if (!DecryptDBBytes(one.uniqueId, row[2].value_or(""), one.current.data(), one.current.size()) ||
          !DecryptDBBytes(one.uniqueId, row[3].value_or(""), one.next.data(), one.next.size())) {
        all = false;
        continue;
      }
      blocks.push_back(one);
    }
    *ok = all;
    return blocks;
  });
}

bool CTransferInfoDBManager::UpdateDownloadSliceBlocks(const std::string& transferId,
                                                       const std::vector<StoredSliceBlocks>& blocks) {
  if (blocks.empty()) return true;
  return downloadFileSliceDBs.Write("UpdateDownloadSliceBlocks", transferId, false, [&](CSqliteFile& db) {
    bool ok = true;
    for (const StoredSliceBlocks& one : blocks) {
      const std::string current = CodedBlock(one.uniqueId, one.current);
      const std::string next = CodedBlock(one.uniqueId, one.next);
      ok = !current.empty() && !next.empty() &&
           ExecuteLogged(db,
                         "UPDATE " + kDownloadTable + " SET " + KEY_CURRENT + " = ?1, " + KEY_NEXT + " = ?2 WHERE " +
                             KEY_FILE_SLICE_ID + " = ?3",
                         {current, next, one.sliceId}) &&
           ok;
    }
    return ok;
  });
}

bool CTransferInfoDBManager::SaveTransferDownloadFileSlices(std::string transferId,
                                                            boost::shared_ptr<CDownloadFileInfo> file) {
  if (!file) return false;
  return SaveEverySlice(
      *file,
      [&](const boost::shared_ptr<CFileSlice>& slice) { return UpsertDownloadSliceLocked(transferId, *file, slice); },
      [&] { DeleteTransferDownloadFileSlices(transferId, file); });
}

boost::shared_ptr<CDownloadFileSlice> CTransferInfoDBManager::DownloadSliceFromRow(const SqlRows& rows,
                                                                                  const CDownloadFileInfo& file,
                                                                                  const std::string& keyText,
                                                                                  const char* operation,
                                                                                  const std::string& transferId) {
  using Result = boost::shared_ptr<CDownloadFileSlice>;
  const bool crypt = file.IsCrypt();
  Result slice = crypt ? Result(new CDecryptFileSlice) : Result(new CDownloadFileSlice);
  slice = FirstRowSlice(slice, rows, keyText, {KEY_CURRENT, KEY_NEXT}, operation, transferId);
  // Not shared yet: the flag needs no lock.
  if (slice && !crypt && slice->IsTransferCompleted()) slice->isSealed = true;
  return slice;
}

boost::shared_ptr<CDownloadFileSlice> CTransferInfoDBManager::SelectTransferDownloadFileSlice(
    std::string transferId, boost::shared_ptr<CDownloadFileInfo> file, uint64_t startOffset) {
  using Result = boost::shared_ptr<CDownloadFileSlice>;
  if (!file) return {};
  return downloadFileSliceDBs.Read("SelectTransferDownloadFileSlice", transferId, Result(), [&](CSqliteFile& db) {
    const std::string uniqueId = file->GetUniqueId();
    SqlRows rows;
    if (!QueryLogged(db, "SELECT * from " + kDownloadTable + " WHERE " + KEY_FILE_SLICE_ID + " = ?1 LIMIT 1",
                     {SliceId(uniqueId, static_cast<int64_t>(startOffset))}, rows) ||
        rows.rows.empty())
      return Result();
    return DownloadSliceFromRow(rows, *file, uniqueId, "SelectTransferDownloadFileSlice", transferId);
  });
}

boost::shared_ptr<CDownloadFileSlice> CTransferInfoDBManager::SelectTransferDownloadFileSliceByOffset(
    std::string earlierTransferId, std::string rowId, boost::shared_ptr<CDownloadFileInfo> file,
    uint64_t startOffset) {
  using Result = boost::shared_ptr<CDownloadFileSlice>;
  if (!file || !CheckTransferId("SelectTransferDownloadFileSliceByOffset", earlierTransferId)) return {};
  const std::string folder = StoreFolder();
  if (folder.empty()) return {};
  // The kind's lock keeps a remove of that file from running meanwhile.
  return downloadFileSliceDBs.WithSharedLock([&]() -> Result {
    CSqliteFile earlier;
    // Read-only and only when it exists: an earlier transfer whose folder
    // is gone gets nothing made for it.
    if (!earlier.OpenExisting(JoinPathA(JoinPathA(folder, earlierTransferId), n::FILE_TRANSFER_DOWNLOAD_FILE_SLICE),
                              CSqliteFile::kStorePragmas))
      return {};
    SqlRows rows;
    if (!QueryLogged(earlier,
                     "SELECT * from " + kDownloadTable + " WHERE " + KEY_ROW_ID + " = ?1 AND " +
                         KEY_TRANSFER_START_OFFSET + " = ?2 LIMIT 1",
                     {rowId, std::to_string(startOffset)}, rows) ||
        rows.rows.empty())
      return {};
    // The earlier transfer coded the blocks under its own uniqueId of the
    // file, which its row keeps.
    const int uniqueColumn = rows.Find(KEY_UNIQUE_ID);
    const std::string keyText =
        uniqueColumn >= 0 && rows.rows[0][uniqueColumn] ? *rows.rows[0][uniqueColumn] : file->resumeUniqueId;
    return DownloadSliceFromRow(rows, *file, keyText, "SelectTransferDownloadFileSliceByOffset", earlierTransferId);
  });
}

bool CTransferInfoDBManager::DeleteTransferDownloadFileSlices(std::string transferId,
                                                              boost::shared_ptr<CDownloadFileInfo> file) {
  if (!file) return false;
  return DeleteTransferDownloadFileSlicesByUniqueId(transferId, file->GetUniqueId());
}

bool CTransferInfoDBManager::DeleteTransferDownloadFileSlicesByUniqueId(std::string transferId, std::string uniqueId) {
  return downloadFileSliceDBs.Write("DeleteTransferDownloadFileSlices", transferId, false, [&](CSqliteFile& db) {
    return ExecuteLogged(db,
                         "DELETE FROM " + kDownloadTable + " WHERE " + n::COLUMN_TRANSFER_ID + " = ?1 AND " +
                             KEY_UNIQUE_ID + " = ?2",
                         {transferId, uniqueId});
  });
}
