#pragma once
// CSendLogTransferManager: the queue that sends the logs of failed
// transfers to their servers. A failed job registers its transfer log
// (a file or a folder) with the URL its request named; the queue keeps
// the registrations in "<base>/transferInfo/log" (table log_table, url and
// path in their protected form, the folder kept to the service account) and
// its thread takes the rows one at a time, each sent by an ordinary upload
// job. A row goes when its upload completes, when it has no URL or when its
// path is gone; the log itself stays.
//
// A failed upload counts the row's attempt and ends the queue's thread: a
// server that refuses logs is not asked again and again. So does a row
// that cannot be deleted (it would be taken, or sent, again at once). The
// next Start (the service's next start or continue) takes the rows up again
// from the first one.
//
// Ownership: the process-wide pointer holds the queue from GetInstance until
// ReleaseInstance, which stops the current upload and joins the thread; the
// destructor does the same for a queue made by hand (tests). The current job
// is the queue's own; its callbacks reach the queue through `this`, which
// outlives the job (the thread joins each job before the next one, and the
// thread is joined before the queue goes).
//
// Concurrency: every public operation may be called from any thread.
// - stateMutex (shared for reads) guards stopRequested, released and
//   currentJob; Stop calls the job's Stop under it (exclusive).
// - storeMutex guards logFile; each statement runs under it. UpsertLogInfo
//   wakes the thread while still holding it (storeMutex -> wakeMutex).
// - wakeMutex guards wakeCount, the number of wake-ups so far; the thread
//   reads it before it reads the table and sleeps only while it is
//   unchanged, so a row registered between the read and the sleep is not
//   missed.
// - threadMutex guards the thread handle (Start, the join at release).
// - rowOffset is an atomic: the thread and the job's error handler move it.
// rootFolder is written by the service start-up before OpenLogDB.
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "store/SqliteFile.h"

namespace boost {
class thread;
}
class CUploadManagerThread;

class CSendLogTransferManager {
 public:
  // A queue with no store open and no thread; the service uses the
  // process-wide one of GetInstance.
  CSendLogTransferManager();
  ~CSendLogTransferManager();
  CSendLogTransferManager(const CSendLogTransferManager&) = delete;
  CSendLogTransferManager& operator=(const CSendLogTransferManager&) = delete;

  static boost::shared_ptr<CSendLogTransferManager> GetInstance();
  // Empties the process-wide pointer, stops the current upload and waits
  // for the thread to end.
  static void ReleaseInstance();

  // Opens "<rootFolder>/transferInfo/log" and creates log_table when
  // missing; false when it cannot be opened (also for an empty rootFolder:
  // nothing is made relative to the working folder).
  bool OpenLogDB();
  // Starts the upload thread unless it runs. A thread that was stopped
  // (after a failed upload) is waited for and replaced by a new one, from
  // the first row; after ReleaseInstance nothing starts. Throws
  // boost::thread_resource_error when the thread cannot be created.
  void Start();
  // Sets the stop flag, cancels the current upload and wakes the thread;
  // does not wait. The thread ends after the current job.
  void Stop();
  // Wakes the thread (new rows to look at).
  void Notify();
  bool IsStopRequested();

  // Registers the log of a failed transfer: a new row with count 0, or new
  // url and path for a transferId already queued (its count stays). Wakes
  // the thread; false when the store is not open, a value cannot be
  // protected, or the statement fails (logged).
  bool UpsertLogInfo(const std::string& transferId, const std::wstring& url, const std::wstring& path);
  // Deletes the transfer's row; a deleted row is told to the transfer
  // store's listener (CTransferInfoDBManager::NotifyStateRemoved): the row
  // may have been the last of the transfer that held its transferID.
  bool DeleteLogInfo(const std::string& transferId);
  // Whether a log upload of the transfer waits in the process-wide queue
  // (none without a queue or while its store is closed). Its row names the
  // transfer's log folder, which the upload sends whole when it comes, so
  // the row holds the transferID as the folder itself does.
  static bool IsLogQueued(const std::string& transferId);
  bool UpdateLogCount(const std::string& transferId, int32_t count);
  // The row at offset (in the table's own order): its transferId, url, path
  // and count. A count that is not a number leaves `count` as it was. False
  // when there is no such row or the store cannot be read.
  bool SelectLogInfo(int32_t offset, std::string& transferId, std::wstring& url, std::wstring& path,
                     int32_t& count);

  // The select statement for a row offset, and the values bound to it.
  static std::string SelectStatement(int32_t offset, std::vector<SqlValue>& bound);

  // The folder that holds "transferInfo" (UTF-8).
  std::string rootFolder;

 private:
  void Entry();
  // One row: deleted, or sent by a job that has ended when this returns.
  void SendRow(const std::string& transferId, const std::wstring& url, const std::wstring& path,
               int32_t count);
  // Sleeps until a wake-up after `seen`, or a stop.
  void WaitForWork(uint64_t seen);
  uint64_t WakeCount();
  void Wake();
  // Deletes a row that is done with (sent, or not to be sent); a failed
  // delete stops the thread.
  void DropRow(const std::string& transferId);
  void OnLogUploadCompleted(const std::string& transferId);
  void OnLogUploadFailed(const std::string& transferId, int32_t count);
  // Stops the thread and waits for it (never from the thread itself).
  void StopAndJoin();

  boost::shared_mutex stateMutex;
  bool stopRequested = false;  // stateMutex
  bool released = false;       // stateMutex: no Start after the release
  boost::shared_ptr<CUploadManagerThread> currentJob;  // stateMutex

  boost::mutex storeMutex;
  CSqliteFile logFile;  // storeMutex

  std::atomic<int32_t> rowOffset{0};

  boost::mutex wakeMutex;
  boost::condition_variable wakeCondition;  // waited on with wakeMutex
  uint64_t wakeCount = 0;                   // wakeMutex

  boost::mutex threadMutex;
  boost::shared_ptr<boost::thread> thread;  // threadMutex
};
