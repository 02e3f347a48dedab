// velo_page_client <port> <connections> <requests per connection>
// A page's "version" request (POST /webpage, the multipart form a browser
// sends) on that many keep-alive connections to 127.0.0.1:<port> at once,
// each sending its next request when the last reply is in; a connection the
// server closes is opened again. Prints "<requests per second>" for all
// connections together; fails when a reply is not a 200.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/SendAll.h"

namespace {

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string Request() {
  const std::string body =
      "------velobench\r\nContent-Disposition: form-data; name=\"_action\"\r\n\r\nversion\r\n"
      "------velobench\r\nContent-Disposition: form-data; name=\"_param\"\r\n\r\n{\"action\":\"version\"}\r\n"
      "------velobench--\r\n";
  return "POST /webpage HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: multipart/form-data; boundary=----velobench\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Reads one reply whole; false when the connection ended first or the
// status is not 200. *closes: the reply asked to close the connection.
bool ReadReply(int fd, std::string& pending, bool* closes) {
  char buffer[4096];
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string head = pending.substr(0, end + 4);
  const std::size_t at = head.find("Content-Length: ");
  const std::size_t length = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 16, nullptr, 10);
  while (pending.size() < end + 4 + length) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  pending.erase(0, end + 4 + length);
  *closes = head.find("Connection: close") != std::string::npos;
  return head.rfind("HTTP/1.1 200 ", 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: velo_page_client <port> <connections> <requests per connection>\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int connections = std::atoi(argv[2]);
  const long requests = std::atol(argv[3]);
  const std::string request = Request();
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&] {
      int fd = -1;
      std::string pending;
      for (long i = 0; i < requests && !failed; ++i) {
        if (fd < 0) {
          fd = Connect(port);
          pending.clear();
        }
        bool closes = false;
        if (fd < 0 || !SendAll(fd, request.data(), request.size()) || !ReadReply(fd, pending, &closes)) {
          failed = true;
          break;
        }
        if (closes) {
          ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) {
    std::fprintf(stderr, "velo_page_client: a request failed\n");
    return 1;
  }
  std::printf("%.1f\n", static_cast<double>(connections) * static_cast<double>(requests) / seconds);
  return 0;
}
