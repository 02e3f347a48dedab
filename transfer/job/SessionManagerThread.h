#pragma once
// CSessionManagerThread: while a job runs, watches its average speed and
// opens more sessions while that pays off: sessions are added as long as
// each addition raises the average by more than one session's share; when
// the speed falls, one more attempt is made, then none until it rises
// again. Runs only when the options ask for it ("isHighSpeed" and
// "optimizationSession").
//
// Made once per job by the manager's RunSessionManagerThread; stopped and
// joined by its JoinWorkerThreads (StopAndJoin). The loop reaches its job
// only through CSessionGrowthJob, which the job manager implements: it reads
// the speed and the session count (each locked or atomic in the job) and
// adds sessions through AddTransferThread; it waits on its condition with
// the stop flag as predicate, so a stop ends it at once. The references are
// the loop's own (the loop thread's, or a test's that drives CheckSessions).
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>

class CJobLog;
class CPropertyDataBase;

// What the session manager asks of its job.
class CSessionGrowthJob {
 public:
  virtual ~CSessionGrowthJob() = default;
  // The job's average speed, as its last sample shows it.
  virtual uint64_t GetAverageSpeed() const = 0;
  virtual int GetSessionCount() const = 0;
  // Adds count sessions while the job runs; true when one was added.
  virtual bool AddTransferThread(int count) = 0;
  virtual const CJobLog& GetJobLog() const = 0;
};

class CSessionManagerThread {
 public:
  // job: not owned; its manager joins the loop before it goes away.
  CSessionManagerThread(CSessionGrowthJob* job, boost::shared_ptr<CPropertyDataBase> options);
  ~CSessionManagerThread();
  CSessionManagerThread(const CSessionManagerThread&) = delete;
  CSessionManagerThread& operator=(const CSessionManagerThread&) = delete;

  // True without a thread when the options do not ask for session
  // optimisation; otherwise starts the loop, false when it cannot.
  bool Run();
  void StopAndJoin();

  // One pass of the loop (also what a test drives directly).
  void CheckSessions();

 private:
  void Loop();

  boost::shared_ptr<boost::thread> thread;
  CSessionGrowthJob* const job;
  const boost::shared_ptr<CPropertyDataBase> options;
  std::atomic<bool> stop{false};  // written under lock
  boost::mutex lock;
  boost::condition_variable condition;  // waited on with lock
  // The loop's own state (the loop thread, or a test that drives it).
  uint64_t referenceSpeed = 0;
  int32_t referenceSessionCount = 0;
  bool triedWithoutGain = false;
  int32_t step = 1;
};
