#include "store/SqliteFile.h"

#include <sqlite3.h>

#include <filesystem>
#include <system_error>

#include "common/PathHelper.h"
#include "common/SystemHelper.h"

namespace {

constexpr int kBusyTimeoutMs = 500;
const char kPragmas[] =
    "PRAGMA synchronous = NORMAL; PRAGMA temp_store = memory; PRAGMA auto_vacuum = 1; "
    "pragma journal_mode = WAL;";

// A prepared statement, finalised on every path.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK) {
      sqlite3_finalize(stmt);
      stmt = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool Bind(const std::vector<std::string>& texts) {
    if (stmt == nullptr) return false;
    for (size_t i = 0; i < texts.size(); ++i)
      if (sqlite3_bind_text(stmt, static_cast<int>(i + 1), texts[i].c_str(),
                            static_cast<int>(texts[i].size()), SQLITE_TRANSIENT) != SQLITE_OK)
        return false;
    return true;
  }
  sqlite3_stmt* get() const { return stmt; }

 private:
  sqlite3_stmt* stmt = nullptr;
};

}  // namespace

CSqliteFile::~CSqliteFile() { Close(); }

void CSqliteFile::Close() {
  if (db != nullptr) sqlite3_close(db);
  db = nullptr;
}

bool CSqliteFile::Open(const std::string& root, const std::string& folder,
                       const std::string& fileName) {
  Close();
  if (root.empty() || fileName.empty()) return false;
  const std::string dir = JoinPathA(root, folder);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return false;
  path = JoinPathA(dir, fileName);
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return false;
  }
  db = handle;
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_exec(db, kPragmas, nullptr, nullptr, nullptr);  // tuning only; not checked
  GrantServiceAccess(dir, true);
  return true;
}

bool CSqliteFile::Execute(const std::string& sql, const std::vector<std::string>& texts) {
  if (db == nullptr) return false;
  Statement statement(db, sql);
  if (!statement.Bind(texts)) return false;
  int rc;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE;
}

int64_t CSqliteFile::QueryInt64(const std::string& sql, const std::vector<std::string>& texts) {
  if (db == nullptr) return -1;
  Statement statement(db, sql);
  if (!statement.Bind(texts)) return -1;
  if (sqlite3_step(statement.get()) != SQLITE_ROW) return -1;
  return sqlite3_column_int64(statement.get(), 0);
}
