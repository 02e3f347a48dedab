#pragma once
// CRemoveFilesThread: keeps a folder tree from growing without end. Once per
// period it removes every regular file below the root created more than one
// period ago, and every empty folder in the tree; the root itself stays.
// Links are neither followed nor removed, so nothing outside the root is
// touched. It writes no log lines apart from its start line.
//
// Creation times come from GetFileTimesA: on a file system without birth
// times that is the status-change time, which is never earlier than the
// creation, so a file may stay longer but never goes early.
//
// Ownership: the owner starts the thread and stops it. The destructor stops
// and joins it, so the thread never outlives the object; should the last
// owner drop it on the removal thread itself, the thread is detached and
// ends at its next look at the stop flag (it holds what it uses).
// Concurrency: Stop may be called from any thread, any number of times.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <string>

namespace boost {
class thread;
}

class CRemoveFilesThread {
 public:
  // The points where the removal thread looks at its stop flag.
  enum class Check {
    kPass,         // start of a pass
    kTreeEntry,    // each entry of the walk of the whole tree
    kRemoval,      // each collected path, before its removal
    kRootEntry,    // each direct entry of the root, walked again for empty folders
    kRootRemoval,  // each empty folder found directly under the root
    kWait,         // before the wait between passes (the flag is looked at under the lock)
  };

  // For tests. `now` gives the time of a pass in whole seconds since
  // 1970-01-01 UTC (the system clock when empty). `beforeCheck` runs on the
  // removal thread just before each look at the stop flag, with the path
  // about to be handled (empty for kPass and kWait).
  struct TestHooks {
    std::function<int64_t()> now;
    std::function<void(Check, const std::string& path)> beforeCheck;
  };

  // Told the name of each folder directly in the root that a pass removed
  // (for the log root: a transfer's log folder), on the removal thread.
  using FolderRemoved = std::function<void(const std::string& name)>;

  // root: UTF-8 path of the folder to clean; period: seconds, both the age
  // above which a file goes and the wait between passes. Starts nothing.
  CRemoveFilesThread(std::string root, int period, TestHooks hooks = {}, FolderRemoved folderRemoved = {});
  ~CRemoveFilesThread();
  CRemoveFilesThread(const CRemoveFilesThread&) = delete;
  CRemoveFilesThread& operator=(const CRemoveFilesThread&) = delete;

  // Starts the removal thread (default stack); the first pass runs at once.
  // A second call does nothing. Throws boost::thread_resource_error when the
  // thread cannot be created.
  void Start();
  // Sets the stop flag, then wakes the thread under its lock; does not wait.
  // The thread returns before its next entry or removal, or at once from its
  // wait.
  void Stop();

  // What the thread shares with the object; known to the source file only.
  struct State;

 private:
  static void Entry(const boost::shared_ptr<State>& state);

  // Shared with the thread, which may outlive this object only when detached.
  const boost::shared_ptr<State> state;
  boost::shared_ptr<boost::thread> thread;  // empty until started; owner's thread only
};
