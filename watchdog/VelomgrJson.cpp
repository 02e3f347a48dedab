#include "watchdog/VelomgrJson.h"

#include <cstdio>
#include <cstdlib>

namespace velomgr {

std::string JsonValueToString(const rapidjson::Value& value, const std::string& defaultValue) {
  if (value.IsString()) return std::string(value.GetString(), value.GetStringLength());
  if (value.IsBool()) return value.GetBool() ? "true" : "false";
  if (value.IsInt64()) return std::to_string(value.GetInt64());
  if (value.IsUint64()) return std::to_string(value.GetUint64());
  if (value.IsDouble()) {
    // The shortest form that reads back as the same double ("5543" for
    // 5543.0, "0.1" for 0.1); rapidjson holds no infinity or NaN.
    char text[32];
    for (int precision = 1; precision <= 17; ++precision) {
      std::snprintf(text, sizeof text, "%.*g", precision, value.GetDouble());
      if (std::strtod(text, nullptr) == value.GetDouble()) break;
    }
    return text;
  }
  return defaultValue;
}

}  // namespace velomgr
