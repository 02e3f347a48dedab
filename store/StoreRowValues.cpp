/*
 * Gathers one row's columns in call order and turns them into an upsert with numbered placeholders
 * and the values to bind. A text that cannot be coded does not stop the gathering, so a caller has
 * to ask Failed() before it runs the statement. The free functions read integers, shorten
 * durations and log rows that do not convert.
 */
#include "store/StoreRowValues.h"

#include <charconv>
#include <cstring>

#include "store/StoreStatements.h"
#include "transfer/model/RecordProtection.h"

void StoreRowValues::Coded(const char* column, const std::wstring& text) {
  const std::string coded = EncryptRecordText(keyText_, text);
  // An empty result counts as a failure only when the text was not empty. The first failing column
  // stays recorded, and the value is appended either way.
  if (coded.empty() && !text.empty() && failed_ == nullptr) failed_ = column;
  columns_.emplace_back(column, SqlValue(coded));
}

void StoreRowValues::CodedString(const char* column, const std::string& text) {
  const std::string coded = EncryptRecordString(keyText_, text);
  if (coded.empty() && !text.empty() && failed_ == nullptr) failed_ = column;
  columns_.emplace_back(column, SqlValue(coded));
}

std::string StoreRowValues::UpsertStatement(const std::string& table, const char* keyColumn,
                                            std::initializer_list<const char*> kept,
                                            std::vector<SqlValue>& bound) const {
  std::string names, marks, updates;
  bound.clear();
  for (const auto& [column, value] : columns_) {
    if (!bound.empty()) {
      names += ", ";
      marks += ", ";
    }
    bound.push_back(value);
    names += column;
    // The value was just pushed, so the size is its placeholder number, counted from 1. Columns a,
    // b, c with b kept give values(?1, ?2, ?3) and assignments for a and c.
    marks += "?" + std::to_string(bound.size());
    bool keep = false;
    for (const char* name : kept) keep = keep || std::strcmp(name, column) == 0;
    if (keep) continue;
    if (!updates.empty()) updates += ", ";
    updates += std::string(column) + " = excluded." + column;
  }
  return "INSERT INTO " + table + "(" + names + ") values(" + marks + ") ON CONFLICT(" + keyColumn +
         ") DO UPDATE SET " + updates;
}

bool ReadStoreInteger(const std::string& text, int64_t& value) {
  const char* end = text.data() + text.size();
  // Parsing stops at the first character that does not fit: "12x" returns false although value
  // already holds 12, so value must not be used after a false.
  const auto [at, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && at == end && !text.empty();
}

int64_t StoreMilliseconds(const boost::posix_time::time_duration& duration) {
  // The division drops the remainder: 2999 microseconds give 2.
  return duration.is_special() ? 0 : duration.total_microseconds() / 1000;
}

void LogUnreadableStoreRow(const char* operation, const std::string& transferId, const std::exception& error) {
  WriteStoreErrorLog(std::string(operation) + " " + transferId + ": a stored file record does not convert (" +
                     error.what() + "); it reads as absent");
}
