#pragma once
// The message table: user-facing titles and dialog texts keyed by "ID_" names.
// A new table holds the built-in English texts; a page may load a language
// table of its own, which then answers every lookup in their place (IDs it
// does not define give empty texts).
//
// Texts of a loaded table come from outside, so they are never used as
// printf formats: FormatText substitutes the placeholders itself and falls
// back to the built-in text when the loaded text's placeholders do not fit.
//
// Held through boost::shared_ptr by a job manager and read by its threads;
// every operation may be called from any thread.
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/JsonValue.h"

class CStringTable {
 public:
  // language "en", the built-in table.
  CStringTable();
  CStringTable(const CStringTable&) = delete;
  CStringTable& operator=(const CStringTable&) = delete;

  // Replaces the table by the JSON text tableText and the language code by
  // language. A text that does not parse (or is nested more than 128 levels
  // deep) returns false and leaves the table, the language code and the
  // table text as they were.
  bool LoadLanguage(const std::wstring& language, const std::wstring& tableText);

  // The text of id (a non-string value as WJsonValueToWString gives it);
  // empty when the table has no such ID.
  std::wstring GetText(const std::wstring& id) const;
  bool HasText(const std::wstring& id) const;

  // The text of id with its placeholders filled from args in order: "%s"
  // and "%d" each take the next argument as it is, "%%" gives "%", and any
  // other "%" is kept as written. A text whose placeholders do not match
  // args (count, or kinds where the ID has a built-in text) gives the
  // built-in text filled instead, or an empty text when that does not fit
  // either. An ID the table lacks gives an empty text, as GetText does.
  std::wstring FormatText(const std::wstring& id, const std::vector<std::wstring>& args) const;

  std::wstring GetLanguage() const;
  // The JSON text the current table was parsed from.
  std::wstring GetTableText() const;

  // The built-in English table as JSON text.
  static const std::wstring& BuiltInTableText();
  // The built-in text of id; empty when it has none.
  static std::wstring BuiltInText(const std::wstring& id);

 private:
  mutable std::shared_mutex mutex_;
  std::wstring language;  // guarded by mutex_
  WJsonDocument document;  // guarded by mutex_
  std::wstring text;       // guarded by mutex_
};
