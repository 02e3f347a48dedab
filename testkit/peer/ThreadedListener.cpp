/*
 * Serves TCP connections with one blocking thread each. After Listen, StartAccepting runs the loop
 * that lists each connection and starts its serve thread. Stop ends that loop first and the
 * connections after it, sharing one mutex with Close.
 */
#include "testkit/peer/ThreadedListener.h"

#include <sys/socket.h>

namespace velo::testkit {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

ThreadedListener::ThreadedListener(ServeFunction serve) : serve_(std::move(serve)) {}

ThreadedListener::~ThreadedListener() { Stop(); }

uint16_t ThreadedListener::Listen(const tcp::endpoint& endpoint) {
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  return acceptor_.local_endpoint().port();
}

void ThreadedListener::StartAccepting() { acceptThread_ = std::thread([this] { Accept(); }); }

void ThreadedListener::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  boost::system::error_code ec;
  // shutdown wakes the blocked accept; close alone does not on Linux.
  if (acceptor_.is_open()) ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  acceptor_.close(ec);
  std::vector<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& connection : connections_) connection->socket.shutdown(tcp::socket::shutdown_both, ec);
    // With the accept thread joined, nothing can be added any more. The threads are joined outside
    // the lock, since a serve function may still need it in Close.
    connections.swap(connections_);
  }
  for (auto& connection : connections)
    if (connection->thread.joinable()) connection->thread.join();
}

void ThreadedListener::Close(Socket& socket, bool reset) {
  std::lock_guard<std::mutex> lock(mutex_);
  boost::system::error_code ec;
  if (reset)
    socket.set_option(asio::socket_base::linger(true, 0), ec);
  else
    socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

void ThreadedListener::Accept() {
  for (;;) {
    auto connection = std::make_unique<Connection>(io_);
    boost::system::error_code ec;
    acceptor_.accept(connection->socket, ec);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    if (ec) continue;
    Connection& served = *connection;
    connections_.push_back(std::move(connection));
    // Started under the lock, so Stop cannot see a listed connection whose thread is still being
    // assigned. The reference outlives vector growth because the Connection itself is on the heap.
    served.thread = std::thread([this, &served] { serve_(served.socket); });
  }
}

}  // namespace velo::testkit
