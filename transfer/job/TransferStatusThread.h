#pragma once
// CTransferStatusThread: two workers beside a running job. The progress
// worker takes the job's speed sample (at most one per kMinSampleInterval)
// and fires the job's CheckTimeout callback every "transferStatusDelay"
// milliseconds; the MFT worker reports the status "transferring" every
// "mtInterval" milliseconds (the reporter drops reports that come early).
// Both periods are read at every pass.
//
// The workers reach their job only through CTransferStatusJob, which the job
// manager implements; each call runs on the calling worker and takes the
// job's own locks (the callback's handler runs with none of them held).
//
// Made once by the manager's CreateTransferStatusThread, started by its
// RunTransferStatusThread (Start, then StartMftWorker), stopped and joined by
// its JoinWorkerThreads (StopAndJoin). A stop ends both loops at their next
// check: each waits on its condition with the stop flag as predicate, and
// the stopper sets the flag and notifies under each loop's lock. Nothing is
// called out under these locks.
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>

class CPropertyDataBase;

// What the status workers ask of their job.
class CTransferStatusJob {
 public:
  virtual ~CTransferStatusJob() = default;
  // One speed sample of the job's transferred bytes.
  virtual void SampleTransferSpeed() = 0;
  // Fires the owner's CheckTimeout callback with the job's progress.
  virtual void FireCheckTimeout() = 0;
  // The MFT status report (1 transferring).
  virtual void ReportTransferStatus(int state) = 0;
};

class CTransferStatusThread {
 public:
  // The least time between two of the job's speed samples: the default
  // period is 200 ms, and a page that asks for a shorter one (or 0) must
  // not fill the samples with intervals too short to measure.
  static constexpr std::chrono::milliseconds kMinSampleInterval{100};

  // job: not owned; its manager joins the workers before it goes away.
  CTransferStatusThread(CTransferStatusJob* job, boost::shared_ptr<CPropertyDataBase> options);
  ~CTransferStatusThread();
  CTransferStatusThread(const CTransferStatusThread&) = delete;
  CTransferStatusThread& operator=(const CTransferStatusThread&) = delete;

  // Start the progress worker and the MFT worker; false when the thread
  // could not be created.
  bool Start();
  bool StartMftWorker();
  // Sets the stop flag, wakes both loops and joins both workers.
  void StopAndJoin();

 private:
  void ProgressLoop();
  void MftLoop();
  // Waits up to ms milliseconds or until stopped; true when stopped.
  bool WaitPeriod(boost::mutex& lock, boost::condition_variable& condition, int ms);

  boost::shared_ptr<boost::thread> progressWorker;
  boost::shared_ptr<boost::thread> mftWorker;
  CTransferStatusJob* const job;
  const boost::shared_ptr<CPropertyDataBase> options;
  std::atomic<bool> stop{false};  // written under both locks, read anywhere
  boost::mutex progressLock;
  boost::condition_variable progressCondition;  // waited on with progressLock
  boost::mutex mftLock;
  boost::condition_variable mftCondition;  // waited on with mftLock
};
