#include "notify/SendLogTransferManager.h"

#include <boost/bind/bind.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/thread.hpp>
#include <exception>
#include <filesystem>
#include <system_error>

#include "common/PathHelper.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/VeloSingleton.h"
#include "service/ComponentLog.h"
#include "store/StoreRowValues.h"
#include "store/StoreStatements.h"
#include "store/TransferInfoDBManager.h"
#include "transfer/model/AdditionFileInfo.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/FileInfoListBuild.h"
#include "transfer/model/RecordProtection.h"
#include "transfer/upload/UploadManagerThread.h"

namespace fs = std::filesystem;

namespace {

using SharedLock = boost::shared_lock<boost::shared_mutex>;
using UniqueLock = boost::unique_lock<boost::shared_mutex>;
using Lock = boost::lock_guard<boost::mutex>;

const char kTable[] = "log_table";
const StoreColumn kColumns[] = {
    {"transferId", store_types::kKeyText},
    {"url", store_types::kText},
    {"path", store_types::kText},
    {"count", "INTEGER DEFAULT 0"},
};

// One session, and a slice size the upload manager reads as its default
// (it takes a size below 1 as unset).
constexpr int32_t kLogSessionCount = 1;
constexpr int64_t kLogSliceSize = -2147483648LL;

}  // namespace

CSendLogTransferManager::CSendLogTransferManager() = default;

CSendLogTransferManager::~CSendLogTransferManager() { StopAndJoin(); }

boost::shared_ptr<CSendLogTransferManager> CSendLogTransferManager::GetInstance() {
  bool created = false;
  boost::shared_ptr<CSendLogTransferManager> instance =
      CVeloSingleton<CSendLogTransferManager>::Get(&created);
  if (created) WriteComponentLog(L"CSendLogTransferManager::GetInstance created\r\n");
  return instance;
}

void CSendLogTransferManager::ReleaseInstance() {
  const boost::shared_ptr<CSendLogTransferManager> released =
      CVeloSingleton<CSendLogTransferManager>::Release();
  if (!released) return;
  WriteComponentLog(L"CSendLogTransferManager::ReleaseInstance\r\n");
  released->StopAndJoin();
}

void CSendLogTransferManager::StopAndJoin() {
  {
    UniqueLock lock(stateMutex);
    released = true;
  }
  Stop();
  boost::shared_ptr<boost::thread> ending;
  {
    Lock lock(threadMutex);
    ending.swap(thread);
  }
  if (!ending) return;
  // No thread of the queue holds a reference to it, so it is never
  // dropped on its own thread; a join there would throw.
  if (ending->get_id() == boost::this_thread::get_id()) {
    ending->detach();
    return;
  }
  ending->join();
}

bool CSendLogTransferManager::OpenLogDB() {
  bool ok = false;
  {
    Lock lock(storeMutex);
    if (!rootFolder.empty()) {
      ok = logFile.OpenFile(JoinPathA(rootFolder, "transferInfo"), "log", CSqliteFile::kOpenReadWriteCreate,
                            CSqliteFile::kStorePragmas) &&
           MakeStoreTable(logFile, kTable, kColumns);
    }
  }
  WriteComponentLogWith([&] {
    return (boost::wformat(L"CSendLogTransferManager::OpenLogDB %ls %ls\r\n") % Utf8ToWide(rootFolder) %
            (ok ? L"opened" : L"failed"))
        .str();
  });
  return ok;
}

void CSendLogTransferManager::Start() {
  {
    Lock lock(threadMutex);
    {
      SharedLock state(stateMutex);
      if (released || (thread && !stopRequested)) return;
    }
    // A thread that was stopped (after a failed upload) ends after its job,
    // which the stop cancelled; the new one takes the rows up again from
    // the first.
    if (thread) thread->join();
    thread.reset();
    {
      UniqueLock state(stateMutex);
      if (released) return;
      stopRequested = false;
    }
    rowOffset = 0;
    thread = boost::make_shared<boost::thread>([this] { Entry(); });
  }
  WriteComponentLog(L"CSendLogTransferManager::Start\r\n");
}

