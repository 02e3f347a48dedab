#pragma once
// The per-transfer kinds of the transfer state store, each a file in the
// transfer's folder "<root>/transferInfo/<transferId>" with one table:
//
//   kind                 file                        table
//   upload file records  transferUploadFileInfo      transferFileInfo_table
//   download file recs.  transferDownloadFileInfo    transferDownloadFileInfo_table
//   upload slices        transferUploadFileSlice     transferFileSlice_table
//   send-relay slices    sendRelayFileSlice          sendRelayFileSlice_table
//   download slices      transferDownloadFileSlice   transferDownloadFileSlice_table
//   virtual files        virtualFileInfo             virtualFileInfo_table
//   last folder          lastFolder                  lastFolder_table
//
// The files of slices are opened with SQLite's full mutex, so that readers
// holding a kind's lock shared may use one connection at the same time; the
// download file records ask for it too.
#include "store/PerTransferFiles.h"

namespace store_kinds {

extern const PerTransferKind kUploadFileInfo;
extern const PerTransferKind kDownloadFileInfo;
extern const PerTransferKind kUploadFileSlice;
extern const PerTransferKind kSendRelayFileSlice;
extern const PerTransferKind kDownloadFileSlice;
extern const PerTransferKind kVirtualFileInfo;
extern const PerTransferKind kLastFolder;

}  // namespace store_kinds
