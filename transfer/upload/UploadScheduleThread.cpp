/*
 * Turns an upload job's files into slice items for the sending side, driven by typed requests that
 * Entry pops from itemQueue. AddFile counts a file and queues its id as pending; a next request
 * then picks one file under scheduleLock, marks it as being scheduled, checks its source,
 * announces it once and cuts or restores its next slice for transferItemQueue. Files whose slices
 * are all made leave the pending list for the working files until they are closed. A file stays
 * marked from ChooseFile until LetGo, which keeps two workers from cutting it at once, so a new
 * early return after ChooseFile must let it go.
 */
#include "transfer/upload/UploadScheduleThread.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/thread.hpp>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "platform/FileProbe.h"
#include "request/VeloCURL.h"
#include "transfer/job/JobLog.h"
#include "transfer/job/JobOutcome.h"
#include "transfer/model/EncryptFileInfo.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferErrorInfo.h"
#include "transfer/model/TransferItem.h"
#include "transfer/model/TransferItemQueue.h"
#include "transfer/model/UploadFileInfo.h"

namespace {

using Lock = boost::lock_guard<boost::mutex>;

boost::shared_ptr<CUploadFileInfo> AsUpload(const boost::shared_ptr<CFileInfo>& file) {
  return boost::dynamic_pointer_cast<CUploadFileInfo>(file);
}

}  // namespace

// An encrypted file counts with its encrypted size; if the cast finds no CEncryptFileInfo, the
// plain size is used. Negative sizes become 0 before the cast to unsigned, where -1 would turn
// into a huge total.
uint64_t CUploadScheduleThread::FileBytes(const CTransferFileInfo& file) {
  if (file.IsCrypt())
    if (const auto* encrypted = dynamic_cast<const CEncryptFileInfo*>(&file))
      return static_cast<uint64_t>(std::max<int64_t>(encrypted->GetEncryptFileSize(), 0));
  return static_cast<uint64_t>(std::max<int64_t>(file.GetFileSize(), 0));
}

void CUploadScheduleThread::AddToTotal(const CTransferFileInfo& file, bool plainSizeCounted) {
  const uint64_t bytes = FileBytes(file);
  // Only here does the file add its full size: no total was preset and nobody counted its plain
  // size before.
  if (fileList->presetTotalFileSize == 0 && !plainSizeCounted) {
    job->AddTotalBytes(bytes);
    return;
  }
  // The page declared the job's total, or the job's run already counted the
  // file's size from the list: only encryption's growth is new.
  const uint64_t plain = static_cast<uint64_t>(std::max<int64_t>(file.GetFileSize(), 0));
  // With a plain size of 100 and an encrypted size of 112, 12 bytes are added; an unencrypted file
  // has equal sizes and adds nothing.
  if (bytes > plain) job->AddTotalBytes(bytes - plain);
}

void CUploadScheduleThread::RestorePendingFiles() {
  // Files listed after the run counted (by the file-list thread before this
  // schedule existed) add their size here; a completed file counts as sent
  // whole.
  RestoreListedFiles([this](const CTransferFileInfo& file, bool sizeCounted) {
    AddToTotal(file, sizeCounted);
    // A completed file is counted by FileBytes, the same measure AddToTotal uses, so its sent
    // bytes and its share of the total agree for encrypted files too.
    const uint64_t sent = file.IsTransferCompleted() ? FileBytes(file) : file.GetTransferBytes();
    job->AddCompletedBytes(sent);
    job->AddTransferredBytes(sent);
  });
}

// The number of requests still wanted: with factor 1, 4 sessions, 1 queued item and 2 scheduled
// slices it is 1. It may be negative, and PushNextRequests then pushes nothing. Before
// sessionCount is set, sessions count as 0.
int CUploadScheduleThread::TopUpCount(int sessionsFactor) const {
  const int32_t sessions = sessionCount ? sessionCount->load() : 0;
  return sessionsFactor * sessions - itemQueue.GetCount() - job->GetScheduledSliceCount();
}

