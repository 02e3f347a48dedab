/*
 * Serves a download job whose slices are named from outside: each queued request carries a file
 * key and offsets, and a worker turns it into one transfer item for the sessions. ScheduleFile
 * checks the file under scheduleLock, marks it as scheduling and reserves its open-file place,
 * then prepares it and passes the offset to HandOutRequestedSlice. Requests that must wait go to
 * the back of the queue, because dropping one would lose its slice. The request in hand is kept
 * per thread, so that failure handling deep in the base can queue the same offsets again.
 */
#include "transfer/download/DownloadSliceScheduleThread.h"

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/locks.hpp>
#include <optional>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "transfer/job/CreateFileInfoBaseThread.h"
#include "transfer/job/JobLog.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferErrorInfo.h"

namespace {

// The slice request a worker is handling; its follow-up is that request
// again. Each worker handles one request at a time.
thread_local boost::shared_ptr<CScheduleItem> currentRequest;

// Sets the thread's request for one ScheduleFile call. The destructor clears it instead of
// restoring an earlier one, so these objects must not be nested.
class CurrentRequest {
 public:
  explicit CurrentRequest(boost::shared_ptr<CScheduleItem> item) { currentRequest = std::move(item); }
  ~CurrentRequest() { currentRequest.reset(); }
  CurrentRequest(const CurrentRequest&) = delete;
  CurrentRequest& operator=(const CurrentRequest&) = delete;
};

boost::shared_ptr<CDownloadFileInfo> AsDownload(const boost::shared_ptr<CFileInfo>& file) {
  return boost::dynamic_pointer_cast<CDownloadFileInfo>(file);
}

// A file given up or cancelled counts as finished too, though bytes are missing; callers test
// IsTransferCompleted to tell the cases apart.
bool IsFinished(const CDownloadFileInfo& file) {
  return file.IsTransferCompleted() || file.IsTransferCancel() || file.IsTransferPass();
}

}  // namespace

// The body reads this->fileList because the parameter of the same name was passed on with
// std::move and may be empty by then.
CDownloadSliceScheduleThread::CDownloadSliceScheduleThread(CDownloadJobContext* job,
                                                           boost::shared_ptr<CPropertyDataBase> options,
                                                           boost::shared_ptr<CFileInfoList> fileList,
                                                           CTransferItemQueue* transferItemQueue)
    : CDownloadScheduleThread(job, std::move(options), std::move(fileList), transferItemQueue) {
  // The base took the listed files as pending already.
  const size_t count = this->fileList->GetFileInfoCount();
  for (size_t i = 0; i < count; ++i) {
    const auto file = AsDownload(this->fileList->GetFileInfoAt(static_cast<int>(i)));
    if (!file) continue;
    const int slices = file->GetFileSliceCount();
    for (int s = 0; s < slices; ++s) {
      if (const auto slice = file->GetFileSliceAt(s))
        PushFileItem(file->GetUniqueId(), slice->GetTransferStartOffset(), slice->GetTransferEndOffset());
    }
  }
}

// Workers call this class's overrides, so they must be joined before its part of the object is
// destroyed; later a virtual call would reach the base version.
CDownloadSliceScheduleThread::~CDownloadSliceScheduleThread() { JoinWorkers(); }

bool CDownloadSliceScheduleThread::AddFile(const boost::shared_ptr<CFileInfo>& fileInfo) {
  if (!fileInfo) return false;
  AddPendingFile(fileInfo->GetUniqueId());
  return true;
}

// The callback answers only keep or drop and never chooses a file, as work here comes from slice
// requests. A record that is no download file stays pending.
boost::shared_ptr<CTransferFileInfo> CDownloadSliceScheduleThread::GetNextPendingFile() {
  return WalkPendingFiles([this](const std::string& key, const boost::shared_ptr<CFileInfo>& record) {
    const auto file = AsDownload(record);
    if (!file || !IsFinished(*file)) return PendingStep::kKeep;
    // A file given up or cancelled with its partial file open would hold
    // one of the open-file places for good.
    if (!file->IsTransferCompleted()) pipelineJob->ReleaseOpenFile(file);
    if (fileList->removeFinishedFiles) fileList->RemoveFileInfo(key);
    return PendingStep::kDrop;
  });
}

