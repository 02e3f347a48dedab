/*
 * Appends the columns common to upload and download file records to a row under construction,
 * without running a statement. The URL, the file and folder names, the path and the post data go
 * in coded; ids, sizes, integrity and server details go in plain, and the flags as 0 or 1. A text
 * that cannot be coded is noted in values alone, so the caller must check Failed() before writing
 * the row.
 */
#include "store/TransferFileColumns.h"

#include "common/StringConvert.h"
#include "store/TransferStoreNames.h"
#include "transfer/model/FileRecordKeys.h"

void AddTransferFileColumns(StoreRowValues& values, const std::string& transferId, const CTransferFileInfo& file) {
  values.Plain(KEY_UNIQUE_ID, file.GetUniqueId());
  // The transferId comes from the caller, not from the file record.
  values.Plain(store_names::COLUMN_TRANSFER_ID, transferId);
  values.Plain(KEY_CONTROL_ID, file.GetControlId());
  values.Plain(KEY_ROW_ID, file.GetRowId());
  values.Coded(KEY_URL, file.GetUrlText());
  values.Coded(KEY_FILE_NAME, file.GetFileName());
  values.Coded(KEY_FILE_PATH, file.GetFilePath());
  // Numbers are passed as decimal text, unlike the flags below, which become integers.
  values.Plain(KEY_FILE_SIZE, std::to_string(file.GetFileSize()));
  values.Plain(KEY_INTEGRITY, WideToUtf8(file.GetIntegrity()));
  values.Flag(KEY_IS_FOLDER, file.IsFolder());
  values.Flag(KEY_IS_CRYPT, file.IsCrypt());
  // The JSON is already narrow text, hence CodedString instead of Coded.
  values.CodedString(KEY_POST_DATA, file.GetPostDataJson());
  values.Coded(KEY_NEW_FILE_NAME, file.GetNewFileName());
  values.Coded(KEY_FOLDER_NAME, file.GetFolderName());
  values.Plain(KEY_SLICE_SIZE, std::to_string(file.GetSliceSize()));
  values.Plain(KEY_TRANSFER_BYTES, std::to_string(file.GetTransferBytes()));
  values.Plain(KEY_SERVER_HOST, WideToUtf8(file.GetServerHost()));
  values.Plain(KEY_SERVER_ID, WideToUtf8(file.GetServerId()));
  values.Plain(KEY_SERVER_GROUP_ID, WideToUtf8(file.GetServerGroupId()));
  values.Plain(KEY_SERVER_LATITUDE, WideToUtf8(file.GetServerLatitude()));
  values.Plain(KEY_SERVER_LONGITUDE, WideToUtf8(file.GetServerLongitude()));
  values.Flag(KEY_IS_TRANSFER_START, file.IsTransferStart());
  values.Flag(KEY_IS_TRANSFER_COMPLETED, file.IsTransferCompleted());
  values.Flag(KEY_IS_TRANSFER_CANCEL, file.IsTransferCancel());
  values.Flag(KEY_IS_TRANSFER_ERROR, file.IsTransferError());
  values.Flag(KEY_IS_SEND_MFT_STARTED_FILE, file.IsSendMFTStartedFile());
  values.Flag(KEY_IS_SEND_MFT_COMPLETED_FILE, file.IsSendMFTCompletedFile());
}
