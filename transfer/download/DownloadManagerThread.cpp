#include "transfer/download/DownloadManagerThread.h"

#include <algorithm>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "transfer/download/CreateDownloadFileInfoThread.h"
#include "transfer/download/DecryptThread.h"
#include "transfer/download/DownloadActionThread.h"
#include "transfer/download/DownloadFileActions.h"
#include "transfer/download/DownloadScheduleThread.h"
#include "transfer/download/DownloadSliceScheduleThread.h"
#include "transfer/download/DownloadTransferThread.h"
#include "transfer/download/FileWriteThread.h"
#include "transfer/download/GetDownloadSliceInfoThread.h"
#include "transfer/job/CreateFileInfoBaseThread.h"
#include "transfer/job/JobLog.h"
#include "transfer/job/ScheduleBaseThread.h"
#include "transfer/job/TransferCompletedRequest.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/DecryptFileInfo.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/FileSlice.h"

namespace {

using SharedStopLock = boost::shared_lock<boost::shared_mutex>;
using Lock = boost::lock_guard<boost::mutex>;

// How often a session held for buffer room looks at it again should a
// wake-up be missed.
constexpr std::chrono::milliseconds kBufferRecheck{500};
// The same for a session waiting for a slice's blocks; the writer's release
// wakes it, so the look is only for blocks dropped without one.
constexpr std::chrono::milliseconds kBlockRecheck{1000};

}  // namespace

CDownloadManagerThread::CDownloadManagerThread(boost::shared_ptr<CPropertyDataBase> options,
                                               boost::shared_ptr<CFileInfoList> fileList,
                                               boost::shared_ptr<CStringTable> messageTable)
    : CTransferManagerBaseThread(std::move(options), std::move(fileList), 0, std::move(messageTable)) {}

CDownloadManagerThread::CDownloadManagerThread(boost::shared_ptr<CPropertyDataBase> options,
                                               boost::shared_ptr<CFileInfoList> fileList,
                                               boost::shared_ptr<CAdditionFileInfoQueue> additionQueue,
                                               boost::shared_ptr<CStringTable> messageTable)
    : CTransferManagerBaseThread(std::move(options), std::move(fileList), std::move(additionQueue), 0,
                                 std::move(messageTable)) {}

CDownloadManagerThread::~CDownloadManagerThread() {
  // The run calls this object's slots: it ends before the object does.
  Join();
  const auto writers = GetFileWriters();
  // The decrypt workers post to the writers: they end first.
  if (const auto pool = GetDecryptThread()) {
    pool->Stop();
    pool->Join();
  }
  for (const auto& writer : writers) writer->Close();
  for (const auto& writer : writers) writer->Join();
}

std::vector<boost::shared_ptr<CFileWriteThread>> CDownloadManagerThread::GetFileWriters() {
  Lock lock(supportLock);
  return fileWriters;
}

// ---- the job ----

void CDownloadManagerThread::Run(bool continued, bool notifyEnd) {
  JobRunTexts texts;
  texts.kind = L"Download";
  texts.jobKind = 0;
  RunJob(continued, notifyEnd, texts);
}

bool CDownloadManagerThread::IsSliceListMode() const {
  return options->newRelayTransfer ||
         (!options->GetDownloadSliceInfoUrl().empty() && !options->relayTransferId.empty());
}

bool CDownloadManagerThread::ShouldWaitForFirstFile() {
  if (fileInfoList->GetFileInfoCount() != 0 || fileInfoList->GetListCount() != 0) return false;
  if (!options->GetDownloadSliceInfoUrl().empty() || options->newRelayTransfer) return false;
  return !fileInfoList->IsFileListCompleted() || (additionQueue && additionQueue->GetCount() > 0);
}

bool CDownloadManagerThread::EndsBeforeTransfer() {
  if (IsError() || IsCancel()) return true;
  if (!options->GetDownloadSliceInfoUrl().empty() || options->newRelayTransfer) return false;
  if (!fileInfoList->IsFileListCompleted()) return false;
  if (fileInfoList->GetFileInfoCount() != 0 && fileInfoList->GetListCount() != 0) return false;
  if (fileInfoList->GetFileInfoCount() == 0) {
    TransferErrorInfo error(options->retryTransferCount, options->retryTransferDelay);
    error.SetType(L"FileAccess");
    error.SetTitle(L"File access failed.");
    error.SetCode(20001);
    error.SetMessage(L"File access failed.");
    error.MarkFlag4();
    error.SetStep(L"open_files");
    RecordJobFailure(error);
  }
  return true;
}

