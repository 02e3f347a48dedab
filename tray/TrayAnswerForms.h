#pragma once
// How the answers of the tray's one-shot exchanges become results. Every
// reader takes the answer text as the tray sent it (empty after a failed
// exchange) and never throws.
#include <string>
#include <vector>

#include <rapidjson/document.h>

// The text of the operations that return text when no tray could be had.
inline constexpr wchar_t kTrayNotConnectedText[] = L"{\"value\": false, \"error\":\"not connect tray\"}";
// What InsertDirectoryMonitor returns once the request was written.
inline constexpr wchar_t kTrayValueTrueText[] = L"{\"value\": true}";
// The error text of a version answer that gives no version.
inline constexpr wchar_t kTrayInfoParsingFailed[] = L"info parsing failed";

// T: exactly the four characters "true".
bool TrayAnswerIsTrue(const std::string& answer);
// The answer as a JSON object (an object or array with nothing around it
// but white space); false for anything else, arrays included.
bool ParseTrayAnswerObject(const std::string& answer, rapidjson::Document& document);
// V: the object's "value" read as a flag (a text is false only when it
// reads "false" in any case); false when the answer is no object.
bool TrayAnswerValueFlag(const std::string& answer);
// L: the texts of a JSON array's elements, the empty ones left out.
std::vector<std::wstring> TrayAnswerTextList(const std::string& answer);
// I: an optional sign and decimal digits within 32 bits; 0 otherwise.
int TrayAnswerInteger(const std::string& answer);
