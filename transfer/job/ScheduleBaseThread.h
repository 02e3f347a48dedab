#pragma once
// CScheduleBaseThread: the base of every schedule thread of a job. A job
// manager owns exactly one; its workers (one per session) take requests from
// the item queue (ScheduleItem.h) and decide what the sessions move next.
// The upload and download schedules derive from it and supply the worker
// loop and the file operations.
//
// Life: made by the manager's CreateScheduleThread; a derived schedule's
// last member, a CScheduleLifetime, takes the list's files as pending and
// restores them (TakeListedFiles) once every other member is made; Run (called once by the manager's RunScheduleThread)
// starts the workers; the manager's StopTransferThreads closes the queue
// with one end item per worker (CloseQueue) and its JoinWorkerThreads joins
// them (JoinWorkers). Each schedule class joins workers still running
// before its own members go (its CScheduleLifetime, or its destructor), as
// they run the derived Entry.
//
// Locks, each guarding what follows it in the member list; the base nests
// none of them. The manager takes workerListLock inside its own session
// lock (see TransferManagerBaseThread.h). A derived worker that holds
// scheduleLock may take pendingFileLock or workingFileLock inside it, never
// the reverse.
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "transfer/job/ScheduleItem.h"

class CFileInfo;
class CFileInfoList;
class CJobContext;
class CJobLog;
class CTransferFileInfo;
class CPropertyDataBase;
class CTransferItemQueue;

class CScheduleBaseThread {
 public:
  // transferItemQueue: the manager's queue to the sessions (not owned).
  // job: the job (not owned, outlives the schedule); a schedule made
  // without one uses neither TakeListedFiles, RestoreListedFiles nor JobLog.
  CScheduleBaseThread(CJobContext* job, boost::shared_ptr<CPropertyDataBase> options,
                      boost::shared_ptr<CFileInfoList> fileList, CTransferItemQueue* transferItemQueue);
  CScheduleBaseThread(boost::shared_ptr<CPropertyDataBase> options, boost::shared_ptr<CFileInfoList> fileList,
                      CTransferItemQueue* transferItemQueue);
  virtual ~CScheduleBaseThread();
  CScheduleBaseThread(const CScheduleBaseThread&) = delete;
  CScheduleBaseThread& operator=(const CScheduleBaseThread&) = delete;

  // Stores the sizes and starts one worker per session counted now; a worker
  // that cannot be created is left out. sessionCount is the manager's live
  // count (later sessions count at once).
  virtual void Run(uint64_t maxSliceSize, const std::atomic<int32_t>* sessionCount);
  // Takes a file handed over by the manager; true when it was taken.
  virtual bool AddFile(const boost::shared_ptr<CFileInfo>& fileInfo) = 0;
  // The next pending file to cut into slices, or empty.
  virtual boost::shared_ptr<CTransferFileInfo> GetNextPendingFile() = 0;
  // Puts the pending files back in order after a stop or failure.
  virtual void RestorePendingFiles() = 0;
  // Applies the server's resume text (UTF-8, read in place) to the file;
  // false when it cannot. A schedule whose server sends none (the
  // download's) applies nothing: false.
  virtual bool RestoreResumeInfo(const boost::shared_ptr<CTransferFileInfo>& fileInfo, std::string resumeText);
  // Sets the file's slice size when it has none yet: the job's maximum slice
  // size (or the length of the file's first regular slice when it already
  // has slices), raised for pre-signed uploads so that no file needs more
  // than 10,000 parts, cut to the file size, and rounded up to a multiple of
  // 16 for an encrypted file. A maximum below 1 counts as the default.
  virtual void GetSliceSize(const boost::shared_ptr<CTransferFileInfo>& fileInfo);
  // Sets the file's slice size by the job's one rule (JobSettings::
  // FileSliceSize) from the job's maximum, the file's size and cipher, and
  // what the schedule knows of it: the length of a slice it already has
  // (0: none) and whether a pre-signed upload's parts are limited.
  void SetFileSliceSize(CTransferFileInfo& fileInfo, int64_t existingSliceSize, bool limitPreSignedParts) const;

  // One more worker; false when the thread could not be created.
  bool AddWorkerThread();
  int GetWorkerThreadCount();

  // Requests. Next requests (type 2) are always queued, also after the queue
  // was closed; the others are dropped once it is closed.
  void PushNextRequest(const std::string& key);
  void PushFileItem(const std::string& key, int64_t startOffset, int64_t endOffset);
  void PushNamedItem(const std::string& key);
  void PushRecreateRequest(const std::string& key);
  void PushSkipRequest(const std::string& key);
  // Queued next requests.
  int GetQueuedRequestCount() const { return itemQueue.GetCount(); }
  // A worker with nothing to schedule rests up to `milliseconds`, or until
  // a request other than a next request (an end, a completed file, a
  // recreate or skip) is queued: those must not wait out the pause.
  void RestUntilOtherRequest(int milliseconds) {
    itemQueue.WaitForUncounted(milliseconds);
  }
  // Drops every queued request (the job failed).
  void ClearQueue() { itemQueue.Clear(); }
  // Under workerListLock: closes the queue with one end item per worker.
  void CloseQueue();
  // Under workerListLock: joins every joinable worker.
  void JoinWorkers();

