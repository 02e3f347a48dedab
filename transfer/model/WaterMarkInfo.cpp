/*
 * Turns the watermark settings of a page request into a CWaterMarkInfo; ReadFileIndexes is a free
 * function because it needs only the JSON object that holds the positions.
 */
#include "transfer/model/WaterMarkInfo.h"

CWaterMarkInfo::CWaterMarkInfo(const WJsonValue& object)
    : url(WJsonValueToWString(WJsonMember(object, L"url"), L"")), indexes(ReadFileIndexes(object)) {
  // An unmatched word such as "LEFT" or "center" keeps the START given by the member's
  // initializer.
  const std::wstring x = WJsonValueToWString(WJsonMember(object, L"position_x"), L"");
  if (x == L"CENTER") {
    positionX = WATERMARK_POSITION_CENTER;
  } else if (x == L"RIGHT") {
    positionX = WATERMARK_POSITION_END;
  }
  const std::wstring y = WJsonValueToWString(WJsonMember(object, L"position_y"), L"");
  if (y == L"MIDDLE") {
    positionY = WATERMARK_POSITION_CENTER;
  } else if (y == L"BOTTOM") {
    positionY = WATERMARK_POSITION_END;
  }
}

boost::shared_ptr<CWaterMarkInfo> CWaterMarkInfo::ReadJson(const WJsonValue& object) {
  return boost::shared_ptr<CWaterMarkInfo>(new CWaterMarkInfo(object));
}

std::set<int32_t> ReadFileIndexes(const WJsonValue& object) {
  std::set<int32_t> indexes;
  const WJsonValue& index = WJsonMember(object, L"index");
  if (!index.IsArray()) return indexes;
  // The set sorts and merges the positions: [2, 2, 1] gives {1, 2}.
  for (const auto& element : index.GetArray()) indexes.insert(WJsonValueToInt(element, 0));
  return indexes;
}
