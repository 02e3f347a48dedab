/*
 * Defines the text keys that storing and restoring code share, so that both sides spell a property
 * the same way. On restore, a key arrives at a record's SetValue as text beside its value, and the
 * slice classes compare it with these constants branch by branch. A slice key that matches no
 * branch is dropped without an error, so changing a text here would leave that property of already
 * stored slices at its default. The constants are inline, so many source files can include the
 * header and share one definition of each.
 */
#pragma once
// Keys of the stored file and slice records: the state store's column names
// and the keys the records' SetValue reads back. "transferBytes" and
// "isTransferCompleted" name a property of both records.

// File record (CFileInfo).
inline constexpr char KEY_UNIQUE_ID[] = "uniqueId";
inline constexpr char KEY_CONTROL_ID[] = "controlId";
inline constexpr char KEY_ROW_ID[] = "rowId";
inline constexpr char KEY_URL[] = "url";
inline constexpr char KEY_FILE_NAME[] = "fileName";
inline constexpr char KEY_FILE_PATH[] = "filePath";
inline constexpr char KEY_FILE_SIZE[] = "fileSize";
inline constexpr char KEY_INTEGRITY[] = "integrity";
inline constexpr char KEY_IS_FOLDER[] = "isFolder";
inline constexpr char KEY_IS_CRYPT[] = "isCrypt";
inline constexpr char KEY_POST_DATA[] = "postData";
inline constexpr char KEY_MRT_INFO[] = "mrtInfo";
// Stored, but not read back.
inline constexpr char KEY_IS_COMPRESS[] = "isCompress";

// Transfer file record.
inline constexpr char KEY_NEW_FILE_NAME[] = "newFileName";
inline constexpr char KEY_FOLDER_NAME[] = "folderName";
inline constexpr char KEY_SLICE_SIZE[] = "sliceSize";
inline constexpr char KEY_SERVER_HOST[] = "serverHost";
inline constexpr char KEY_SERVER_ID[] = "serverId";
inline constexpr char KEY_SERVER_GROUP_ID[] = "serverGroupId";
inline constexpr char KEY_SERVER_LATITUDE[] = "serverLatitude";
inline constexpr char KEY_SERVER_LONGITUDE[] = "serverLongitude";
inline constexpr char KEY_IS_TRANSFER_START[] = "isTransferStart";
inline constexpr char KEY_IS_TRANSFER_COMPLETED[] = "isTransferCompleted";
inline constexpr char KEY_IS_TRANSFER_CANCEL[] = "isTransferCancel";
inline constexpr char KEY_IS_TRANSFER_ERROR[] = "isTransferError";
inline constexpr char KEY_IS_SEND_MFT_STARTED_FILE[] = "isSendMFTStartedFile";
inline constexpr char KEY_IS_SEND_MFT_COMPLETED_FILE[] = "isSendMFTCompletedFile";
inline constexpr char KEY_IS_SIGNAL_ATTACH_FILE_COMPLETED[] = "isSignalAttachFileCompleted";
inline constexpr char KEY_IS_SHOULD_TRANSFER_PASS[] = "isShouldTransferPass";
inline constexpr char KEY_IS_TRANSFER_PASS[] = "isTransferPass";
inline constexpr char KEY_CUSTOM_VALUE[] = "customValue";
inline constexpr char KEY_IS_FIRST_TRANSFER_COMPLETED[] = "isFirstTransferCompleted";
inline constexpr char KEY_TOTAL_TRANSFER_TIME[] = "totalTransferTime";
inline constexpr char KEY_FILE_TRANSFER_TIME[] = "fileTransferTime";
// Has the same text as KEY_SLICE_TRANSFER_BYTES. The text alone does not tell whether a file or a
// slice is meant; that follows from the record whose SetValue receives it.
inline constexpr char KEY_TRANSFER_BYTES[] = "transferBytes";
inline constexpr char KEY_ERROR_CODE[] = "errorCode";
inline constexpr char KEY_ERROR_MESSAGE[] = "errorMessage";
inline constexpr char KEY_ERROR_TITLE[] = "errorTitle";