void CUploadScheduleThread::PushNextRequests(int count) {
  for (int i = 0; i < count; ++i) PushNextRequest(std::string());
}

// Returns false, with no totals changed and nothing made pending, when the record is no transfer
// file, the list refuses it or the list's limit is exceeded.
bool CUploadScheduleThread::AddFile(const boost::shared_ptr<CFileInfo>& fileInfo) {
  const auto file = boost::dynamic_pointer_cast<CTransferFileInfo>(fileInfo);
  if (!file) return false;
  {
    // The lock covers the list entry, the totals and the pending entry together. It ends before
    // the queue is topped up below.
    Lock lock(pendingFileLock);
    if (!fileList->AddFileInfo(fileInfo) || fileList->isLimitExceeded) return false;
    AddToTotal(*file, false);
    // A file that arrives already passed or completed counts as sent whole and as one finished
    // file. It still becomes pending, and GetNextPendingFile drops it when the walk meets it.
    if (file->IsTransferPass() || file->IsTransferCompleted()) {
      job->AddCompletedBytes(FileBytes(*file));
      job->AddTransferredBytes(FileBytes(*file));
      job->IncreaseCompletedFileCount();
    } else {
      job->AddCompletedBytes(file->GetTransferBytes());
      job->AddTransferredBytes(file->GetTransferBytes());
    }
    pendingFiles.push_back(file->GetUniqueId());
  }
  // Once the workers run, every new file tops the queue up.
  if (sessionCount) PushNextRequests(TopUpCount(1));
  return true;
}

// A skipped file is not closed by its skip mark alone; only a completed or passed one is.
bool CUploadScheduleThread::IsClosed(const CTransferFileInfo& file) {
  return file.IsTransferCompleted() || file.IsTransferPass();
}

void CUploadScheduleThread::RemoveFinishedRecord(const std::string& key) {
  if (fileList->removeFinishedFiles) fileList->RemoveFileInfo(key);
}

// Gives a file up without sending it, while the job goes on: its plain size is added to the
// transferred bytes so progress does not stay short of it, and a completion is posted for it. The
// pass mark is set before that post, because SweepWorkingFiles expects to find a closed file once
// the finish count has moved.
void CUploadScheduleThread::PassFile(const boost::shared_ptr<CUploadFileInfo>& file, const std::wstring& line) {
  JobLog().Basic([&] { return file->GetFilePath() + line; });
  file->SetTransferPass(true);
  job->AddTransferredBytes(static_cast<uint64_t>(std::max<int64_t>(file->GetFileSize(), 0)));
  job->PostTransferCompletedItem(true);
}

// Walks the pending files for one that can be cut now, tidying on the way: finished or fully cut
// files are dropped, and files held by another worker stay for a later look. An empty result
// therefore does not mean that nothing is pending. ChooseFile reaches it with scheduleLock held,
// so the scheduling mark read here cannot be set by another worker's choice in between.
boost::shared_ptr<CTransferFileInfo> CUploadScheduleThread::GetNextPendingFile() {
  return WalkPendingFiles([this](const std::string& key, const boost::shared_ptr<CFileInfo>& record) {
    const auto file = AsUpload(record);
    if (!file) return PendingStep::kKeep;
    const bool allCreated = file->IsAllSlicesCreated();
    const bool finished = file->IsSkip() || file->IsTransferCompleted() || file->IsTransferPass();
    if (allCreated || finished) {
      if (IsClosed(*file)) {
        // Already closed, so it needs no place among the working files, and its record can go at
        // once if the list drops finished files.
        RemoveFinishedRecord(key);
      } else if (allCreated) {
        // Every slice is made but the file is not closed yet. It is kept with its record, so the
        // sweep can judge it without looking it up.
        Lock working(workingFileLock);
        workingFiles.push_back({key, file});
      }
      return PendingStep::kDrop;
    }
    if (file->IsShouldTransferPass()) {
      // Passing a file ends this look without a result; the caller then asks for another request.
      PassFile(file, L"\tTransfer Pass\r\n");
      return PendingStep::kEnd;
    }
    return file->IsScheduling() ? PendingStep::kKeep : PendingStep::kTake;
  });
}

