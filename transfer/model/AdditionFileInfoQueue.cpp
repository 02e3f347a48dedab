/*
 * Hands records from producers to blocking consumers under one mutex. Pushes add at either end,
 * both forms of Pop take from the front, and the stop flag outranks queued records.
 */
#include "transfer/model/AdditionFileInfoQueue.h"

#include <boost/thread/locks.hpp>

void CAdditionFileInfoQueue::Push(boost::shared_ptr<CAdditionFileInfo> item) {
  boost::lock_guard<boost::mutex> lock(mutex);
  items.push_back(std::move(item));
  wakeUp.notify_one();
}

// Records put back one at a time come out in reverse: returning A and then B makes the next Pop
// give B.
void CAdditionFileInfoQueue::PushFront(boost::shared_ptr<CAdditionFileInfo> item) {
  boost::lock_guard<boost::mutex> lock(mutex);
  items.push_front(std::move(item));
  wakeUp.notify_one();
}

boost::shared_ptr<CAdditionFileInfo> CAdditionFileInfoQueue::Pop() {
  boost::unique_lock<boost::mutex> lock(mutex);
  wakeUp.wait(lock, [this] { return stop || !items.empty(); });
  // Tested before front(), because a stop can end the wait with nothing queued.
  if (stop) return {};
  boost::shared_ptr<CAdditionFileInfo> item = std::move(items.front());
  items.pop_front();
  return item;
}

boost::shared_ptr<CAdditionFileInfo> CAdditionFileInfoQueue::Pop(const std::function<bool()>& giveUp) {
  boost::unique_lock<boost::mutex> lock(mutex);
  wakeUp.wait(lock, [&] { return stop || !items.empty() || giveUp(); });
  // giveUp() is asked again after the wait, so once true it must stay true: front() needs a queued
  // record.
  if (stop || giveUp()) return {};
  boost::shared_ptr<CAdditionFileInfo> item = std::move(items.front());
  items.pop_front();
  return item;
}

void CAdditionFileInfoQueue::WakeConsumers() {
  boost::lock_guard<boost::mutex> lock(mutex);
  wakeUp.notify_all();
}

void CAdditionFileInfoQueue::Clear() {
  std::deque<boost::shared_ptr<CAdditionFileInfo>> dropped;
  boost::lock_guard<boost::mutex> lock(mutex);
  dropped.swap(items);
  // Records are freed after the lock is released (dropped is destroyed last).
}

int CAdditionFileInfoQueue::GetCount() const {
  boost::lock_guard<boost::mutex> lock(mutex);
  return static_cast<int>(items.size());
}

// Clearing the flag makes the records that stayed queued available to Pop again.
void CAdditionFileInfoQueue::SetStop(bool value) {
  boost::lock_guard<boost::mutex> lock(mutex);
  stop = value;
  wakeUp.notify_all();
}

bool CAdditionFileInfoQueue::IsStop() const {
  boost::lock_guard<boost::mutex> lock(mutex);
  return stop;
}
