#pragma once
// CSessionCloseWait: the orderly close of an asynchronous WebSocket session
// as a thread outside the session asks for it. The close is started on the
// session's own executor, where every stream operation runs, and the asking
// thread waits until the session reports itself closed, for at most one
// second: a peer that never completes the close handshake holds no caller
// (a service stop, a link being renewed) any longer than that.
//
// Concurrency: MarkClosed and PostAndWait may be called from any threads.
// Once marked it stays closed, as a session closes only once.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>

class CSessionCloseWait {
 public:
  static constexpr std::chrono::seconds kBound{1};

  // The session is closed, or ended some other way: wakes the waiter.
  void MarkClosed() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    done_.notify_all();
  }

  // Posts `start` (which begins the close) to the executor and waits for
  // MarkClosed, at most kBound. Whatever throws on the way is swallowed: the
  // caller goes on as after a close that did not complete in time.
  template <class Executor, class Start>
  void PostAndWait(const Executor& executor, Start&& start) {
    try {
      boost::asio::post(executor, std::forward<Start>(start));
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait_for(lock, kBound, [this] { return closed_; });
    } catch (const std::exception&) {
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool closed_ = false;  // guarded by mutex_
};
