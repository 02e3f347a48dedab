/*
 * Grows a running job's session count by trial: each pass compares the average speed with a
 * remembered reference and adds sessions after a clear gain, or once after a drop. Run starts a
 * thread that waits one period before each pass; StopAndJoin, which the destructor also calls,
 * ends it. The reference speed, its session count and the one-try flag carry over between passes
 * without a lock, so passes must not overlap.
 */
#include "transfer/job/SessionManagerThread.h"

#include <boost/format.hpp>
#include <boost/thread/locks.hpp>

#include "common/PropertyDataBase.h"
#include "transfer/job/JobThread.h"
#include "transfer/job/JobLog.h"

CSessionManagerThread::CSessionManagerThread(CSessionGrowthJob* job, boost::shared_ptr<CPropertyDataBase> options)
    : job(job), options(std::move(options)) {
  step = this->options->optimizationSessionCount;
}

CSessionManagerThread::~CSessionManagerThread() { StopAndJoin(); }

bool CSessionManagerThread::Run() {
  if (!options->isHighSpeed || !options->optimizationSession) return true;
  thread = StartJobThread([this] { Loop(); });
  return thread != nullptr;
}

void CSessionManagerThread::StopAndJoin() {
  {
    // Setting the flag under the lock closes the gap between the loop's test of it and its wait,
    // where a notify would be lost. The join stays outside this block because the loop must retake
    // the lock to leave its wait.
    boost::lock_guard<boost::mutex> guard(lock);
    stop = true;
    condition.notify_all();
  }
  JoinJobThread(thread);
}

void CSessionManagerThread::Loop() {
  const int period = options->checkOptimizationSessionTime > 0 ? options->checkOptimizationSessionTime : 0;
  while (!stop) {
    {
      boost::unique_lock<boost::mutex> guard(lock);
      condition.wait_for(guard, boost::chrono::milliseconds(period), [this] { return stop.load(); });
    }
    if (stop) return;
    CheckSessions();
  }
}

void CSessionManagerThread::CheckSessions() {
  // The lines are the detail log's, written at the basic level.
  const bool detail = options->isDetailLog;
  const CJobLog& log = job->GetJobLog();
  const auto logSessionCount = [&] {
    if (detail) log.Basic([&] { return (boost::wformat(L"Session Count : %d\r\n") % referenceSessionCount).str(); });
  };
  // A pass only takes the baseline while the reference is 0, so growth waits until some speed has
  // been measured.
  if (referenceSpeed == 0) {
    referenceSpeed = job->GetAverageSpeed();
    referenceSessionCount = job->GetSessionCount();
  } else {
    // One session's share of the reference; with no session counted the
    // threshold is the reference itself.
    const uint64_t share = referenceSessionCount > 0 ? referenceSpeed / referenceSessionCount : 0;
    // With 8,000,000 over 4 sessions the share is 2,000,000, so the average must exceed
    // 10,000,000.
    const uint64_t threshold = referenceSpeed + share;
    const uint64_t average = job->GetAverageSpeed();
    if (average > threshold) {
      triedWithoutGain = false;
      if (job->AddTransferThread(step)) referenceSessionCount = job->GetSessionCount();
      referenceSpeed = job->GetAverageSpeed();
      logSessionCount();
    } else {
      const uint64_t now = job->GetAverageSpeed();
      if (now < referenceSpeed && !triedWithoutGain) {
        if (job->AddTransferThread(step)) {
          // Set only when a session was added, so a failed attempt may be repeated after a further
          // fall.
          triedWithoutGain = true;
          referenceSessionCount = job->GetSessionCount();
          logSessionCount();
        }
        referenceSpeed = job->GetAverageSpeed();
        if (detail) log.Basic([&] { return (boost::wformat(L"Session Speed : %lld\r\n") % referenceSpeed).str(); });
      }
    }
  }
  if (detail)
    log.Basic([&] { return (boost::wformat(L"Transfer Speed : %lld\r\n") % job->GetAverageSpeed()).str(); });
}