void CSendLogTransferManager::Stop() {
  {
    UniqueLock lock(stateMutex);
    stopRequested = true;
    if (currentJob) currentJob->Stop(false);
  }
  Wake();
}

void CSendLogTransferManager::Notify() { Wake(); }

bool CSendLogTransferManager::IsStopRequested() {
  SharedLock lock(stateMutex);
  return stopRequested;
}

void CSendLogTransferManager::Wake() {
  Lock lock(wakeMutex);
  ++wakeCount;
  wakeCondition.notify_one();
}

uint64_t CSendLogTransferManager::WakeCount() {
  Lock lock(wakeMutex);
  return wakeCount;
}

void CSendLogTransferManager::WaitForWork(uint64_t seen) {
  boost::unique_lock<boost::mutex> lock(wakeMutex);
  // The stop flag is set before Stop's wake-up, so a changed count covers
  // a stop too.
  wakeCondition.wait(lock, [&] { return wakeCount != seen; });
}

bool CSendLogTransferManager::UpsertLogInfo(const std::string& transferId, const std::wstring& url,
                                            const std::wstring& path) {
  // The row's own id keys its protected values; a value that cannot be
  // protected is not written at all, so nothing lands in clear.
  const std::string storedUrl = EncryptRecordText(transferId, url);
  const std::string storedPath = EncryptRecordText(transferId, path);
  if ((storedUrl.empty() && !url.empty()) || (storedPath.empty() && !path.empty())) {
    WriteStoreErrorLog("log_table: the url or path of " + transferId + " cannot be protected; not stored");
    return false;
  }
  Lock lock(storeMutex);
  if (!logFile.IsOpen()) return false;
  if (!ExecuteLogged(logFile,
                     "INSERT INTO log_table(transferId, url, path) values(?1, ?2, ?3) "
                     "ON CONFLICT(transferId) DO UPDATE SET url = ?2, path = ?3 WHERE transferId = ?1;",
                     {transferId, storedUrl, storedPath}))
    return false;
  Wake();
  return true;
}

bool CSendLogTransferManager::DeleteLogInfo(const std::string& transferId) {
  {
    Lock lock(storeMutex);
    if (!logFile.IsOpen()) return false;
    if (!ExecuteLogged(logFile, "DELETE FROM log_table WHERE transferId = ?1", {transferId})) return false;
  }
  CTransferInfoDBManager::NotifyStateRemoved(transferId);
  return true;
}

bool CSendLogTransferManager::IsLogQueued(const std::string& transferId) {
  const boost::shared_ptr<CSendLogTransferManager> queue = CVeloSingleton<CSendLogTransferManager>::Current();
  if (!queue) return false;
  Lock lock(queue->storeMutex);
  if (!queue->logFile.IsOpen()) return false;
  return CountLogged(queue->logFile, "SELECT COUNT(*) FROM log_table WHERE transferId = ?1", {transferId}) > 0;
}

bool CSendLogTransferManager::UpdateLogCount(const std::string& transferId, int32_t count) {
  Lock lock(storeMutex);
  if (!logFile.IsOpen()) return false;
  return ExecuteLogged(logFile, "UPDATE log_table SET count = ?1 WHERE transferId = ?2",
                       {SqlValue::Integer(count), transferId});
}

std::string CSendLogTransferManager::SelectStatement(int32_t offset, std::vector<SqlValue>& bound) {
  std::string sql = "SELECT * from log_table LIMIT 1";
  if (offset > 0) {
    bound.push_back(SqlValue::Integer(offset));
    sql += " OFFSET ?" + std::to_string(bound.size());
  }
  return sql;
}

bool CSendLogTransferManager::SelectLogInfo(int32_t offset, std::string& transferId, std::wstring& url,
                                            std::wstring& path, int32_t& count) {
  SqlRows rows;
  {
    Lock lock(storeMutex);
    if (!logFile.IsOpen()) return false;
    std::vector<SqlValue> bound;
    const std::string sql = SelectStatement(offset, bound);
    if (!QueryLogged(logFile, sql, bound, rows)) return false;
  }
  if (rows.rows.empty()) return false;
  const auto& row = rows.rows.front();
  const auto text = [&](const char* column) {
    const int index = rows.Find(column);
    return index < 0 || !row[index] ? std::string() : *row[index];
  };
  transferId = text("transferId");
  url = DecryptRecordText(transferId, text("url"));
  path = DecryptRecordText(transferId, text("path"));
  int64_t number = 0;
  if (ReadStoreInteger(text("count"), number)) count = static_cast<int32_t>(number);
  return true;
}

