/*
 * Keeps a stop flag and wakes its waiters through one mutex and condition variable. Both waits
 * test a predicate under that mutex, so a stray wake does not end them early.
 */
#include "transfer/job/JobStopEvent.h"

#include <boost/thread/locks.hpp>

namespace {
using Lock = boost::unique_lock<boost::mutex>;
}  // namespace

void CJobStopEvent::Set() {
  Lock lock(mutex);
  set = true;
  changed.notify_all();
}

void CJobStopEvent::Reset() {
  Lock lock(mutex);
  set = false;
}

bool CJobStopEvent::IsSet() const {
  Lock lock(mutex);
  return set;
}

void CJobStopEvent::Notify() {
  Lock lock(mutex);
  changed.notify_all();
}

bool CJobStopEvent::WaitFor(std::chrono::milliseconds duration) const {
  Lock lock(mutex);
  changed.wait_for(lock, boost::chrono::milliseconds(duration.count()), [this] { return set; });
  return set;
}

bool CJobStopEvent::WaitUntil(std::chrono::milliseconds duration, const std::function<bool()>& done) const {
  Lock lock(mutex);
  changed.wait_for(lock, boost::chrono::milliseconds(duration.count()), [&] { return set || done(); });
  // Returns done() rather than set, so a stop that comes with the condition unmet gives false.
  return done();
}
