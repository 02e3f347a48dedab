#pragma once
// CWebpageUploadTransferThread: the job thread of an upload a web page
// started ("upload"). It is the command upload thread with what a page
// needs: the list arrives in batches ("lastFiles" false, then
// "addUploadFiles"), a page-visible state and phase word the page polls
// ("uploadState"), a result text per end state, a resume-list row for the
// page's site, per-job message texts, and the ECM job manager when the page
// asks for the KARMO document server.
//
// Ownership: as the base's; the activation manager's page-upload registry
// holds the thread. The thread owns addFilesThread and joins it in its
// destructor, after the end marker that ends it has been queued.
//
// Threads: Entry and ExecuteTransferThread on the worker; the handlers on
// the job manager's threads; AddFilesWorker on addFilesThread; the state
// answer, AddUploadFiles and StopTransfer on page server threads and the
// activation manager's thread.
//
// Locks, each a leaf guarding the members listed after it: stateLock (held
// by the start handler while it writes the resume-list row), resultLock,
// resourceLock, pollLock, eraseLock, batchLock. The state answer is
// serialised per thread by the activation manager's page-thread lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "common/JsonValue.h"
#include "page/upload/ActivateTransferThread.h"
#include "transfer/model/BlockingQueue.h"

class CStringTable;
class CWebpageImageVariants;
class CWebpageTransferInfo;
struct ImageVariant;

// One "addUploadFiles" parameter object as the page's UTF-8 text (read
// once its turn comes, so a waiting batch costs its text alone), or the end
// marker (end set, no text).
struct WebpageFilesBatch {
  boost::shared_ptr<const std::string> text;
  bool end = false;
};

struct WebpageFilesBatchTraits {
  static bool IsCounted(const WebpageFilesBatch&) { return true; }
  static WebpageFilesBatch MakeEndItem() { return WebpageFilesBatch{{}, true}; }
};

using WebpageFilesBatchQueue = CBlockingQueue<WebpageFilesBatch, WebpageFilesBatchTraits>;

// The answered speed: below 90 % of the last answer it is shown as 98 % of
// that answer, so a page's graph falls gently; `last` becomes the answer.
// Without smoothing the raw speed is answered (and kept).
uint64_t SmoothTransferSpeed(uint64_t speed, uint64_t& last, bool smooth);

class CWebpageUploadTransferThread : public CActivateTransferThread {
 public:
  enum State : int { kReady = 0, kTransferring = 1, kComplete = 2, kCancel = 3, kPause = 4, kError = 5 };

  explicit CWebpageUploadTransferThread(boost::shared_ptr<CWebpageTransferInfo> info);
  ~CWebpageUploadTransferThread() override;

  // The base's stop request, then the batch queue is closed so the
  // add-files worker ends.
  void StopTransfer(bool pause);
  // The job's message texts, localised by the page's "language" and
  // "resource" when it gives a table that parses.
  void InitStringTable();

  // ---- state for the page ----
  // Writes the "uploadState" answer; returns the state read at its start.
  int MakeStateJson(std::wstring& answer);
  int GetWebpageTransferState() const;
  void SetWebpageTransferState(int state);
  void SetStateComplete() { SetWebpageTransferState(kComplete); }
  void SetStateCancel() { SetWebpageTransferState(kCancel); }
  void SetStateError() { SetWebpageTransferState(kError); }
  // The two halves of the final-state handshake; each answers whether the
  // other half already happened.
  bool SetFinalStateReported();
  bool SetEraseRequested();
  bool IsEraseRequested() const;
  void SetTransferPhase(const std::wstring& id, const std::wstring& code, const std::wstring& error);
  // The resume information of a completed upload: its resume-list row and
  // its per-transfer stores.
  void ClearResumeInfo();
  // A later batch of files ("addUploadFiles", the page's UTF-8 text);
  // false once the batches of this run have ended.
  bool AddUploadFiles(std::string filesJson);

