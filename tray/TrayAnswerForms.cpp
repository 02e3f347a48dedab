/*
 * Turns the tray's answer texts into flags, lists and numbers, with malformed input giving false,
 * an empty list or 0 instead of an error.
 */
#include "tray/TrayAnswerForms.h"

#include <cstdint>

#include "common/BoundedJson.h"
#include "common/JsonValue.h"

bool TrayAnswerIsTrue(const std::string& answer) { return answer == "true"; }

bool ParseTrayAnswerObject(const std::string& answer, rapidjson::Document& document) {
  // Tray answers come from outside: parsed with the depth bound.
  return ParseBoundedJson(answer, document) && document.IsObject();
}

bool TrayAnswerValueFlag(const std::string& answer) {
  rapidjson::Document document;
  return ParseTrayAnswerObject(answer, document) && JsonValueToBool(JsonMember(document, "value"), false);
}

std::vector<std::wstring> TrayAnswerTextList(const std::string& answer) {
  std::vector<std::wstring> texts;
  rapidjson::Document document;
  // Text that does not parse and JSON that is no array both give the empty list.
  if (!ParseBoundedJson(answer, document) || !document.IsArray()) return texts;
  for (const auto& element : document.GetArray()) {
    std::wstring text = JsonValueToWString(element, L"");
    if (!text.empty()) texts.push_back(std::move(text));
  }
  return texts;
}

int TrayAnswerInteger(const std::string& answer) {
  size_t at = 0;
  const bool negative = !answer.empty() && answer[0] == '-';
  if (!answer.empty() && (answer[0] == '-' || answer[0] == '+')) at = 1;
  // Covers the empty text and a lone sign.
  if (at == answer.size()) return 0;
  int64_t value = 0;
  for (; at < answer.size(); ++at) {
    const char c = answer[at];
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
    // Checked at each digit, so the 64-bit value cannot overflow however long the text is.
    // 2147483648 itself passes, since "-2147483648" is valid.
    if (value > 2147483648LL) return 0;
  }
  if (negative) value = -value;
  // Turns away 2147483648 without a minus, which the loop let through.
  if (value > INT32_MAX || value < INT32_MIN) return 0;
  return static_cast<int>(value);
}
