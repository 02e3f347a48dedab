#pragma once
// CUploadScheduleThread: the schedule thread of an upload job. Its workers
// take the files the file-list thread hands to the manager, announce each
// to the transfer server once (getFileInfo; a small file travels inside
// that request), cut it into slices one at a time, one per next request,
// and hand each slice to the sessions through the manager's transfer-item
// queue.
//
// Life and locks as in CScheduleBaseThread; a worker that holds
// scheduleLock may take pendingFileLock or workingFileLock inside it. Each
// worker keeps its own request object for its whole life.
//
// Byte accounting: a file counts its encrypted size when encrypted, else
// its size, once in the job total (only an encrypted file's growth when the
// page declared the job's total); restored, passed, skipped and restarted
// files keep the transferred and completed counts in step.
#include <boost/shared_ptr.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <optional>
#include <string>

#include "transfer/job/JobOutcome.h"
#include "transfer/job/ScheduleBaseThread.h"
#include "transfer/upload/UploadJobContext.h"

class CCompressTransferItem;
class CFileSlice;
class CTransferItem;
class CUploadFileInfo;
class CUploadTransferItem;
class CEncryptTransferItem;
class CVeloCURL;
class TransferErrorInfo;

class CUploadScheduleThread : public CJobScheduleThread<CUploadJobContext> {
 public:
  // A worker that found files pending but none ready waits this long (or
  // until another request than a next request is queued).
  static constexpr int kNoFileReadyMilliseconds = 1000;
  // A worker that found no file pending while more may come waits this
  // long before it looks again, instead of spinning through the queue.
  static constexpr int kNoFilePendingMilliseconds = 100;
  // Longest local path a file may have, in UTF-16 code units.
  static constexpr size_t kMaxPathLength = 260;
  // Failed opens after which a file is passed over (at the next one).
  static constexpr int kMaxOpenFailures = 10;

  // Takes the list's files as pending and restores their counts.
  using CJobScheduleThread::CJobScheduleThread;

  bool AddFile(const boost::shared_ptr<CFileInfo>& fileInfo) override;
  boost::shared_ptr<CTransferFileInfo> GetNextPendingFile() override;
  void RestorePendingFiles() override;
  // Rebuilds the file's slices from what the server holds (resumeText, from
  // getFileInfo): true when its counts now start from that record (or, for
  // a relay, from what the file holds); false when the server asked for a
  // new upload or the record does not apply.
  bool RestoreResumeInfo(const boost::shared_ptr<CTransferFileInfo>& fileInfo, std::string resumeText) override;

  // The next slice of the file as a work item, or empty (no slice left, or
  // openFailed set when its data could not be opened).
  virtual boost::shared_ptr<CTransferItem> ScheduleFile(const boost::shared_ptr<CUploadFileInfo>& fileInfo,
                                                        boost::shared_ptr<CFileSlice>& slice, bool& lastSlice,
                                                        bool& openFailed);
  // The next slice to send: an unsent one when the file is rescanned, else a
  // new one after the last (or a stored one the owner gives back). False
  // when no slice is left.
  virtual bool RecreateFileSlice(const boost::shared_ptr<CUploadFileInfo>& fileInfo,
                                 boost::shared_ptr<CFileSlice>& slice, bool& lastSlice);
  virtual boost::shared_ptr<CUploadTransferItem> CreateUploadTransferItem(
      const boost::shared_ptr<CUploadFileInfo>& fileInfo, const boost::shared_ptr<CFileSlice>& slice,
      bool& openFailed);
  // The work item of a compressed slice: its compressed data opened for
  // reading (nothing opened for a folder). Empty, with openFailed set, when
  // the slice holds no compressed data or it cannot be opened.
  virtual boost::shared_ptr<CCompressTransferItem> CreateCompressTransferItem(
      const boost::shared_ptr<CUploadFileInfo>& fileInfo, const boost::shared_ptr<CFileSlice>& slice,
      bool& openFailed);
  // The item of an encrypted slice: its data is the slice's temporary file
  // (the source itself for an empty file); openFailed when it cannot be
  // opened.
  virtual boost::shared_ptr<CEncryptTransferItem> CreateEncryptTransferItem(
      const boost::shared_ptr<CUploadFileInfo>& fileInfo, const boost::shared_ptr<CFileSlice>& slice,
      bool& openFailed);
  // A source (or the job's own data of it) that the service could not open
  // for want of descriptors or memory is no unreadable file to pass over:
  // the job ends in error with the open-files failure, never as complete
  // without it. Nothing for any other open error.
  void FailOnShortage(const CUploadFileInfo& fileInfo, int openError);