  bool IsStopRetrying() const { return stopRetrying; }
  // The user's tray program took this run of the job (its hand-over was
  // accepted); false while the hand-over is still under way.
  bool IsHandedToTray() const { return handedToTray; }
  int GetListedFileCount() const { return listedFileCount; }
  boost::shared_ptr<CAdditionFileInfoQueue> GetAdditionQueue() const { return additionQueue; }
  boost::shared_ptr<CAdditionFileInfoQueue> GetKarmoAdditionQueue() const { return karmoAdditionQueue; }
  boost::shared_ptr<CFileInfoList> GetFileInfoList() const { return fileInfoList; }
  std::wstring GetResultJson(int state) const;

  // ---- overrides ----
  bool ParseFileList(const WJsonValue& files, bool lastFiles) override;
  void ResetTransfer() override;
  bool LoadTransferFileInfo(boost::shared_ptr<CFileInfo> file) override;
  // A text element of "files" is its path; other non-objects are skipped.
  bool CheckSourceFiles() override;
  // Also bounds the job's sessions by its plan (CJobResourcePlan).
  void MakePropertyData() override;
  // A run of a page upload holds at most its sessions' plan.
  std::optional<CJobResourcePlan::Cost> RunCost() const override;
  void ExecuteTransferThread() override;
  void Entry() override;
  bool CallbackTransferStart() override;
  void CallbackTransferCompleted(boost::shared_ptr<CFileInfoList> list) override;
  void CallbackTransferCancel(boost::shared_ptr<CFileInfoList> list) override;
  void CallbackTransferError(boost::shared_ptr<CFileInfoList> list) override;
  bool SaveTransferFileInfo(boost::shared_ptr<CTransferFileInfo> file) override;
  bool SaveTransferFileSlices(boost::shared_ptr<CTransferFileInfo> file) override;
  bool SaveTransferFileSlice(boost::shared_ptr<CTransferFileInfo> file, boost::shared_ptr<CFileSlice> slice) override;

  // ---- job events (WebpageUploadTransferThreadEvents.cpp) ----
  // The job paused: its result text, the resume-list row, state Pause.
  void OnTransferPause(boost::shared_ptr<CFileInfoList> list);
  // The page form: the answer goes through the manager's SetErrorStop; the
  // page learns of an error that stands through "errorSocket".
  bool OnSocketError(TransferErrorInfo& error) override;
  // Also removes a file this job generated, and the file's slice rows.
  void SendFileTransferCompleted(boost::shared_ptr<CTransferFileInfo> file) override;
  std::wstring MakeFileResult() override;
  void OnTransferPhase(int phase);
  // The cancel of a paused upload, reported to the MFT server.
  void SendMFTCancelInfo();
  // The manager's CheckTimeout: a page that stopped polling for its
  // "browserCheckTime" gets its upload cancelled.
  void OnCheckTimeout();
  // The clock of the poll time-out; empty for the local clock (tests set it).
  using Clock = std::function<boost::posix_time::ptime()>;
  void SetClock(Clock clock);

 protected:
  // The decision on an error report; empty when another report is being
  // answered.
  std::optional<bool> AnswerSocketError(TransferErrorInfo& error);

