#pragma once
// Statements of the store files: creating tables, adding the columns of
// later versions, telling a table of another layout from one of ours, and
// running row statements whose failure goes to the error log.
//
// A table is described by its columns in order, each with the type text that
// follows its name in the table statement ("TEXT PRIMARY KEY", "INTEGER",
// "INTEGER DEFAULT 1"). Names are the store's constants; nothing else is put
// into these statements.
#include <cstddef>
#include <string>
#include <vector>

#include "store/SqliteFile.h"

// The plain column types of the tables.
namespace store_types {
inline constexpr char kText[] = "TEXT";
inline constexpr char kInteger[] = "INTEGER";
inline constexpr char kKeyText[] = "TEXT PRIMARY KEY";
}  // namespace store_types

struct StoreColumn {
  const char* name;
  const char* type;
};

// "CREATE TABLE IF NOT EXISTS <table>(<name> <type>, ...)"; false on failure
// (not logged: a table statement's failure is the open's result).
bool CreateStoreTable(CSqliteFile& file, const char* table, const StoreColumn* columns, size_t count);
template <size_t N>
bool CreateStoreTable(CSqliteFile& file, const char* table, const StoreColumn (&columns)[N]) {
  return CreateStoreTable(file, table, columns, N);
}

// "ALTER TABLE <table> ADD COLUMN <name> <type>" for each column, one at a
// time; a failure (the column exists already) is ignored and the next runs.
void AddStoreColumns(CSqliteFile& file, const char* table, const StoreColumn* columns, size_t count);
template <size_t N>
void AddStoreColumns(CSqliteFile& file, const char* table, const StoreColumn (&columns)[N]) {
  AddStoreColumns(file, table, columns, N);
}

// Makes sure an existing table has the layout the store reads and writes:
// every column of the table statement, with the same kind of type, and the
// same primary key. Later columns beyond those are fine (older files gain
// them through AddStoreColumns). A table of another layout that holds no row
// is dropped and made again (an error-log line names the file); one that
// holds rows is left as it is with an error-log line, and the result is false
// so that the store does not write into it.
bool EnsureStoreTableLayout(CSqliteFile& file, const char* table, const StoreColumn* columns, size_t count);
template <size_t N>
bool EnsureStoreTableLayout(CSqliteFile& file, const char* table, const StoreColumn (&columns)[N]) {
  return EnsureStoreTableLayout(file, table, columns, N);
}

// CreateStoreTable, then EnsureStoreTableLayout. A table of another layout
// that holds rows also closes the file, so that no operation writes into it.
bool MakeStoreTable(CSqliteFile& file, const char* table, const StoreColumn* columns, size_t count);
template <size_t N>
bool MakeStoreTable(CSqliteFile& file, const char* table, const StoreColumn (&columns)[N]) {
  return MakeStoreTable(file, table, columns, N);
}

// A row statement: SQLite's message goes to the error log on failure.
bool ExecuteLogged(CSqliteFile& file, const std::string& sql, const std::vector<SqlValue>& values = {});
bool QueryLogged(CSqliteFile& file, const std::string& sql, const std::vector<SqlValue>& values, SqlRows& rows);

// The number a count statement gives; 0 when it fails (logged) or gives
// no number.
int CountLogged(CSqliteFile& file, const std::string& sql, const std::vector<SqlValue>& values = {});

// Appends the page bounds to a query whose values are bound: count rows
// from offset; count <= 0 reads to the end ("LIMIT -1" when an offset needs
// a limit before it), an offset <= 0 starts at the first row.
void AppendPageClause(std::string& sql, std::vector<SqlValue>& bound, int offset, int count);

// One entry in the service's error log, with its time stamp; "\r\n" is
// added. Every store error goes through here.
void WriteStoreErrorLog(const std::string& text);
