/*
 * Turns one JSON thumbnail setting into a plain value, with defaults for what is absent;
 * ReadFileIndexes supplies the file positions.
 */
#include "transfer/model/ThumbnailInfo.h"

#include <string>

#include "transfer/model/WaterMarkInfo.h"

ThumbnailInfo ReadThumbnailInfo(const WJsonValue& object) {
  ThumbnailInfo info;
  info.width = WJsonValueToInt(WJsonMember(object, L"width"), 0);
  info.height = WJsonValueToInt(WJsonMember(object, L"height"), 0);
  const std::wstring baseLine = WJsonValueToWString(WJsonMember(object, L"baseLine"), L"");
  // No final else: "auto" in lower case matches nothing and keeps the struct's
  // THUMBNAIL_BASELINE_NONE.
  if (baseLine == L"VERTICAL") {
    info.baseLine = THUMBNAIL_BASELINE_VERTICAL;
  } else if (baseLine == L"HORIZONTAL") {
    info.baseLine = THUMBNAIL_BASELINE_HORIZONTAL;
  } else if (baseLine == L"AUTO") {
    info.baseLine = THUMBNAIL_BASELINE_AUTO;
  }
  info.indexes = ReadFileIndexes(object);
  return info;
}
