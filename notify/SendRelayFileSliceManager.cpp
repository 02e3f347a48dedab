/*
 * Keeps the stored list of relayed transfers and the senders that work through them. A transfer
 * enters through ReplaceRelayFileSlice, which writes its row, and AddRelayFileSlice, which makes
 * or updates its sender; after a restart OpenRelayFileSliceDB and then LoadRelayFileSlices rebuild
 * the senders from the rows. Running senders call back to read or set the started mark and to
 * delete the row when they are done. Stop waits for the sender threads with neither mutex held.
 */
#include "notify/SendRelayFileSliceManager.h"

#include <optional>
#include <vector>

#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "common/PathHelper.h"
#include "common/StringConvert.h"
#include "common/VeloSingleton.h"
#include "service/ComponentLog.h"
#include "store/StoreStatements.h"
#include "transfer/model/RecordProtection.h"

namespace {

using Singleton = CVeloSingleton<CSendRelayFileSliceManager>;

const char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS relayFileSlice_table(transferId TEXT PRIMARY KEY, url TEXT, "
    "started INTEGER DEFAULT 0, finish INTEGER DEFAULT 0, retry INTEGER DEFAULT 0)";

// One stored row, read.
struct SliceRow {
  std::string transferId;
  // Plain text, already passed through DecryptRecordText.
  std::wstring url;
  bool started = false;
  bool finish = false;
};

}  // namespace

boost::shared_ptr<CSendRelayFileSliceManager> CSendRelayFileSliceManager::GetInstance() {
  bool created = false;
  boost::shared_ptr<CSendRelayFileSliceManager> instance = Singleton::Get(&created);
  if (created) WriteComponentLog(L"CSendRelayFileSliceManager::GetInstance created\r\n");
  return instance;
}

void CSendRelayFileSliceManager::ReleaseInstance() {
  const boost::shared_ptr<CSendRelayFileSliceManager> released = Singleton::Release();
  if (!released) return;
  released->Stop();
  WriteComponentLog(L"CSendRelayFileSliceManager::ReleaseInstance\r\n");
}

CSendRelayFileSliceManager::~CSendRelayFileSliceManager() {
  Stop();
  // The senders are joined; they go with the table.
}

// Works on a copy of the table, so FindSender and the add methods are not blocked during the
// joins. The flag is never cleared: a stopped manager starts no sender again.
void CSendRelayFileSliceManager::Stop() {
  stopFlag.store(true);
  std::vector<boost::shared_ptr<CSendRelayFileSliceThread>> all;
  {
    boost::lock_guard<boost::mutex> lock(tableMutex);
    for (const auto& [transferId, sender] : senders) all.push_back(sender);
  }
  // All are told to stop before the first join, so they wind down together: with three senders the
  // wait is about that of the slowest, not the sum of three.
  for (const auto& sender : all) sender->SetStop();
  for (const auto& sender : all) sender->Join();
}

// ---- store ----

bool CSendRelayFileSliceManager::OpenRelayFileSliceDB(const std::string& rootFolder) {
  bool ok = false;
  {
    boost::lock_guard<boost::mutex> lock(dbMutex);
    // An open store is kept and rootFolder is then not looked at, so a second call only repeats
    // the CREATE TABLE IF NOT EXISTS.
    const bool open =
        sliceFile.IsOpen() ||
        (!rootFolder.empty() && sliceFile.OpenFile(JoinPathA(rootFolder, "transferInfo"), "relayFileSlice",
                                                   CSqliteFile::kOpenReadWriteCreate, CSqliteFile::kStorePragmas));
    // A failed table statement is the open's result, not logged.
    ok = open && sliceFile.Execute(kCreateTable);
  }
  WriteComponentLogWith([&] {
    return (boost::wformat(L"CSendRelayFileSliceManager::OpenRelayFileSliceDB %ls %ls\r\n") %
            Utf8ToWide(rootFolder) % (ok ? L"opened" : L"failed")).str();
  });
  return ok;
}

bool CSendRelayFileSliceManager::ReplaceRelayFileSlice(const std::string& transferId, const std::wstring& url) {
  boost::lock_guard<boost::mutex> lock(dbMutex);
  if (!sliceFile.IsOpen()) return false;
  if (url.empty()) return true;
  // The transferId goes in along with the URL; LoadRelayFileSlices has to pass the same id to
  // DecryptRecordText.
  const std::string protectedUrl = EncryptRecordText(transferId, url);
  if (protectedUrl.empty()) {
    WriteStoreErrorLog("ReplaceRelayFileSlice " + transferId +
                       ": the relay URL cannot be protected; the transfer is not stored");
    return false;
  }
  // REPLACE deletes the old row with this key and inserts a new one. Columns not named here fall
  // back to their defaults, so a row with started 1 and finish 1 ends up with 0 and 0.
  return ExecuteLogged(sliceFile, "REPLACE INTO relayFileSlice_table(transferId, url) values(?1, ?2)",
                       {transferId, protectedUrl});
}

bool CSendRelayFileSliceManager::SetRelayFileSliceStarted(const std::string& transferId) {
  boost::lock_guard<boost::mutex> lock(dbMutex);
  if (!sliceFile.IsOpen()) return false;
  return ExecuteLogged(sliceFile, "UPDATE relayFileSlice_table SET started = 1 WHERE transferId = ?1", {transferId});
}

bool CSendRelayFileSliceManager::SetRelayFileSliceFinish(const std::string& transferId) {
  boost::lock_guard<boost::mutex> lock(dbMutex);
  if (!sliceFile.IsOpen()) return false;
  return ExecuteLogged(sliceFile, "UPDATE relayFileSlice_table SET finish = 1 WHERE transferId = ?1", {transferId});
}

bool CSendRelayFileSliceManager::DeleteRelayFileSlice(const std::string& transferId) {
  boost::lock_guard<boost::mutex> lock(dbMutex);
  if (!sliceFile.IsOpen()) return false;
  return ExecuteLogged(sliceFile, "DELETE FROM relayFileSlice_table WHERE transferId = ?1", {transferId});
}

// A closed store, a failed query and a missing row all read as not started; the sender then posts
// startDownload itself.
bool CSendRelayFileSliceManager::IsRelayFileSliceStarted(const std::string& transferId) {
  boost::lock_guard<boost::mutex> lock(dbMutex);
  if (!sliceFile.IsOpen()) return false;
  SqlRows rows;
  if (!QueryLogged(sliceFile, "SELECT started from relayFileSlice_table WHERE transferId = ?1", {transferId}, rows))
    return false;
  for (const auto& row : rows.rows)
    if (!row.empty() && row[0] && *row[0] == "1") return true;
  return false;
}

bool CSendRelayFileSliceManager::LoadRelayFileSlices() {
  std::vector<SliceRow> loaded;
  bool ok = false;
  {
    // Rows are copied out under dbMutex and the senders added after its release, because
    // AddSendThread takes tableMutex and the two are not to be held together.
    boost::lock_guard<boost::mutex> lock(dbMutex);
    SqlRows rows;
    ok = sliceFile.IsOpen() && QueryLogged(sliceFile, "SELECT * from relayFileSlice_table", {}, rows);
    const int idColumn = rows.Find("transferId");
    const int urlColumn = rows.Find("url");
    const int startedColumn = rows.Find("started");
    const int finishColumn = rows.Find("finish");
    // Columns are looked up by name because the query is SELECT *. A missing column or a NULL
    // reads as empty text, which leaves a flag false.
    const auto text = [](const std::vector<std::optional<std::string>>& row, int column) {
      return column >= 0 && static_cast<size_t>(column) < row.size() && row[column] ? *row[column] : std::string();
    };
    for (const auto& row : rows.rows) {
      SliceRow slice;
      slice.transferId = text(row, idColumn);
      slice.url = DecryptRecordText(slice.transferId, text(row, urlColumn));
      slice.started = text(row, startedColumn) == "1";
      slice.finish = text(row, finishColumn) == "1";
      loaded.push_back(std::move(slice));
    }
  }
  for (const SliceRow& row : loaded) {
    // A stop during loading ends the loop and the remaining rows stay stored. The count logged
    // below is of rows read, not of senders started.
    if (stopFlag.load()) break;
    // weak_from_this needs a manager owned by a shared pointer; without one the sender's lock()
    // yields nothing and it skips its updates of the row.
    AddSendThread(boost::make_shared<CSendRelayFileSliceThread>(weak_from_this(), row.transferId, row.url,
                                                                row.started, row.finish));
  }
  WriteComponentLogWith([&] {
    return (boost::wformat(L"CSendRelayFileSliceManager::LoadRelayFileSlices %d\r\n") %
            (ok ? static_cast<int>(loaded.size()) : -1)).str();
  });
  return ok;
}

// ---- senders ----

void CSendRelayFileSliceManager::AddRelayFileSlice(const std::string& transferId, const std::wstring& url,
                                                   bool finish) {
  boost::lock_guard<boost::mutex> lock(tableMutex);
  // operator[] adds an empty entry for a new transfer, and the reference lets the assignment below
  // fill it in place. A known transfer keeps its sender and that sender's URL; the url argument is
  // then ignored.
  boost::shared_ptr<CSendRelayFileSliceThread>& sender = senders[transferId];
  if (!sender) {
    sender = boost::make_shared<CSendRelayFileSliceThread>(weak_from_this(), transferId, url, false, finish);
  } else {
    sender->SetFinish(finish);
  }
  // After a stop nothing is started: the stop joins only what it found.
  if (stopFlag.load()) return;
  sender->Start();
  // Spares the rest of the one-second wait. The wake is kept even when the new thread has not
  // begun to wait.
  if (finish) sender->Wake();
}

void CSendRelayFileSliceManager::AddSendThread(const boost::shared_ptr<CSendRelayFileSliceThread>& sender) {
  if (!sender) return;
  boost::shared_ptr<CSendRelayFileSliceThread> replaced;
  {
    boost::lock_guard<boost::mutex> lock(tableMutex);
    boost::shared_ptr<CSendRelayFileSliceThread>& entry = senders[sender->GetTransferId()];
    // The sender at work stays, and the one passed in is dropped without being started.
    if (entry && entry->IsRunning()) return;
    replaced = entry;
    entry = sender;
    if (!stopFlag.load()) sender->Start();
  }
  // An ended sender is joined by its destructor, outside the table lock.
  replaced.reset();
}

boost::shared_ptr<CSendRelayFileSliceThread> CSendRelayFileSliceManager::FindSender(const std::string& transferId) {
  boost::lock_guard<boost::mutex> lock(tableMutex);
  // Uses find, not operator[]: a lookup must not leave an empty pointer in the table, which Stop
  // would dereference.
  const auto found = senders.find(transferId);
  return found == senders.end() ? boost::shared_ptr<CSendRelayFileSliceThread>() : found->second;
}
