#include "transfer/job/SessionManagerThread.h"

#include <boost/format.hpp>
#include <boost/thread/locks.hpp>

#include "common/PropertyDataBase.h"
#include "transfer/job/JobThread.h"
#include "transfer/job/TransferManagerBaseThread.h"

CSessionManagerThread::CSessionManagerThread(CTransferManagerBaseThread* manager,
                                             boost::shared_ptr<CPropertyDataBase> options)
    : manager(manager), options(std::move(options)) {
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
  const bool detail = options->isDetailLog;
  if (referenceSpeed == 0) {
    referenceSpeed = manager->GetAverageSpeed();
    referenceSessionCount = manager->GetSessionCount();
  } else {
    // One session's share of the reference; with no session counted the
    // threshold is the reference itself.
    const uint64_t share = referenceSessionCount > 0 ? referenceSpeed / referenceSessionCount : 0;
    const uint64_t threshold = referenceSpeed + share;
    const uint64_t average = manager->GetAverageSpeed();
    if (average > threshold) {
      triedWithoutGain = false;
      if (manager->AddTransferThread(step)) referenceSessionCount = manager->GetSessionCount();
      referenceSpeed = manager->GetAverageSpeed();
      if (detail)
        manager->WriteTransferLog(1, 1,
                                  (boost::wformat(L"Session Count : %d\r\n") % referenceSessionCount).str());
    } else {
      const uint64_t now = manager->GetAverageSpeed();
      if (now < referenceSpeed && !triedWithoutGain) {
        if (manager->AddTransferThread(step)) {
          triedWithoutGain = true;
          referenceSessionCount = manager->GetSessionCount();
          if (detail)
            manager->WriteTransferLog(
                1, 1, (boost::wformat(L"Session Count : %d\r\n") % referenceSessionCount).str());
        }
        referenceSpeed = manager->GetAverageSpeed();
        if (detail)
          manager->WriteTransferLog(1, 1,
                                    (boost::wformat(L"Session Speed : %lld\r\n") % referenceSpeed).str());
      }
    }
  }
  if (detail)
    manager->WriteTransferLog(
        1, 1, (boost::wformat(L"Transfer Speed : %lld\r\n") % manager->GetAverageSpeed()).str());
}
