#pragma once
// Lenient typed readers of rapidjson values: a missing member, a member of
// another kind or a failed conversion gives the caller's default; nothing
// throws. Wide documents hold UTF-32 here (wchar_t is 32 bits); narrow
// documents hold UTF-8.
#include <cstdint>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/encodings.h>

using WJsonEncoding = rapidjson::UTF32<wchar_t>;
using WJsonDocument = rapidjson::GenericDocument<WJsonEncoding>;
using WJsonValue = rapidjson::GenericValue<WJsonEncoding>;
using JsonDocument = rapidjson::Document;
using JsonValue = rapidjson::Value;

std::wstring WJsonValueToWString(const WJsonValue& value, std::wstring defaultValue);
std::string WJsonValueToString(const WJsonValue& value, std::string defaultValue);
std::wstring JsonValueToWString(const JsonValue& value, std::wstring defaultValue);
std::string JsonValueToString(const JsonValue& value, std::string defaultValue);
int WJsonValueToInt(const WJsonValue& value, int defaultValue);
int JsonValueToInt(const JsonValue& value, int defaultValue);
int64_t WJsonValueToInt64(const WJsonValue& value, int64_t defaultValue);
uint64_t WJsonValueToUint64(const WJsonValue& value, uint64_t defaultValue);
uint64_t JsonValueToUint64(const JsonValue& value);
uint64_t JsonValueToUint64(const JsonValue& value, uint64_t defaultValue);
float WJsonValueToFloat(const WJsonValue& value, float defaultValue);
bool WJsonValueToBool(const WJsonValue& value, bool defaultValue);
bool JsonValueToBool(const JsonValue& value, bool defaultValue);
// Member lookup with the meaning the callers rely on: a missing member, or a
// lookup in a value that is not an object, reads as a null value (so every
// accessor above gives its default). rapidjson's own operator[] asserts on a
// missing member in builds without NDEBUG and reads garbage from a non-object;
// use these wherever the member may be absent.
const WJsonValue& WJsonMember(const WJsonValue& object, const wchar_t* name);
const JsonValue& JsonMember(const JsonValue& object, const char* name);

// Deep copy of source into target; target owns all its storage in the
// document that owns allocator.
void CopyWJsonValue(const WJsonValue& source, WJsonValue& target,
                    WJsonDocument::AllocatorType& allocator);

// Compact JSON text of a value as the system writes it: every double printed
// with "%.22f". Use these wherever the system writes JSON with rapidjson.
std::wstring WJsonToText(const WJsonValue& value);
std::string JsonToText(const JsonValue& value);