  // getFileInfo for the file (a small file is attached). True on code 0;
  // resumeInfo receives the server's resume text; code 7 sets retry.
  bool SendGetFileInfo(const boost::shared_ptr<CVeloCURL>& client, const boost::shared_ptr<CUploadFileInfo>& fileInfo,
                       std::string& resumeInfo, TransferErrorInfo& error, bool& retry);

  // attachFileCompleted for the file: true when the server accepted it (the
  // file is then complete and counted); code 7 sets retry. A skipped file
  // is closed the same way. A schedule whose server takes no close request
  // closes the file its own way here.
  virtual bool SendAttachFileCompleted(const boost::shared_ptr<CVeloCURL>& client,
                               const boost::shared_ptr<CUploadFileInfo>& fileInfo, TransferErrorInfo& error,
                               bool& retry);

  // One next request (type 2), on a worker: the steps every upload
  // schedule takes, a merged one packing where a plain one cuts slices.
  void HandleNextRequest(const boost::shared_ptr<CVeloCURL>& client, const boost::shared_ptr<CScheduleItem>& item);

 protected:
  void Entry() override;
  // The record a close (attach-completed) request of key acts on: the
  // job list's record of that key.
  virtual boost::shared_ptr<CUploadFileInfo> FindCloseRecord(const std::string& key) const;
  // A slice work item (type 1) of the file: its key, the slice's first and
  // last byte, the record and the slice.
  static void FillSliceItem(CUploadTransferItem& item, const boost::shared_ptr<CUploadFileInfo>& file,
                            const boost::shared_ptr<CFileSlice>& slice);

  // ---- the steps of a next request ----
  // The file a worker schedules and, in a merged job, the stream it is
  // packed into: each marked scheduling while the worker holds it.
  struct SchedulingHold {
    boost::shared_ptr<CUploadFileInfo> file;
    boost::shared_ptr<CUploadFileInfo> stream;  // merged job only
  };
  // No file is pending and none is on its way from the file list.
  virtual void AfterLastFile(const boost::shared_ptr<CScheduleItem>&) {}
  // The stream the files go into; false when the job has none (a plain
  // job needs none).
  virtual bool TakeStream(SchedulingHold&) const { return true; }
  // Under scheduleLock: the file the request names, or the next pending
  // one, marked scheduling with its slice size set (and the stream
  // marked); false when there is none now, its follow-up request queued
  // and the stream let go.
  bool ChooseFile(const boost::shared_ptr<CScheduleItem>& item, SchedulingHold& hold);
  // The held file past the source checks: announced, then cut into its
  // next slice (a merged schedule packs it instead). Every way out lets
  // the hold go.
  virtual void ScheduleHeldFile(const boost::shared_ptr<CVeloCURL>& client, const SchedulingHold& hold);
  // The path and source checks; false when the worker stops here (the
  // hold let go).
  bool PassesSourceChecks(const SchedulingHold& hold);
  // The held file's source probed and announced (the file itself, or the
  // stream in a merged job); false when the worker stops here (the hold
  // let go).
  bool AnnounceOnce(const boost::shared_ptr<CVeloCURL>& client, const SchedulingHold& hold,
                    const boost::shared_ptr<CUploadFileInfo>& announced, std::string& resumeInfo);
  // The held file is skipped: its close follows as a skip request.
  void SkipHeldFile(const SchedulingHold& hold);
  // Ends the hold; the second form asks for the next file too.
  void LetGo(const SchedulingHold& hold);
  void LetGoAndAskNext(const SchedulingHold& hold);

  // Set by a merged schedule (CMergeUploadScheduleThread): getFileInfo and
  // attachFileCompleted then take their merged forms.
  bool merged = false;

