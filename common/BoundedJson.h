#pragma once
// Parsing of JSON texts that arrive from outside (page requests, stored
// request texts, state files): rapidjson's default grammar, but parsed
// without recursion and refused beyond a nesting depth, so that a hostile
// text cannot exhaust the stack here or in the recursive copies and writers
// that later walk the value. The rule itself is platform/BoundedJsonParse.h.
#include <string>

#include <rapidjson/document.h>

#include "common/JsonValue.h"
#include "platform/BoundedJsonParse.h"

// Deepest nesting of arrays and objects accepted; real requests stay below ten.
inline constexpr size_t kMaxJsonNestingDepth = velo::platform::kMaxJsonNesting;

// Parses text into document. On failure the document is left null and error
// (when given) says why, e.g. "not valid JSON at offset 3: Missing a name for
// object member." or "JSON nested deeper than 128 levels".
bool ParseBoundedWJson(const std::wstring& text, WJsonDocument& document, std::string* error = nullptr);

// The same for UTF-8 text (state files and other narrow JSON); the whole
// text is parsed, embedded NUL bytes included.
bool ParseBoundedJson(const std::string& text, rapidjson::Document& document, std::string* error = nullptr);
