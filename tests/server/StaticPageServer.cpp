/*
 * Serves one fixed HTML page on a loopback port from a single background thread that takes
 * connections one after another. The constructor has the socket listening and the port known
 * before the thread starts, and the destructor raises a flag that the loop checks between
 * connections. One "/wait" connection at a time can stay open across turns of the loop, while
 * other requests are answered and closed at once.
 */
#include "tests/server/StaticPageServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velo::test {

// The port is left at zero, so the system picks a free one and getsockname reads it back.
StaticPageServer::StaticPageServer(std::string page) : page_(std::move(page)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd_, 16);
  socklen_t size = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

// The thread uses the listening socket until it ends, so the join comes before the close.
StaticPageServer::~StaticPageServer() {
  stopping_ = true;
  thread_.join();
  ::close(fd_);
}

namespace {

// Takes over the client socket and closes it even when sending fails. Since send may accept only
// part of the reply, it loops; MSG_NOSIGNAL turns a vanished client into an error instead of a
// signal that would end the process.
void Answer(int client, const std::string& status, const std::string& body) {
  const std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < reply.size()) {
    const ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(client);
}

}  // namespace

void StaticPageServer::Serve() {
  // A held "/wait" request, answered at "/done", after kHoldLimit, or at
  // the end.
  int held = -1;
  auto heldSince = std::chrono::steady_clock::now();
  const auto release = [&held] {
    if (held >= 0) Answer(held, "200 OK", "");
    held = -1;
  };
  while (!stopping_) {
    if (held >= 0 && std::chrono::steady_clock::now() - heldSince > kHoldLimit) release();
    pollfd listening{fd_, POLLIN, 0};
    // The 50 ms bound lets the loop notice a stop or an expired hold while no client connects.
    if (::poll(&listening, 1, 50) <= 0) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string request;
    char buffer[4096];
    // Ends at the blank line, on a close or after 5 s of silence; whatever arrived is matched
    // below, and an empty request gets the page.
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd readable{client, POLLIN, 0};
      if (::poll(&readable, 1, 5000) <= 0) break;
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    if (request.rfind("GET /wait", 0) == 0) {
      // There is one slot, so an earlier waiter is answered before the new one replaces it.
      release();
      held = client;
      heldSince = std::chrono::steady_clock::now();
    } else if (request.rfind("GET /done", 0) == 0) {
      Answer(client, "200 OK", "");
      release();
    } else if (request.rfind("GET /unreached", 0) == 0) {
      ++unreached_;
      Answer(client, "200 OK", "");
    } else if (request.rfind("GET /favicon", 0) == 0) {
      Answer(client, "404 Not Found", "");
    } else {
      Answer(client, "200 OK", page_);
    }
  }
  release();
}

}  // namespace velo::test
