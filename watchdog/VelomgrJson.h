#pragma once
// velomgr's own reading of a JSON value as text. velomgr keeps its rule apart
// from the agent's (which writes an object out as JSON text): here only
// scalars have a text.
#include <string>

#include <rapidjson/document.h>

namespace velomgr {

// A string gives its text, true and false give "true" and "false", an
// integer (signed or unsigned 64-bit) or a double gives its decimal text;
// null, an array and an object give the default. Never fails.
std::string JsonValueToString(const rapidjson::Value& value, const std::string& defaultValue);

}  // namespace velomgr