  // Files handed to the schedule and not yet cut into slices.
  void AddPendingFile(const std::string& key);
  void RemovePendingFile(const std::string& key);
  int GetPendingFileCount() const;
  // A file that finished after it left the pending files (its slices were
  // all made first) leaves the job's list too, when the list lets finished
  // files go: the walk over the pending files removes only those it finds
  // finished. A file still pending is left to that walk.
  void ForgetFinishedFile(const std::string& key);
  // Waits at most `milliseconds` until no more than `count` files are
  // pending, or until stopped() (when given) holds; true when the count
  // holds. A lister that holds back while many files are pending goes on
  // as soon as the schedule has taken enough, and at once when it is
  // stopped. stopped() runs with pendingFileLock held: it takes no lock
  // that is held around WakePendingFileWaits.
  bool WaitPendingFilesAtMost(int count, int milliseconds, const std::function<bool()>& stopped = {}) const;
  // Wakes the pending-file waits so that they read their stop again.
  void WakePendingFileWaits() const;

  // Files whose slices are all made and that wait to be finished. The
  // record, when the caller has it, is kept with the key so that a sweep
  // over many waiting files does not look each one up in the job's list.
  void AddWorkingFile(const std::string& key, boost::shared_ptr<CTransferFileInfo> record = nullptr);
  bool RemoveWorkingFile(const std::string& key);
  int GetWorkingFileCount() const;
  // The entry at index; empty when the index is out of range.
  std::string GetWorkingFile(int index) const;
  uint64_t GetMaxSliceSize() const { return maxSliceSize; }

 protected:
  // The worker loop; ends when it takes an end item.
  virtual void Entry() = 0;
  // Run by CScheduleLifetime: every file of the list becomes pending, in list order, then RestorePendingFiles (the derived one, as
  // the constructor runs) restores them.
  void TakeListedFiles();
  // Books one restored file's bytes with the job; sizeCounted: the job's
  // run already counted its size from the list.
  using RestoredFileBooking = std::function<void(const CTransferFileInfo& file, bool sizeCounted)>;
  // The restore of the pending files, in their order: book() counts each
  // listed record (the run counted the sizes of the files listed before it,
  // not of those listed since), then a completed file leaves the pending
  // files as one finished file of the job, and the others start their
  // transfer state and their unfinished slices again.
  void RestoreListedFiles(const RestoredFileBooking& book);
  // The job's log: each line names its level and is made only when that
  // level is on.
  const CJobLog& JobLog() const;
  // With workerListLock held.
  bool StartWorkerLocked();

  // What a walk over the pending files does with the file it looks at.
  enum class PendingStep {
    kKeep,  // stays pending; the walk goes on
    kDrop,  // leaves the pending files (the judge has done what goes with
            // that); the walk goes on
    kTake,  // the walk returns this file
    kEnd,   // the walk returns none
  };
  using PendingJudge =
      std::function<PendingStep(const std::string& key, const boost::shared_ptr<CFileInfo>& file)>;
  // Walks the pending files from the front under pendingFileLock; a key
  // the job's list no longer holds stays pending, every other file goes
  // to judge (which runs with pendingFileLock held). Returns the file
  // judged kTake, or empty.
  boost::shared_ptr<CTransferFileInfo> WalkPendingFiles(const PendingJudge& judge);

  CJobContext* const job;  // may be empty
  const boost::shared_ptr<CPropertyDataBase> options;
  const boost::shared_ptr<CFileInfoList> fileList;
  CTransferItemQueue* const transferItemQueue;
  CScheduleItemQueue itemQueue;  // locks itself

  // Held by a worker around the choice of its next file.
  boost::mutex scheduleLock;

  boost::mutex workerListLock;
  std::vector<boost::shared_ptr<boost::thread>> workerThreads;  // workerListLock
  const std::atomic<int32_t>* sessionCount = nullptr;           // workerListLock (set by Run)
  std::atomic<uint64_t> maxSliceSize{0};                        // set by Run

  mutable boost::mutex pendingFileLock;
  std::deque<std::string> pendingFiles;  // pendingFileLock
  // Drops the pending entry at it (pendingFileLock held) and wakes a wait
  // for fewer pending files; returns the entry after it. Every removal from
  // pendingFiles goes through here.
  std::deque<std::string>::iterator ErasePendingFile(std::deque<std::string>::iterator it);

  struct WorkingFile {
    std::string key;
    boost::shared_ptr<CTransferFileInfo> record;  // may be empty: look the key up
  };
  mutable boost::mutex workingFileLock;
  std::deque<WorkingFile> workingFiles;  // workingFileLock

 private:
  friend class CScheduleLifetime;
  // Notified (pendingFileLock held) whenever pending files are taken.
  mutable boost::condition_variable pendingFilesTaken;
};

// The start and end every listed schedule shares. Declared as the last member
// of a schedule class: made after every other member, it takes the list's
// files as pending and restores them through that class's
// RestorePendingFiles; destroyed before every other member, it joins the
// workers, which run that class's Entry and use its members.
class CScheduleLifetime {
 public:
  explicit CScheduleLifetime(CScheduleBaseThread& schedule);
  ~CScheduleLifetime();
  CScheduleLifetime(const CScheduleLifetime&) = delete;
  CScheduleLifetime& operator=(const CScheduleLifetime&) = delete;

 private:
  CScheduleBaseThread& schedule;
};

// A schedule of a job seen through its pipeline's interface Job (a
// CJobContext or derived, complete where a schedule is made: the upload or
// the download job context): the constructor the upload and download
// schedules inherit, and the job under that type.
template <class Job>
class CJobScheduleThread : public CScheduleBaseThread {
 public:
  // job: the job (not owned, outlives the schedule).
  CJobScheduleThread(Job* job, boost::shared_ptr<CPropertyDataBase> options,
                     boost::shared_ptr<CFileInfoList> fileList, CTransferItemQueue* transferItemQueue)
      : CScheduleBaseThread(job, std::move(options), std::move(fileList), transferItemQueue), pipelineJob(job) {}

 protected:
  // The same job as the base's, with the pipeline's own members.
  Job* const pipelineJob;
};