void CSendLogTransferManager::Entry() {
  while (!IsStopRequested()) {
    // Taken before the read: a row registered after it wakes the wait below.
    const uint64_t seen = WakeCount();
    const int32_t offset = rowOffset.load();
    std::string transferId;
    std::wstring url, path;
    int32_t count = 0;
    if (!SelectLogInfo(offset, transferId, url, path, count)) {
      if (IsStopRequested()) break;
      if (offset == 0)
        WaitForWork(seen);
      else
        rowOffset = 0;
      continue;
    }
    if (IsStopRequested()) break;
    SendRow(transferId, url, path, count);
  }
}

void CSendLogTransferManager::SendRow(const std::string& transferId, const std::wstring& url,
                                      const std::wstring& path, int32_t count) {
  if (url.empty()) {
    DropRow(transferId);
    return;
  }
  auto options = boost::make_shared<CPropertyDataBase>();
  options->usc = kLogSessionCount;
  options->uss = kLogSliceSize;
  auto additionQueue = boost::make_shared<CAdditionFileInfoQueue>();
  auto fileList = boost::make_shared<CFileInfoList>();
  try {
    const fs::path native(WideToUtf8(path));
    std::error_code ec;
    const fs::file_status status = fs::status(native, ec);
    if (ec || !fs::exists(status)) {
      DropRow(transferId);
      return;
    }
    bool walkFolder = false;
    if (fs::is_directory(status)) {
      walkFolder = !fs::is_empty(native, ec);
      if (ec) {
        DropRow(transferId);
        return;
      }
    }
    if (walkFolder) {
      // The job's file-info thread walks the folder; names start with the
      // folder's own.
      auto folder = boost::make_shared<CAdditionUploadFileInfo>(url, path, 0, true, false, std::string(),
                                                                std::string());
      folder->SetText3(path);
      additionQueue->Push(folder);
    } else {
      UploadFileEntry entry;
      entry.url = url;
      entry.path = path;
      fileList->AddUploadFileInfo(entry);
    }
  } catch (const std::exception&) {
    DropRow(transferId);
    return;
  }
  auto end = boost::make_shared<CAdditionUploadFileInfo>();
  end->isEndOfList = true;
  additionQueue->Push(end);

  auto job = boost::make_shared<CUploadManagerThread>(options, fileList, additionQueue, nullptr);
  job->SetTransferCompleteCallback(boost::bind(&CSendLogTransferManager::OnLogUploadCompleted, this, transferId));
  job->SetTransferErrorCallback(
      boost::bind(&CSendLogTransferManager::OnLogUploadFailed, this, transferId, count));
  bool started = false;
  {
    // Made current and started under the state lock, so a stop either
    // comes first (no job starts) or finds the job and cancels it.
    UniqueLock lock(stateMutex);
    if (stopRequested) return;
    currentJob = job;
    started = job->Start(false, true);
  }
  // A job that did not start leaves the row for the next pass.
  if (started) job->Join();
}

void CSendLogTransferManager::DropRow(const std::string& transferId) {
  // A row that stays would be taken again at once, and a sent one sent
  // again and again: a store that cannot delete ends uploading until the
  // next Start.
  if (!DeleteLogInfo(transferId)) Stop();
}

void CSendLogTransferManager::OnLogUploadCompleted(const std::string& transferId) { DropRow(transferId); }

void CSendLogTransferManager::OnLogUploadFailed(const std::string& transferId, int32_t count) {
  ++rowOffset;
  UpdateLogCount(transferId, count + 1);
  // Log uploading rests until the next Start, so a server that refuses the
  // logs is not asked again in a loop.
  Stop();
}