void CDownloadSliceScheduleThread::GetSliceSize(const boost::shared_ptr<CTransferFileInfo>& fileInfo) {
  if (!fileInfo || fileInfo->GetSliceSize() > 0) return;
  // The server names the slices: none is known before the first arrives.
  SetFileSliceSize(*fileInfo, 0, false);
}

// Must run on the worker thread that holds the request, since currentRequest is thread-local. If
// that request names another file or has no offsets, a request with the key alone is queued, which
// ScheduleFile reads as offset 0.
void CDownloadSliceScheduleThread::PushFollowUpRequest(const boost::shared_ptr<CDownloadFileInfo>& file) {
  const auto request = boost::dynamic_pointer_cast<CSliceScheduleItem>(currentRequest);
  if (request && file && request->GetKey() == file->GetUniqueId())
    PushFileItem(request->GetKey(), request->GetStartOffset(), request->GetEndOffset());
  else if (file)
    PushNextRequest(file->GetUniqueId());
}

boost::shared_ptr<CFileSlice> CDownloadSliceScheduleThread::FindCoveringSlice(const CDownloadFileInfo& file,
                                                                              int64_t offset) {
  if (auto slice = file.FindFileSlice(offset)) return slice;
  const int count = file.GetFileSliceCount();
  // Both ends are inclusive: with slices 0-99 and 100-199, offset 150 finds the second and offset
  // 200 finds none.
  for (int i = 0; i < count; ++i) {
    auto slice = file.GetFileSliceAt(i);
    if (slice && slice->GetTransferStartOffset() <= offset && offset <= slice->GetTransferEndOffset()) return slice;
  }
  return {};
}

void CDownloadSliceScheduleThread::ScheduleFile(const boost::shared_ptr<CScheduleItem>& item) {
  if (IsCancelAll()) return;
  const CurrentRequest current(item);
  const auto sliceRequest = boost::dynamic_pointer_cast<CSliceScheduleItem>(item);
  const std::string key = item->GetKey();
  boost::shared_ptr<CDownloadFileInfo> file;
  // Declared outside the locked block so that the reserved place lasts through preparation and
  // hand-out.
  std::optional<OpenFilePlace> place;
  {
    boost::unique_lock<boost::mutex> lock(scheduleLock);
    // Called for its clean-up alone; a request with an empty key does nothing more than this.
    GetNextPendingFile();
    if (key.empty()) return;
    file = AsDownload(fileList->FindFileInfo(key));
    if (!file) return;
    // Another worker is preparing this file. The request waits its turn, so the preparation is not
    // run twice at once.
    if (file->IsScheduling()) {
      itemQueue.PushBack(item);
      return;
    }
    // The walk above sees pending keys only, so a finished file whose key is not among them is
    // cleaned up here.
    if (IsFinished(*file)) {
      RemovePendingFile(key);
      if (!file->IsTransferCompleted()) pipelineJob->ReleaseOpenFile(file);
      if (fileList->removeFinishedFiles) fileList->RemoveFileInfo(key);
      return;
    }
    if (file->IsAllSlicesCreated()) return;
    // Folders and jobs with client IO disabled write no partial file and so take no place.
    const bool opens = !file->IsWriteFileOpen() && !file->IsFolder() && !options->IsDisableClientIO();
    if (opens && pipelineJob->GetOpenFileCount() > CDownloadJobContext::kMaxOpenFiles) {
      itemQueue.PushBack(item);
      return;
    }
    // Set while scheduleLock is still held; otherwise two workers could both pass the IsScheduling
    // test.
    file->SetScheduling(true);
    // The place of the partial file is taken with the choice (see the base).
    place.emplace(*pipelineJob, file, opens);
  }

  if (!PrepareTransfer(file)) return;
  // A request without offsets names the file's first byte.
  HandOutRequestedSlice(file, sliceRequest ? sliceRequest->GetStartOffset() : 0);
  file->SetScheduling(false);
}

