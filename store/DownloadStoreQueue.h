#pragma once
// CDownloadStoreQueue: the file and slice rows of a running download,
// written by a thread of its own instead of by the thread that noticed the
// change (the file writer, after every slice). What is pushed is a record
// to write, not its values: the thread reads the record when it writes, so
// a row never says more than the file writer had written by then, and the
// store only lags what is on disk. A record pushed again before its row was
// written is written once. Each pass writes the pending file rows, one call
// per file, then the pending slice rows in one call (one transaction).
//
// A pass begins `gather` after the first row that it writes was pushed, so
// that the rows of the slices ending meanwhile join it: a file's row is
// written once per pass rather than once per slice (a 1 GiB download in
// 2 MiB slices wrote its file row 640 times, each with its protected
// columns coded afresh, and took a core for it). A Drain or Stop that
// waits starts the pass at once.
//
// Drain returns once everything pushed before it has been written; the
// job calls it before whatever reads or replaces the rows (a save or delete
// of a whole slice list, the results, the end of the run). Stop drains and
// ends the thread; what is pushed after it is written on the pushing
// thread at once.
//
// Threads: Push* and Drain from any thread but the queue's own (a writer
// must not push; its Drain returns at once); Stop from one thread at a
// time. The writers run on the queue's thread, never two at a time, with no
// lock of the queue held.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "store/TransferInfoDBManager.h"

class CDownloadFileInfo;
class CDownloadFileSlice;

class CDownloadStoreQueue {
 public:
  using FilePtr = boost::shared_ptr<CDownloadFileInfo>;
  using SlicePtr = boost::shared_ptr<CDownloadFileSlice>;
  using SliceRows = std::vector<CTransferInfoDBManager::DownloadSliceRow>;
  using FileWriter = std::function<void(const FilePtr&)>;
  using SliceWriter = std::function<void(const SliceRows&)>;

  // How long a pass waits for more rows once one is pushed.
  static constexpr std::chrono::milliseconds kGather{50};

  // Starts the thread.
  CDownloadStoreQueue(FileWriter fileWriter, SliceWriter sliceWriter,
                      std::chrono::milliseconds gather = kGather);
  // Stop.
  ~CDownloadStoreQueue();
  CDownloadStoreQueue(const CDownloadStoreQueue&) = delete;
  CDownloadStoreQueue& operator=(const CDownloadStoreQueue&) = delete;

  void PushFile(const FilePtr& file);
  void PushSlice(const FilePtr& file, const SlicePtr& slice);
  void Drain();
  void Stop();

 private:
  void Run();
  // Both writers over what was taken; exceptions end in the writer.
  void Write(const std::vector<FilePtr>& files, const SliceRows& slices);

  const FileWriter fileWriter_;
  const SliceWriter sliceWriter_;
  const std::chrono::milliseconds gather_;

  std::mutex lock_;
  std::condition_variable wake_;     // something pushed, a Drain, or Stop
  std::condition_variable written_;  // a pass ended
  std::vector<FilePtr> files_;       // lock_
  SliceRows slices_;                 // lock_
  uint64_t pushed_ = 0;              // lock_: pushes so far
  uint64_t done_ = 0;                // lock_: pushes written so far
  bool stopping_ = false;            // lock_
  int draining_ = 0;                 // lock_: Drain calls waiting
  bool ended_ = false;               // lock_: the thread has returned
  std::thread thread_;
  std::thread::id threadId_;  // set by the constructor, then only read
};
