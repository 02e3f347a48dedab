#include "common/JsonValue.h"

#include <locale>

#include <boost/lexical_cast.hpp>

#include "common/StringConvert.h"
#include "common/VeloJsonWriter.h"

namespace {

// A string value's characters up to the first NUL, as the system reads them.
template <typename Value>
std::basic_string<typename Value::Ch> StringOf(const Value& value) {
  return std::basic_string<typename Value::Ch>(value.GetString());
}

// Decimal text of a number value: unsigned 64-bit when it is a non-negative
// integer, signed 64-bit when a negative one, else the double as lexical_cast
// prints it ("%.*g", 17). Throws boost::bad_lexical_cast on failure.
template <typename Value>
std::string NumberText(const Value& value) {
  if (value.IsUint64()) return boost::lexical_cast<std::string>(value.GetUint64());
  if (value.IsInt64()) return boost::lexical_cast<std::string>(value.GetInt64());
  return boost::lexical_cast<std::string>(value.GetDouble());
}

// Text of a value in the value's own encoding; false when the kind has no
// text (null, array) or the conversion failed.
template <typename Value>
bool ValueText(const Value& value, std::basic_string<typename Value::Ch>& out) {
  using Str = std::basic_string<typename Value::Ch>;
  if (value.IsString()) {
    out = StringOf(value);
    return true;
  }
  if (value.IsBool()) {
    const char* text = value.GetBool() ? "true" : "false";
    out = Str(text, text + std::char_traits<char>::length(text));
    return true;
  }
  if (value.IsNumber()) {
    try {
      const std::string text = NumberText(value);
      out = Str(text.begin(), text.end());  // digits, signs, "inf", "nan": ASCII only
      return true;
    } catch (...) {
      return false;
    }
  }
  if (value.IsObject()) {
    out = VeloJsonText(value);
    // Only a refused value (a non-finite double inside) writes nothing.
    return !out.empty();
  }
  return false;
}

// boost::lexical_cast of a string value's text; false on failure.
template <typename T, typename Value>
bool CastString(const Value& value, T& out) {
  try {
    out = boost::lexical_cast<T>(StringOf(value));
    return true;
  } catch (...) {
    return false;
  }
}

// lexical_cast to an unsigned type accepts a leading "-" and wraps the value
// round ("-1" becomes the largest value); a negative text is out of range for
// an unsigned result and gives the default like any other out-of-range value.
template <typename Value>
bool CastUnsignedString(const Value& value, uint64_t& out) {
  const auto text = StringOf(value);
  if (!text.empty() && text[0] == '-') return false;
  return CastString(value, out);
}

template <typename Value>
int ToInt(const Value& value, int defaultValue) {
  if (value.IsInt()) return value.GetInt();
  int result = 0;
  if (value.IsString() && CastString(value, result)) return result;
  return defaultValue;
}

template <typename Value>
uint64_t ToUint64(const Value& value, uint64_t defaultValue) {
  if (value.IsUint64()) return value.GetUint64();
  uint64_t result = 0;
  if (value.IsString() && CastUnsignedString(value, result)) return result;
  return defaultValue;
}

template <typename Value>
bool ToBool(const Value& value, bool defaultValue) {
  using Ch = typename Value::Ch;
  if (value.IsBool()) return value.GetBool();
  if (value.IsString()) {
    auto text = StringOf(value);
    const std::locale locale;
    for (Ch& c : text) c = std::tolower(c, locale);
    static const Ch kFalse[] = {'f', 'a', 'l', 's', 'e', 0};
    return text != kFalse;
  }
  if (value.IsInt()) return value.GetInt() != 0 ? true : defaultValue;
  // Any other number (a double, an integer beyond 32 bits) is not read as a
  // flag: the caller's default.
  return defaultValue;
}

template <typename Value>
const Value& MemberOf(const Value& object, const typename Value::Ch* name) {
  static const Value kNull;
  if (!object.IsObject() || name == nullptr) return kNull;
  const auto member = object.FindMember(name);
  return member == object.MemberEnd() ? kNull : member->value;
}

}  // namespace

