#include "store/SqliteFile.h"

#include <sqlite3.h>

#include <cerrno>

#include "common/PathHelper.h"
#include "common/SystemHelper.h"
#include "common/VeloLog.h"
#include "platform/CrtFile.h"
#include "platform/NoFollowFile.h"

namespace {

constexpr int kBusyTimeoutMs = 500;

void SetError(sqlite3* db, std::string* error) {
  if (error != nullptr) *error = db != nullptr ? sqlite3_errmsg(db) : "database is not open";
}

}  // namespace

// A statement borrowed from the connection's keep for one run, given back
// (reset, its values cleared) on every path.
class BorrowedStatement {
 public:
  BorrowedStatement(CSqliteFile& file, const std::string& sql) : file(file), sql(sql), stmt(file.TakeStatement(sql)) {}
  ~BorrowedStatement() {
    if (stmt != nullptr) file.ReturnStatement(sql, stmt);
  }
  BorrowedStatement(const BorrowedStatement&) = delete;
  BorrowedStatement& operator=(const BorrowedStatement&) = delete;

  bool Bind(const std::vector<SqlValue>& values) {
    if (stmt == nullptr) return false;
    for (size_t i = 0; i < values.size(); ++i) {
      const int index = static_cast<int>(i + 1);
      const SqlValue& value = values[i];
      int rc = SQLITE_OK;
      switch (value.kind) {
        case SqlValue::Kind::kNull:
          rc = sqlite3_bind_null(stmt, index);
          break;
        case SqlValue::Kind::kText:
          rc = sqlite3_bind_text64(stmt, index, value.text.data(), value.text.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8);
          break;
        case SqlValue::Kind::kInteger:
          rc = sqlite3_bind_int64(stmt, index, value.number);
          break;
      }
      if (rc != SQLITE_OK) return false;
    }
    return true;
  }
  sqlite3_stmt* get() const { return stmt; }

 private:
  CSqliteFile& file;
  const std::string& sql;
  sqlite3_stmt* stmt;
};

sqlite3_stmt* CSqliteFile::TakeStatement(const std::string& sql) {
  {
    std::lock_guard<std::mutex> lock(keptMutex);
    const auto found = kept.find(sql);
    if (found != kept.end()) {
      sqlite3_stmt* stmt = found->second;
      kept.erase(found);
      return stmt;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  return stmt;
}

void CSqliteFile::ReturnStatement(const std::string& sql, sqlite3_stmt* stmt) {
  // Reset at once, not at the next run: a stepped statement would hold its
  // read transaction (and keep the write-ahead log from being checkpointed)
  // and lock its tables against a drop.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  {
    std::lock_guard<std::mutex> lock(keptMutex);
    if (kept.size() < kKeptStatements && kept.emplace(sql, stmt).second) return;
  }
  sqlite3_finalize(stmt);
}

void CSqliteFile::FinaliseKeptStatements() {
  std::lock_guard<std::mutex> lock(keptMutex);
  for (const auto& entry : kept) sqlite3_finalize(entry.second);
  kept.clear();
}

// Binds and steps a statement to its end, handing each row to onRow; false
// (with SQLite's message in error when given) on any failure.
template <class OnRow>
bool CSqliteFile::Run(const std::string& sql, const std::vector<SqlValue>& values, std::string* error,
                      OnRow onRow) {
  if (db == nullptr) {
    SetError(db, error);
    return false;
  }
  BorrowedStatement statement(*this, sql);
  int rc = SQLITE_ERROR;
  if (statement.Bind(values)) {
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW)
      if (!onRow(statement.get())) return true;
  }
  if (rc == SQLITE_DONE) return true;
  SetError(db, error);
  return false;
}

const char CSqliteFile::kServicePragmas[] =
    "PRAGMA synchronous = NORMAL; PRAGMA temp_store = memory; PRAGMA auto_vacuum = 1; "
    "pragma journal_mode = WAL;";
const char CSqliteFile::kStorePragmas[] =
    "PRAGMA synchronous = NORMAL; PRAGMA temp_store = memory; PRAGMA cache_size = 10000; "
    "PRAGMA auto_vacuum = 1; pragma journal_mode = WAL;";
const int CSqliteFile::kOpenReadWriteCreate = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
const int CSqliteFile::kOpenReadWriteCreateFullMutex =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;

int SqlRows::Find(const std::string& name) const {
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == name) return static_cast<int>(i);
  return -1;
}

CSqliteFile::~CSqliteFile() { Close(); }

void CSqliteFile::Close() {
  FinaliseKeptStatements();
  if (db != nullptr) sqlite3_close(db);
  db = nullptr;
}