void CUploadScheduleThread::SweepWorkingFiles() {
  // Asked for at every next request, over every file still waiting to be
  // finished (in a merged job, all the files of the slices on their way).
  // A closing file posts its finish after its closed mark, and no file
  // enters the working files closed: while no finish was posted since the
  // last sweep, nothing here is closed. An entry is judged by the record it
  // holds; the job's list is looked up only for a closed one.
  const uint64_t finished = job->GetFinishedFilePostCount();
  if (sweptAtFinishedCount == finished) return;
  // The count read before the walk is the one stored: a finish posted while the walk runs makes
  // the next call sweep again instead of being missed.
  sweptAtFinishedCount = finished;
  Lock lock(workingFileLock);
  for (auto it = workingFiles.begin(); it != workingFiles.end();) {
    // Declared outside the condition because it must keep the looked-up record alive while the raw
    // pointer below is in use.
    boost::shared_ptr<CUploadFileInfo> looked;
    if (!it->record) looked = AsUpload(fileList->FindFileInfo(it->key));
    const CTransferFileInfo* file = it->record ? it->record.get() : looked.get();
    if (!file || !IsClosed(*file)) {
      ++it;
      continue;
    }
    // The list loses the record only while it still holds this one.
    if (!it->record || fileList->FindFileInfo(it->key) == it->record) RemoveFinishedRecord(it->key);
    it = workingFiles.erase(it);
  }
}

// Finds the next slice to send of an unencrypted file: first one the file already lists as open,
// otherwise the range at the file's next offset, taken from a stored slice or newly made. False
// means no range is left. lastSlice is only ever set to true here, so the caller chooses its
// starting value.
bool CUploadScheduleThread::RecreateFileSlice(const boost::shared_ptr<CUploadFileInfo>& file,
                                              boost::shared_ptr<CFileSlice>& slice, bool& lastSlice) {
  const int64_t fileSize = file->GetFileSize();
  const auto rollBack = [&](const boost::shared_ptr<CFileSlice>& s) { TakeBackSentBytes(*file, *s); };
  if (boost::shared_ptr<CFileSlice> existing = file->GetNextFileSlice()) {
    const int64_t start = existing->GetTransferStartOffset();
    // The test for a start other than 0 lets an empty file through: its size is 0, so its only
    // slice at offset 0 would otherwise count as past the end.
    if (start >= fileSize && start != 0) {
      lastSlice = true;
      return false;
    }
    if (fileSize == 0 || existing->GetTransferEndOffset() >= fileSize - 1) lastSlice = true;
    // The slice is sent again from its start, so the bytes counted for its earlier attempt are
    // taken back first; otherwise they would count twice.
    rollBack(existing);
    slice = existing;
    return true;
  }
  for (;;) {
    const int64_t start = file->GetNextSliceOffset();
    // End offsets are inclusive. With a file of 250 bytes and slices of 100, the ranges are 0-99,
    // 100-199 and 200-299, the last cut to 200-249 below. An empty file gets the single range 0-0.
    int64_t end = fileSize == 0 ? 0 : start + file->GetSliceSize() - 1;
    if (start >= fileSize && start != 0) {
      lastSlice = true;
      return false;
    }
    if (fileSize == 0) {
      lastSlice = true;
    } else if (end >= fileSize - 1) {
      end = fileSize - 1;
      lastSlice = true;
    }
    boost::shared_ptr<CFileSlice> next;
    // A file that must be transferred anew does not ask for stored slices, so its ranges are all
    // made fresh.
    if (!file->IsNeedNewTransfer()) next = job->AskSaveFile(file, static_cast<uint64_t>(start));
    if (!next) {
      next = boost::make_shared<CFileSlice>();
      next->SetTransferStartOffset(start);
      next->SetTransferEndOffset(end);
    } else {
      // The stored slice's bytes are counted as already sent. If the slice turns out to be
      // incomplete, the roll back below takes them back before it is sent again.
      job->AddCompletedBytes(static_cast<uint64_t>(std::max<int64_t>(next->GetTransferBytes(), 0)));
      job->AddTransferredBytes(static_cast<uint64_t>(std::max<int64_t>(next->GetTransferBytes(), 0)));
    }
    file->AddFileSlice(next);
    // A complete stored slice needs no sending. It is already on the file's list, so the loop goes
    // on to the next offset.
    if (next->IsTransferCompleted()) continue;
    rollBack(next);
    slice = next;
    return true;
  }
}