void CDownloadManagerThread::DecideJobSettings() {
  ApplyJobSettings(JobSettings::Decide(*options, JobSettings::Direction::kDownload));
}

void CDownloadManagerThread::StartJobWorkers(TransferErrorInfo& error) {
  const int sessions = plannedSessionCount;
  if (!CreateTransferThread(sessions))
    RecordStepFailure(error, runTexts.createTransferThreadFailed, 10001, L"Failed to create file transfer thread.",
                      L"CreateTransferThread");
  if (!RunDownloadActionThread(sessions))
    RecordStepFailure(error, L"RunDownloadActionThread Failed\r\n", 100012,
                      L"Failed to create download action thread.", L"RunDownloadActionThread");
  if (!CreateFileWriteThread())
    RecordStepFailure(error, L"CreateFileWriteThread Failed\r\n", 10004, L"Failed to create file write thread.",
                      L"CreateFileWriteThread");
  if (!RunDecryptThread(sessions))
    RecordStepFailure(error, L"RunDecryptThread Failed\r\n", 10005, L"Failed to create file decrypt thread.",
                      L"RunDecryptThread");
  StartStatusAndScheduleWorkers(error);
}

bool CDownloadManagerThread::CreateFileInfoThread() {
  boost::shared_ptr<CCreateFileInfoBaseThread> thread;
  {
    Lock lock(threadListLock);
    if (fileInfoThread) return false;
    if (options->newRelayTransfer) return true;
    if (IsSliceListMode())
      thread = boost::make_shared<CGetDownloadSliceInfoThread>(this, options);
    else
      thread = boost::make_shared<CCreateDownloadFileInfoThread>(this, options);
    fileInfoThread = thread;
  }
  return thread->Run();
}

bool CDownloadManagerThread::CreateScheduleThread() {
  SharedStopLock stop(stopLock);
  Lock lock(threadListLock);
  if (stopFlag) return false;
  if (scheduleThread) return true;
  // A slice-list job hands out the slices the server names (from the relay
  // answers or the file-info records) instead of cutting its files.
  if (IsSliceListMode())
    scheduleThread = boost::make_shared<CDownloadSliceScheduleThread>(this, options, fileInfoList, &transferItemQueue);
  else
    scheduleThread = boost::make_shared<CDownloadScheduleThread>(this, options, fileInfoList, &transferItemQueue);
  return true;
}

bool CDownloadManagerThread::CreateTransferThread(int count) {
  return CreateSessionThreads(count, [this](int32_t index) -> boost::shared_ptr<CTransferBaseThread> {
    return boost::make_shared<CDownloadTransferThread>(index, *this, options, fileInfoList, &transferItemQueue);
  });
}

bool CDownloadManagerThread::AddTransferThread(int count) {
  return AddSessionThreads(count, [this](int32_t index) -> boost::shared_ptr<CTransferBaseThread> {
    return boost::make_shared<CDownloadTransferThread>(index, *this, options, fileInfoList, &transferItemQueue);
  });
}

bool CDownloadManagerThread::CreateFileWriteThread() {
  SharedStopLock stop(stopLock);
  if (stopFlag || IsError()) return false;
  Lock lock(supportLock);
  if (!fileWriters.empty()) return true;
  // One writer keeps up with a file as fast as the disk takes it; a job
  // with several sessions often writes several files at once, and each
  // more writer lets one more file be written beside the others.
  const size_t wanted = std::clamp<size_t>(static_cast<size_t>(std::max(plannedSessionCount, 1)), 1, kMostFileWriters);
  try {
    while (fileWriters.size() < wanted)
      fileWriters.push_back(boost::make_shared<CFileWriteThread>(*this, options, fileInfoList));
  } catch (const boost::thread_resource_error&) {
    // Fewer writers only share the files among fewer threads.
    if (fileWriters.empty()) return false;
  }
  for (size_t i = 0; i < fileWriters.size(); ++i) activeWriters[i].store(fileWriters[i].get(), std::memory_order_relaxed);
  activeWriterCount.store(fileWriters.size(), std::memory_order_release);
  return true;
}

size_t CDownloadManagerThread::WriterIndexOf(const std::string& uniqueId, size_t count) {
  if (count <= 1) return 0;
  // FNV-1a: the same key gives the same writer on every run and platform.
  uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : uniqueId) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return static_cast<size_t>(hash % count);
}

