#include "remote/RealTimeScheduleThread.h"

#include <cstdio>
#include <filesystem>
#include <vector>

#include "common/PathHelper.h"
#include "common/StringConvert.h"
#include "common/VeloLog.h"
#include "platform/DirectoryNotices.h"
#include "platform/NamedPathStatus.h"
#include "remote/FileDBManager.h"
#include "remote/WebsocketSailsClient.h"
#include "transfer/job/JobThread.h"

namespace {

namespace fs = std::filesystem;
using velo::platform::DirectoryAction;

// The first change request watches names, sizes and creations; every later
// one names, sizes by last write. Both read the same notices here.
constexpr uint32_t kFirstNotifyFilter = 0x4B;

// A burst of changes is reported once the folder has been quiet this long
// (strictly more than it).
constexpr std::chrono::milliseconds kQuietTime(1000);

// Runs body on a job thread that clears its running flag when it ends.
boost::shared_ptr<boost::thread> StartFlagged(std::atomic<bool>& running, boost::function<void()> body) {
  running = true;
  boost::shared_ptr<boost::thread> thread = StartJobThread([&running, body] {
    body();
    running = false;
  });
  if (!thread) running = false;
  return thread;
}

// The size with the account's rights, of the file opening the path would
// reach (never one behind the kernel's links of /proc); 0 when it cannot be
// read.
int64_t SizeOrZero(const fs::path& path, const velo::platform::FileAccount& account) {
  std::error_code ec;
  const auto size =
      velo::platform::RunAsAccount(account, [&] { return velo::platform::NamedFileSize(path, ec); }, uintmax_t{0});
  return ec ? 0 : static_cast<int64_t>(size);
}

}  // namespace

CRealTimeScheduleThread::CRealTimeScheduleThread(std::string scheduleId, std::wstring monitoringPath,
                                                 velo::platform::FileAccount requester)
    : scheduleId_(std::move(scheduleId)),
      monitoringPath_(std::move(monitoringPath)),
      requester_(std::move(requester)),
      watch_(std::make_unique<velo::platform::DirectoryNoticeWatch>()) {
  registryOpen_ = CFileDBManager::GetInstance()->OpenFileDataDB(scheduleId_, requester_);
}

CRealTimeScheduleThread::~CRealTimeScheduleThread() {
  // The owner has joined the threads already; this only guards against an
  // owner that did not, since the threads hold no reference.
  SetStop();
  Join();
  if (registryOpen_) CFileDBManager::GetInstance()->CloseFileDataDB(scheduleId_);
}

std::wstring CRealTimeScheduleThread::NormaliseFolder(const std::wstring& folder) {
  std::wstring normal = folder;
  const size_t last = normal.find_last_of(L'/');
  if (last == std::wstring::npos)
    normal += L'/';
  else if (last + 1 == normal.size() && normal.find(L'/') != last)
    normal.pop_back();
  return normal;
}

bool CRealTimeScheduleThread::Start() {
  // Another account's registry (its upload used the scheduleId first) is
  // no registry of this schedule's: nothing is watched with it.
  if (!registryOpen_) return false;
  std::error_code ec;
  const fs::path folder(WideToUtf8(monitoringPath_));
  const bool exists =
      velo::platform::RunAsAccount(requester_, [&] { return velo::platform::NamedExists(folder, ec); }, false);
  if (ec) return false;
  std::lock_guard<std::mutex> lock(threadMutex_);
  const auto start = [](boost::shared_ptr<boost::thread>& thread, std::atomic<bool>& running,
                        boost::function<void()> body) {
    if (running) return true;
    // A body that ended leaves its handle to be joined before a new start.
    JoinJobThread(thread);
    thread = StartFlagged(running, std::move(body));
    return thread != nullptr;
  };
  if (exists && !start(watchThread_, watchRunning_, [this] { WatchFolder(); })) return false;
  if (exists && !start(scanThread_, scanRunning_, [this] { ScanFolder(); })) return false;
  return start(notifyThread_, notifyRunning_, [this] { NotifyChanges(); });
}

void CRealTimeScheduleThread::SetStop() {
  {
    std::unique_lock<std::shared_mutex> lock(stopMutex_);
    stop_ = true;
  }
  watch_->SetStop();
  std::lock_guard<std::mutex> lock(wakeMutex_);
  wake_.notify_all();
}

bool CRealTimeScheduleThread::IsStop() {
  std::shared_lock<std::shared_mutex> lock(stopMutex_);
  return stop_;
}

void CRealTimeScheduleThread::Join() {
  boost::shared_ptr<boost::thread> threads[3];
  {
    std::lock_guard<std::mutex> lock(threadMutex_);
    threads[0] = watchThread_;
    threads[1] = scanThread_;
    threads[2] = notifyThread_;
  }
  for (const auto& thread : threads) JoinJobThread(thread);
}

void CRealTimeScheduleThread::SetChanged(bool changed) {
  std::unique_lock<std::shared_mutex> lock(changedMutex_);
  changed_ = changed;
  if (changed) {
    std::unique_lock<std::shared_mutex> time(timeMutex_);
    lastChange_ = std::chrono::steady_clock::now();
  }
}

bool CRealTimeScheduleThread::IsChanged() {
  std::shared_lock<std::shared_mutex> lock(changedMutex_);
  return changed_;
}

