#pragma once
// What the job builders hand to the file list to be turned into records: one
// upload entry names a local file or folder, one download entry describes one
// remote file. Plain values, filled by the caller; the key and initialisation
// vector pointers are borrowed for the call only.
#include <cstdint>
#include <memory>
#include <string>

#include "common/JsonValue.h"
#include "platform/FileAccount.h"

struct UploadFileEntry {
  // Record type for CreateUploadFileInfo: 1 encrypt, 2 compress, other plain.
  int type = 0;
  // Transfer-server URL: one URL or a JSON array of URLs as text.
  std::wstring url;
  std::wstring viaUrl;  // relay URL, may be empty
  std::wstring path;    // local file or folder
  // Size recorded for a single file when readSizeFromDisk is false.
  uint64_t fileSize = 0;
  bool readSizeFromDisk = true;
  // Name at the destination of a single file; empty keeps its own name.
  std::wstring newFileName;
  // Members added to the records' postData and mrtInfo maps; a null value
  // (the default) or anything but an object adds nothing.
  const WJsonValue* postData = nullptr;
  const WJsonValue* mrtInfo = nullptr;
  // Folder names are formed against the parent of the base folder.
  bool includeTopFolderName = false;
  bool isCompress = false;
  bool usePresignedUrl = false;
  bool pageFileFlag = false;
  const unsigned char* key = nullptr;  // 32 bytes, for an encrypting record
  const unsigned char* iv = nullptr;   // 16 bytes
  // Folder against which folder names are formed; empty = the path itself.
  std::wstring basePath;
  std::wstring rootFolderName;
  std::string rowId;
  std::string controlId;
  // Whose rights the path is looked at, walked and later read with (the
  // records' source account); null: the service's own.
  std::shared_ptr<const velo::platform::FileAccount> account;
};

struct DownloadFileEntry {
  // Record type for CreateDownloadFileInfo: 1 decrypt, 2 decompress, 3 NAS,
  // other plain.
  int type = 0;
  std::wstring url;  // one URL or a JSON array of URLs as text
  std::wstring viaUrl;
  // Both the record's file name and its name at the destination.
  std::wstring fileName;
  // Both the record's size and its first announced size.
  uint64_t fileSize = 0;
  std::string uniqueId;  // empty = a new one
  bool isTempSize = false;
  std::wstring downloadPath;  // target folder
  // Sub-folder of the file inside the transfer, as the peer names it.
  std::wstring folderName;
  bool isFolder = false;
  const WJsonValue* postData = nullptr;
  const WJsonValue* mrtInfo = nullptr;
  std::string rowId;  // empty = the uniqueId
  std::string controlId;
  bool isCompress = false;
  bool usePresignedUrl = false;
  bool execute = false;
  const unsigned char* key = nullptr;  // 32 bytes, for a decrypting record
  const unsigned char* iv = nullptr;   // 16 bytes
  std::wstring serverHost;
  std::wstring serverId;
  std::wstring serverGroupId;
  std::wstring serverLatitude;
  std::wstring serverLongitude;
};
