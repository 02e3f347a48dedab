#pragma once
// CRemoveFilesThread: keeps a folder from growing without end by removing,
// at start and then once an hour, every regular file below it (at any
// depth) that was last written more than the age limit ago. Folders stay;
// links are neither followed nor removed.
//
// Ownership: the owner starts it and stops it; the destructor stops and
// joins a running thread, so the thread never outlives the object.
// Concurrency: stopMutex guards stopFlag; Stop may be called from any
// thread, and more than once.
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <string>

class CRemoveFilesThread {
 public:
  // Seconds between two rounds: the age limits used are a day or more, so
  // an hour keeps a folder within a few percent of its limit.
  static constexpr int kRoundPeriodSeconds = 3600;

  CRemoveFilesThread(std::string folder, int64_t maxAgeSeconds);
  ~CRemoveFilesThread();
  CRemoveFilesThread(const CRemoveFilesThread&) = delete;
  CRemoveFilesThread& operator=(const CRemoveFilesThread&) = delete;

  // Starts the removal thread; a second call while it runs does nothing.
  void Start();
  // Sets the stop flag under the lock and wakes the thread.
  void Stop();
  // Waits for the thread to end (after Stop); nothing when it never ran.
  void Join();

  // One round: removes the old files below the folder now. Returns how many
  // were removed. A folder that is missing or cannot be listed removes
  // nothing; a file that cannot be removed is skipped.
  int RemoveOldFiles();

 private:
  void Run();

  const std::string folder;
  const int64_t maxAgeSeconds;

  boost::mutex stopMutex;
  boost::condition_variable stopChanged;
  bool stopFlag = false;
  boost::thread thread;
};
