#pragma once
// One thumbnail setting of a page upload (an element of the request's
// "thumbnail" array): the requested size, how the aspect ratio is kept, and
// which entries of the "files" array (0-based positions) get the thumbnail.
// Held by value in the page upload record's list, under its thumbnail lock.
// Scaling and writing the images belong to the page upload job.
#include <cstdint>
#include <set>

#include "common/JsonValue.h"

enum eThumbnailBaseLine : int32_t {
  THUMBNAIL_BASELINE_VERTICAL = 0,    // "VERTICAL": scale to the height
  THUMBNAIL_BASELINE_HORIZONTAL = 1,  // "HORIZONTAL": scale to the width
  THUMBNAIL_BASELINE_AUTO = 2,        // "AUTO": by the longer side
  THUMBNAIL_BASELINE_NONE = 3,        // none given: exactly width x height
};

struct ThumbnailInfo {
  int32_t width = 0;
  int32_t height = 0;
  int32_t baseLine = THUMBNAIL_BASELINE_NONE;
  std::set<int32_t> indexes;
};

// Reads "width", "height" (ints, default 0), "baseLine" (words compared
// exactly; any other text or none gives THUMBNAIL_BASELINE_NONE) and "index".
// A value that is not an object gives all defaults. Never fails.
ThumbnailInfo ReadThumbnailInfo(const WJsonValue& object);
