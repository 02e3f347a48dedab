/*
 * Runs a small server on its own thread that handles one connection at a time. The constructor
 * loads the certificate if there is one, opens the listener and starts the thread; Serve then
 * accepts a client, reads its header block, records it, sends the fixed answer and closes. The
 * recorded requests are shared with the test's thread under a mutex, and an atomic flag asks the
 * loop to end. The destructor sets that flag and joins the thread before it releases the socket
 * and the TLS context that the loop uses.
 */
#include "tests/request/RawHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <stdexcept>

#include "platform/ProcessSignals.h"

namespace velo::test {

namespace {

// Returns a listening socket that the caller must close, and stores its port in `port`. On failure
// it throws and leaves no socket open.
int ListenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free one, so tests running side by side don't collide;
  // getsockname below reads back the choice.
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

int UnusedPort() {
  int port = 0;
  const int fd = ListenOnLoopback(port);
  ::close(fd);
  return port;
}

RawHttpServer::RawHttpServer(std::string answer, const std::filesystem::path& certificate,
                             const std::filesystem::path& key)
    : answer_(std::move(answer)) {
  // SSL_write to a client that already hung up (a refused certificate, say)
  // must not kill the test program.
  velo::platform::IgnoreBrokenPipe();
  // The certificate is loaded before the socket and the thread exist, so a throw here leaves
  // neither behind.
  if (!certificate.empty()) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr ||
        SSL_CTX_use_certificate_file(context, certificate.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      // Freeing a null context is allowed, so this covers a failed SSL_CTX_new too.
      SSL_CTX_free(context);
      throw std::runtime_error("cannot load the test certificate");
    }
    tls_ = context;
  }
  listener_ = ListenOnLoopback(port_);
  // Started last, because Serve reads the listener and the TLS context without a lock.
  thread_ = std::thread([this] { Serve(); });
}

RawHttpServer::~RawHttpServer() {
  stopping_ = true;
  thread_.join();
  ::close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

std::string RawHttpServer::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

// Returns a copy made under the lock, as the server thread may be appending meanwhile.
std::vector<std::string> RawHttpServer::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void RawHttpServer::Serve() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    // The 50 ms limit is what lets the loop notice stopping_ when no client comes; a timeout and
    // an error both just go round again.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    // Reads and writes give up after 5 seconds, so a silent client can't hold the thread, and with
    // it the destructor's join, for good.
    timeval limit{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    SSL* ssl = nullptr;
    if (tls_ != nullptr) {
      ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
      SSL_set_fd(ssl, client);
      // A failed handshake records nothing, so Requests() stays empty for a client that refused
      // the certificate.
      if (SSL_accept(ssl) != 1) {  // the client refused the certificate
        SSL_free(ssl);
        ::close(client);
        continue;
      }
    }
    auto receive = [&](char* buffer, size_t size) -> ssize_t {
      if (ssl != nullptr) return SSL_read(ssl, buffer, static_cast<int>(size));
      return ::recv(client, buffer, size, 0);
    };
    auto sendAll = [&](const char* data, size_t size) {
      size_t sent = 0;
      // One call may take only part of the answer, so the rest is sent from where it stopped.
      while (sent < size) {
        const ssize_t n = ssl != nullptr ? SSL_write(ssl, data + sent, static_cast<int>(size - sent))
                                         : ::send(client, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    };

    std::string request;
    char buffer[4096];
    // Reads up to the blank line that ends the headers. Body bytes that arrive in the same read
    // are recorded as well, but no further body is waited for.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = receive(buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    {
      // Recorded before the answer goes out, so a client that has its answer will find its request
      // in Requests().
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    sendAll(answer_.data(), answer_.size());
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::shutdown(client, SHUT_WR);
    // Let the client read to the end before the socket goes.
    pollfd closing{client, POLLIN, 0};
    // Closing a socket with unread input can make TCP reset the connection and cost the client the
    // end of the answer. So input is drained until the client closes or stays quiet for 2 seconds.
    while (::poll(&closing, 1, 2000) > 0 && ::recv(client, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(client);
  }
}

}  // namespace velo::test
