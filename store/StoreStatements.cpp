/*
 * Builds and checks tables from arrays of StoreColumn, and runs row statements whose errors go to
 * the log. MakeStoreTable ties the table part together: the create leaves an existing table
 * untouched whatever its columns are, so the layout is compared afterwards, and a table that does
 * not fit is either made again or refused. The row helpers wrap Execute and Query, and CountLogged
 * builds on QueryLogged.
 */
#include "store/StoreStatements.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "common/VeloLog.h"
#include "store/StoreRowValues.h"

namespace {

// The type word of a column's type text, upper case: "INTEGER DEFAULT 1"
// gives "INTEGER".
std::string TypeWord(const std::string& type) {
  // Without a space find gives npos, and the whole text is the word.
  std::string word = type.substr(0, type.find(' '));
  // The unsigned char parameter matters: toupper is undefined for negative char values.
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return word;
}

// The search is case-sensitive, so column arrays must spell the key words in capitals.
bool IsPrimaryKey(const char* type) { return std::string(type).find("PRIMARY KEY") != std::string::npos; }

// Why the table differs from the columns, empty when it does not.
std::string LayoutDifference(const std::vector<SqlColumnInfo>& actual, const StoreColumn* columns,
                             size_t count) {
  // The first difference found is the one reported. Just the type word is compared, so a declared
  // "INTEGER DEFAULT 1" fits an actual "INTEGER", and a changed default goes unnoticed.
  for (size_t i = 0; i < count; ++i) {
    const auto found = std::find_if(actual.begin(), actual.end(),
                                    [&](const SqlColumnInfo& c) { return c.name == columns[i].name; });
    if (found == actual.end()) return std::string("no column ") + columns[i].name;
    if (TypeWord(found->type) != TypeWord(columns[i].type))
      return std::string("column ") + columns[i].name + " is " + found->type;
    if (found->primaryKey != IsPrimaryKey(columns[i].type))
      return std::string("column ") + columns[i].name + (found->primaryKey ? " is" : " is not") + " the key";
  }
  // Our own columns were compared above, so this pass catches a key column we do not list, as in a
  // key over two columns. Extra columns outside the key are accepted.
  for (const auto& column : actual) {
    if (!column.primaryKey) continue;
    const bool ours = std::any_of(columns, columns + count, [&](const StoreColumn& c) {
      return column.name == c.name && IsPrimaryKey(c.type);
    });
    if (!ours) return "column " + column.name + " is the key";
  }
  return std::string();
}

}  // namespace

bool CreateStoreTable(CSqliteFile& file, const char* table, const StoreColumn* columns, size_t count) {
  std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + table + "(";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) sql += ", ";
    // SQLite binds values but not names or types, so both become part of the statement text.
    sql += std::string(columns[i].name) + " " + columns[i].type;
  }
  sql += ")";
  return file.Execute(sql);
}

// One statement per column keeps a column that exists already from holding back the ones after it.
void AddStoreColumns(CSqliteFile& file, const char* table, const StoreColumn* columns, size_t count) {
  for (size_t i = 0; i < count; ++i)
    file.Execute(std::string("ALTER TABLE ") + table + " ADD COLUMN " + columns[i].name + " " + columns[i].type);
}

bool EnsureStoreTableLayout(CSqliteFile& file, const char* table, const StoreColumn* columns, size_t count) {
  std::vector<SqlColumnInfo> actual;
  if (!file.TableColumns(table, actual)) return false;
  const std::string difference = LayoutDifference(actual, columns, count);
  if (difference.empty()) return true;
  const int64_t rows = file.QueryInt64(std::string("SELECT COUNT(*) FROM ") + table);
  // Nothing but an exact zero leads on to the drop; any other number keeps the table.
  if (rows != 0) {
    WriteStoreErrorLog(file.GetPath() + ": table " + table + " has another layout (" + difference +
                       ") and holds rows; the file is left as it is and not used");
    return false;
  }
  std::string error;
  if (!file.Execute(std::string("DROP TABLE ") + table, {}, &error) ||
      !CreateStoreTable(file, table, columns, count)) {
    WriteStoreErrorLog(file.GetPath() + ": table " + table + " has another layout (" + difference +
                       ") and cannot be made again: " + error);
    return false;
  }
  // The new table has just the columns passed in. Later columns have to be added by
  // AddStoreColumns afterwards.
  WriteStoreErrorLog(file.GetPath() + ": empty table " + table + " of another layout (" + difference +
                     ") was made again");
  return true;
}

bool MakeStoreTable(CSqliteFile& file, const char* table, const StoreColumn* columns, size_t count) {
  if (!CreateStoreTable(file, table, columns, count)) return false;
  if (EnsureStoreTableLayout(file, table, columns, count)) return true;
  // Operations that test IsOpen, such as MigrateDomainTable, now leave the file alone. This also
  // happens when the column list could not be read. A failed create returns earlier and does not
  // close the file.
  file.Close();
  return false;
}

bool ExecuteLogged(CSqliteFile& file, const std::string& sql, const std::vector<SqlValue>& values) {
  std::string error;
  if (file.Execute(sql, values, &error)) return true;
  WriteStoreErrorLog(error);
  return false;
}

bool QueryLogged(CSqliteFile& file, const std::string& sql, const std::vector<SqlValue>& values, SqlRows& rows) {
  std::string error;
  if (file.Query(sql, values, rows, &error)) return true;
  WriteStoreErrorLog(error);
  return false;
}

int CountLogged(CSqliteFile& file, const std::string& sql, const std::vector<SqlValue>& values) {
  SqlRows rows;
  int64_t count = 0;
  // The tests run from left to right, so the row, the column and the value are known to exist
  // before the value is read. A caller cannot tell a failed count from a true 0.
  if (!QueryLogged(file, sql, values, rows) || rows.rows.empty() || rows.rows[0].empty() || !rows.rows[0][0] ||
      !ReadStoreInteger(*rows.rows[0][0], count))
    return 0;
  return static_cast<int>(count);
}

// Placeholders are numbered from the size of bound, so bound must already hold exactly the values
// that sql refers to. With one value bound, offset 20 and count 10 append " LIMIT ?2 OFFSET ?3";
// with count 0 the same text is appended and ?2 is -1.
void AppendPageClause(std::string& sql, std::vector<SqlValue>& bound, int offset, int count) {
  // SQLite takes an offset only after a limit; -1 is no limit.
  if (count > 0 || offset > 0) {
    bound.push_back(SqlValue::Integer(count > 0 ? count : -1));
    sql += " LIMIT ?" + std::to_string(bound.size());
  }
  if (offset > 0) {
    bound.push_back(SqlValue::Integer(offset));
    sql += " OFFSET ?" + std::to_string(bound.size());
  }
}

void WriteStoreErrorLog(const std::string& text) {
  CVeloLog log;
  log.WriteA(CVeloLog::kLine, text + "\r\n");
}