void CUploadScheduleThread::FillSliceItem(CUploadTransferItem& item, const boost::shared_ptr<CUploadFileInfo>& file,
                                          const boost::shared_ptr<CFileSlice>& slice) {
  item.SetType(1);
  item.SetUniqueId(file->GetUniqueId());
  item.SetStartOffset(slice->GetTransferStartOffset());
  item.SetEndOffset(slice->GetTransferEndOffset());
  item.SetFileInfo(file);
  item.SetFileSlice(slice);
}

// Folders, and jobs with client IO disabled, get an item without an open file. Otherwise a failed
// open sets openFailed, which tells the caller that the empty result is not just a file with no
// slice left.
boost::shared_ptr<CUploadTransferItem> CUploadScheduleThread::CreateUploadTransferItem(
    const boost::shared_ptr<CUploadFileInfo>& file, const boost::shared_ptr<CFileSlice>& slice, bool& openFailed) {
  auto item = boost::make_shared<CUploadTransferItem>();
  if (!file->IsFolder() && !options->IsDisableClientIO() && !item->OpenFile(file->GetFilePath(), file->GetSourceAccount())) {
    FailOnShortage(*file, item->GetOpenError());
    openFailed = true;
    return {};
  }
  FillSliceItem(*item, file, slice);
  return item;
}

// The item reads from the slice's compressed file, not from the source. It carries two ranges: the
// transfer offsets set by FillSliceItem and the compressed start and end offsets copied below.
boost::shared_ptr<CCompressTransferItem> CUploadScheduleThread::CreateCompressTransferItem(
    const boost::shared_ptr<CUploadFileInfo>& file, const boost::shared_ptr<CFileSlice>& slice, bool& openFailed) {
  auto item = boost::make_shared<CCompressTransferItem>();
  FillSliceItem(*item, file, slice);
  if (file->IsFolder()) return item;
  const auto compressed = boost::dynamic_pointer_cast<CCompressFileSlice>(slice);
  if (!compressed || !item->OpenFile(compressed->GetCompressFilePath())) {
    FailOnShortage(*file, item->GetOpenError());
    openFailed = true;
    return {};
  }
  item->tempFilePath = compressed->GetCompressFilePath();
  item->compressStartOffset = compressed->GetCompressStartOffset();
  item->compressEndOffset = compressed->GetCompressEndOffset();
  return item;
}

// An empty result has two meanings: with openFailed set the data could not be opened, without it
// there was no slice to hand out. HandOutNextSlice passes the file in the first case and checks
// whether its slice list is complete in the second.
boost::shared_ptr<CTransferItem> CUploadScheduleThread::ScheduleFile(const boost::shared_ptr<CUploadFileInfo>& file,
                                                                     boost::shared_ptr<CFileSlice>& slice,
                                                                     bool& lastSlice, bool& openFailed) {
  if (file->IsCrypt()) return ScheduleEncryptedFile(file, slice, lastSlice, openFailed);
  if (!RecreateFileSlice(file, slice, lastSlice)) return {};
  return CreateUploadTransferItem(file, slice, openFailed);
}

