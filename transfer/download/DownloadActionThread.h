#pragma once
// CDownloadActionThread: the pool that tells the transfer server about each
// slice written into a partial file ("downloadFileSliceCompleted"), off the
// file writer's path. The writer hands a finished slice to the manager
// (PostSliceCompletedAction), the manager queues it here, and a worker sends
// one notice per slice. Notices are fire and forget: a failed one is only
// logged, never retried, and nothing in the job waits for it.
//
// Life: made by the manager when the job asks for the notices; Run starts
// the workers (102,400-byte stacks); Close queues one end notice per worker
// after the notices already queued, which are still sent; JoinThreads
// joins the workers. The destructor closes and joins what still runs, so no
// worker outlives the queue it reads.
//
// Locks: threadListLock guards the worker list and is held while Close
// queues the end notices and while the workers are joined; the queue locks
// itself. No lock is held while a notice is sent.
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <vector>

#include "transfer/model/BlockingQueue.h"

class CDownloadFileInfo;
class CJobContext;
class CFileSlice;
class CPropertyDataBase;

// One notice: type 1 a written slice, 0 the end of the worker that takes it.
class CDownloadActionInfo {
 public:
  enum : int32_t { kEnd = 0, kSliceCompleted = 1 };

  CDownloadActionInfo(int32_t type, boost::shared_ptr<CDownloadFileInfo> file, boost::shared_ptr<CFileSlice> slice)
      : type(type), file(std::move(file)), slice(std::move(slice)) {}

  const int32_t type;
  const boost::shared_ptr<CDownloadFileInfo> file;
  const boost::shared_ptr<CFileSlice> slice;
};

class CDownloadActionThread {
 public:
  // job: the download job (not owned); it outlives the pool.
  CDownloadActionThread(boost::shared_ptr<CPropertyDataBase> options, CJobContext& job);
  ~CDownloadActionThread();
  CDownloadActionThread(const CDownloadActionThread&) = delete;
  CDownloadActionThread& operator=(const CDownloadActionThread&) = delete;

  // Starts count workers; one that cannot be started is left out.
  void Run(int count);
  int GetThreadCount();
  // Queues the notice of one written slice and wakes one worker.
  void PushActionInfo(const boost::shared_ptr<CDownloadFileInfo>& file, const boost::shared_ptr<CFileSlice>& slice);
  // Queues count end notices after the queued ones; later notices are still
  // taken but no worker sends them.
  void Close(int count);
  // Joins every worker (never the calling thread).
  void JoinThreads();

 private:
  struct EndNotice {
    static bool IsCounted(const boost::shared_ptr<CDownloadActionInfo>&) { return true; }
    static boost::shared_ptr<CDownloadActionInfo> MakeEndItem();
  };

  void Entry();

  const boost::shared_ptr<CPropertyDataBase> options;
  CJobContext& job;
  CBlockingQueue<boost::shared_ptr<CDownloadActionInfo>, EndNotice> queue;  // locks itself

  boost::mutex threadListLock;
  std::vector<boost::shared_ptr<boost::thread>> workers;  // threadListLock
};