std::wstring WJsonValueToWString(const WJsonValue& value, std::wstring defaultValue) {
  std::wstring text;
  return ValueText(value, text) ? text : defaultValue;
}

std::string WJsonValueToString(const WJsonValue& value, std::string defaultValue) {
  std::wstring text;
  return ValueText(value, text) ? WideToUtf8(text) : defaultValue;
}

std::wstring JsonValueToWString(const JsonValue& value, std::wstring defaultValue) {
  std::string text;
  return ValueText(value, text) ? Utf8ToWide(text) : defaultValue;
}

std::string JsonValueToString(const JsonValue& value, std::string defaultValue) {
  std::string text;
  return ValueText(value, text) ? text : defaultValue;
}

int WJsonValueToInt(const WJsonValue& value, int defaultValue) {
  return ToInt(value, defaultValue);
}

int JsonValueToInt(const JsonValue& value, int defaultValue) {
  return ToInt(value, defaultValue);
}

int64_t WJsonValueToInt64(const WJsonValue& value, int64_t defaultValue) {
  if (value.IsInt64()) return value.GetInt64();
  int64_t result = 0;
  if (value.IsString() && CastString(value, result)) return result;
  return defaultValue;
}

uint64_t WJsonValueToUint64(const WJsonValue& value, uint64_t defaultValue) {
  return ToUint64(value, defaultValue);
}

uint64_t JsonValueToUint64(const JsonValue& value) { return ToUint64(value, 0); }

uint64_t JsonValueToUint64(const JsonValue& value, uint64_t defaultValue) { return ToUint64(value, defaultValue); }

float WJsonValueToFloat(const WJsonValue& value, float defaultValue) {
  try {
    if (value.IsString()) return boost::lexical_cast<float>(StringOf(value));
    if (!value.IsNumber()) return defaultValue;
    if (value.IsUint64()) return boost::lexical_cast<float>(value.GetUint64());
    if (value.IsInt64()) return boost::lexical_cast<float>(value.GetInt64());
    // A double beyond the float range fails the cast: the default.
    return boost::lexical_cast<float>(value.GetDouble());
  } catch (...) {
    return defaultValue;
  }
}

bool WJsonValueToBool(const WJsonValue& value, bool defaultValue) {
  return ToBool(value, defaultValue);
}

bool JsonValueToBool(const JsonValue& value, bool defaultValue) {
  return ToBool(value, defaultValue);
}

void CopyWJsonValue(const WJsonValue& source, WJsonValue& target,
                    WJsonDocument::AllocatorType& allocator) {
  if (source.IsString()) {
    const wchar_t* text = source.GetString();
    target.SetString(text, static_cast<rapidjson::SizeType>(std::char_traits<wchar_t>::length(text)),
                     allocator);
  } else if (source.IsBool()) {
    target.SetBool(source.GetBool());
  } else if (source.IsNull()) {
    target.SetNull();
  } else if (source.IsNumber()) {
    if (source.IsUint64())
      target.SetUint64(source.GetUint64());
    else if (source.IsInt64())
      target.SetInt64(source.GetInt64());
    else if (source.IsInt())
      target.SetInt(source.GetInt());
    else
      target.SetDouble(source.GetDouble());
  } else if (source.IsArray()) {
    target.SetArray();
    for (const auto& element : source.GetArray()) {
      WJsonValue copy;
      CopyWJsonValue(element, copy, allocator);
      target.PushBack(copy, allocator);
    }
  } else if (source.IsObject()) {
    target.SetObject();
    for (const auto& member : source.GetObject()) {
      WJsonValue name;
      WJsonValue copy;
      CopyWJsonValue(member.name, name, allocator);
      CopyWJsonValue(member.value, copy, allocator);
      target.AddMember(name, copy, allocator);
    }
  }
}

const WJsonValue& WJsonMember(const WJsonValue& object, const wchar_t* name) {
  return MemberOf(object, name);
}

const JsonValue& JsonMember(const JsonValue& object, const char* name) {
  return MemberOf(object, name);
}

std::wstring WJsonToText(const WJsonValue& value) { return VeloJsonText(value); }

std::string JsonToText(const JsonValue& value) { return VeloJsonText(value); }
