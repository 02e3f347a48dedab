#pragma once
// CSqliteFile: one SQLite file of a store. Every store of the service opens
// its files the same way: the folder is created when missing and kept to the
// service account (0700), the file is opened read-write and created when
// missing (never through a symbolic link) and kept to the service account
// (0600, its write-ahead log and shared-memory files too), with a busy
// timeout of 500 ms and a pragma text. Statements run as prepared statements
// with bound values; names of tables and columns are the only text put into
// a statement. A statement is prepared once per connection and kept, by its
// text, for the next run of the same text (up to kKeptStatements texts):
// the per-slice rows of a transfer run the same few statements thousands of
// times. A kept statement is reset after each run, so it holds no read
// transaction and no table lock, and SQLite prepares it again by itself
// after a change of the tables.
//
// Ownership: owns its connection and kept statements, finalised and closed
// on Close and on destruction.
// Concurrency: none of its own for the connection; the store that owns it
// guards it with its lock. Readers that share that lock may run statements
// at once: each run borrows a kept statement alone (another run of the same
// text at that moment prepares its own).
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// One value bound to a "?" of a statement, in order: a text, a 64-bit
// integer or NULL. Texts go in unchanged (a quote stays one quote); a text
// bound to an INTEGER column that reads as a number is stored as that number.
class SqlValue {
 public:
  SqlValue() = default;  // NULL
  SqlValue(std::string text) : kind(Kind::kText), text(std::move(text)) {}
  SqlValue(const char* text) : kind(Kind::kText), text(text) {}
  static SqlValue Integer(int64_t number) {
    SqlValue value;
    value.kind = Kind::kInteger;
    value.number = number;
    return value;
  }

  enum class Kind { kNull, kText, kInteger };
  Kind kind = Kind::kNull;
  std::string text;
  int64_t number = 0;
};

// The result of a query, every value as its text: the column names, then per
// row one entry per column, empty for NULL.
struct SqlRows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;

  // Index of a column name (exact case), -1 when absent.
  int Find(const std::string& name) const;
};

// One column of a table as SQLite describes it.
struct SqlColumnInfo {
  std::string name;
  std::string type;  // the declared type, as written
  bool primaryKey = false;
};

class CSqliteFile {
 public:
  // The small stores' pragma text, and the transfer state store's, which
  // also asks for a page cache of 10000 pages.
  static const char kServicePragmas[];
  static const char kStorePragmas[];
  // SQLite's open flags: read-write and create (6); with the full mutex.
  static const int kOpenReadWriteCreate;
  static const int kOpenReadWriteCreateFullMutex;
  // The most statement texts kept prepared per connection; texts past it are
  // prepared for each run.
  static constexpr size_t kKeptStatements = 64;

  CSqliteFile() = default;
  ~CSqliteFile();
  CSqliteFile(const CSqliteFile&) = delete;
  CSqliteFile& operator=(const CSqliteFile&) = delete;

  // Opens "<root>/<folder>/<fileName>" with the small stores' pragma text.
  // False, with the object closed, for an empty root (no data folder is
  // configured: nothing is created relative to the working folder) or when
  // the folder or file cannot be made.
  bool Open(const std::string& root, const std::string& folder, const std::string& fileName);
  // Opens "<folderPath>/<fileName>" with the given open flags and pragma text
  // (whose result is not checked). False, with the object closed, for an
  // empty folder path or file name, or when the folder cannot be made or the
  // file cannot be opened. A file that is already open stays as it is (true).
  bool OpenFile(const std::string& folderPath, const std::string& fileName, int openFlags,
                const char* pragmas);
  // Opens an existing file read-only with the pragma text, creating
  // nothing: false when it is missing, is not a regular file or lies behind
  // a link, or cannot be opened.
  bool OpenExisting(const std::string& filePath, const char* pragmas);
  bool IsOpen() const { return db != nullptr; }
  void Close();
  const std::string& GetPath() const { return path; }

  // Prepares, binds values to ?1, ?2, ... in order and steps the statement
  // to its end. False when not open or on any SQLite error; error then holds
  // SQLite's message when given.
  bool Execute(const std::string& sql, const std::vector<SqlValue>& values = {},
               std::string* error = nullptr);
  // Runs a query and gathers every row as texts. False when not open or on
  // any SQLite error (rows then hold nothing).
  bool Query(const std::string& sql, const std::vector<SqlValue>& values, SqlRows& rows,
             std::string* error = nullptr);
  // The first column of the first row of a query as a number; -1 when not
  // open, on an error or when the query gives no row.
  int64_t QueryInt64(const std::string& sql, const std::vector<SqlValue>& values = {});
  // The columns of a table in their order; false when not open or the table
  // does not exist.
  bool TableColumns(const std::string& table, std::vector<SqlColumnInfo>& columns);

 private:
  friend class BorrowedStatement;
  void KeepToServiceAccount() const;
  template <class OnRow>
  bool Run(const std::string& sql, const std::vector<SqlValue>& values, std::string* error, OnRow onRow);
  // A kept statement of this text taken out of the keep (so no other run
  // uses it), or a newly prepared one; null when it does not prepare.
  sqlite3_stmt* TakeStatement(const std::string& sql);
  // Resets the statement and keeps it for the text, or finalises it when
  // the text has one kept already or the keep is full.
  void ReturnStatement(const std::string& sql, sqlite3_stmt* stmt);
  void FinaliseKeptStatements();

  sqlite3* db = nullptr;
  std::string path;
  std::mutex keptMutex;  // guards kept only
  std::unordered_map<std::string, sqlite3_stmt*> kept;
};
