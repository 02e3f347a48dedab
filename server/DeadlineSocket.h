#pragma once
// CDeadlineSocket: a TCP socket of the local HTTP server that serves two
// kinds of caller in turn. Between requests its asynchronous operations run
// on the watcher's I/O context (CConnectionWatcher), so a connection that is
// idle or still arriving costs no thread; while a worker serves a request,
// its synchronous operations run on that worker's own thread, each ending
// with a time-out error once the deadline set for it has passed. The TLS
// stream is layered on it, so TLS reads and writes of a worker keep the
// deadline too.
//
// The socket is non-blocking from the start: a synchronous operation tries
// once and otherwise waits for readiness with poll until the deadline.
// Used by one thread at a time (the watcher or the serving worker).
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <utility>

class CDeadlineSocket {
 public:
  using lowest_layer_type = boost::asio::ip::tcp::socket;
  using executor_type = lowest_layer_type::executor_type;

  explicit CDeadlineSocket(lowest_layer_type socket) : socket_(std::move(socket)) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_; }
  const lowest_layer_type& lowest_layer() const { return socket_; }

  // The deadline of the synchronous operations that follow.
  void ExpiresAfter(std::chrono::milliseconds timeout) { deadline_ = std::chrono::steady_clock::now() + timeout; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    for (;;) {
      const std::size_t n = socket_.read_some(buffers, ec);
      if (ec != boost::asio::error::would_block || !Wait(POLLIN, ec)) return n;
    }
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    for (;;) {
      const std::size_t n = socket_.write_some(buffers, ec);
      if (ec != boost::asio::error::would_block || !Wait(POLLOUT, ec)) return n;
    }
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  // Waits until the socket is ready for `events` or the deadline passes;
  // false (with ec set) at the deadline or on a poll failure.
  bool Wait(short events, boost::system::error_code& ec) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ec = boost::beast::error::timeout;
        return false;
      }
      pollfd ready{socket_.native_handle(), events, 0};
      // At most a second at a time, so a deadline is kept even if the clock
      // of poll and the steady clock drift apart.
      const int got = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (got > 0) {
        ec = {};
        return true;
      }
      if (got < 0 && errno != EINTR) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  lowest_layer_type socket_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now();
};