// Upload file records.
inline constexpr char KEY_ROOT_FOLDER_NAME[] = "rootFolderName";
inline constexpr char KEY_DROP_ID[] = "dropId";
inline constexpr char KEY_SERVER_FILE_PATH[] = "serverFilePath";
inline constexpr char KEY_UPLOAD_ID[] = "uploadId";
inline constexpr char KEY_ENCRYPT_FILE_SIZE[] = "encryptFileSize";
inline constexpr char KEY_CRC32[] = "crc32";
inline constexpr char KEY_COMPRESS_FILE_SIZE[] = "compressFileSize";
inline constexpr char KEY_COMPRESS_SIZE[] = "compressSize";
inline constexpr char KEY_LOCALE_HEADER_SIZE[] = "localeHeaderSize";
inline constexpr char KEY_FILE_MODIFICATION_TIME[] = "fileModificationTime";

// Download file records.
inline constexpr char KEY_DOWNLOAD_FULL_PATH[] = "downloadFullPath";
inline constexpr char KEY_VELOTRA_FILE_PATH[] = "velotraFilePath";
inline constexpr char KEY_VELOTRA_FILE_NAME[] = "velotraFileName";
inline constexpr char KEY_ORIG_FILE_SIZE[] = "origFileSize";
inline constexpr char KEY_CREATED_SLICE_SIZE[] = "createdSliceSize";
inline constexpr char KEY_EXECUTE[] = "execute";
inline constexpr char KEY_DOWNLOAD_PATH[] = "downloadPath";
inline constexpr char KEY_FIRST_SCHEDULE[] = "firstSchedule";
inline constexpr char KEY_IS_TEMP_SIZE[] = "isTempSize";
inline constexpr char KEY_NAS_DOWNLOAD_FILE_PATH[] = "nasDownloadFilePath";

// Slice records.
inline constexpr char KEY_FILE_SLICE_ID[] = "fileSliceId";
// With transferEndOffset this gives the slice's range, both ends included: 0 and 999 stand for
// 1000 bytes. Both are restored from decimal text.
inline constexpr char KEY_TRANSFER_START_OFFSET[] = "transferStartOffset";
inline constexpr char KEY_TRANSFER_END_OFFSET[] = "transferEndOffset";
inline constexpr char KEY_TOTAL_TRANSFER_BYTES[] = "totalTransferBytes";
inline constexpr char KEY_SLICE_TRANSFER_BYTES[] = "transferBytes";
inline constexpr char KEY_SLICE_IS_TRANSFER_COMPLETED[] = "isTransferCompleted";
// Not interchangeable with transferStartOffset: this pair is the range in the encrypted stream,
// and among the slices just CEncryptFileSlice reads it back.
inline constexpr char KEY_START_OFFSET[] = "startOffset";
inline constexpr char KEY_END_OFFSET[] = "endOffset";
// The value is 16 raw bytes, not text. It can contain zero bytes, so it has to be stored and read
// with its length.
inline constexpr char KEY_BEGINNING[] = "beginning";
inline constexpr char KEY_LAST[] = "last";
// A decimal byte count, relative to the start of the slice and not to the start of the file.
inline constexpr char KEY_DECRYPT_WRITE_SIZE[] = "decryptWriteSize";
inline constexpr char KEY_IS_READY_DECRYPT[] = "isReadyDecrypt";
// Raw 16-byte block like "beginning" and "last", but restored by the decrypting slice.
inline constexpr char KEY_CURRENT[] = "current";
inline constexpr char KEY_NEXT[] = "next";
// The slices' SetValue has no branch for the three compress keys; a compressed slice gets these
// properties through its setters.
inline constexpr char KEY_COMPRESS_START_OFFSET[] = "compressStartOffset";
inline constexpr char KEY_COMPRESS_END_OFFSET[] = "compressEndOffset";
inline constexpr char KEY_COMPRESS_FILE_PATH[] = "compressFilePath";
