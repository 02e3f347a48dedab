#pragma once
// The watermark settings of a page upload ("watermark" of the request): the
// address of the watermark picture, where it goes on the image, and which
// entries of the request's "files" array (0-based positions) get it. Held by
// boost::shared_ptr in the page upload record, under its watermark lock.
// Reading the settings never fails: a missing or mistyped member gives its
// default. Fetching and composing the picture belong to the page upload job.
#include <cstdint>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>

#include "common/JsonValue.h"

enum eWaterMarkPosition : int32_t {
  WATERMARK_POSITION_START = 0,   // left / top: no (known) word given
  WATERMARK_POSITION_CENTER = 1,  // "CENTER" / "MIDDLE"
  WATERMARK_POSITION_END = 2,     // "RIGHT" / "BOTTOM"
};

class CWaterMarkInfo {
 public:
  CWaterMarkInfo() = default;
  // Reads "url", "position_x" ("CENTER", "RIGHT"), "position_y" ("MIDDLE",
  // "BOTTOM"; words compared exactly, case included) and "index".
  explicit CWaterMarkInfo(const WJsonValue& object);
  static boost::shared_ptr<CWaterMarkInfo> ReadJson(const WJsonValue& object);

  std::wstring url;
  int32_t positionX = WATERMARK_POSITION_START;
  int32_t positionY = WATERMARK_POSITION_START;
  std::set<int32_t> indexes;
};

// The "index" member of a watermark or thumbnail setting: when it is an array,
// each element read as an int (a numeric text converts, anything else is 0).
std::set<int32_t> ReadFileIndexes(const WJsonValue& object);
