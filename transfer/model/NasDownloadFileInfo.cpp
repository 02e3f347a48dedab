#include "transfer/model/NasDownloadFileInfo.h"

#include <cstring>

#include "common/StringConvert.h"
#include "transfer/model/FileRecordKeys.h"

void CNasDownloadFileInfo::SetValue(const char* key, const char* value) {
  CDownloadFileInfo::SetValue(key, value);
  if (key && std::strcmp(key, KEY_NAS_DOWNLOAD_FILE_PATH) == 0)
    SetNasDownloadFilePath(Utf8ToWide(value ? value : ""));
}
