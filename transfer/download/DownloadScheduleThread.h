#pragma once
// CDownloadScheduleThread: the schedule of a download job whose files the
// client cuts into slices. Its workers (one per session) take next requests
// from the schedule queue, choose the next file that still has work,
// prepare it once (slice size, ".vtx0" partial-file name, duplicate-file
// question, empty final and partial files, start notice, downloadFileInfo
// for a relayed file), open its partial file, and hand the file's next
// slice to the sessions as one transfer item. One slice per request: files
// are cut lazily while the sessions are busy.
//
// Locks: scheduleLock (a worker's choice of a file and its scheduling mark),
// then pendingFileLock inside it; cancelAllLock is a leaf. The per-path lock
// table is process-wide and shared by the download schedules of every job:
// a path's entry mutex is held across the duplicate question and the
// creation of that path's files, so two jobs preparing one target run one
// after the other. No lock of the job's is held while an entry mutex is.
//
// The job: the schedule reaches it through the download job context
// (`pipelineJob` is a CDownloadJobContext), never the manager itself.
//
// Open files: a file whose partial file is not open yet is taken only while
// the job counts at most 50 open files; a file given up, cancelled or
// left while its partial file is open is closed and the count lowered once.
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <functional>
#include <string>
#include <utility>

#include "transfer/download/DownloadJobContext.h"
#include "transfer/job/JobLog.h"
#include "transfer/job/ScheduleBaseThread.h"

class CDownloadFileInfo;
class CFileSlice;
class CNamedMutexManager;
class CResponseData;
class CVeloCURL;
class TransferErrorInfo;

class CDownloadScheduleThread : public CJobScheduleThread<CDownloadJobContext> {
 public:
  // Takes the list's files as pending and restores their counts.
  using CJobScheduleThread::CJobScheduleThread;

  // Lists the file (counting its bytes) and makes it pending. A file the
  // list already holds, added and counted by the job, only becomes
  // pending (once).
  bool AddFile(const boost::shared_ptr<CFileInfo>& fileInfo) override;
  // The first pending file that no other worker is scheduling, still has
  // slices to cut and may open its partial file now (the job holds at most
  // kMaxOpenFiles open, or the file's is open already); finished files and
  // files cut whole leave the pending files on the way (pendingFileLock).
  boost::shared_ptr<CTransferFileInfo> GetNextPendingFile() override;
  void RestorePendingFiles() override;
  // 0 for a provisional size; else, when not set yet, the maximum slice size
  // (or the first slice's length), cut to the file size and rounded up to a
  // multiple of 16 for an encrypted file.
  void GetSliceSize(const boost::shared_ptr<CTransferFileInfo>& fileInfo) override;
  // Does nothing: true.
  virtual bool SaveResumeInfo() { return true; }
  // One next request: one piece of work.
  virtual void ScheduleFile(const boost::shared_ptr<CScheduleItem>& item);
  // A recreate request: the named file starts again from its first byte.
  virtual void RecreateFileSlice(const boost::shared_ptr<CScheduleItem>& item);

  // The "downloadFileInfo" notice of a file that travels through a relay.
  // True on a 2xx answer (the file is then marked acknowledged).
  bool SendDownloadFileInfo(const boost::shared_ptr<CDownloadFileInfo>& file, TransferErrorInfo& error);

  void SetCancelAll(bool value);
  bool IsCancelAll();

  // The process-wide per-path lock table of the download schedules.
  static boost::shared_ptr<CNamedMutexManager> AcquireNamedMutex(const std::wstring& path);
  static void ReleaseNamedMutex(const std::wstring& path);
  // Entries held now (for tests).
  static size_t GetNamedMutexCount();

 protected:
  void Entry() override;

  // One open-file place, held from the choice of a file to the end of the
  // request unless the file is open by then. Taken under the schedule lock
  // with the choice, so that workers choosing at once never open more than
  // the limit.
  class OpenFilePlace {
   public:
    OpenFilePlace(CDownloadJobContext& job, boost::shared_ptr<CDownloadFileInfo> file, bool take);
    ~OpenFilePlace();
    OpenFilePlace(const OpenFilePlace&) = delete;
    OpenFilePlace& operator=(const OpenFilePlace&) = delete;

   private:
    CDownloadJobContext& job;
    const boost::shared_ptr<CDownloadFileInfo> file;
    const bool held;
  };

  // The request queued after a failure the job lets pass, or after the
  // duplicate question ended the file: here an empty next request.
  virtual void PushFollowUpRequest(const boost::shared_ptr<CDownloadFileInfo>& file);