ExchangeOutcome CUploadScheduleThread::ApplyErrorDecision(const boost::shared_ptr<CUploadFileInfo>& file,
                                                          TransferErrorInfo& error, bool stopReason) {
  // The caller asks again for the file's next step on its own: a retry
  // needs nothing more here.
  return DecideFailedExchange(*job, file, {}, error, ExchangeOutcome::kRetryBack, stopReason);
}

// Starts a file over: its counted bytes leave the job's sums, its transfer state is reset and it
// becomes pending again. The bytes are read from the file, so both subtractions must come before
// the reset. The queue is topped up even when the record is gone.
void CUploadScheduleThread::RecreateRequest(const std::string& key) {
  if (const auto file = AsUpload(fileList->FindFileInfo(key))) {
    job->SubtractTransferredBytes(file->GetTransferBytes());
    job->SubtractCompletedBytes(file->GetTransferBytes());
    file->ResetTransfer();
    AddPendingFile(key);
  } else {
    JobLog().Debug([&] { return "RecreateFileSlice\t" + key + "\tErase FileInfo\r\n"; });
  }
  PushNextRequests(TopUpCount(2));
}

// The worker's loop. One client is made per run and reused for its requests; the loop blocks while
// the queue is empty and ends only on a kEnd item.
void CUploadScheduleThread::Entry() {
  auto client = boost::make_shared<CVeloCURL>(options->browserInfo, options->connectTimeoutSecond,
                                              options->socketTimeoutSecond, options->useProxy, options->proxyUserID,
                                              options->proxyPassword, true);
  client->proxyUrlProvider = job->GetProxyLookup();
  for (;;) {
    const boost::shared_ptr<CScheduleItem> item = itemQueue.WaitPop();
    switch (item->GetType()) {
      case CScheduleItem::kEnd:
        JobLog().Basic([&] { return L"UploadScheduleThread Terminate\r\n"; });
        return;
      case CScheduleItem::kNext:
        HandleNextRequest(client, item);
        break;
      case CScheduleItem::kRecreate:
        RecreateRequest(item->GetKey());
        break;
      case CScheduleItem::kAttachCompleted:
        AttachCompletedRequest(client, item->GetKey());
        break;
      case CScheduleItem::kSkip:
        SkipRequest(client, item->GetKey());
        break;
    }
  }
}

bool CUploadScheduleThread::AnnounceFile(const boost::shared_ptr<CVeloCURL>& client,
                                         const boost::shared_ptr<CUploadFileInfo>& file, std::string& resumeInfo) {
  TransferErrorInfo error(options->retryTransferCount, options->retryTransferDelay);
  bool retry = false;
  if (SendGetFileInfo(client, file, resumeInfo, error, retry)) return true;
  JobLog().Basic([&] { return file->GetFilePath() + L"\tSendGetFileInfo failed\r\n"; });
  // After a cancel, or when the exchange itself asked for a retry, no error decision is made; the
  // false result alone sends the caller on.
  if (!job->IsCancel() && !retry) {
    const ExchangeOutcome outcome = ApplyErrorDecision(file, error, false);
    job->NotifyFileStatus(file);
    // An announcement that broke off without the server's answer is made
    // again only after the job's retry pause (the file stays held
    // meanwhile): such a server is never asked again in a tight loop.
    if (outcome == ExchangeOutcome::kRetryBack && error.type == L"Curl") PauseForRetry(error);
  }
  return false;
}

