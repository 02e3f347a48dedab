#pragma once
// CTrayRequestText: the text of one tray request, a compact JSON object with
// "action" first and the members in the order they are added, as UTF-8.
// Wide texts are converted to UTF-8; floats are widened to double and
// written in the shared writer's fixed form ("%.22f").
#include <cstdint>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>

#include "common/VeloJsonWriter.h"

class CTrayRequestText {
 public:
  explicit CTrayRequestText(const char* action);
  CTrayRequestText(const CTrayRequestText&) = delete;
  CTrayRequestText& operator=(const CTrayRequestText&) = delete;

  CTrayRequestText& Text(const char* key, const std::wstring& value);
  CTrayRequestText& Utf8(const char* key, const std::string& value);
  CTrayRequestText& Flag(const char* key, bool value);
  CTrayRequestText& Int(const char* key, int value);
  CTrayRequestText& Int64(const char* key, std::int64_t value);
  CTrayRequestText& Number(const char* key, float value);
  // The finished object.
  std::string Done();

 private:
  rapidjson::StringBuffer buffer_;
  CVeloJsonWriter<rapidjson::StringBuffer> writer_;
};
