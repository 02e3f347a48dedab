#pragma once
// The names of the transfer state store: its folder, its files, its tables
// and the columns of its own list. The columns of the transfer records carry
// the record keys of the transfer data model (the same word is the key and
// the column). Case matters; "subFoler" is spelled so in the stored files.
//
// Layout below the store's root folder:
//   transferInfo/transferInfo              shared transfer records
//   transferInfo/downloadResumeFileInfo    shared download resume records
//   transferInfo/domain                    shared domain resume list
//   transferInfo/relay                     shared relay file lists
//   transferInfo/<transferId>/<kind>       per-transfer files of one transfer

namespace store_names {

// Folder below the root; also the name of the shared transfer-record file.
inline constexpr char FOLDER_TRANSFER_INFO[] = "transferInfo";

// Files.
inline constexpr char FILE_TRANSFER_INFO[] = "transferInfo";
inline constexpr char FILE_DOWNLOAD_RESUME_FILE_INFO[] = "downloadResumeFileInfo";
inline constexpr char FILE_DOMAIN[] = "domain";
inline constexpr char FILE_RELAY[] = "relay";
inline constexpr char FILE_TRANSFER_UPLOAD_FILE_INFO[] = "transferUploadFileInfo";
inline constexpr char FILE_TRANSFER_UPLOAD_FILE_SLICE[] = "transferUploadFileSlice";
inline constexpr char FILE_SEND_RELAY_FILE_SLICE[] = "sendRelayFileSlice";
inline constexpr char FILE_TRANSFER_DOWNLOAD_FILE_INFO[] = "transferDownloadFileInfo";
inline constexpr char FILE_TRANSFER_DOWNLOAD_FILE_SLICE[] = "transferDownloadFileSlice";
inline constexpr char FILE_VIRTUAL_FILE_INFO[] = "virtualFileInfo";
inline constexpr char FILE_LAST_FOLDER[] = "lastFolder";

// Tables.
inline constexpr char TABLE_TRANSFER_BASE_INFO[] = "transferBaseInfo_table";
inline constexpr char TABLE_TRANSFER_INFO[] = "transferInfo_table";
inline constexpr char TABLE_DUPLICATION_INFO[] = "DuplicationInfo_table";
inline constexpr char TABLE_TRANSFER_OWNER[] = "transferOwner_table";
inline constexpr char TABLE_TRANSFER_FILE_INFO[] = "transferFileInfo_table";
inline constexpr char TABLE_TRANSFER_FILE_SLICE[] = "transferFileSlice_table";
inline constexpr char TABLE_SEND_RELAY_FILE_SLICE[] = "sendRelayFileSlice_table";
inline constexpr char TABLE_TRANSFER_DOWNLOAD_FILE_INFO[] = "transferDownloadFileInfo_table";
inline constexpr char TABLE_TRANSFER_DOWNLOAD_FILE_SLICE[] = "transferDownloadFileSlice_table";
inline constexpr char TABLE_DOWNLOAD_RESUME_FILE_INFO[] = "downloadResumeFileInfo_table";
inline constexpr char TABLE_VIRTUAL_FILE_INFO[] = "virtualFileInfo_table";
inline constexpr char TABLE_DOMAIN[] = "domain_table";
inline constexpr char TABLE_RELAY_FILE_LIST[] = "relayFileList_table";
inline constexpr char TABLE_LAST_FOLDER[] = "lastFolder_table";

// Columns of the store's own list.
inline constexpr char COLUMN_TRANSFER_ID[] = "transferId";
inline constexpr char COLUMN_UUID[] = "uuid";
inline constexpr char COLUMN_INSERT_ID[] = "insertId";
inline constexpr char COLUMN_IS_ALL_CHECK[] = "isAllCheck";
inline constexpr char COLUMN_DUPLICATION_TYPE[] = "duplicationType";
inline constexpr char COLUMN_VALUE[] = "value";
inline constexpr char COLUMN_INSERT_TIME[] = "insertTime";
// Owner records (with transferId): the account, in its stored form.
inline constexpr char COLUMN_REQUESTER[] = "requester";
// Send-relay slices.
inline constexpr char COLUMN_ID[] = "id";
inline constexpr char COLUMN_FILE_ID[] = "fileId";
inline constexpr char COLUMN_FILE_NAME[] = "fileName";
inline constexpr char COLUMN_FILE_SIZE[] = "fileSize";
inline constexpr char COLUMN_SERVER_FILE_NAME[] = "serverFileName";
inline constexpr char COLUMN_ENCRYPT_FILE[] = "encryptFile";
inline constexpr char COLUMN_IS_FOLDER[] = "isFolder";
inline constexpr char COLUMN_SUB_FOLER[] = "subFoler";
inline constexpr char COLUMN_START_OFFSET[] = "startOffset";
inline constexpr char COLUMN_SLICE_SIZE[] = "sliceSize";
inline constexpr char COLUMN_INTEGRITY_TYPE[] = "integrityType";
inline constexpr char COLUMN_INTEGRITY_VALUE[] = "integrityValue";
inline constexpr char COLUMN_VIRTUAL_FILE[] = "virtualFile";
// Domain resume list (with transferId).
inline constexpr char COLUMN_DOMAIN[] = "domain";
inline constexpr char COLUMN_FILE_INFO[] = "fileInfo";
inline constexpr char COLUMN_IS_UPLOAD[] = "isUpload";
inline constexpr char COLUMN_RESUME_ID[] = "resumeId";
inline constexpr char COLUMN_SITE[] = "site";
inline constexpr char COLUMN_USER_NAME[] = "userName";
// Relay file lists (with transferId and fileInfo).
inline constexpr char COLUMN_URL[] = "url";
inline constexpr char COLUMN_RETRY[] = "retry";
inline constexpr char COLUMN_FIRST_TRANSFER_TIME[] = "firstTransferTime";
inline constexpr char COLUMN_LAST_TRANSFER_TIME[] = "lastTransferTime";
// Last-folder records (with fileName, fileSize and transferId).
inline constexpr char COLUMN_FILE_PATH[] = "filePath";
inline constexpr char COLUMN_MONITORING_PATH[] = "MonitoringPath";
inline constexpr char COLUMN_MONITORING_URL[] = "MonitoringUrl";

}  // namespace store_names
