/*
 * Accepts the network storage path as a keyed text setting, after the base class has seen the same
 * pair.
 */
#include "transfer/model/NasDownloadFileInfo.h"

#include "common/StringConvert.h"
#include "transfer/model/FileRecordKeys.h"
#include "transfer/model/RecordValue.h"

void CNasDownloadFileInfo::SetValue(const char* key, const char* value) {
  CDownloadFileInfo::SetValue(key, value);
  if (key && record_value::Is(key, KEY_NAS_DOWNLOAD_FILE_PATH))
    SetNasDownloadFilePath(Utf8ToWide(value ? value : ""));
}