// Works on the slice's own bounds, not the requested offset: a request for 150 inside slice
// 100-199 hands out the slice from 100.
void CDownloadSliceScheduleThread::HandOutRequestedSlice(const boost::shared_ptr<CDownloadFileInfo>& file,
                                                         int64_t requestStart) {
  boost::shared_ptr<CFileSlice> slice = FindCoveringSlice(*file, requestStart);
  if (!slice) {
    TransferErrorInfo error(options->retryTransferCount, options->retryTransferDelay);
    error.SetType(L"Runtime");
    error.SetTitle(L"Failed to create file slice.");
    error.SetMessage(L"Failed to create file slice.");
    error.SetCode(100010);
    error.SetStep(L"create_fileslice");
    error.SetFileName(file->GetFileName());
    error.SetTextA(file->GetUniqueId());
    error.SetExtra(file->GetDownloadFullPath());
    HandleFileAccessFailure(file, error);
    return;
  }
  const int64_t fileSize = file->GetFileSize();
  const int64_t start = slice->GetTransferStartOffset();
  int64_t end = slice->GetTransferEndOffset();
  // Only the local end is cut, not the slice's. For a file of 1000 bytes, a slice 900-1023 goes
  // out as 900-999. Size 0 is left out because it would give an end of -1.
  if (fileSize != 0 && !file->IsFolder() && end >= fileSize - 1) end = fileSize - 1;

  if (!file->IsNeedNewTransfer()) {
    Log([&] {
      return L"CreateSlice NewTransfer\t" + file->GetUrl(0) + L"\tstartOffset: " + std::to_wstring(start) +
             L"\tendOffset: " + std::to_wstring(end) + L"\t" + file->GetNewFileName() + L"\r\n";
    });
    // A stored slice stands for this one only when it begins here.
    const auto stored = job->AskSaveFile(file, static_cast<uint64_t>(start));
    // A stored slice that ends before its start is refused as well, and the slice found in the
    // file stays in use.
    if (stored && stored->GetTransferStartOffset() == start && stored->GetTransferEndOffset() >= start) {
      slice = stored;
      file->AddFileSlice(slice);
    }
  }

  const int64_t total = slice->GetTotalTransferBytes();
  // With start 100 and end 199, a total of 99 is kept, as byte 199 is still to come; a total of
  // 100 gives 200 and is taken back from the slice and the job.
  if (start + total > end) {
    // Counted past its end by an earlier attempt: it is fetched whole again.
    slice->SubtractTransferBytes(total);
    slice->SubtractTotalTransferBytes(total);
    // The clamp keeps a negative total from turning into a huge unsigned number.
    job->SubtractTransferredBytes(static_cast<uint64_t>(std::max<int64_t>(total, 0)));
    slice->SetTransferBytes(0);
  }

  const auto decrypting = boost::dynamic_pointer_cast<CDecryptFileSlice>(slice);
  // Nothing is left to fetch, only to decrypt. The same request is queued again so that the slice
  // is looked at once more.
  if (file->IsCrypt() && decrypting && decrypting->IsReadyDecrypt()) {
    pipelineJob->PushDecryptBuffer(file);
    PushFollowUpRequest(file);
    return;
  }
  // Keeps a repeated request from sending a slice out twice. Once the slice list is complete, the
  // mark set here makes ScheduleFile drop the file's later requests.
  if (slice->IsTransferCompleted() || slice->IsAssigned()) {
    Log([&] {
      return L"CreateSlice Completed\t" + file->GetUrl(0) + L"\tstartOffset: " + std::to_wstring(start) +
             L"\tendOffset: " + std::to_wstring(end) + L"\t" + file->GetNewFileName() + L"\r\n";
    });
    slice->SetAssigned(true);
    file->SetAllSlicesCreated(file->IsFileSliceListComplete());
    job->NotifySliceTransferred(file, slice);
    return;
  }
  HandOut(file, slice, start, end);
}

// Queues no slice request itself: the file is reset, made pending again and its key given to the
// file-info thread, if the job has one.
void CDownloadSliceScheduleThread::RecreateFileSlice(const boost::shared_ptr<CScheduleItem>& item) {
  const std::string key = item->GetKey();
  job->GetJobLog().Basic([&] { return "RecreateFileSlice - " + key + "\r\n"; });
  const auto file = AsDownload(fileList->FindFileInfo(key));
  if (!file) {
    // Nothing to start again: the file left the job meanwhile.
    job->GetJobLog().Debug([&] { return "RecreateFileSlice\t" + key + "\tErase FileInfo\r\n"; });
    return;
  }
  file->ResetDownload();
  if (!options->disableDB) job->NotifySliceRecreated(key);
  AddPendingFile(key);
  if (const auto fileInfoThread = job->GetFileInfoThread()) {
    // The key is added before the thread is started, so a restarted thread finds it waiting; a
    // thread still at work is not started again.
    fileInfoThread->AddFileId(key);
    if (!fileInfoThread->IsInWork() && fileInfoThread->IsStop()) fileInfoThread->Run();
  }
}