// Opens the source briefly before the server hears of the file. Folders and jobs without client IO
// have nothing to open and succeed.
bool CUploadScheduleThread::ProbeSourceFile(const boost::shared_ptr<CUploadFileInfo>& file) {
  if (file->IsFolder() || options->IsDisableClientIO()) return true;
  CUploadTransferItem probe;
  if (probe.OpenFile(file->GetFilePath(), file->GetSourceAccount())) return true;
  FailOnShortage(*file, probe.GetOpenError());
  // The count is tested before it is raised: with a limit of 3, the first four failures only log
  // and leave the file pending, and the fifth passes it.
  if (file->openFailCount > kMaxOpenFailures)
    PassFile(file, L"\topen File failed - TransferPass\r\n");
  else
    JobLog().Basic([&] { return file->GetFilePath() + L"\topen File failed\r\n"; });
  ++file->openFailCount;
  return false;
}

// Only a shortage of system resources becomes the job's error, since it would hit other files as
// well. Other open errors change nothing here and are left to the caller, which retries or passes
// the one file.
void CUploadScheduleThread::FailOnShortage(const CUploadFileInfo& file, int openError) {
  if (!velo::platform::IsResourceShortage(openError)) return;
  JobLog().Basic([&] { return file.GetFilePath() + L"\topen File failed - no descriptor\r\n"; });
  TransferErrorInfo error =
      TransferErrorInfo::OpenFilesFailure(options->retryTransferCount, options->retryTransferDelay);
  error.SetUrl(file.GetUrl(0));
  error.SetExtra(file.GetFilePath());
  error.SetFlag1(false);
  job->SetErrorInfo(error);
}

// False means the file must not be scheduled now. pushNext then tells PassesSourceChecks whether
// to ask for another request; it is false only when a changed source sets an error for the whole
// job under uploadPolicy.
bool CUploadScheduleThread::CheckSourceFile(const boost::shared_ptr<CUploadFileInfo>& file, bool& pushNext) {
  const std::wstring path = file->GetFilePath();
  pushNext = true;
  // The path check, in UTF-16 units as the server's side counts them.
  if (Utf16Length(path) > kMaxPathLength) {
    JobLog().Basic([&] { return path + L"\tfile path error\r\n"; });
    TransferErrorInfo error(options->retryTransferCount, options->retryTransferDelay);
    error.SetType(L"FileAccess");
    error.SetTitle(L"File access failed.");
    error.SetMessage(L"File access failed.");
    error.SetDetail(L"File access failed.");
    error.SetCode(20008);
    error.SetStep(L"file path length");
    error.SetUrl(file->GetUrl(0));
    error.SetExtra(path);
    error.SetFlag1(false);
    error.MarkFlag4();
    ApplyErrorDecision(file, error, false);
    job->NotifyFileStatus(file);
    return false;
  }
  // The source changed since it was chosen.
  if (!options->IsDisableClientIO() && file->IsSourceFileChanged()) {
    if (options->uploadPolicy) {
      job->SetErrorInfo(TransferErrorInfo(options->retryTransferCount, options->retryTransferDelay));
      pushNext = false;
      return false;
    }
    PassFile(file, L"\topen File failed - Transfer Pass\r\n");
    return false;
  }
  return true;
}

void CUploadScheduleThread::HandleNextRequest(const boost::shared_ptr<CVeloCURL>& client,
                                              const boost::shared_ptr<CScheduleItem>& item) {
  // 1. Nothing pending: wait for more while more may come.
  if (GetPendingFileCount() == 0) {
    if (job->IsFileInfoFinished()) {
      RestUntilOtherRequest(kNoFilePendingMilliseconds);
      PushNextRequest(std::string());
    } else {
      AfterLastFile(item);
    }
    return;
  }
  SchedulingHold hold;
  if (!TakeStream(hold)) return;
  // 2 to 5: choose the file and mark it, one worker at a time.
  if (!ChooseFile(item, hold)) return;
  // 6 and 7. The path and the source.
  if (!PassesSourceChecks(hold)) return;
  ScheduleHeldFile(client, hold);
}

