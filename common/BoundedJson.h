#pragma once
// Parsing of JSON texts that arrive from outside (page requests, stored
// request texts): rapidjson's default grammar, but parsed without recursion
// and refused beyond a nesting depth, so that a hostile text cannot exhaust
// the stack here or in the recursive copies and writers that later walk the
// value.
#include <string>

#include "common/JsonValue.h"

// Deepest nesting of arrays and objects accepted; real requests stay below ten.
inline constexpr size_t kMaxJsonNestingDepth = 128;

// Parses text into document. On failure the document is left null and error
// (when given) says why, e.g. "not valid JSON at offset 3: Missing a name for
// object member." or "JSON nested deeper than 128 levels".
bool ParseBoundedWJson(const std::wstring& text, WJsonDocument& document, std::string* error = nullptr);