  // Adds the file's size to the job total when addSize is set, and its
  // bytes already held to the completed and transferred bytes.
  void Book(const CTransferFileInfo& file, bool addSize);
  // Queues next requests up to twice the sessions less the queued requests
  // and the slices in flight.
  void TopUp();
  // What a chosen file needs before its slice goes out: the refused-target
  // report, the start notice, the first-schedule preparation, the
  // downloadFileInfo notice of a relayed file and the open partial file.
  // False when the request ends here (failures handled).
  bool PrepareTransfer(const boost::shared_ptr<CDownloadFileInfo>& file);
  // First schedule of a file; false when the request ends here (skipped,
  // cancelled, or failed with the failure handled).
  bool PrepareFirstSchedule(const boost::shared_ptr<CDownloadFileInfo>& file);
  // The target of a file written to disk, under its path lock: the refused
  // name, the duplicate question and the target's folder and files. False
  // when the request ends here (failure handled, lock released).
  bool PrepareTarget(const boost::shared_ptr<CDownloadFileInfo>& file);
  // The owner's answer about a file of the same name: resume, rename, skip
  // the file or cancel every file. False when the request ends here; unlock
  // has then released the path lock.
  bool AskDuplicate(const boost::shared_ptr<CDownloadFileInfo>& file, const std::function<void()>& unlock);
  // The file's final path, its partial file's folder and the target files.
  void CreateTarget(const boost::shared_ptr<CDownloadFileInfo>& file, const std::wstring& finalPath,
                    const std::wstring& partialPath);
  // Creates the partial file's folder and opens it; false when the request
  // ends here (failure handled).
  bool OpenTarget(const boost::shared_ptr<CDownloadFileInfo>& file);
  // Cuts the just opened partial file to what the download takes over of
  // it; false when it cannot be cut.
  bool TakeOverPartialFile(const boost::shared_ptr<CDownloadFileInfo>& file, const std::wstring& partialPath);
  // How far the bytes reach that the file's slices and its stored slices
  // count as written.
  int64_t RecordedLength(const boost::shared_ptr<CDownloadFileInfo>& file);
  // Chooses the next slice of the file and hands it out.
  void ScheduleSlice(const boost::shared_ptr<CDownloadFileInfo>& file);
  // A slice the file already holds goes out again (sizedFileSize: the file's
  // size, or -1 when it has none to cut the slice to).
  void ScheduleExistingSlice(const boost::shared_ptr<CDownloadFileInfo>& file,
                             const boost::shared_ptr<CFileSlice>& existing, int64_t sizedFileSize);
  // Every slice is made: the next request goes on.
  void EndSlicing(CDownloadFileInfo& file);
  // The slice at start: the stored one the owner gives (its end replaces
  // `end`, its held bytes count), else a new one of the file's kind.
  boost::shared_ptr<CFileSlice> StoredOrNewSlice(const boost::shared_ptr<CDownloadFileInfo>& file, int64_t start,
                                                 int64_t& end);
  // A slice of an encrypted file whose cipher bytes are all written goes to
  // the decrypt workers; true when it went.
  bool HandToDecryption(const boost::shared_ptr<CDownloadFileInfo>& file, const boost::shared_ptr<CFileSlice>& slice);
  void HandOut(const boost::shared_ptr<CDownloadFileInfo>& file, const boost::shared_ptr<CFileSlice>& slice,
               int64_t start, int64_t end);

  // Failure handling. The start notice: the request is queued, then the
  // pass rule; a local file failure: the pass rule, then the request.
  void HandleStartFailure(const boost::shared_ptr<CDownloadFileInfo>& file, TransferErrorInfo& error);
  void HandleFileAccessFailure(const boost::shared_ptr<CDownloadFileInfo>& file, TransferErrorInfo& error);
  void HandleFileInfoFailure(const boost::shared_ptr<CDownloadFileInfo>& file, TransferErrorInfo& error);
  // The downloadFileInfo notice's request: the relay's or the file's URL, the job's headers and the
  // file's fields.
  void PrepareFileInfoRequest(CVeloCURL& client, const boost::shared_ptr<CDownloadFileInfo>& file);
  // The notice's "Curl" record when the request could not be sent.
  void FillFileInfoSendFailure(CVeloCURL& client, int result, TransferErrorInfo& error);
  // Logs the notice's answer; false with the record filled when it is no 2xx.
  bool KeepFileInfoAnswer(CVeloCURL& client, const CResponseData& response, const std::wstring& filePath,
                          TransferErrorInfo& error);
  // Passes the file over when the record asks for it and the file was not
  // passed before.
  void ApplyPassRule(const boost::shared_ptr<CDownloadFileInfo>& file, const TransferErrorInfo& error);
  // A "FileAccess" record of the file.
  TransferErrorInfo FileAccessError(const boost::shared_ptr<CDownloadFileInfo>& file, int32_t code,
                                    const std::wstring& step, const std::wstring& path) const;
  // The record of a target name refused by the path rule.
  void HandleRefusedTarget(const boost::shared_ptr<CDownloadFileInfo>& file, TransferErrorInfo refusal);
  // A basic line of the job log; makeText runs only when that level is on.
  template <typename MakeText>
  void Log(MakeText&& makeText) const {
    JobLog().Basic(std::forward<MakeText>(makeText));
  }

 private:
  boost::mutex cancelAllLock;
  bool cancelAll = false;  // cancelAllLock

  CScheduleLifetime lifetime{*this};  // last member
};
