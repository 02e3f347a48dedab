#pragma once
// CMFTTransferThread: delivers the stored MFT messages of one transfer to
// the MFT server. A main thread loads the transfer's rows from the manager's
// store into the queue (at most 10 held at a time, every 200 ms) and decides
// when the sender ends; one send worker posts the queued rows in order, one
// request each, and deletes each row only after the server accepted it, so
// delivery is at least once: a row in flight when the process dies is sent
// again by the next start. A row refused 101 times in a row backs the sender
// off (10 s, 15 s, ... until above 300 s) and then hands the transfer back
// to the manager's retry poller; a poller-started sender hands it back at
// once.
//
// Ownership: registered in the manager's threadMap; each thread holds the
// sender and the manager that made it while it runs, so neither goes while
// a thread uses it, and the sender never reaches for a new manager.
// Concurrency: every flag has its own lock; threadLock guards the thread
// handles; the queue has its own locks. loopMutex/loopCondition carry the
// main thread's timed waits, each with a stop predicate.
#include <boost/shared_ptr.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/thread/thread.hpp>
#include <map>
#include <string>

#include "notify/MFTInfoQueue.h"

class CMFTManager;
class CPropertyDataBase;
class CVeloCURL;
class CVeloTransferLog;

class CMFTTransferThread : public boost::enable_shared_from_this<CMFTTransferThread> {
 public:
  static constexpr int kMaxHeldRows = 10;
  static constexpr int kMaxSendFailures = 100;  // the 101st failure gives up
  static constexpr int kCycleMs = 200;
  static constexpr int kMaxIdleCycles = 150;  // the 151st idle cycle ends
  static constexpr int kFirstBackOffSeconds = 10;
  static constexpr int kBackOffStepSeconds = 5;
  static constexpr int kMaxRetryDelay = 300;
  static constexpr long kReceiveBufferBytes = 10485760;

  CMFTTransferThread(CMFTManager& manager, std::string transferId);
  ~CMFTTransferThread();
  CMFTTransferThread(const CMFTTransferThread&) = delete;
  CMFTTransferThread& operator=(const CMFTTransferThread&) = delete;

  // Clears the stop and failure flags, marks the sender running and starts a
  // main thread unless one runs. False when no thread could be made.
  bool Start();
  // Sets the stop flag; with stop true also wakes the worker (stop marker)
  // and the main thread.
  void Stop(bool stop);
  bool IsStopRequested();
  // enable true with nothing queued, stored or being sent stops the sender.
  void SetEnableSend(bool enable);
  bool IsEnableSend();
  void SetRetryOwned(bool retryOwned);
  bool IsRetryOwned();
  void SetRunning(bool running);
  bool IsRunning();
  void SetSendFailed(bool failed);
  bool IsSendFailed();
  void ResetRetryDelay();
  void AddRetryDelay();
  int GetRetryDelay();
  int GetSendWorkerCount();
  bool StartSendWorker();
  // Joins the main thread (the manager's stop).
  void Join();

  const std::string& GetTransferId() const { return transferId; }

 private:
  void Entry();
  void WorkerEntry(std::string uuid);
  bool Send(CVeloCURL& request, const CPropertyDataBase& settings, const std::wstring& action,
            const std::wstring& jsonData, const std::wstring& fileList, const std::wstring& virtualFileList);
  // Waits on loopCondition up to ms, ending early on a stop.
  void WaitLoop(long ms);
  void End();

  CMFTManager& manager;
  boost::shared_mutex threadLock;
  boost::shared_ptr<boost::thread> mainThread;                     // threadLock
  bool mainEnding = false;  // threadLock: mainThread left its loop
  std::map<std::string, boost::shared_ptr<boost::thread>> workerThreads;  // threadLock
  CMFTInfoQueue queue;
  boost::shared_mutex stopLock;
  bool stopRequested = false;  // stopLock
  boost::mutex sendFailedLock;
  bool sendFailed = false;  // sendFailedLock
  boost::mutex runningLock;
  bool running = false;  // runningLock
  std::string transferId;
  boost::mutex loopMutex;
  boost::condition_variable loopCondition;
  boost::mutex enableSendLock;
  bool enableSend = true;  // enableSendLock
  boost::mutex retryOwnedLock;
  bool retryOwned = false;  // retryOwnedLock
  boost::shared_mutex retryDelayLock;
  int retryDelay = 0;  // retryDelayLock
  // A worker found no settings row for the transfer: the main thread counts
  // its cycles as idle and starts no worker until a row appears.
  boost::mutex missingSettingsLock;
  bool missingSettings = false;  // missingSettingsLock
  boost::shared_ptr<CPropertyDataBase> options;
  boost::shared_ptr<CVeloTransferLog> log;
};