  // The bytes the file counts with: its encrypted size when encrypted.
  static uint64_t FileBytes(const CTransferFileInfo& file);
  void AddToTotal(const CTransferFileInfo& file, bool plainSizeCounted);
  // Pushes count empty next requests (nothing when count is below 1).
  void PushNextRequests(int count);
  // Sessions less queued next requests less handed-out slices.
  int TopUpCount(int sessionsFactor) const;
  // Passes the file over: marked passed, its size counted as transferred,
  // one finished file posted.
  void PassFile(const boost::shared_ptr<CUploadFileInfo>& file, const std::wstring& line);
  // After a failed request or path check: the page decides whether the job
  // goes on; stopReason for a cancel asked by the server. The outcome:
  // kRetryBack when the file is to be tried again.
  ExchangeOutcome ApplyErrorDecision(const boost::shared_ptr<CUploadFileInfo>& file, TransferErrorInfo& error,
                                     bool stopReason);
  // The path length and source checks before a file is sliced: false when
  // the file goes no further now (its failure handled, or it was passed
  // over); pushNext then tells whether a next request should follow.
  bool CheckSourceFile(const boost::shared_ptr<CUploadFileInfo>& file, bool& pushNext);
  // Before a file is announced: whether its data can be opened; when not,
  // the open failure is logged and counted, and the file passed over once
  // it failed too often.
  bool ProbeSourceFile(const boost::shared_ptr<CUploadFileInfo>& file);
  // getFileInfo for the file: true when the server took it; on a failure it
  // is logged and, unless the job is cancelled or the server asked to wait,
  // the page decides what follows. A schedule whose server takes no
  // announcement prepares the file its own way here (resumeInfo empty).
  virtual bool AnnounceFile(const boost::shared_ptr<CVeloCURL>& client, const boost::shared_ptr<CUploadFileInfo>& file,
                    std::string& resumeInfo);
  // The record of a skip request (type 4), its bytes not sent yet counted
  // as transferred and completed; empty (logged) when it left the job.
  boost::shared_ptr<CUploadFileInfo> TakeSkippedFile(const std::string& key);
  // A recreate request (type 3): the file starts over.
  virtual void RecreateRequest(const std::string& key);
  // Closing a file whose slices are all sent (type 1), or a skipped one
  // (type 4); a failure asks again unless the job ends or the file is
  // passed over.
  void AttachCompletedRequest(const boost::shared_ptr<CVeloCURL>& client, const std::string& key);
  virtual void SkipRequest(const boost::shared_ptr<CVeloCURL>& client, const std::string& key);
  // Before a failed close of key is asked again: waits the record's retry
  // delay (at least a second), cut short when the job stops or fails, then
  // queues the close unless it did. A server that refuses every close is
  // asked once per delay, and never once the job has ended.
  void PushCloseAfterPause(const std::string& key, const TransferErrorInfo& error);
  // Waits the record's retry delay (at least a second); false when the job
  // stopped or failed before or during the wait.
  bool PauseForRetry(const TransferErrorInfo& error);
  // Whether the file needs nothing more from the schedule: closed on the
  // server or passed over. A skipped file still waits for its close, so its
  // record stays in the job's list until then.
  static bool IsClosed(const CTransferFileInfo& file);
  // Drops the closed records of the working files (scheduleLock held).
  void SweepWorkingFiles();
  // The finished-file count the last sweep saw (scheduleLock): a sweep
  // before any further file finished would find nothing to drop.
  std::optional<uint64_t> sweptAtFinishedCount;
  void RemoveFinishedRecord(const std::string& key);

 private:
  // The encrypted form of ScheduleFile: the next slice encrypted into its
  // own temporary file; openFailed when the source or the encryption fails.
  boost::shared_ptr<CTransferItem> ScheduleEncryptedFile(const boost::shared_ptr<CUploadFileInfo>& fileInfo,
                                                         boost::shared_ptr<CFileSlice>& slice, bool& lastSlice,
                                                         bool& openFailed);
  static void LetStreamGo(const SchedulingHold& hold);
  // The parts of ChooseFile: empty when there is no file now.
  boost::shared_ptr<CUploadFileInfo> TakePendingFile(boost::unique_lock<boost::mutex>& lock,
                                                     const SchedulingHold& hold);
  boost::shared_ptr<CUploadFileInfo> TakeNamedFile(const boost::shared_ptr<CScheduleItem>& item,
                                                   const SchedulingHold& hold);
  // The file announced once, told to the page and resumed from the
  // server's record; false when the worker stops here.
  bool AnnounceHeldFile(const boost::shared_ptr<CVeloCURL>& client, const SchedulingHold& hold);
  // The file's next slice handed to the sessions, or its close asked for
  // when all are made.
  void HandOutNextSlice(const SchedulingHold& hold);
  // A part-sent slice goes again from its start: the bytes its attempt
  // sent are taken back from the slice, the file and the job.
  void TakeBackSentBytes(CTransferFileInfo& fileInfo, CFileSlice& slice);
  // Takes the file's counted bytes back from the job and empties its slices.
  void ClearRestoredFile(const boost::shared_ptr<CTransferFileInfo>& fileInfo);
  CScheduleLifetime lifetime{*this};  // last member
};
