#include "transfer/upload/MergeUploadScheduleThread.h"

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/thread.hpp>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "request/VeloCURL.h"
#include "transfer/job/JobLog.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/MergeUploadFileInfo.h"
#include "transfer/model/TransferErrorInfo.h"
#include "transfer/model/TransferItem.h"
#include "transfer/model/TransferItemQueue.h"


CMergeUploadScheduleThread::CMergeUploadScheduleThread(CUploadJobContext* job,
                                                       boost::shared_ptr<CPropertyDataBase> options,
                                                       boost::shared_ptr<CFileInfoList> fileList,
                                                       CTransferItemQueue* transferItemQueue)
    : CUploadScheduleThread(job, std::move(options), std::move(fileList), transferItemQueue) {
  merged = true;
}

CMergeUploadScheduleThread::~CMergeUploadScheduleThread() { JoinWorkers(); }

void CMergeUploadScheduleThread::Run(uint64_t maxSize, const std::atomic<int32_t>* sessions) {
  boost::lock_guard<boost::mutex> lock(workerListLock);
  maxSliceSize = maxSize;
  sessionCount = sessions;
  StartWorkerLocked();
}

boost::shared_ptr<CMergeUploadFileInfo> CMergeUploadScheduleThread::MergeRecord() const {
  return pipelineJob->GetMergeFileInfo();
}

boost::shared_ptr<CUploadFileInfo> CMergeUploadScheduleThread::FindCloseRecord(const std::string&) const {
  return MergeRecord();
}

void CMergeUploadScheduleThread::SkipRequest(const boost::shared_ptr<CVeloCURL>&, const std::string& key) {
  const auto file = TakeSkippedFile(key);
  if (!file) return;
  file->SetTransferCompleted(true);
  job->NotifyFileStatus(file);
  job->PostTransferCompletedItem(true);
  JobLog().Basic([&] { return file->GetFilePath() + L"\tSkip\r\n"; });
}

void CMergeUploadScheduleThread::HandOutSlice(const boost::shared_ptr<CMergeUploadFileInfo>& stream,
                                              const boost::shared_ptr<CFileSlice>& slice,
                                              const boost::shared_ptr<CTransferFileInfo>& owner) {
  auto work = boost::make_shared<CUploadTransferItem>();
  FillSliceItem(*work, stream, slice);
  slice->SetAssigned(true);
  job->NotifySliceTransferred(owner, slice);
  transferItemQueue->Push(work);
  job->IncreaseScheduledSliceCount();
}

void CMergeUploadScheduleThread::FinishStream(const boost::shared_ptr<CScheduleItem>& item) {
  const auto stream = MergeRecord();
  if (!stream) return;
  const boost::shared_ptr<CFileSlice> last = stream->GetLastFileSlice();
  if (!last) {
    // Not one file was packed (every source was passed over or skipped):
    // the stream carries nothing and is finished without a request.
    if (stream->SetTransferPass(true)) {
      JobLog().Basic([&] { return stream->GetFilePath() + L"\tTransfer Pass\r\n"; });
      job->PostTransferCompletedItem(true);
    }
    return;
  }
  if (last->IsAssigned() && !last->IsTransferCompleted()) {
    // The last slice is on its way and no file can come any more: the
    // stream holds all its slices now, so the session that finishes the
    // slice closes the stream at once; that close ends this rest.
    stream->SetAllSlicesCreated(stream->IsFileSliceListComplete());
    RestUntilOtherRequest(kNoFilePendingMilliseconds);
    itemQueue.PushBack(item);
    return;
  }
  if (!last->IsAssigned()) {
    // The open slice will get no more pieces: it goes as it is.
    stream->WithFileSlicesLocked([&last](const auto&) { last->isSealed = true; });
    HandOutSlice(stream, last, stream);
    stream->SetAllSlicesCreated(stream->IsFileSliceListComplete());
    PushNextRequest(std::string());
    return;
  }
  stream->SetAllSlicesCreated(stream->IsFileSliceListComplete());
  if (stream->TrySignalAttachFileCompleted()) {
    PushNamedItem(stream->GetUniqueId());
    stream->SetScheduling(false);
  }
}

void CMergeUploadScheduleThread::AfterLastFile(const boost::shared_ptr<CScheduleItem>& item) {
  if (fileList->IsFileListCompleted()) FinishStream(item);
}

bool CMergeUploadScheduleThread::TakeStream(SchedulingHold& hold) const {
  hold.stream = MergeRecord();
  return hold.stream != nullptr;
}

void CMergeUploadScheduleThread::ScheduleHeldFile(const boost::shared_ptr<CVeloCURL>& client,
                                                  const SchedulingHold& hold) {
  const auto& file = hold.file;
  const auto& stream = hold.stream;
  // 7. The stream is announced once, with its first source file.
  if (!stream->IsSourceChecked()) {
    std::string resumeInfo;
    if (!AnnounceOnce(client, hold, stream, resumeInfo)) return;
    // A merged stream is never resumed from the server's record.
    job->NotifyFileStatus(stream);
    stream->SetSourceChecked(true);
  }

  // 8. Skipped by the page.
  if (job->NotifyUploadFileInfo(file)) file->SetSkip(true);
  if (file->IsSkip()) {
    SkipHeldFile(hold);
    return;
  }

  // 9. The source must be readable now.
  if (!file->IsFolder() && !options->IsDisableClientIO()) {
    CUploadTransferItem probe;
    if (!probe.OpenFile(file->GetFilePath(), file->GetSourceAccount())) {
      FailOnShortage(*file, probe.GetOpenError());
      PassFile(file, L"\topen File failed - Transfer Pass\r\n");
      LetGoAndAskNext(hold);
      return;
    }
  }

  // 10. Append the whole file to the stream; a slice handed out brings its
  // own next request when its session is done with it.
  if (!PackFile(boost::static_pointer_cast<CMergeUploadFileInfo>(stream), file)) PushNextRequest(std::string());
  // 11.
  LetGo(hold);
}

bool CMergeUploadScheduleThread::PackFile(const boost::shared_ptr<CMergeUploadFileInfo>& stream,
                                          const boost::shared_ptr<CUploadFileInfo>& file) {
  bool handedOut = false;
  bool finished = false;
  while (!finished) {
    const boost::shared_ptr<CMergeFileSlice> slice = stream->AddFileToMergeSlice(file, finished);
    if (!slice) {
      JobLog().Basic([&] { return file->GetFilePath() + L"\tmerge slice failed\r\n"; });
      break;
    }
    if (slice->isSealed && !slice->IsAssigned()) {
      HandOutSlice(stream, slice, file);
      handedOut = true;
    }
  }
  if (file->IsFileSliceListComplete()) {
    file->SetAllSlicesCreated(true);
    job->NotifyFileStatus(file);
  }
  return handedOut;
}
