#pragma once
// The values of one row a store writes, column by column, with its coded
// texts made through the column codec (transfer/model/RecordProtection.h)
// under one key text, and the upsert statement that writes them.
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "store/SqliteFile.h"

class StoreRowValues {
 public:
  explicit StoreRowValues(std::string keyText) : keyText_(std::move(keyText)) {}

  void Plain(const char* column, SqlValue value) { columns_.emplace_back(column, std::move(value)); }
  void Flag(const char* column, bool value) { Plain(column, SqlValue::Integer(value ? 1 : 0)); }
  // Coded forms of wide and narrow text. A text that is not empty but gets
  // no coded form (no install secret) marks the row as failed: it would be
  // lost.
  void Coded(const char* column, const std::wstring& text);
  void CodedString(const char* column, const std::string& text);

  // The first column that could not be coded, or null.
  const char* Failed() const { return failed_; }

  // "INSERT INTO <table>(<columns>) values(?1, ...) ON CONFLICT(<key>) DO
  // UPDATE SET <column> = excluded.<column>, ..." for every column but those
  // kept, which an existing row keeps; bound receives the values in order.
  std::string UpsertStatement(const std::string& table, const char* keyColumn,
                              std::initializer_list<const char*> kept, std::vector<SqlValue>& bound) const;

 private:
  std::string keyText_;
  std::vector<std::pair<const char*, SqlValue>> columns_;
  const char* failed_ = nullptr;
};

// The whole text as a decimal integer; false otherwise.
bool ReadStoreInteger(const std::string& text, int64_t& value);

// Whole milliseconds of a duration, 0 while it is not set.
int64_t StoreMilliseconds(const boost::posix_time::time_duration& duration);

// The error-log line of a stored file record that does not convert and so
// reads as absent.
void LogUnreadableStoreRow(const char* operation, const std::string& transferId, const std::exception& error);