bool CRealTimeScheduleThread::IsChangedEntry(const std::wstring& path, bool added) {
  const fs::path entry(WideToUtf8(path));
  std::error_code ec;
  // Folders never count here: a new folder holds nothing the registry knows.
  if (velo::platform::RunAsAccount(
          requester_, [&] { return fs::is_directory(velo::platform::NamedStatus(entry, ec)); }, false))
    return false;
  const int64_t size = SizeOrZero(entry, requester_);
  // A write that leaves an empty file (or one whose size cannot be read) is
  // no change worth a transfer; a new empty file is.
  if (!added && size == 0) return false;
  return IsModifiedFile(scheduleId_, path, size);
}

void CRealTimeScheduleThread::WatchFolder() {
  const std::wstring folder = NormaliseFolder(monitoringPath_);
  // A folder that cannot be watched gives no notice; the thread then only
  // waits for its stop.
  watch_->Open(WideToUtf8(monitoringPath_), kFirstNotifyFilter, requester_);
  LogUnwatched(folder);
  std::vector<velo::platform::DirectoryNotice> batch;
  while (!IsStop()) {
    const velo::platform::DirectoryWaitResult result = watch_->Read(batch);
    if (result == velo::platform::DirectoryWaitResult::kStopped || IsStop()) break;
    // Folders made since may not all have found a watch.
    LogUnwatched(folder);
    if (result != velo::platform::DirectoryWaitResult::kChanges) continue;
    bool changed = false;
    for (size_t i = 0; i < batch.size(); ++i) {
      const std::wstring path = JoinPathW(folder, Utf8ToWide(batch[i].name));
      switch (batch[i].action) {
        case DirectoryAction::kAdded:
          std::fputs("\nFILE_ACTION_ADDED\n", stdout);
          if (IsChangedEntry(path, true)) changed = true;
          break;
        case DirectoryAction::kRemoved:
          std::fputs("\nFILE_ACTION_REMOVED\n", stdout);
          break;
        case DirectoryAction::kModified:
          std::fputs("\nFILE_ACTION_MODIFIED\n", stdout);
          if (IsChangedEntry(path, false)) changed = true;
          break;
        case DirectoryAction::kRenamedOldName:
          std::fputs("\nFILE_ACTION_RENAMED_OLD_NAME\n", stdout);
          // The new name that follows belongs to it: a rename is no new file.
          ++i;
          break;
        default:
          break;
      }
    }
    if (changed) SetChanged(true);
  }
  watch_->Close();
}

void CRealTimeScheduleThread::LogUnwatched(const std::wstring& folder) {
  const velo::platform::UnwatchedFolders unwatched = watch_->TakeUnwatched();
  if (unwatched.count == 0) return;
  std::wstring text = L"CRealTimeScheduleThread " + Utf8ToWide(scheduleId_) + L"\t" +
                      std::to_wstring(unwatched.count) + L" folders not watched: the account watches " +
                      std::to_wstring(velo::platform::kMaxWatchesPerAccount) + L" folders at most\r\n";
  for (const std::string& name : unwatched.named)
    text += L"\t" + (name.empty() ? folder : JoinPathW(folder, Utf8ToWide(name))) + L"\r\n";
  if (unwatched.count > unwatched.named.size())
    text += L"\tand " + std::to_wstring(unwatched.count - unwatched.named.size()) + L" more\r\n";
  // The lines name the account's folders: they count against its budget.
  CVeloLog().WriteForAccount(CVeloLog::kError, CVeloLog::kLine, std::move(text), CVeloLog::BudgetName(requester_));
}

void CRealTimeScheduleThread::ScanFolder() {
  const fs::path folder(WideToUtf8(NormaliseFolder(monitoringPath_)));
  std::error_code ec;
  // Walked with the requester's rights: what the account may not list is
  // not seen.
  const auto look = [&](auto call) { return velo::platform::LookAsAccount(requester_, ec, call); };
  fs::recursive_directory_iterator it = look([&] {
    return fs::recursive_directory_iterator(folder, ec);
  });
  const auto next = [&] {
    it.increment(ec);
    return true;
  };
  for (const fs::recursive_directory_iterator end; !ec && it != end; look(next)) {
    if (IsStop()) return;
    std::error_code typeError;
    const bool regular = look([&] { return it->symlink_status(typeError).type() == fs::file_type::regular; });
    const int64_t size = regular ? SizeOrZero(it->path(), requester_) : 0;
    // Unlike a notice, the scan tests folders too (as empty entries): a
    // folder that is new inside a known one counts.
    if (IsModifiedFile(scheduleId_, Utf8ToWide(it->path().string()), size)) {
      SetChanged(true);
      return;
    }
  }
}

void CRealTimeScheduleThread::NotifyChanges() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(wakeMutex_);
      if (IsStop()) return;
      wake_.wait_for(lock, std::chrono::milliseconds(1000), [this] { return IsStop(); });
    }
    if (IsStop()) return;
    if (!IsChanged()) continue;
    std::chrono::steady_clock::time_point last;
    {
      std::shared_lock<std::shared_mutex> lock(timeMutex_);
      last = lastChange_;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last);
    if (elapsed <= kQuietTime) continue;
    // The result is not looked at: a lost event is not sent again, and a
    // change marked while it was being sent counts as reported by it.
    CWebsocketSailsClient::GetInstance()->SendNewFile(scheduleId_);
    std::unique_lock<std::shared_mutex> lock(changedMutex_);
    changed_ = false;
  }
}
