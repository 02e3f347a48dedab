#pragma once
// Reading a large JSON text from outside (a listing page, a relay answer, a
// resume record) without a document of the whole text: most of such a text
// is one array - the root itself, or the array under one member of the root
// object - and its elements are built one at a time, handed to the caller
// and dropped. Of the rest only the root members the caller names are kept.
// The text is parsed in place: strings are decoded inside it and the values
// handed out point into it, so the text is the only copy of the answer.
//
// Same grammar and bounds as ParseBoundedJson: rapidjson's default grammar,
// parsed without recursion, refused beyond kMaxJsonNesting levels or with a
// number past the double range; the text is read up to its first NUL.
//
//   StreamedJsonText parsed;
//   const bool ok = ParseStreamedJson(text, "files", {"isFinish"}, parsed,
//                                     [&](const JsonValue& entry) { ... });
//
// Elements reach the callback while the text is read: a text that turns out
// broken further on has handed some out already (ok is then false).
#include <functional>
#include <initializer_list>
#include <string>

#include <rapidjson/document.h>

#include "common/JsonValue.h"

struct StreamedJsonText {
  enum class Root { kNone, kObject, kArray, kOther };
  Root root = Root::kNone;
  // A root object: the named members that were given (the first of a name
  // given twice is found first); an empty object for any other root. Its
  // strings point into the text.
  JsonDocument head;
  // A root object: whether it has the streamed member, and whether (its
  // first occurrence) is an array.
  bool streamedPresent = false;
  bool streamedIsArray = false;
};

// Parses text in place (it is changed; keep it while head is used).
// streamedMember: the root object's member whose array elements go to
// onElement (nullptr: none); the elements of a root array always do.
// keptMembers: the root object's members kept in head. False, with error
// when given, when the text is not valid JSON or passes a bound.
bool ParseStreamedJson(std::string& text, const char* streamedMember, std::initializer_list<const char*> keptMembers,
                       StreamedJsonText& parsed, const std::function<void(const JsonValue& element)>& onElement,
                       std::string* error = nullptr);
