/*
 * Runs two periodic loops beside a job, each on its own thread with its own lock and condition, so
 * a slow call in one does not delay the other. Both loops wait first and call the job afterwards,
 * so the first call comes one period after the start. They share one stop flag, which nothing here
 * sets back to false: a worker started after StopAndJoin leaves at its first check.
 */
#include "transfer/job/TransferStatusThread.h"

#include <boost/thread/locks.hpp>
#include <chrono>

#include "common/PropertyDataBase.h"
#include "transfer/job/JobThread.h"

CTransferStatusThread::CTransferStatusThread(CTransferStatusJob* job, boost::shared_ptr<CPropertyDataBase> options)
    : job(job), options(std::move(options)) {}

CTransferStatusThread::~CTransferStatusThread() { StopAndJoin(); }

bool CTransferStatusThread::Start() {
  progressWorker = StartJobThread([this] { ProgressLoop(); });
  return progressWorker != nullptr;
}

bool CTransferStatusThread::StartMftWorker() {
  mftWorker = StartJobThread([this] { MftLoop(); });
  return mftWorker != nullptr;
}

void CTransferStatusThread::StopAndJoin() {
  {
    boost::lock_guard<boost::mutex> lock(progressLock);
    stop = true;
    progressCondition.notify_all();
  }
  {
    // The flag is already set, but taking this lock keeps the notification from falling between
    // the MFT loop's test of the flag and its sleep.
    boost::lock_guard<boost::mutex> lock(mftLock);
    mftCondition.notify_all();
  }
  // Joined with both locks released, because a woken worker must retake its lock to leave the
  // wait.
  JoinJobThread(progressWorker);
  JoinJobThread(mftWorker);
}

bool CTransferStatusThread::WaitPeriod(boost::mutex& lock, boost::condition_variable& condition, int ms) {
  boost::unique_lock<boost::mutex> guard(lock);
  condition.wait_for(guard, boost::chrono::milliseconds(ms > 0 ? ms : 0), [this] { return stop.load(); });
  return stop;
}

void CTransferStatusThread::ProgressLoop() {
  std::chrono::steady_clock::time_point lastSample;
  while (!stop) {
    if (WaitPeriod(progressLock, progressCondition, options->transferStatusDelay)) return;
    // The job's own speed sample, before the owner reads the progress. A
    // period shorter than a sample's least interval (0 spins) samples less
    // often: samples of a millisecond or less measure nothing.
    const auto now = std::chrono::steady_clock::now();
    // With a 40 ms period, about every third pass samples (120 ms apart), while the callback fires
    // on each pass.
    if (now - lastSample >= kMinSampleInterval) {
      lastSample = now;
      job->SampleTransferSpeed();
    }
    job->FireCheckTimeout();
  }
}

void CTransferStatusThread::MftLoop() {
  while (!stop) {
    if (WaitPeriod(mftLock, mftCondition, options->mtInterval)) return;
    job->ReportTransferStatus(1);
  }
}
