#pragma once
// CCreateFileInfoBaseThread: the base of every file-list thread. A file-list
// thread runs beside its job manager and feeds it files (and, for relay
// downloads, slices) while the job already transfers; the upload, download
// and document-server variants derive from it and supply Entry.
//
// Life: made by the manager's CreateFileInfoThread and held there by
// boost::shared_ptr. Run starts Entry on a job thread (see JobThread.h);
// it may be called again once a body has ended, and each call clears the
// stop, in-work and record-taken flags first. The manager ends the thread
// with StopAndJoin, after which Run starts nothing, so no body can outlive
// the job whose manager it calls.
//
// Flags: stop (under stopLock), in-work (under inWorkLock) and recordTaken
// (atomic: written and read by the body, cleared by Run before the body
// starts). IsInWork is true while the body holds work the job must still
// wait for; the manager's completion wait keeps the job open meanwhile.
//
// Locks: stopLock, inWorkLock and threadLock are each taken alone; the body
// never takes threadLock, so Run and StopAndJoin may join a body under it.
//
// Waits: every pause of a body waits on stopEvent (set with the stop flag,
// cleared by Run), and a stop also wakes the body's wait for the schedule
// to take pending files; a stop ends either at once.
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <string>

#include "transfer/job/JobStopEvent.h"

class CJobContext;
class CPropertyDataBase;

class CCreateFileInfoBaseThread {
 public:
  // Files handed to the schedule and not yet cut into slices above which a
  // file-list thread holds back, so that a huge list does not run far
  // ahead of the transfer.
  static constexpr int kMaxPendingFiles = 1000;
  // The longest a held-back or idle file-list thread goes without looking
  // again; a stop and the schedule taking files end its waits sooner.
  static constexpr int kPollMilliseconds = 1000;
  // Most entries a server's listings hand on to one job, all its listings
  // together: a listing that never ends is ended there, and the job with it.
  static constexpr uint64_t kMaxListedEntries = 100000;

  // job: the job that created the thread (not owned; it outlives the
  // thread because its manager joins it); may be empty.
  CCreateFileInfoBaseThread(CJobContext* job, boost::shared_ptr<CPropertyDataBase> options);
  // Joins a body still running (the manager normally has done so already).
  virtual ~CCreateFileInfoBaseThread();
  CCreateFileInfoBaseThread(const CCreateFileInfoBaseThread&) = delete;
  CCreateFileInfoBaseThread& operator=(const CCreateFileInfoBaseThread&) = delete;

  // Asks a relay file-list thread to fetch the slices of a file again; the
  // base ignores it.
  virtual void AddFileId(const std::string& fileId);

  // Clears the flags and starts Entry on a new job thread, after joining a
  // body that has ended. False when the thread could not be created or the
  // thread was stopped for good by StopAndJoin.
  bool Run();

  void SetStop(bool value);
  bool IsStop() const;
  void SetInWork(bool value);
  bool IsInWork() const;

  // Stops the body for good (later Run calls start nothing) and joins it.
  void StopAndJoin();

  // Set by the upload file-list thread when it starts to list a record.
  std::atomic<bool> recordTaken{false};

 protected:
  // The thread body.
  virtual void Entry() = 0;
  // Waits up to ms, ended at once by a stop; false when stopped.
  bool PauseUnlessStopped(int ms);
  // Holds back while the schedule has more than kMaxPendingFiles files
  // pending: true as soon as it has room (at once for a thread without a
  // job), false once stopped while it has none. Each wait ends when the
  // schedule takes files or the thread stops.
  bool WaitForScheduleRoom();
  // Counts one more entry a listing (at `url`) hands on: true while the
  // job's listings stay within kMaxListedEntries. Past it the job fails
  // with the file-count error ("License", 100013, step "listing") and the
  // listing must end. The body's only.
  bool TakeListedEntry(const std::wstring& url);

  CJobContext* const job;  // the job as its workers see it; may be empty
  const boost::shared_ptr<CPropertyDataBase> options;

 private:
  // Sets stopEvent and wakes the pending-file wait (no lock held).
  void WakeWaits();

  mutable boost::shared_mutex inWorkLock;
  bool inWork = false;  // inWorkLock
  mutable boost::shared_mutex stopLock;
  bool stop = false;    // stopLock
  bool closed = false;  // stopLock; set by StopAndJoin
  // Set with stop (after stopLock is let go), cleared by Run; locks itself.
  CJobStopEvent stopEvent;
  boost::mutex threadLock;
  boost::shared_ptr<boost::thread> thread;  // threadLock
  // Entries the job's listings handed on; the body's only (one at a time).
  uint64_t listedEntries = 0;
};