 private:
  // The walk of one "files" array into the list (entry mode); a batch
  // skips the list's creation. A later batch may find the job running: its
  // schedule took the list's files when it started, so a file added to the
  // list then would never be sent, nor counted before the job ends. A later
  // batch's files therefore go through the addition queue, whose file-info
  // thread hands each one to the running job.
  bool ListEntries(const WJsonValue& files, bool lastFiles, bool laterBatch);
  void CreateLists();
  // The end of a run: its batches end, the add-files worker is joined and
  // the run's stores and log let go of their files, so that a job whose
  // end waits for its page, or that stands paused, holds no descriptor or
  // thread. A later run opens them again.
  void ReleaseRunHoldings();
  void AddFilesWorker(boost::shared_ptr<WebpageFilesBatchQueue> queue);
  boost::shared_ptr<WebpageFilesBatchQueue> CurrentBatchQueue() const;
  void EndBatches();
  // Stores rows only for a persistent, ordinary page upload.
  bool KeepsRows() const;
  void WriteResumeRow();
  // The result text of an end state (files records of the job).
  // The pause form has no "firstTransferCompleted" and leaves the flags.
  std::wstring MakeResultJson(const boost::shared_ptr<CFileInfoList>& list, bool storeClearedFlags,
                              bool pauseResult = false);
  // The poll time-out's now (pollLock held).
  boost::posix_time::ptime Now() const;
  // The files the job made: the archive of a compressed job (with its
  // folder) and the job's pictures. At complete and cancel only.
  void RemoveGeneratedFiles();
  // Compressed mode: the entries packed into one archive named after the
  // first entry, in a folder of its own below "compress".
  bool PackPageArchive(const WJsonValue& files, bool lastFiles);
  // The files an entry at `position` of "files" goes as (its watermarked
  // copy or its source, and its thumbnails); empty: the entry as it is.
  std::map<std::wstring, ImageVariant> MakeImageVariants(const std::wstring& path, int position);
  void Log(const std::wstring& text);
  // ---- the tray program's run (WebpageUploadTransferThreadTray.cpp) ----
  // The hand-over of a job only the tray can run; false when the tray
  // refused it, the thread then in Error with the refusal's phase text.
  bool HandOverToTray();
  // A later batch of a tray-run job, as the tray answers it.
  bool AddTrayFiles(const std::string& filesJson);

  const boost::shared_ptr<CWebpageTransferInfo> pageInfo;

  boost::thread addFilesThread;  // started and joined by the worker and the destructor

  mutable boost::mutex resultLock;
  std::wstring completeResultJson;  // resultLock
  std::wstring cancelResultJson;    // resultLock
  std::wstring pauseResultJson;     // resultLock
  std::wstring errorResultJson;     // resultLock

  mutable boost::mutex resourceLock;
  std::wstring resourceCode;  // resourceLock
  std::wstring resourceId;    // resourceLock
  std::wstring customError;   // resourceLock

  std::atomic<bool> stopRetrying{false};
  std::atomic<bool> handedToTray{false};
  // This run's stores did not open although the job keeps rows: its start
  // is refused (written by the worker before the job manager exists).
  std::atomic<bool> storesFailed{false};
  // Momentary values are enough for the answer.
  std::atomic<int32_t> listedFileCount{0};
  std::atomic<int32_t> listTotalFileCount{0};

  mutable boost::mutex stateLock;
  int32_t webpageTransferState = kReady;  // stateLock

  // Written only by the state answer, which the activation manager
  // serialises per thread.
  uint64_t maxReportedBytes = 0;
  uint64_t lastReportedSpeed = 0;

  boost::mutex pollLock;
  boost::posix_time::ptime lastStatePollTime;     // pollLock
  boost::posix_time::ptime lastTimeoutCheckTime;  // pollLock
  bool statePolled = false;                       // pollLock
  Clock clock;                                    // pollLock

  mutable boost::mutex eraseLock;
  bool finalStateReported = false;  // eraseLock
  bool eraseRequested = false;      // eraseLock

  boost::shared_ptr<CStringTable> stringTable;  // made by the worker before the job

  // The batch queue of the current run; a resumed run opens a new one.
  mutable boost::mutex batchLock;
  boost::shared_ptr<WebpageFilesBatchQueue> addFilesQueue;  // batchLock
  boost::shared_ptr<CAdditionFileInfoQueue> karmoAdditionQueue;

  // Made on the first image entry; its end removes the job's pictures.
  boost::mutex imageLock;
  std::shared_ptr<CWebpageImageVariants> imageVariants;  // imageLock
};