CFileWriteThread* CDownloadManagerThread::WriterOf(const std::string& uniqueId) const {
  const size_t count = activeWriterCount.load(std::memory_order_acquire);
  if (count == 0) return nullptr;
  return activeWriters[WriterIndexOf(uniqueId, count)].load(std::memory_order_relaxed);
}

bool CDownloadManagerThread::RunDecryptThread(int count) {
  if (IsCancel() || IsError()) return false;
  boost::shared_ptr<CDecryptThread> pool;
  {
    Lock lock(decryptLock);
    if (decryptThread) return decryptThread->GetWorkerCount() > 0;
    pool = boost::make_shared<CDecryptThread>(*this);
    decryptThread = pool;
  }
  pool->Run(std::max(count, 1));
  // A stop that came before the pool was published did not reach it.
  if (workersStopping) pool->Stop();
  return pool->GetWorkerCount() > 0;
}

boost::shared_ptr<CDecryptThread> CDownloadManagerThread::GetDecryptThread() {
  Lock lock(decryptLock);
  return decryptThread;
}

int CDownloadManagerThread::GetDecryptWorkerCount() {
  const auto pool = GetDecryptThread();
  return pool ? pool->GetWorkerCount() : 0;
}

bool CDownloadManagerThread::WaitTransferCompleted() {
  for (;;) {
    const int done = GetCompletedFileCount();
    const int total = GetTotalFileCount();
    const bool listed = fileInfoList->IsFileListCompleted();
    GetJobLog().Basic([&] {
      return (boost::wformat(L"WaitTransferCompleted\t %d - %d -%d\r\n") % done % total % (listed ? 1 : 0)).str();
    });
    if (listed && done == total) {
      if (options->newRelayTransfer) return true;
      const bool sliceList = !options->GetDownloadSliceInfoUrl().empty();
      if (!sliceList && !additionQueue) return true;
      // Entries still queued are files still to come.
      if (!additionQueue || additionQueue->GetCount() < 1) {
        const auto thread = GetFileInfoThread();
        if (!thread || !thread->IsInWork()) return true;
      }
    }
    const boost::shared_ptr<CTransferCompletedItem> item = completedQueue.WaitPop();
    if (IsCancel() || IsError()) return false;
    if (item && item->IsCompleted()) IncreaseCompletedFileCount();
  }
}

void CDownloadManagerThread::StopTransferThreads() {
  CTransferManagerBaseThread::StopTransferThreads();
  {
    Lock lock(supportLock);
    for (const auto& writer : fileWriters) writer->Close();
  }
  // The decrypt workers end on their stop flag, also in the middle of a
  // slice; the writer may still push files to the closed queue, where they
  // stay.
  if (const auto pool = GetDecryptThread()) pool->Stop();
  {
    Lock lock(bufferLock);
    buffersReleased = true;
  }
  stopEvent.Notify();
}

void CDownloadManagerThread::JoinDownloadThreads() {
  JoinWorkerThreads();
  // Decrypt workers before the writer: neither waits for the other (both
  // only push to queues), and once the workers are gone nothing posts
  // decrypted chunks any more.
  if (const auto pool = GetDecryptThread()) pool->Join();
  for (const auto& writer : GetFileWriters()) writer->Join();
  JoinDownloadActionThread();
  FinishDownloadFiles();
  // The blocks came back with the files' queues; nothing fills them now.
  receiveBlocks->FreeIdle();
}

void CDownloadManagerThread::FinishDownloadFiles() {
  const auto files = fileInfoList->GetFileInfoRange(0, static_cast<int>(fileInfoList->GetListCount()));
  for (const auto& entry : files) {
    const auto file = boost::dynamic_pointer_cast<CDownloadFileInfo>(entry);
    if (!file) continue;
    file->ClearWriteSlices();
    if (const auto decrypting = boost::dynamic_pointer_cast<CDecryptFileInfo>(file)) decrypting->ClearDecryptSlices();
    ReleaseOpenFile(file);
    if (file->IsTransferCompleted()) continue;
    RemoveEmptyLeftovers(file);
    NotifyFileStatus(file);
    NotifyFileProgress(file);
    if (!file->IsDownloadStartSent()) continue;
    if (file->IsTransferError())
      SendErrorDownloadFile(file);
    else
      SendCancelDownloadFile(file);
  }
}

void CDownloadManagerThread::NoteCreatedTarget(const std::wstring& finalPath) {
  Lock lock(createdTargetsLock);
  createdTargets.insert(finalPath);
}

