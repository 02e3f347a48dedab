#include "common/BoundedJson.h"

bool ParseBoundedWJson(const std::wstring& text, WJsonDocument& document, std::string* error) {
  // Up to the first NUL, as the wide texts always were read.
  return velo::platform::ParseJsonBounded(text.c_str(), std::char_traits<wchar_t>::length(text.c_str()),
                                          document, error);
}

bool ParseBoundedJson(const std::string& text, rapidjson::Document& document, std::string* error) {
  return velo::platform::ParseJsonBounded(text.data(), text.size(), document, error);
}
