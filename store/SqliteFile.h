#pragma once
// CSqliteFile: one SQLite file of a store, opened the way every store of the
// service opens its files: the folder is created when missing, the file is
// opened read-write and created when missing, with a busy timeout of 500 ms
// and the stores' pragma text; the file then gets the service's own access
// rights. Statements run as prepared statements with bound parameters.
//
// Ownership: owns its connection and closes it on destruction.
// Concurrency: none of its own; the store that owns it guards it with its lock.
#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

class CSqliteFile {
 public:
  CSqliteFile() = default;
  ~CSqliteFile();
  CSqliteFile(const CSqliteFile&) = delete;
  CSqliteFile& operator=(const CSqliteFile&) = delete;

  // Opens "<root>/<folder>/<fileName>". False, with the object closed, for
  // an empty root (no data folder is configured: nothing is created relative
  // to the working folder) or when the folder or file cannot be made.
  bool Open(const std::string& root, const std::string& folder, const std::string& fileName);
  bool IsOpen() const { return db != nullptr; }
  void Close();
  const std::string& GetPath() const { return path; }

  // Prepares, binds the texts to ?1, ?2, ... in order and steps the
  // statement to its end. False when not open or on any SQLite error.
  bool Execute(const std::string& sql, const std::vector<std::string>& texts = {});
  // The first column of the first row of a query as a number; -1 when not
  // open, on an error or when the query gives no row.
  int64_t QueryInt64(const std::string& sql, const std::vector<std::string>& texts = {});

 private:
  sqlite3* db = nullptr;
  std::string path;
};
