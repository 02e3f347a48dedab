#pragma once
// CRelayFileListManagerThread: the process-wide manager of the relay file
// lists that upload jobs could not deliver themselves. It keeps every
// pending list in its table, waits until the next one is due and posts it
// as the form field "_param" on a short-lived attempt thread, until the
// server answers 2xx; a delivered list leaves the table and the store. The
// retry count of a list selects its delay through the retry scenario: a
// list waits that delay after its last attempt (after it entered the table
// when it was never tried), and leaves the table, its stored row kept, once
// the scenario has no range for its count. The stored lists are loaded
// again at every start.
//
// Times are local times from the manager's clock, which tests replace
// (SetClock).
//
// Ownership: the process-wide pointer holds the manager from GetInstance
// until ReleaseInstance. The table holds the pending lists; each attempt
// thread holds its list and the manager through shared pointers. Stop ends
// the manager thread, aborts running requests and joins every attempt and
// the loader, so no thread of the manager outlives ReleaseInstance.
//
// Concurrency: any thread may call the public operations. addMutex is the
// outer lock of every table change with its wake-up; the table's own mutex,
// the store's lock and wakeMutex are taken inside it one after another. The
// manager thread looks at the stop flag and the table while it holds
// wakeMutex, and every change notifies under wakeMutex, so no wake-up is
// lost. attemptMutex guards the attempt threads and is taken alone.
#include <atomic>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "notify/RetryScenario.h"
#include "store/RelayFileList.h"

namespace boost {
class thread;
}

// The pending lists by transferId, one per transfer. Every operation takes
// the table's mutex; a list's own lock is taken inside it.
class CRelayFileListTable {
 public:
  CRelayFileListTable();

  // Puts the list in the table due the scenario's delay for its retry count
  // (lastTransferTime set to now when unset), replacing one under the same
  // transferId. A count the scenario has no range for leaves the table as
  // it was; false then.
  bool Insert(const boost::shared_ptr<CRelayFileList>& list, const boost::posix_time::ptime& now);
  // After a failed attempt: the list, when it is still the one in the table
  // under its transferId, is due again the delay of its new retry count
  // after its lastTransferTime, or leaves the table when the scenario has no
  // range for that count.
  void Reschedule(const boost::shared_ptr<CRelayFileList>& list);
  void Erase(const std::string& transferId);
  void Clear();
  size_t GetCount();
  // The list not sending whose next transfer time is earliest; of equal
  // times the later in key order. Empty when every list is sending or none
  // is left.
  boost::shared_ptr<CRelayFileList> GetNext();

 private:
  const RetryScenario scenario;
  boost::mutex mutex;
  std::map<std::string, boost::shared_ptr<CRelayFileList>> lists;  // mutex
};

class CRelayFileListManagerThread : public boost::enable_shared_from_this<CRelayFileListManagerThread> {
 public:
  using Clock = boost::function<boost::posix_time::ptime()>;

  // The manager, made on first use (which starts its thread); empty when
  // the thread cannot be created (the next call tries again).
  static boost::shared_ptr<CRelayFileListManagerThread> GetInstance();
  // Stops the manager and empties the process-wide pointer.
  static void ReleaseInstance();

  // Use GetInstance; public for the process-wide pointer's maker.
  CRelayFileListManagerThread();
  ~CRelayFileListManagerThread();
  CRelayFileListManagerThread(const CRelayFileListManagerThread&) = delete;
  CRelayFileListManagerThread& operator=(const CRelayFileListManagerThread&) = delete;

  // Takes a list into the table and wakes the manager. The caller has
  // stored it; nothing is written to the store here.
  void AddRelayFileList(const boost::shared_ptr<CRelayFileList>& list);
  // A delivered list: its stored row and its table entry go.
  void RemoveRelayFileList(const std::string& transferId);
  // Reads every stored list with a URL into the table, on the caller's
  // thread; ends early at a stop.
  void LoadRelayFileList();
  // Runs LoadRelayFileList once per manager on a loader thread.
  void LoadRelayFileListDB();
  // One attempt to post the list; true when the server took it. Runs on
  // the attempt's thread.
  bool SendRelayFileList(boost::shared_ptr<CRelayFileList> list);
  // Wakes the manager thread.
  void Notify();

  // Replaces the local-time clock (tests) and wakes the manager.
  void SetClock(Clock clock);
  // The lists waiting in the table.
  size_t GetPendingCount() { return table.GetCount(); }
  // Attempt threads started and not yet ended.
  int GetRunningAttemptCount() const { return runningAttempts.load(); }

 private:
  void Entry();
  // Sets the stop flag, wakes and joins the manager thread, then joins the
  // loader and the attempts (whose requests the stop aborts).
  void Stop();
  // Marks the list sending and starts its attempt; a thread that cannot be
  // made leaves the list due again later.
  void StartAttempt(const boost::shared_ptr<CRelayFileList>& list);
  boost::posix_time::ptime Now();

  // Written by the constructor only.
  boost::shared_ptr<boost::thread> thread;

  std::atomic<bool> stopFlag{false};
  std::atomic<int> runningAttempts{0};

  boost::mutex wakeMutex;
  boost::condition_variable wakeCondition;

  boost::mutex clockMutex;
  Clock clock;  // clockMutex

  boost::mutex addMutex;  // outer lock of table changes
  CRelayFileListTable table;

  boost::mutex loaderMutex;
  boost::shared_ptr<boost::thread> loader;  // loaderMutex; started once

  boost::mutex attemptMutex;
  std::vector<boost::shared_ptr<boost::thread>> attempts;  // attemptMutex
};
