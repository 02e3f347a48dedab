#include "tray/TrayParkedRequest.h"

// The reply is written outside the lock, so a slow connection does not hold
// a waiter that only asks IsAnswered; `writing` keeps a second reply out
// meanwhile, and Wait returns only once the write has ended (the connection
// must stay valid until then).

bool CTrayParkedRequest::Take(std::unique_lock<std::mutex>& lock) {
  if (answered || writing) return false;
  writing = true;
  lock.unlock();
  return true;
}

void CTrayParkedRequest::Done(std::unique_lock<std::mutex>& lock) {
  lock.lock();
  writing = false;
  answered = true;
  std::vector<std::function<void()>> then;
  then.swap(afterAnswer);
  lock.unlock();
  answeredChanged.notify_all();
  for (const auto& next : then) next();
}

template <class Writing>
bool CTrayParkedRequest::Once(Writing writing) {
  std::unique_lock<std::mutex> lock(answerMutex);
  if (!Take(lock)) return false;
  try {
    writing();
  } catch (...) {
    Done(lock);
    throw;
  }
  Done(lock);
  return true;
}

bool CTrayParkedRequest::Reply(int status, const std::string& body) {
  return Once([&] { WriteReply(status, body); });
}

bool CTrayParkedRequest::ReplyFile(const std::string& contentType, const char* body, std::size_t size) {
  return Once([&] { WriteFileReply(contentType, body, size); });
}

bool CTrayParkedRequest::Fail() { return Reply(500, std::string()); }

bool CTrayParkedRequest::FailFile() {
  return Once([&] { WriteFileFailure(); });
}

bool CTrayParkedRequest::Wait(std::chrono::milliseconds bound) {
  {
    std::unique_lock<std::mutex> lock(answerMutex);
    if (answeredChanged.wait_for(lock, bound, [&] { return answered; })) return true;
  }
  // The bound ran out: failed here, unless an answer is being written right
  // now, which is then waited for.
  if (Fail()) return false;
  std::unique_lock<std::mutex> lock(answerMutex);
  answeredChanged.wait(lock, [&] { return answered; });
  return true;
}

void CTrayParkedRequest::WhenAnswered(std::function<void()> then) {
  {
    std::lock_guard<std::mutex> lock(answerMutex);
    if (!answered) {
      afterAnswer.push_back(std::move(then));
      return;
    }
  }
  then();
}

bool CTrayParkedRequest::IsAnswered() {
  std::lock_guard<std::mutex> lock(answerMutex);
  return answered;
}