void CDownloadManagerThread::ForgetFinishedFile(const boost::shared_ptr<CDownloadFileInfo>& file) {
  if (!file) return;
  {
    Lock lock(createdTargetsLock);
    createdTargets.erase(file->GetDownloadFullPath());
  }
  if (const auto schedule = GetScheduleThread())
    schedule->ForgetFinishedFile(file->GetUniqueId());
  else if (fileInfoList->removeFinishedFiles)
    fileInfoList->RemoveFileInfo(file->GetUniqueId());
}

void CDownloadManagerThread::RemoveEmptyLeftovers(const boost::shared_ptr<CDownloadFileInfo>& file) {
  if (!file || options->IsDisableClientIO() || file->IsFolder()) return;
  RemoveEmptyTargets(*file);
}

void CDownloadManagerThread::RemoveEmptyTargets(const CDownloadFileInfo& file) {
  // A partial file with bytes stays for a later resume; an empty one, and
  // an empty final-name file that only this job made, are no one's.
  const auto removeIfEmpty = [](const std::wstring& path) {
    if (path.empty()) return;
    const std::filesystem::path target(WideToUtf8(path));
    std::error_code ec;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(target, ec)) &&
        std::filesystem::file_size(target, ec) == 0 && !ec)
      std::filesystem::remove(target, ec);
  };
  removeIfEmpty(file.GetVelotraFilePath());
  const std::wstring finalPath = file.GetDownloadFullPath();
  bool created = false;
  {
    Lock lock(createdTargetsLock);
    created = createdTargets.erase(finalPath) > 0;
  }
  if (created) removeIfEmpty(finalPath);
}

void CDownloadManagerThread::SendTransferCompleted(const std::wstring& status, const TransferErrorInfo& error) {
  // The run neither reports nor keeps this request's failure.
  TransferErrorInfo record = error;
  SendTransferCompletedRequest(*this, TransferCompletedForm::kDownload, status, record);
}

// ---- offered to the pipeline ----

bool CDownloadManagerThread::ReleaseOpenFile(const boost::shared_ptr<CDownloadFileInfo>& file) {
  if (!file || !file->ReleaseWriteFile()) return false;
  DecreaseOpenFileCount();
  return true;
}

bool CDownloadManagerThread::SendStartDownloadFile(const FileInfoPtr& fileInfo, TransferErrorInfo& error) {
  return CDownloadFileActions(*this).Send(DownloadAction::kStart, fileInfo, &error);
}

bool CDownloadManagerThread::SendCompleteDownloadFile(const FileInfoPtr& fileInfo, TransferErrorInfo& error) {
  return CDownloadFileActions(*this).Send(DownloadAction::kComplete, fileInfo, &error);
}

void CDownloadManagerThread::SendCancelDownloadFile(const FileInfoPtr& fileInfo) {
  CDownloadFileActions(*this).Send(DownloadAction::kCancel, fileInfo, nullptr);
}

void CDownloadManagerThread::SendErrorDownloadFile(const FileInfoPtr& fileInfo) {
  CDownloadFileActions(*this).Send(DownloadAction::kError, fileInfo, nullptr);
}

void CDownloadManagerThread::PushDecryptBuffer(const FileInfoPtr& fileInfo) {
  const auto file = boost::dynamic_pointer_cast<CDecryptFileInfo>(fileInfo);
  if (!file) return;
  if (const auto pool = GetDecryptThread()) pool->Push(file);
}

void CDownloadManagerThread::PushRecreateSliceRequest(const std::string& uniqueId) {
  Lock lock(threadListLock);
  if (scheduleThread) scheduleThread->PushRecreateRequest(uniqueId);
}

void CDownloadManagerThread::AddBufferedBytes(uint64_t count) {
  Lock lock(bufferLock);
  bufferedBytes += count;
}

void CDownloadManagerThread::ReleaseBufferedBytes(uint64_t count) {
  bool wake = false;
  {
    Lock lock(bufferLock);
    bufferedBytes -= std::min(bufferedBytes, count);
    // Waiters go on only once the bytes are within the limit: waking them
    // at every written block while the buffer is still full would only
    // send them back to sleep.
    // A session waiting for a slice's blocks looks at its slice at every
    // release: the writer takes a block before it lets its bytes go.
    wake = (bufferWaiters > 0 && HeldBytes() <= BufferLimit()) || blockWaiters > 0;
  }
  // Outside bufferLock: the wait reads the room under the event's lock.
  if (wake) stopEvent.Notify();
}

