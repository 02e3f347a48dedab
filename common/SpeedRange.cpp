#include "common/SpeedRange.h"

namespace {

// Member of an object, or null when absent (or when the element is not an
// object at all, which then reads as a band of defaults).
const WJsonValue* FindPresent(const WJsonValue& element, const wchar_t* key) {
  if (!element.IsObject()) return nullptr;
  const auto it = element.FindMember(key);
  if (it == element.MemberEnd() || it->value.IsNull()) return nullptr;
  return &it->value;
}

// Bounds are written back as doubles ("%.22f"), so a number is taken as it
// is; only other kinds go through the integer rule (a numeric text, else 0).
double ReadBound(const WJsonValue& value) {
  if (value.IsNumber()) return value.GetDouble();
  return WJsonValueToInt(value, 0);
}

}  // namespace

void ParseSpeedRangeList(SpeedRangeList& list, const WJsonValue& value) {
  if (!value.IsArray()) return;
  for (const auto& element : value.GetArray()) {
    SpeedRange range;
    if (const auto* v = FindPresent(element, L"minMBytePerSecond")) range.minMBytePerSecond = ReadBound(*v);
    if (const auto* v = FindPresent(element, L"maxMBytePerSecond")) range.maxMBytePerSecond = ReadBound(*v);
    if (const auto* v = FindPresent(element, L"value")) range.value = WJsonValueToInt(*v, 0);
    list.push_back(range);
  }
}

void WriteSpeedRange(const SpeedRange& range, WJsonDocument::AllocatorType& allocator,
                     WJsonValue& target) {
  target.SetObject();
  target.AddMember(L"minMBytePerSecond", WJsonValue(range.minMBytePerSecond), allocator);
  target.AddMember(L"maxMBytePerSecond", WJsonValue(range.maxMBytePerSecond), allocator);
  target.AddMember(L"value", WJsonValue(range.value), allocator);
}
