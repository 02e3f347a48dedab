// CTransferInfoDBManager: keying a store's download transfers again, with
// another install secret (the older layout's tray store, keyed with the
// service's secret, carried over to the tray's own).
#include "store/TransferInfoDBManager.h"

#include "store/StoreStatements.h"
#include "store/TransferStoreNames.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/TransferBaseInfo.h"

namespace {

// A transfer as read with the first secret.
struct ReadTransfer {
  std::string transferId;
  boost::shared_ptr<CTransferBaseInfo> info;
  std::vector<CTransferInfoDBManager::StoredDownloadFile> files;
  std::vector<CTransferInfoDBManager::StoredSliceBlocks> blocks;
};

constexpr char kOperation[] = "RekeyDownloadTransfers";

}  // namespace

bool CTransferInfoDBManager::RekeyDownloadTransfers(const std::function<void()>& switchSecret) {
  const std::string folder = StoreFolder();
  bool ok = true;
  std::vector<ReadTransfer> transfers;
  for (const std::string& transferId : SelectTransferIdList()) {
    ReadTransfer transfer;
    transfer.transferId = transferId;
    transfer.info = SelectTransferInfo(transferId);
    // A page's request (the tray's own downloads) is read as its row.
    if (!transfer.info) transfer.info = SelectTransferBaseRecord(transferId);
    if (!transfer.info) {
      WriteStoreErrorLog(std::string(kOperation) + " " + transferId + ": the request does not read");
      ok = false;
      continue;
    }
    if (transfer.info->transferInfoType != TRANSFER_INFO_DOWNLOAD &&
        transfer.info->transferInfoType != TRANSFER_INFO_WEBPAGE_DOWNLOAD)
      continue;
    if (HasTransferFolder(transferId)) {
      bool read = downloadFileInfoDBs.Open(kOperation, folder, transferId);
      if (read) transfer.files = SelectAllTransferDownloadFiles(transferId, &read);
      downloadFileInfoDBs.Close(kOperation, transferId);
      bool blocks = downloadFileSliceDBs.Open(kOperation, folder, transferId);
      if (blocks) transfer.blocks = SelectDownloadSliceBlocks(transferId, &blocks);
      downloadFileSliceDBs.Close(kOperation, transferId);
      if (!read || !blocks) {
        WriteStoreErrorLog(std::string(kOperation) + " " + transferId + ": a file or slice row does not read");
        ok = false;
      }
    }
    transfers.push_back(std::move(transfer));
  }

  switchSecret();

  for (const ReadTransfer& transfer : transfers) {
    const std::string& transferId = transfer.transferId;
    // The request row is written for every kind; only a command download's
    // has a job row, whose write the result tells.
    const bool based = ReplaceTransferBaseInfo(transfer.info);
    if (transfer.info->transferInfoType == TRANSFER_INFO_DOWNLOAD) ok = based && ok;
    if (transfer.files.empty() && transfer.blocks.empty()) continue;
    // The file rows are keyed by coded texts: the rows of the first secret
    // go, and each record is written anew.
    bool written = downloadFileInfoDBs.Open(kOperation, folder, transferId);
    written = written && downloadFileInfoDBs.Write(kOperation, transferId, false, [&](CSqliteFile& db) {
      return ExecuteLogged(db, std::string("DELETE FROM ") + store_names::TABLE_TRANSFER_DOWNLOAD_FILE_INFO);
    });
    for (const StoredDownloadFile& stored : transfer.files)
      written = written && UpsertTransferDownloadFileInfo(transferId, stored.insertId, stored.file);
    downloadFileInfoDBs.Close(kOperation, transferId);
    if (!transfer.blocks.empty()) {
      written = downloadFileSliceDBs.Open(kOperation, folder, transferId) &&
                UpdateDownloadSliceBlocks(transferId, transfer.blocks) && written;
      downloadFileSliceDBs.Close(kOperation, transferId);
    }
    if (!written) WriteStoreErrorLog(std::string(kOperation) + " " + transferId + ": not all rows were written");
    ok = ok && written;
  }
  return ok;
}
