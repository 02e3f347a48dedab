#pragma once
// What the bench's loopback programs share: a listener on 127.0.0.1 at a
// port the system picks, and the gate that starts every stream's clock at
// once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>

// A listening socket on 127.0.0.1 with `address` set to where it listens;
// -1 (with the reason on stderr) when it cannot be made.
inline int ListenOnLoopback(int backlog, sockaddr_in& address) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, backlog) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    if (listener >= 0) ::close(listener);
    return -1;
  }
  return listener;
}

// Threads arrive once connected (or accepted) and wait; the clock starts
// when all have arrived (or `failed` says one never will), so that starting
// threads and connecting are no part of a rate.
class StartGate {
 public:
  void Arrive() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++ready_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return go_; });
  }
  // Waits for `count` arrivals or a failure, opens the gate and returns the
  // start time.
  std::chrono::steady_clock::time_point OpenWhenAll(int count, const std::function<bool()>& failed) {
    std::chrono::steady_clock::time_point started;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return ready_ == count || failed(); });
      started = std::chrono::steady_clock::now();
      go_ = true;
    }
    changed_.notify_all();
    return started;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int ready_ = 0;     // guarded by mutex_
  bool go_ = false;   // guarded by mutex_
};
