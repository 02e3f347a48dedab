#pragma once
// CRetryTransferManagerThread: the process-wide scheduler that runs failed
// transfers again later. A job that is to be retried hands in its shared
// request record; the scheduler keeps it in a queue keyed by the wide
// transferId (upload and download requests, types 1 and 2, only), works out
// when it is due from the retries it has made (the retry scenario), and
// when that time has come hands the very record to the registered receiver
// (the activation manager, notify/RetryTransferReceiver.h) as a new upload
// or download. At start the loader queues every stored transfer that was
// not stopped for good; remote commands restart, stop or remove a transfer.
//
// Times: a record's times are UTC (as CTransferBaseInfo::InitTransferTimes
// writes them); the scheduler compares with a UTC clock and writes that
// clock's time as lastTransferTime when it launches a retry. The clock can
// be replaced (SetClock), so tests move time themselves.
//
// Ownership: the process-wide pointer holds the scheduler from GetInstance
// to ReleaseInstance. Its thread runs from construction on; each loader
// holds the scheduler through a shared pointer. ReleaseInstance (and the
// destructor) stop and join the scheduler thread and every loader, so no
// thread outlives the object. The queue holds shared references: the record
// queued is the one the receiver later gets.
//
// Concurrency: any thread may call the public operations. wakeMutex guards
// the wake count, and the scheduler tests it under the lock before it waits
// (with a predicate), so a wake that comes between its look at the queue and
// its wait is never lost. queueMutex guards the queue and the scheduler's
// writes of a queued record's times and count. The two are never held
// together, and neither while the receiver is called.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "common/Utf16Less.h"
#include "notify/RetryScenario.h"

namespace boost {
class thread;
}

class CTransferBaseInfo;
class CVeloLog;

class CRetryTransferManagerThread : public boost::enable_shared_from_this<CRetryTransferManagerThread> {
 public:
  using Clock = boost::function<boost::posix_time::ptime()>;

  // The scheduler, made on first use (which starts its thread); empty when
  // the thread cannot be created (the next call tries again).
  static boost::shared_ptr<CRetryTransferManagerThread> GetInstance();
  // Stops the scheduler, joins its thread and its loaders, and empties the
  // process-wide pointer. The queue is dropped; the store keeps the
  // transfers for the next start.
  static void ReleaseInstance();

  // Use GetInstance; public for the process-wide pointer's maker.
  CRetryTransferManagerThread();
  ~CRetryTransferManagerThread();
  CRetryTransferManagerThread(const CRetryTransferManagerThread&) = delete;
  CRetryTransferManagerThread& operator=(const CRetryTransferManagerThread&) = delete;

  // Starts a loader thread that queues the stored transfers, and returns at
  // once. Throws boost::thread_resource_error when the thread cannot start.
  void LoadTransfer();

  // Queues the record (types 1 and 2 with a count the scenario still
  // retries), due the scenario's delay after its lastTransferTime (after now
  // when it has none), replacing one queued under the same transferId; wakes
  // the scheduler in every case.
  void AddRetryTransfer(const boost::shared_ptr<CTransferBaseInfo>& info);
  // The record queued under the transferId, or an empty pointer.
  boost::shared_ptr<CTransferBaseInfo> FindRetryTransfer(const std::wstring& transferId);
  // Takes a queued transfer out of the queue and deletes its stored state
  // (request rows and per-transfer files); a transfer not queued is left
  // alone. Wakes the scheduler in every case.
  void RemoveRetryTransfer(const std::wstring& transferId);
  // Stores the transfer with count -1 and the stop mark cleared, and queues
  // it (due at once). False when it is not stored or cannot be saved.
  bool RestartRetryTransfer(const std::string& transferId);
  // Stores the transfer with count 999999 and the stop mark, then drops it
  // from the queue; nothing changes when it is not stored or cannot be
  // saved.
  void StopRetryTransfer(const std::string& transferId);

  // Replaces the UTC clock (tests) and wakes the scheduler.
  void SetClock(Clock clock);
  // Makes the scheduler look at its queue and clock again (a registration,
  // or a test's clock that moved).
  void WakeScheduler();
  // Whether ReleaseInstance has asked the scheduler and its loaders to end.
  bool IsStopping() const { return stopFlag.load(); }
  // Runs on a loader thread before each stored transfer is read (tests).
  // Set before LoadTransfer.
  std::function<void(const std::string& transferId)> beforeLoadRecord;

 private:
  using RetryQueue = std::map<std::wstring, boost::shared_ptr<CTransferBaseInfo>, Utf16Less>;

  // The record chosen by SelectNextRetryItem, with what the scheduler needs
  // of it after the queue lock is gone.
  struct RetryChoice {
    std::wstring key;
    boost::shared_ptr<CTransferBaseInfo> record;
    boost::posix_time::ptime nextTransferTime;
  };

  void InsertRetryItem(const boost::shared_ptr<CTransferBaseInfo>& info);
  void EraseRetryItem(const std::wstring& transferId);
  size_t GetRetryItemCount();
  void ClearRetryItems();
  // Drops the entries marked stop and those past their retry limit (marked
  // in the store), and returns the one due first; of equal times the one
  // whose key sorts last.
  RetryChoice SelectNextRetryItem();
  // Hands the choice to the receiver if it is still queued as chosen. False
  // when no receiver is registered (nothing changed then).
  bool LaunchRetryItem(const RetryChoice& choice);
  static void DeleteStoredTransfer(const boost::shared_ptr<CTransferBaseInfo>& record);
  static void LoadStoredTransfers(const boost::shared_ptr<CRetryTransferManagerThread>& self);
  void Entry();
  // Sets the stop flag, wakes the scheduler and joins its thread and the
  // loaders (a thread never joins itself).
  void Stop();
  // The wake count, read under its lock.
  uint64_t WakeCount();
  // Waits until the wake count differs from `seen` or the stop flag is set,
  // at most `limit` when given.
  void WaitForWake(uint64_t seen, std::optional<boost::posix_time::time_duration> limit);
  boost::posix_time::ptime Now();
  void WriteLog(int flags, const wchar_t* text);

  const RetryScenario scenario;
  // Written by the constructor only.
  boost::shared_ptr<CVeloLog> log;
  boost::shared_ptr<boost::thread> thread;

  std::atomic<bool> stopFlag{false};

  boost::mutex wakeMutex;
  boost::condition_variable wakeCondition;
  uint64_t wakeCount = 0;  // wakeMutex

  boost::mutex clockMutex;
  Clock clock;  // clockMutex

  boost::mutex queueMutex;
  RetryQueue queue;  // queueMutex

  boost::mutex loaderMutex;
  std::vector<boost::shared_ptr<boost::thread>> loaders;  // loaderMutex
};
