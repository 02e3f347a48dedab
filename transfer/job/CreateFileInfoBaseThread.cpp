#include "transfer/job/CreateFileInfoBaseThread.h"

#include <boost/thread/locks.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>

#include "transfer/job/JobThread.h"

namespace {
using ReadLock = boost::shared_lock<boost::shared_mutex>;
using WriteLock = boost::unique_lock<boost::shared_mutex>;
}  // namespace

CCreateFileInfoBaseThread::CCreateFileInfoBaseThread(CTransferManagerBaseThread* manager,
                                                     boost::shared_ptr<CPropertyDataBase> options)
    : manager(manager), options(std::move(options)) {}

CCreateFileInfoBaseThread::~CCreateFileInfoBaseThread() {
  // A derived body must not run into a half-destroyed object: derived
  // classes whose Entry uses their own members join in their destructors.
  boost::lock_guard<boost::mutex> lock(threadLock);
  JoinJobThread(thread);
}

void CCreateFileInfoBaseThread::AddFileId(const std::string&) {}

bool CCreateFileInfoBaseThread::Run() {
  boost::lock_guard<boost::mutex> lock(threadLock);
  // Run follows an ended body; joining it first keeps one body at a time.
  JoinJobThread(thread);
  {
    WriteLock stopGuard(stopLock);
    if (closed) return false;
    stop = false;
  }
  SetInWork(false);
  recordTaken = false;
  boost::shared_ptr<boost::thread> started = StartJobThread([this] { Entry(); });
  if (!started) return false;
  thread = started;
  return true;
}

void CCreateFileInfoBaseThread::SetStop(bool value) {
  WriteLock lock(stopLock);
  stop = value;
}

bool CCreateFileInfoBaseThread::IsStop() const {
  ReadLock lock(stopLock);
  return stop;
}

void CCreateFileInfoBaseThread::SetInWork(bool value) {
  WriteLock lock(inWorkLock);
  inWork = value;
}

bool CCreateFileInfoBaseThread::IsInWork() const {
  ReadLock lock(inWorkLock);
  return inWork;
}

void CCreateFileInfoBaseThread::StopAndJoin() {
  {
    WriteLock lock(stopLock);
    stop = true;
    closed = true;
  }
  boost::lock_guard<boost::mutex> lock(threadLock);
  JoinJobThread(thread);
}

bool CCreateFileInfoBaseThread::PauseUnlessStopped(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (IsStop()) return false;
    boost::this_thread::sleep_for(boost::chrono::milliseconds(10));
  }
  return !IsStop();
}