uint64_t CDownloadManagerThread::GetBufferedBytes() {
  Lock lock(bufferLock);
  return HeldBytes();
}

uint64_t CDownloadManagerThread::BufferLimitOf(const CPropertyDataBase& options) {
  // The held bytes come on top of the slice each session has in flight:
  // capped, the job stays within 64 MiB besides sessions x slice size
  // whatever the option says (its default of 200 MiB multiplied a job's
  // memory, and a writer that keeps pace never needs more).
  return std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(options.limiteWriteBufferSize, 0)),
                            kMaxHeldWriteBytes);
}

void CDownloadManagerThread::WaitForBufferSpace() {
  const uint64_t limit = BufferLimit();
  const auto roomOrReleased = [&] {
    Lock lock(bufferLock);
    return HeldBytes() <= limit || buffersReleased;
  };
  {
    Lock lock(bufferLock);
    if (HeldBytes() <= limit || buffersReleased) return;
  }
  {
    Lock lock(bufferLock);
    if (HeldBytes() <= limit || buffersReleased) return;
    ++bufferWaiters;
  }
  // The writer's release and the end of the workers wake the wait (Notify);
  // a stop or the job's error sets the event and ends it at once. The bound
  // only has the room looked at again.
  while (!stopEvent.WaitUntil(kBufferRecheck, roomOrReleased) && !stopEvent.IsSet()) {
  }
  Lock lock(bufferLock);
  --bufferWaiters;
}

bool CDownloadManagerThread::WaitForSliceBlocks(const CDownloadFileSlice& slice,
                                                const std::function<bool()>& stopped) {
  if (slice.GetBufferCount() == 0) return true;
  {
    Lock lock(bufferLock);
    ++blockWaiters;
  }
  // The writer's release wakes the wait (Notify); a stop or the job's error
  // sets the event. The bound only has the slice looked at again should its
  // blocks leave without a release (a file whose slices are made again).
  const auto takenOrStopped = [&] { return slice.GetBufferCount() == 0 || stopped(); };
  while (!stopEvent.WaitUntil(kBlockRecheck, takenOrStopped) && !stopEvent.IsSet()) {
  }
  {
    Lock lock(bufferLock);
    --blockWaiters;
  }
  return slice.GetBufferCount() == 0;
}

void CDownloadManagerThread::PostWriteRequest(const std::string& uniqueId, uint64_t count) {
  CFileWriteThread* const writer = WriterOf(uniqueId);
  if (!writer) return;
  AddBufferedBytes(count);
  writer->PushRequest(FileWriteRequest{CFileWriteThread::kWrite, uniqueId, count});
}

void CDownloadManagerThread::PostDecryptedWriteRequest(const std::string& uniqueId, uint64_t count) {
  CFileWriteThread* const writer = WriterOf(uniqueId);
  if (!writer) return;
  AddBufferedBytes(count);
  writer->PushRequest(FileWriteRequest{CFileWriteThread::kDecryptedWrite, uniqueId, count});
}

std::wstring CDownloadManagerThread::GetServerUrl(int32_t sessionIndex) const {
  return GetAdapterAddress(sessionIndex);
}

bool CDownloadManagerThread::RunDownloadActionThread(int count) {
  if (IsCancel()) return true;
  if (IsError()) return false;
  if (!options->isDownloadFileSliceCompleted) return true;
  Lock lock(downloadActionLock);
  if (downloadActionThread) return true;
  downloadActionThread = boost::make_shared<CDownloadActionThread>(options, *this);
  downloadActionThread->Run(count);
  return downloadActionThread->GetThreadCount() > 0;
}

void CDownloadManagerThread::PostSliceCompletedAction(const FileInfoPtr& fileInfo, const SlicePtr& slice) {
  const auto file = boost::dynamic_pointer_cast<CDownloadFileInfo>(fileInfo);
  if (!file) return;
  Lock lock(downloadActionLock);
  if (downloadActionThread) downloadActionThread->PushActionInfo(file, slice);
}

void CDownloadManagerThread::JoinDownloadActionThread() {
  // Closed only here, after the writer was joined: the writer posts a
  // slice's notice after it completed the file, which may end the job, so
  // a pool closed at the stop could lose the last slice's notice.
  Lock lock(downloadActionLock);
  if (!downloadActionThread) return;
  downloadActionThread->Close(downloadActionThread->GetThreadCount());
  downloadActionThread->JoinThreads();
}
