#pragma once
// CActivateDownloadTransferThread: the job thread of a download started by
// a remote command or the retry scheduler, as the activation manager drives
// it. This is its stand-in until the page-driven downloads are built: the
// worker runs no download; it waits until it is stopped, a pause leaving
// the thread to be resumed and a cancel asking for its erase. The flags,
// the stop handshake, the MFT cancel report and the requests to the manager
// are the thread's own.
//
// Ownership: the activation manager's registry holds the thread (shared);
// the thread holds the transfer request (shared with the manager) and owns
// its worker, which it joins before it goes.
// Concurrency: Start, StopTransfer, CancelTransfer and Terminate run on the
// manager's thread; the flags are read from any thread. stateLock guards
// running, stopRequested, pauseRequested and cancelNotify, and stopChanged
// wakes the worker. The worker never takes a lock of the manager: it only
// queues requests with it.
#include <atomic>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

class CTransferBaseInfo;
class CVeloTransferLog;

class CActivateDownloadTransferThread {
 public:
  explicit CActivateDownloadTransferThread(boost::shared_ptr<CTransferBaseInfo> info);
  // Wakes and joins the worker when it still runs.
  virtual ~CActivateDownloadTransferThread();
  CActivateDownloadTransferThread(const CActivateDownloadTransferThread&) = delete;
  CActivateDownloadTransferThread& operator=(const CActivateDownloadTransferThread&) = delete;

  // Resets the run state (an earlier worker is joined first) and starts the
  // worker; false when its thread cannot be created.
  bool Start();
  // Records a stop request; pause true asks for a pause, false for a
  // cancel, whose notice goes out when terminateByCommand. A thread that
  // does not run reports a cancel to the MFT server and asks for its erase.
  void StopTransfer(bool pause, bool terminateByCommand);
  bool IsPauseRequested() const;
  bool IsStopRequested() const;
  bool IsRunning() const;
  void SetRunning(bool value);
  // Joins the worker when it runs and is joinable (never from the worker).
  void WaitForExit();

  // Queues an MFT status message "transferCancel" of the transfer.
  void SendMFTCancelStatus();
  // Hands the request to the retry scheduler.
  virtual void AddRetryTransfer();
  // Asks the activation manager to drop this thread.
  virtual void EraseTransferThread();
  // Queues this download's cancel with the manager (the cancel notice as
  // the last stop request set it).
  void CancelTransfer();
  // Marks the job terminated and asks for its erase, which then hands the
  // job to the retry scheduler.
  virtual void Terminate();

  std::string GetTransferId() const;
  boost::shared_ptr<CTransferBaseInfo> GetTransferInfo() const { return transferInfo; }
  // The job's own log; empty until a job opens it (the stand-in never does).
  boost::shared_ptr<CVeloTransferLog> GetTransferLog() const { return transferLog; }

  // The tray program runs the transfer (set by the worker's entry).
  std::atomic<bool> trayTransfer{false};
  // Set by Terminate and by the manager when the tray reports an error.
  std::atomic<bool> terminated{false};

 protected:
  // The worker's body.
  virtual void Entry();
  // What the end of a stopped run does: a cancel asks for the erase.
  virtual void OnStopped(bool pause);

  const boost::shared_ptr<CTransferBaseInfo> transferInfo;
  boost::shared_ptr<CVeloTransferLog> transferLog;

 private:
  boost::thread workerThread;  // manager's thread (Start, WaitForExit) and the destructor

  mutable boost::mutex stateLock;
  boost::condition_variable stopChanged;  // waited on with stateLock
  bool running = false;                   // stateLock
  bool stopRequested = false;             // stateLock
  bool pauseRequested = false;            // stateLock
  bool cancelNotify = false;              // stateLock
};
