#pragma once
// CAdditionFileInfoQueue: the records of files a page adds to a running job,
// from the page threads to the job's file-info thread. The job manager holds
// it (through boost::shared_ptr), can put a record back at the front, and
// stops it when the job stops.
//
// Once the stop flag is set, every Pop returns an empty pointer at once,
// also while records are still queued (they stay queued). SetStop wakes
// every waiting consumer.
// Concurrency: every operation may be called from any thread. Consumers wait
// on one condition with a predicate (a record is queued, or the stop flag is
// set), and the flag is written under the same mutex, so a consumer that has
// just found the queue empty cannot miss the stop.
#include <deque>
#include <functional>

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "transfer/model/AdditionFileInfo.h"

class CAdditionFileInfoQueue {
 public:
  CAdditionFileInfoQueue() = default;
  CAdditionFileInfoQueue(const CAdditionFileInfoQueue&) = delete;
  CAdditionFileInfoQueue& operator=(const CAdditionFileInfoQueue&) = delete;

  // Appends at the back and wakes one waiting consumer.
  void Push(boost::shared_ptr<CAdditionFileInfo> item);
  // Puts a record back at the front and wakes one waiting consumer.
  void PushFront(boost::shared_ptr<CAdditionFileInfo> item);
  // Blocks until a record is queued or the stop flag is set. Returns the
  // front record, or an empty pointer when the flag is set.
  boost::shared_ptr<CAdditionFileInfo> Pop();
  // As Pop, and also ends with an empty pointer, taking nothing, as soon as
  // giveUp() holds: a consumer whose own stop is not the queue's waits on
  // both. giveUp() runs with the queue's lock held (it takes no lock held
  // around WakeConsumers); whoever makes it true calls WakeConsumers.
  boost::shared_ptr<CAdditionFileInfo> Pop(const std::function<bool()>& giveUp);
  // Wakes every waiting consumer so that it reads its giveUp() again.
  void WakeConsumers();
  // Drops every queued record; wakes no one.
  void Clear();
  int GetCount() const;
  // Sets or clears the stop flag and wakes every waiting consumer.
  void SetStop(bool value);
  bool IsStop() const;

 private:
  mutable boost::mutex mutex;
  boost::condition_variable wakeUp;  // waited on with `mutex`
  bool stop = false;                 // guarded by mutex
  std::deque<boost::shared_ptr<CAdditionFileInfo>> items;  // guarded by mutex
};
