/*
 * Provides a raw socket HTTP client, builders for the requests it sends, and a small page server
 * that keeps a request open until someone answers it. An accept thread starts one serving thread
 * per connection; that thread reads the header, copies the current hand-over function and lets it
 * decide whether the request is parked or failed at once. The mutex guards the hand-over and the
 * thread list, which the accept loop, the serving threads and the test share.
 */
#include "tests/tray/ParkedPageServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include "server/BeastConnection.h"
#include "server/ServerParkedRequest.h"

namespace velo::test {

std::string HttpExchange(int port, const std::string& request, int timeoutSec) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval timeout{timeoutSec, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[65536];
    // The receive timeout applies to each recv, not to the whole exchange. What arrived before it
    // ran out is still returned; a failed connect or a short send gives an empty text.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
  }
  ::close(fd);
  return reply;
}

std::string HttpGet(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

std::string ResponseFormPost(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields)
    body += "--B0undary\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  body += "--B0undary--\r\n";
  return "POST /response HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
         "Content-Type: multipart/form-data; boundary=B0undary\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

ParkedPageServer::ParkedPageServer(std::chrono::milliseconds bound) : bound_(bound) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // Binding to port 0 lets the system choose a free one, which getsockname then reads back. On
  // failure port_ stays 0 and no thread is started.
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return;
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ParkedPageServer::~ParkedPageServer() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  std::list<std::thread> served;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Joining happens outside the lock, because Serve takes the same mutex to copy the hand-over
    // and would otherwise deadlock. The acceptor has ended by now, so no thread is added after the
    // swap.
    served.swap(served_);
  }
  for (std::thread& thread : served) thread.join();
}

void ParkedPageServer::SetHandOver(HandOver handOver) {
  std::lock_guard<std::mutex> lock(mutex_);
  handOver_ = std::move(handOver);
}

void ParkedPageServer::AcceptLoop() {
  while (!stopping_) {
    pollfd waiting{listenFd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stopping_ without a connection coming in.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    served_.emplace_back([this, fd] { Serve(fd); });
  }
}

void ParkedPageServer::Serve(int fd) {
  boost::asio::io_context io;
  // The socket owns fd from here and closes it on destruction.
  boost::asio::ip::tcp::socket socket(io, boost::asio::ip::tcp::v4(), fd);
  const auto connection = std::make_shared<CBeastConnection>(std::move(socket), nullptr, std::chrono::seconds(30));
  bool read = false;
  connection->Expire(std::chrono::seconds(30));
  connection->AsyncReadHeader([&](const boost::system::error_code& ec) {
    read = !ec;
    connection->StopExpiry();
  });
  // Runs the read to its end on this thread, so the callback's references to locals stay valid.
  io.run();
  if (!read || connection->Uri() != "/park") return;
  HandOver handOver;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied so that a blocking hand-over does not hold the mutex.
    handOver = handOver_;
  }
  const auto request = boost::make_shared<CServerParkedRequest>(*connection, "*");
  if (handOver && handOver(request))
    request->Wait(bound_);
  else
    request->Fail();
  ++handled_;
}

}  // namespace velo::test
