#pragma once
// CBlockingQueue: the blocking first-in-first-out queue that a job's threads
// hand work through. One template serves every queue of a job: shared
// pointers to work items, completed items, decrypt records or schedule
// requests, and small plain records such as the file writer's
// {code, key} requests.
//
// Two things differ between those queues and are given by the traits
// parameter:
//   - Traits::IsCounted(item): whether GetCount counts the item. The default
//     counts every item; the schedule queue counts only its type-2 requests.
//   - Traits::MakeEndItem(): the item that Close, CloseWithItems, CloseCoded
//     and PushEndMarker queue to wake and end a consumer. The default is a
//     value-initialised T: an empty pointer, or a record of zeros and empty
//     texts.
//
// Ownership: the queue owns its queued items; WaitPop hands the front one to
// the caller. Concurrency: every operation may be called from any thread.
// Waiting consumers sleep on one condition with a predicate (an item is
// queued), so neither a spurious wake-up nor a push that happens just before
// a consumer starts to wait is lost. Each pushed item wakes one consumer and
// every multi-item push wakes them all, so no queued item waits while a
// consumer sleeps.
//
// The closed flag never stops a pop: consumers are ended by the end items
// that closing queues, so every item queued before them is still handed out.
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

template <typename T>
struct CBlockingQueueTraits {
  static bool IsCounted(const T&) { return true; }
  static T MakeEndItem() { return T(); }
};

template <typename T, typename Traits = CBlockingQueueTraits<T>>
class CBlockingQueue {
 public:
  CBlockingQueue() = default;
  ~CBlockingQueue() = default;
  CBlockingQueue(const CBlockingQueue&) = delete;
  CBlockingQueue& operator=(const CBlockingQueue&) = delete;

  // Appends the item at the back, also when the queue is closed, and wakes
  // one waiting consumer.
  void Push(T item) {
    boost::lock_guard<boost::mutex> lock(mutex);
    AddBack(std::move(item));
    wakeUp.notify_one();
  }
  // The same, under the names the schedule, completion and file-write queues
  // use.
  void PushBack(T item) { Push(std::move(item)); }
  void PushCoded(T item) { Push(std::move(item)); }

  // As Push unless the queue is closed; then the item is dropped. True when
  // the item was queued.
  bool PushIfOpen(T item) {
    boost::lock_guard<boost::mutex> lock(mutex);
    if (closed) return false;
    AddBack(std::move(item));
    wakeUp.notify_one();
    return true;
  }

  // Blocks (no time limit) until an item is queued, then removes and returns
  // the front one. Does not look at the closed flag.
  T WaitPop() {
    boost::unique_lock<boost::mutex> lock(mutex);
    wakeUp.wait(lock, [this] { return !items.empty(); });
    return TakeFront();
  }
  T WaitPopFront() { return WaitPop(); }

  // Removes the front item into `out` when match(front) holds; never waits.
  // A consumer that can serve several like requests at once takes the ones
  // queued right behind the first this way.
  template <typename Match>
  bool TryPopFrontIf(const Match& match, T& out) {
    boost::lock_guard<boost::mutex> lock(mutex);
    if (items.empty() || !match(items.front())) return false;
    out = TakeFront();
    return true;
  }