// Takes the stream and the file under one lock, so that testing a scheduling mark and setting it
// are one step for the workers. On false, nothing stays marked and a request is back in the queue.
bool CUploadScheduleThread::ChooseFile(const boost::shared_ptr<CScheduleItem>& item, SchedulingHold& hold) {
  boost::unique_lock<boost::mutex> lock(scheduleLock);
  SweepWorkingFiles();
  if (hold.stream) {
    if (hold.stream->IsScheduling()) {
      // Another worker holds the stream. The same item goes back, so a file named in it is not
      // lost.
      itemQueue.PushBack(item);
      return false;
    }
    hold.stream->SetScheduling(true);
  }
  hold.file = item->GetKey().empty() ? TakePendingFile(lock, hold) : TakeNamedFile(item, hold);
  if (!hold.file) return false;
  GetSliceSize(hold.file);
  // Set while scheduleLock is still held; after that, other workers' walks leave this file alone.
  hold.file->SetScheduling(true);
  return true;
}

void CUploadScheduleThread::LetStreamGo(const SchedulingHold& hold) {
  if (hold.stream) hold.stream->SetScheduling(false);
}

boost::shared_ptr<CUploadFileInfo> CUploadScheduleThread::TakePendingFile(boost::unique_lock<boost::mutex>& lock,
                                                                          const SchedulingHold& hold) {
  auto file = AsUpload(GetNextPendingFile());
  if (file) return file;
  LetStreamGo(hold);
  PushNextRequest(std::string());
  // Released before the pause, so that other workers can choose files while this one rests.
  lock.unlock();
  // The pause is for files that wait on another worker; when the look
  // emptied the pending files (the last ones were all cut or packed), the
  // next request goes on at once (in a merged job it sends the open slice).
  if (GetPendingFileCount() > 0) RestUntilOtherRequest(kNoFileReadyMilliseconds);
  return {};
}

// Serves a request that names its file. A file held by another worker puts the same item back,
// name included; a file that is gone or has nothing left to cut is answered with an unnamed
// request, so the worker's turn is not lost.
boost::shared_ptr<CUploadFileInfo> CUploadScheduleThread::TakeNamedFile(const boost::shared_ptr<CScheduleItem>& item,
                                                                        const SchedulingHold& hold) {
  const std::string key = item->GetKey();
  auto file = AsUpload(fileList->FindFileInfo(key));
  if (!file) {
    LetStreamGo(hold);
    JobLog().Debug([&] { return "HandleNextRequest\t" + key + "\tErase FileInfo\r\n"; });
    PushNextRequest(std::string());
    return {};
  }
  if (file->IsScheduling()) {
    LetStreamGo(hold);
    itemQueue.PushBack(item);
    return {};
  }
  if (file->IsAllSlicesCreated() || file->IsSkip() || file->IsTransferCompleted() || file->IsTransferPass()) {
    LetStreamGo(hold);
    PushNextRequest(std::string());
    return {};
  }
  return file;
}

void CUploadScheduleThread::LetGo(const SchedulingHold& hold) {
  hold.file->SetScheduling(false);
  LetStreamGo(hold);
}

// The marks are cleared before the request is pushed, so a worker that takes it at once can choose
// the same file again.
void CUploadScheduleThread::LetGoAndAskNext(const SchedulingHold& hold) {
  LetGo(hold);
  PushNextRequest(std::string());
}

bool CUploadScheduleThread::PassesSourceChecks(const SchedulingHold& hold) {
  bool pushNext = true;
  if (CheckSourceFile(hold.file, pushNext)) return true;
  if (pushNext)
    LetGoAndAskNext(hold);
  else
    LetGo(hold);
  return false;
}

