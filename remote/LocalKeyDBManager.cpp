/*
 * Keeps named texts in one SQLite table behind a process-wide instance. OpenKeyDB has to succeed
 * before the other operations do anything: until then they answer false or empty text. Each
 * operation takes storeMutex for its whole length, so statements from different commands do not
 * interleave.
 */
#include "remote/LocalKeyDBManager.h"

#include <boost/format.hpp>
#include <boost/thread/locks.hpp>

#include "common/StringConvert.h"
#include "common/PathHelper.h"
#include "common/VeloSingleton.h"
#include "service/ComponentLog.h"
#include "store/StoreStatements.h"

boost::shared_ptr<CLocalKeyDBManager> CLocalKeyDBManager::GetInstance() {
  bool created = false;
  boost::shared_ptr<CLocalKeyDBManager> instance =
      CVeloSingleton<CLocalKeyDBManager>::Get(&created);
  if (created) WriteComponentLog(L"CLocalKeyDBManager::GetInstance created\r\n");
  return instance;
}

void CLocalKeyDBManager::ReleaseInstance() {
  const boost::shared_ptr<CLocalKeyDBManager> released =
      CVeloSingleton<CLocalKeyDBManager>::Release();
  if (released) WriteComponentLog(L"CLocalKeyDBManager::ReleaseInstance\r\n");
}

bool CLocalKeyDBManager::OpenKeyDB() {
  bool ok;
  {
    boost::lock_guard<boost::mutex> lock(storeMutex);
    // A file that is already open skips the folder test and the opening, but the table statement
    // still runs, which makes repeated calls harmless. An empty rootFolder fails here, before a
    // path relative to the working folder could be built.
    ok = (keyFile.IsOpen() ||
          (!rootFolder.empty() && keyFile.OpenFile(JoinPathA(rootFolder, "key"), "key",
                                                   CSqliteFile::kOpenReadWriteCreate,
                                                   CSqliteFile::kStorePragmas))) &&
         keyFile.Execute("CREATE TABLE IF NOT EXISTS key_table(name TEXT PRIMARY KEY, value TEXT)");
  }
  // Logged after the block, so storeMutex is not held while the line is built and written.
  WriteComponentLogWith([&] {
    return (boost::wformat(L"CLocalKeyDBManager::OpenKeyDB %ls %ls\r\n") %
           Utf8ToWide(rootFolder) % (ok ? L"opened" : L"failed")).str();
  });
  return ok;
}

bool CLocalKeyDBManager::UpsertKey(const std::string& name, const std::string& value) {
  boost::lock_guard<boost::mutex> lock(storeMutex);
  if (!keyFile.IsOpen() || name.empty() || value.empty()) return false;
  return ExecuteLogged(keyFile,
                       "INSERT INTO key_table(name, value) VALUES(?1, ?2) "
                       "ON CONFLICT(name) DO UPDATE SET value = ?2 WHERE name = ?1",
                       {name, value});
}

std::string CLocalKeyDBManager::SelectKey(const std::string& name) {
  boost::lock_guard<boost::mutex> lock(storeMutex);
  if (!keyFile.IsOpen()) return {};
  SqlRows rows;
  if (!QueryLogged(keyFile, "SELECT * FROM key_table WHERE name = ?1", {name}, rows)) return {};
  const int column = rows.Find("value");
  std::string value;
  if (column < 0) return value;
  // The name is the primary key, so there is at most one row. A NULL value leaves the text empty,
  // the same answer as for a missing row.
  for (const auto& row : rows.rows)
    if (row[column]) value = *row[column];
  return value;
}

bool CLocalKeyDBManager::DeleteKey(const std::string& name) {
  boost::lock_guard<boost::mutex> lock(storeMutex);
  if (!keyFile.IsOpen() || name.empty()) return false;
  return ExecuteLogged(keyFile, "DELETE FROM key_table WHERE name = ?1", {name});
}
