#pragma once
// CRealTimeScheduleThread: the watcher of one real-time schedule's folder
// and its whole tree. A file that is new in a folder the schedule's file
// registry knows, or a known file whose size changed, marks the schedule
// changed; once the folder has been quiet for more than a second the
// dispatch server gets one "newfile" event with the scheduleId. Three
// threads do the work:
//   watch thread:  reads the folder's change notices (platform layer);
//   scan thread:   walks the tree once at the start, for files that came
//                  while nobody watched; it stops at the first hit;
//   notify thread: turns a burst of changes into one event.
// The folder is watched, walked and looked at with the rights of the
// account whose page asked for the schedule, never the service's own. The
// folders one account watches are bounded (platform/DirectoryNotices.h): a
// tree larger than what is left is watched as far as it fits, and the
// service's ERROR log says how many folders are not watched and names the
// first of them (within the account's log budget), at the start and
// whenever folders made later find no watch.
//
// Ownership: held by shared pointers (the manager's registry, its
// creator). The threads use the object without a reference of their own,
// so the owner stops and joins them (SetStop, Join) before the last
// pointer goes; the destructor does so too, as a safety. The schedule's
// file registry is opened at construction with the requester's account and
// closed (one user fewer) at destruction; a registry of another account is
// never opened, and the watcher then does not start.
// Concurrency: stopMutex_ guards stop_; changedMutex_ guards changed_ and
// is taken before timeMutex_, which guards lastChange_; wakeMutex_ with
// wake_ is the notify thread's wait; threadMutex_ guards the thread
// objects. The running flags are atomics.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include "platform/FileAccount.h"

namespace velo::platform {
class DirectoryNoticeWatch;
}

class CRealTimeScheduleThread {
 public:
  CRealTimeScheduleThread(std::string scheduleId, std::wstring monitoringPath,
                          velo::platform::FileAccount requester);
  ~CRealTimeScheduleThread();
  CRealTimeScheduleThread(const CRealTimeScheduleThread&) = delete;
  CRealTimeScheduleThread& operator=(const CRealTimeScheduleThread&) = delete;

  // Starts the threads that do not run yet: watch and scan only when the
  // folder exists, notify always. False when the schedule's registry was
  // not opened (nothing starts), the folder could not be tested or a thread
  // could not be made (those started keep running).
  bool Start();
  // Asks the three threads to end and wakes the two that wait.
  void SetStop();
  bool IsStop();
  // Joins each thread that is still joinable (never from one of them).
  void Join();

  void SetChanged(bool changed);
  bool IsChanged();

  // Thread bodies.
  void WatchFolder();
  void ScanFolder();
  void NotifyChanges();

  const std::string& ScheduleId() const { return scheduleId_; }
  // Whether each thread's body is running now.
  bool IsWatchRunning() const { return watchRunning_; }
  bool IsScanRunning() const { return scanRunning_; }
  bool IsNotifyRunning() const { return notifyRunning_; }

  // The folder the changed entries are named from: a trailing '/' goes
  // (unless it is the only one), a folder without any '/' gets one.
  static std::wstring NormaliseFolder(const std::wstring& folder);

 private:
  // Whether the entry counts as a change of the schedule.
  bool IsChangedEntry(const std::wstring& path, bool added);
  // Logs the folders below `folder` (the normalised one) that found no
  // watch since the last call; the watch thread only.
  void LogUnwatched(const std::wstring& folder);

  const std::string scheduleId_;
  const std::wstring monitoringPath_;
  const velo::platform::FileAccount requester_;
  // Made at construction so that SetStop can wake a wait at any time.
  const std::unique_ptr<velo::platform::DirectoryNoticeWatch> watch_;
  // Whether the construction opened the schedule's registry; set there only.
  bool registryOpen_ = false;

  std::shared_mutex stopMutex_;
  bool stop_ = false;  // guarded by stopMutex_

  std::shared_mutex changedMutex_;
  bool changed_ = false;  // guarded by changedMutex_
  std::shared_mutex timeMutex_;
  // When the last change was marked; a steady clock, so that a change of
  // the wall clock neither holds nor hastens the event.
  std::chrono::steady_clock::time_point lastChange_;  // guarded by timeMutex_

  std::mutex wakeMutex_;
  std::condition_variable wake_;

  std::mutex threadMutex_;
  boost::shared_ptr<boost::thread> watchThread_;   // guarded by threadMutex_
  boost::shared_ptr<boost::thread> scanThread_;    // guarded by threadMutex_
  boost::shared_ptr<boost::thread> notifyThread_;  // guarded by threadMutex_
  std::atomic<bool> watchRunning_{false};
  std::atomic<bool> scanRunning_{false};
  std::atomic<bool> notifyRunning_{false};
};