  // Puts items taken with TryPopFrontIf back at the front, in their order,
  // and wakes the consumers.
  void ReturnToFront(std::vector<T> taken) {
    if (taken.empty()) return;
    boost::lock_guard<boost::mutex> lock(mutex);
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) AddFront(std::move(*it));
    wakeUp.notify_all();
  }

  // The number of queued items that Traits::IsCounted counts.
  int GetCount() const {
    boost::lock_guard<boost::mutex> lock(mutex);
    return counted;
  }

  // Sets the closed flag and appends count end items, one per consumer to
  // end, after everything already queued.
  void Close(int count) {
    boost::lock_guard<boost::mutex> lock(mutex);
    closed = true;
    for (int i = 0; i < count; ++i) AddBack(Traits::MakeEndItem());
    wakeUp.notify_all();
    closedOrCleared.notify_all();
    uncountedQueued.notify_all();
  }
  void CloseWithItems(int count) { Close(count); }

  // Sets the closed flag and puts one end item at the front, so the consumer
  // ends before the requests still queued.
  void CloseCoded() {
    boost::lock_guard<boost::mutex> lock(mutex);
    closed = true;
    AddFront(Traits::MakeEndItem());
    wakeUp.notify_one();
    closedOrCleared.notify_all();
    uncountedQueued.notify_all();
  }

  // Sets the closed flag and appends one end item after the queued ones.
  void PushEndMarker() { Close(1); }

  // Waits at most `milliseconds` until an item that GetCount does not count is
  // queued (on the schedule queue: anything but a next request), without
  // taking it, or until the queue is closed or emptied by a Clear during the
  // wait; true when one of those ends it. A worker with nothing to schedule
  // rests here rather than sleeping blind, so an end, completion or
  // recreate request queued meanwhile is handled at once, and so is the
  // job's failure, which clears the queue without closing it. Only a Clear
  // during the wait counts: a rest begun after it waits its time again, so
  // a worker of a failed job does not spin until the queue is closed.
  bool WaitForUncounted(int milliseconds) {
    boost::unique_lock<boost::mutex> lock(mutex);
    const uint64_t clearsBefore = clears;
    return uncountedQueued.wait_for(lock, boost::chrono::milliseconds(milliseconds), [&] {
      return items.size() > static_cast<std::size_t>(counted) || closed || clears != clearsBefore;
    });
  }

  // Waits at most `milliseconds` until the queue is closed or has been
  // emptied by Clear, what a job that stops or fails does to its queues;
  // true when one of them happened, also before the call. A worker that
  // pauses before it tries something again waits here, so the end of the
  // job cuts the pause short.
  bool WaitClosedOrCleared(int64_t milliseconds) {
    boost::unique_lock<boost::mutex> lock(mutex);
    return closedOrCleared.wait_for(lock, boost::chrono::milliseconds(milliseconds),
                                    [this] { return closed || cleared; });
  }

  bool IsClosed() const {
    boost::lock_guard<boost::mutex> lock(mutex);
    return closed;
  }

  // Destroys every queued item; the closed flag stays as it is.
  void Clear() {
    std::deque<T> dropped;
    {
      boost::lock_guard<boost::mutex> lock(mutex);
      dropped.swap(items);
      counted = 0;
      cleared = true;
      ++clears;
      closedOrCleared.notify_all();
      uncountedQueued.notify_all();
    }
    // The items are destroyed here, outside the lock: destroying one may
    // close files or free records that take locks of their own.
  }

 protected:
  // For queues built on this one (the transfer-item queue): the caller holds
  // `mutex` and wakes consumers itself.
  void AddBack(T item) {
    const bool isCounted = Traits::IsCounted(item);
    if (isCounted) ++counted;
    items.push_back(std::move(item));
    if (!isCounted) uncountedQueued.notify_all();
  }
  void AddFront(T item) {
    const bool isCounted = Traits::IsCounted(item);
    if (isCounted) ++counted;
    items.push_front(std::move(item));
    if (!isCounted) uncountedQueued.notify_all();
  }
  T TakeFront() {
    T item = std::move(items.front());
    items.pop_front();
    if (Traits::IsCounted(item)) --counted;
    return item;
  }

  mutable boost::mutex mutex;
  boost::condition_variable wakeUp;  // waited on with `mutex`
  // Waited on with `mutex` by WaitForUncounted only; kept apart from wakeUp
  // so that its waiters never take a wake-up meant for a consumer. Closing
  // and Clear wake it too.
  boost::condition_variable uncountedQueued;
  // Waited on with `mutex` by WaitClosedOrCleared only.
  boost::condition_variable closedOrCleared;
  std::deque<T> items;               // guarded by mutex
  int counted = 0;                   // guarded by mutex
  bool closed = false;               // guarded by mutex
  bool cleared = false;              // guarded by mutex; Clear was called
  uint64_t clears = 0;               // guarded by mutex; Clear calls so far
};