// Probes the held file's source, then announces the given file. On false the hold has already been
// let go, so callers must just return. After a cancel no further request is asked for.
bool CUploadScheduleThread::AnnounceOnce(const boost::shared_ptr<CVeloCURL>& client, const SchedulingHold& hold,
                                         const boost::shared_ptr<CUploadFileInfo>& announced,
                                         std::string& resumeInfo) {
  if (!ProbeSourceFile(hold.file)) {
    LetGoAndAskNext(hold);
    return false;
  }
  if (AnnounceFile(client, announced, resumeInfo)) return true;
  if (job->IsCancel())
    LetGo(hold);
  else
    LetGoAndAskNext(hold);
  return false;
}

// The skip is handled by its own queue item. Marking all slices as created keeps the file from
// being cut meanwhile and lets the next walk take it off the pending files.
void CUploadScheduleThread::SkipHeldFile(const SchedulingHold& hold) {
  PushSkipRequest(hold.file->GetUniqueId());
  hold.file->SetAllSlicesCreated(true);
  LetGoAndAskNext(hold);
}

void CUploadScheduleThread::ScheduleHeldFile(const boost::shared_ptr<CVeloCURL>& client, const SchedulingHold& hold) {
  const auto& file = hold.file;
  // 8. A resumed file whose slices were all sent only needs closing.
  if (file->IsSignalAttachFileCompleted()) {
    PushNamedItem(file->GetUniqueId());
    file->SetAllSlicesCreated(true);
    LetGoAndAskNext(hold);
    return;
  }
  // 9. Announce the file once.
  if (!file->IsSourceChecked() && !AnnounceHeldFile(client, hold)) return;
  // 10. Skipped by the server or the page.
  if (file->IsSkip()) {
    SkipHeldFile(hold);
    return;
  }
  // 11 and 12. The next slice.
  HandOutNextSlice(hold);
}

bool CUploadScheduleThread::AnnounceHeldFile(const boost::shared_ptr<CVeloCURL>& client, const SchedulingHold& hold) {
  const auto& file = hold.file;
  std::string resumeInfo;
  if (!AnnounceOnce(client, hold, file, resumeInfo)) return false;
  // The notice can turn the file into a skipped one, so it comes before the resume text is used: a
  // skipped file's slices are not restored.
  if (job->NotifyUploadFileInfo(file)) file->SetSkip(true);
  job->NotifyFileStatus(file);
  if (!file->IsSkip() && RestoreResumeInfo(file, std::move(resumeInfo))) {
    job->NotifyFileStatus(file);
    job->NotifyFileProgress(file);
  }
  // Set last, after a successful announcement only: a file whose announcement failed is announced
  // again at its next turn. It is set whether or not resume information was restored.
  file->SetSourceChecked(true);
  return true;
}

// Ends the hold on every path. Handing out a slice pushes no next request here; the paths without
// a slice do, so that scheduling goes on.
void CUploadScheduleThread::HandOutNextSlice(const SchedulingHold& hold) {
  const auto& file = hold.file;
  boost::shared_ptr<CFileSlice> slice;
  bool lastSlice = true;
  bool openFailed = false;
  const boost::shared_ptr<CTransferItem> work = ScheduleFile(file, slice, lastSlice, openFailed);
  if (openFailed) {
    PassFile(file, L"\topen File failed - Transfer Pass\r\n");
    LetGoAndAskNext(hold);
    return;
  }
  if (work) {
    // The slice's mark, the file's state and the notice all come before the push, because a sender
    // may take the item as soon as it is in the queue.
    slice->SetAssigned(true);
    const bool complete = file->IsFileSliceListComplete();
    file->SetAllSlicesCreated(complete);
    job->NotifySliceTransferred(file, slice);
    transferItemQueue->Push(work);
    job->IncreaseScheduledSliceCount();
  } else if (file->IsFileSliceListComplete()) {
    file->SetAllSlicesCreated(true);
    if (file->TrySignalAttachFileCompleted()) {
      job->NotifyFileStatus(file);
      job->PushScheduleFileName(file->GetUniqueId());
    }
    PushNextRequest(std::string());
  } else {
    PushNextRequest(std::string());
  }
  LetGo(hold);
}
