/*
 * Builds one JSON object piece by piece in a string buffer: the constructor opens it, each adder
 * appends a key with its value and returns the object for chaining, and Done closes it. Done
 * therefore comes once and last. Nothing here checks for a key added twice.
 */
#include "tray/TrayRequestText.h"

#include <cmath>

#include "common/StringConvert.h"

// The writer works on buffer_, which is declared first and so is constructed before it. The action
// must not be null, as it becomes a std::string.
CTrayRequestText::CTrayRequestText(const char* action) : writer_(buffer_) {
  writer_.StartObject();
  Utf8("action", action);
}

CTrayRequestText& CTrayRequestText::Text(const char* key, const std::wstring& value) {
  return Utf8(key, WideToUtf8(value));
}

CTrayRequestText& CTrayRequestText::Utf8(const char* key, const std::string& value) {
  writer_.Key(key);
  writer_.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  return *this;
}

CTrayRequestText& CTrayRequestText::Flag(const char* key, bool value) {
  writer_.Key(key);
  writer_.Bool(value);
  return *this;
}

CTrayRequestText& CTrayRequestText::Int(const char* key, int value) {
  writer_.Key(key);
  writer_.Int(value);
  return *this;
}

CTrayRequestText& CTrayRequestText::Int64(const char* key, std::int64_t value) {
  writer_.Key(key);
  writer_.Int64(value);
  return *this;
}

CTrayRequestText& CTrayRequestText::Number(const char* key, float value) {
  writer_.Key(key);
  // An infinity or NaN has no JSON form; the tray gets 0 rather than a
  // broken request.
  const double widened = static_cast<double>(value);
  // Widening keeps the float's exact value: 0.1f is passed on as about 0.10000000149, not 0.1.
  writer_.Double(std::isfinite(widened) ? widened : 0.0);
  return *this;
}

std::string CTrayRequestText::Done() {
  writer_.EndObject();
  return std::string(buffer_.GetString(), buffer_.GetSize());
}
