#include "common/BoundedJson.h"

#include <utility>
#include <vector>

#include <rapidjson/error/en.h>

namespace {

size_t NestingDepth(const WJsonValue& root) {
  size_t deepest = 0;
  std::vector<std::pair<const WJsonValue*, size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->IsArray() && !value->IsObject()) continue;
    if (depth > deepest) deepest = depth;
    if (deepest > kMaxJsonNestingDepth) break;
    if (value->IsArray()) {
      for (const auto& element : value->GetArray()) pending.emplace_back(&element, depth + 1);
    } else {
      for (const auto& member : value->GetObject()) pending.emplace_back(&member.value, depth + 1);
    }
  }
  return deepest;
}

}  // namespace

bool ParseBoundedWJson(const std::wstring& text, WJsonDocument& document, std::string* error) {
  WJsonDocument parsed;
  parsed.Parse<rapidjson::kParseIterativeFlag>(text.c_str());
  if (parsed.HasParseError()) {
    if (error != nullptr) {
      *error = "not valid JSON at offset " + std::to_string(parsed.GetErrorOffset()) + ": " +
               rapidjson::GetParseError_En(parsed.GetParseError());
    }
    document.SetNull();
    return false;
  }
  if (NestingDepth(parsed) > kMaxJsonNestingDepth) {
    if (error != nullptr) *error = "JSON nested deeper than " + std::to_string(kMaxJsonNestingDepth) + " levels";
    document.SetNull();
    return false;
  }
  document.Swap(parsed);
  return true;
}
