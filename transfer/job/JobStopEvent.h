#pragma once
// CJobStopEvent: the one thing every wait of a job's worker waits on. A
// worker that pauses (a server asked for a break, a list with nothing new,
// a retry delay) waits for its time, a condition of its own, or this event,
// whichever comes first, so a stop takes effect at once wherever the job is.
//
// Set may come from any thread; it wakes every wait and stays set until
// Reset (a thread that can be run again after a stop clears it at its
// start). Notify wakes the waits without setting the event, so a waiter
// whose own condition changed looks at it again.
//
// Locks: mutex guards set and the waits' conditions are read under it only
// when the caller's condition is itself guarded by that mutex (WaitUntil's
// predicate runs with mutex held: it must take no lock that is held while
// Set or Notify is called).
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <chrono>
#include <functional>

class CJobStopEvent {
 public:
  void Set();
  void Reset();
  bool IsSet() const;
  // Wakes every wait so that it reads its condition again.
  void Notify();

  // Waits up to duration; true when the event was set (at once when it
  // already is).
  bool WaitFor(std::chrono::milliseconds duration) const;
  // Waits up to duration until done() holds or the event is set; true when
  // done() holds at the end. done() runs with the event's lock held; a
  // thread that makes it true calls Notify afterwards.
  bool WaitUntil(std::chrono::milliseconds duration, const std::function<bool()>& done) const;

 private:
  mutable boost::mutex mutex;
  mutable boost::condition_variable changed;  // waited on with mutex
  bool set = false;                           // mutex
};