bool CSqliteFile::Open(const std::string& root, const std::string& folder,
                       const std::string& fileName) {
  if (root.empty()) {
    Close();
    return false;
  }
  return OpenFile(JoinPathA(root, folder), fileName, kOpenReadWriteCreate, kServicePragmas);
}

bool CSqliteFile::OpenFile(const std::string& folderPath, const std::string& fileName, int openFlags,
                           const char* pragmas) {
  namespace vp = velo::platform;
  if (db != nullptr) return true;
  if (folderPath.empty() || fileName.empty()) return false;
  // The folder is the service's alone from its creation, so nobody else can
  // reach the file in the moment before it has its own rights.
  if (!vp::CreateStateFolders(folderPath, 0700)) return false;
  GrantServiceAccess(folderPath, false);
  path = JoinPathA(folderPath, fileName);
  // The file is made (0600) or checked first: a link planted in its path is
  // never followed and a FIFO or device in its place never waited on.
  // Checked without opening it: another connection of this process may have
  // it open, and closing a descriptor would drop that connection's locks.
  if (vp::PrepareStateFile(path, true, 0600) != 0) {
    const int error = errno;
    if (error == ELOOP || error == vp::kNotRegularFile)
      CVeloLog().WriteA(CVeloLog::kLine, path + ": " + vp::DescribeOpenError(error) + "; the store file is not opened\r\n");
    return false;
  }
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(path.c_str(), &handle, openFlags | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return false;
  }
  db = handle;
  GrantServiceAccess(path, false);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_exec(db, pragmas, nullptr, nullptr, nullptr);  // tuning only; not checked
  KeepToServiceAccount();
  return true;
}

bool CSqliteFile::OpenExisting(const std::string& filePath, const char* pragmas) {
  namespace vp = velo::platform;
  if (db != nullptr) return true;
  // Checked without opening it (see OpenFile): the file is usually open in
  // another connection of this process.
  if (vp::PrepareStateFile(filePath, false) != 0) return false;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(filePath.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(handle);
    return false;
  }
  db = handle;
  path = filePath;
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_exec(db, pragmas, nullptr, nullptr, nullptr);  // tuning only; not checked
  return true;
}

void CSqliteFile::KeepToServiceAccount() const {
  // SQLite gives its side files the rights the file had when they were made.
  for (const char* side : {"", "-wal", "-shm"}) GrantServiceAccess(path + side, false);
}


bool CSqliteFile::Execute(const std::string& sql, const std::vector<SqlValue>& values,
                          std::string* error) {
  return Run(sql, values, error, [](sqlite3_stmt*) { return true; });
}

bool CSqliteFile::Query(const std::string& sql, const std::vector<SqlValue>& values, SqlRows& rows,
                        std::string* error) {
  rows = SqlRows();
  const bool ok = Run(sql, values, error, [&rows](sqlite3_stmt* stmt) {
    const int count = sqlite3_column_count(stmt);
    if (rows.columns.empty()) {
      for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        rows.columns.emplace_back(name != nullptr ? name : "");
      }
    }
    std::vector<std::optional<std::string>> row(count);
    for (int i = 0; i < count; ++i) {
      if (sqlite3_column_type(stmt, i) == SQLITE_NULL) continue;
      const unsigned char* text = sqlite3_column_text(stmt, i);
      const int size = sqlite3_column_bytes(stmt, i);
      row[i] = text != nullptr ? std::string(reinterpret_cast<const char*>(text), size) : std::string();
    }
    rows.rows.push_back(std::move(row));
    return true;
  });
  if (!ok) rows = SqlRows();
  return ok;
}

int64_t CSqliteFile::QueryInt64(const std::string& sql, const std::vector<SqlValue>& values) {
  int64_t value = -1;
  Run(sql, values, nullptr, [&value](sqlite3_stmt* stmt) {
    value = sqlite3_column_int64(stmt, 0);
    return false;  // the first row is enough
  });
  return value;
}

bool CSqliteFile::TableColumns(const std::string& table, std::vector<SqlColumnInfo>& columns) {
  columns.clear();
  SqlRows rows;
  // table_info is a table-valued function, so the name can be bound.
  if (!Query("SELECT name, type, pk FROM pragma_table_info(?1)", {table}, rows)) return false;
  for (const auto& row : rows.rows) {
    SqlColumnInfo column;
    column.name = row[0].value_or("");
    column.type = row[1].value_or("");
    column.primaryKey = row[2].value_or("0") != "0";
    columns.push_back(std::move(column));
  }
  return !columns.empty();
}
