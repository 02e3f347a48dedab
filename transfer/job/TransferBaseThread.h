#pragma once
// CTransferBaseThread: the base of a job's transfer threads (sessions). Each
// takes work items from the job's transfer-item queue until it takes a stop
// marker or its stop flag is set. The derived session classes supply Entry
// and start it from their constructors (StartThread).
//
// Held by boost::shared_ptr in the manager's transfer-thread list; the
// manager's StopTransferThreads sets the stop flag and stops the queue, its
// JoinWorkerThreads joins the thread. The stop flag is atomic: the manager
// writes it once while the session reads it between items.
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>

class CFileInfoList;
class CJobContext;
class CVeloCURL;
class CPropertyDataBase;
class CTransferItemQueue;

class CTransferBaseThread {
 public:
  // job and workQueue are the job's (not owned; they outlive the session
  // because the manager joins it). Makes the session's HTTP client from the
  // options (as every transfer-server request does) with a copy of the
  // job's proxy look-up.
  CTransferBaseThread(int32_t sessionIndex, CJobContext& job, boost::shared_ptr<CPropertyDataBase> options,
                      boost::shared_ptr<CFileInfoList> fileList, CTransferItemQueue* workQueue);
  virtual ~CTransferBaseThread();
  CTransferBaseThread(const CTransferBaseThread&) = delete;
  CTransferBaseThread& operator=(const CTransferBaseThread&) = delete;

  void SetStop(bool value) { stop = value; }
  bool IsStop() const { return stop; }
  // The session or its job is stopping: a request under way breaks off,
  // and what it breaks off is no error of the file's.
  bool IsSessionEnding() const;
  int32_t GetSessionIndex() const { return sessionIndex; }
  // The session's request object, reused (reset) by each of its requests.
  boost::shared_ptr<CVeloCURL> GetHttpClient() const { return httpClient; }
  // Joins the session's thread when it is joinable.
  void Join();

 protected:
  // The session loop.
  virtual void Entry() = 0;
  // Starts Entry on a job thread; throws boost::thread_resource_error when
  // the thread cannot be created (the creator then skips the session).
  // Called by the derived constructor once the object is complete.
  void StartThread();
  // Waits ms milliseconds, or less when the session or the job stops.
  void PauseUnlessStopped(int64_t ms);
  // The job's retry pause (its "retryTransferDelay", at least a second)
  // before a failed exchange is tried again; a stop ends it.
  void PauseBeforeRetry();

  boost::shared_ptr<boost::thread> thread;
  CTransferItemQueue* const workQueue;
  const boost::shared_ptr<CPropertyDataBase> options;
  const boost::shared_ptr<CFileInfoList> fileList;
  const boost::shared_ptr<CVeloCURL> httpClient;  // used by the session's thread only
  std::atomic<bool> stop{false};
  const int32_t sessionIndex;
  // The job as its workers see it.
  CJobContext& job;
};
