#pragma once
// The accept side the fake peers share: one listening TCP socket, a thread
// accepting on it and one thread per connection running the peer's serve
// function. Plain blocking sockets, so a peer's answer reads as the
// exchange it scripts.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velo::testkit {

class ThreadedListener {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  // Runs on the connection's own thread; the socket is closed by Close.
  using ServeFunction = std::function<void(Socket&)>;

  explicit ThreadedListener(ServeFunction serve);
  ~ThreadedListener();
  ThreadedListener(const ThreadedListener&) = delete;
  ThreadedListener& operator=(const ThreadedListener&) = delete;

  // Binds and listens; the port it got. Throws boost::system::system_error
  // when it cannot.
  uint16_t Listen(const boost::asio::ip::tcp::endpoint& endpoint);
  // Accepts on a thread of its own from now on: called once the peer has
  // kept what its serve function reads (such as the port), as connections
  // may be served at once.
  void StartAccepting();
  // Stops accepting, shuts every connection down and joins every thread.
  void Stop();
  // Ends a connection from its serve function: shut down (or, with reset,
  // dropped with an RST) and closed under the connection list's lock, as
  // Stop shuts the sockets down from its own thread.
  void Close(Socket& socket, bool reset = false);

 private:
  struct Connection {
    explicit Connection(boost::asio::io_context& io) : socket(io) {}
    Socket socket;
    std::thread thread;
  };
  void Accept();

  const ServeFunction serve_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::thread acceptThread_;
  std::mutex mutex_;
  bool stopping_ = false;                                // mutex_
  std::vector<std::unique_ptr<Connection>> connections_;  // mutex_
};

}  // namespace velo::testkit
