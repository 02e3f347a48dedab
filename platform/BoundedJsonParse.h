#pragma once
// rapidjson's default grammar, parsed without recursion and refused beyond a
// nesting depth, for every JSON text that comes from outside or from a file
// someone else could have written (state files, requests). rapidjson's own
// parser and the writers and copies that later walk a value recurse once per
// level, so a deeply nested text would otherwise exhaust the stack.
// Header only, so that every layer (the platform's own stores included) uses
// the one rule; common/BoundedJson.h gives the forms the other layers call.
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

namespace velo::platform {

// Deepest nesting of arrays and objects accepted; real texts stay below ten.
inline constexpr size_t kMaxJsonNesting = 128;

// Depth of the deepest array or object in value (1 for a flat object, 0 for a
// scalar), counted without recursion; stops counting past limit.
template <typename Encoding, typename Allocator>
size_t JsonNestingDepth(const rapidjson::GenericValue<Encoding, Allocator>& root,
                        size_t limit = kMaxJsonNesting) {
  using Value = rapidjson::GenericValue<Encoding, Allocator>;
  size_t deepest = 0;
  std::vector<std::pair<const Value*, size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->IsArray() && !value->IsObject()) continue;
    if (depth > deepest) deepest = depth;
    if (deepest > limit) break;
    if (value->IsArray()) {
      for (const auto& element : value->GetArray()) pending.emplace_back(&element, depth + 1);
    } else {
      for (const auto& member : value->GetObject()) pending.emplace_back(&member.value, depth + 1);
    }
  }
  return deepest;
}

// True when some number of the value is not finite: rapidjson reads a
// number just past the double range (2.5e308) as infinity instead of
// refusing it, and the writers cannot write infinity back as JSON.
template <typename Encoding, typename Allocator>
bool HasNonFiniteNumber(const rapidjson::GenericValue<Encoding, Allocator>& root) {
  using Value = rapidjson::GenericValue<Encoding, Allocator>;
  std::vector<const Value*> pending{&root};
  while (!pending.empty()) {
    const Value* value = pending.back();
    pending.pop_back();
    if (value->IsDouble() && !std::isfinite(value->GetDouble())) return true;
    if (value->IsArray()) {
      for (const auto& element : value->GetArray()) pending.push_back(&element);
    } else if (value->IsObject()) {
      for (const auto& member : value->GetObject()) pending.push_back(&member.value);
    }
  }
  return false;
}

// Parses length characters of text into document (wide texts: up to their
// first NUL, which must come at or before length). On failure the document
// is left null and error (when given) says why: "not valid JSON at offset 3:
// Missing a name for object member." or "JSON nested deeper than 128
// levels" or "JSON number too big to be stored in double". A document with
// the default pool allocator frees a deep value without recursion, so a
// refused text is also dropped safely.
template <typename Document>
bool ParseJsonBounded(const typename Document::Ch* text, size_t length, Document& document,
                      std::string* error = nullptr) {
  Document parsed;
  if constexpr (sizeof(typename Document::Ch) == 1) {
    parsed.template Parse<rapidjson::kParseIterativeFlag>(text, length);
  } else {
    // rapidjson reads a counted text of wider units as bytes; wide texts are
    // parsed up to their NUL instead (text must be NUL-terminated there).
    (void)length;
    parsed.template Parse<rapidjson::kParseIterativeFlag>(text);
  }
  if (parsed.HasParseError()) {
    if (error != nullptr) {
      *error = "not valid JSON at offset " + std::to_string(parsed.GetErrorOffset()) + ": " +
               rapidjson::GetParseError_En(parsed.GetParseError());
    }
    document.SetNull();
    return false;
  }
  if (JsonNestingDepth(parsed) > kMaxJsonNesting) {
    if (error != nullptr) *error = "JSON nested deeper than " + std::to_string(kMaxJsonNesting) + " levels";
    document.SetNull();
    return false;
  }
  if (HasNonFiniteNumber(parsed)) {
    if (error != nullptr) *error = "JSON number too big to be stored in double";
    document.SetNull();
    return false;
  }
  document.Swap(parsed);
  return true;
}

}  // namespace velo::platform
