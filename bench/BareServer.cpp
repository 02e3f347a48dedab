// velo_bare_server [--keep-alive] [--write DIR]
// The least an HTTP server can do for a transfer: on 127.0.0.1 (a free port,
// printed as "listening http://127.0.0.1:<port>/"), one thread per
// connection reads a request head. An upload (a head with Content-Length):
// answers "100 Continue" when asked, reads the body bytes and answers 200
// with an empty body; the body is dropped, or with --write each body goes to
// a file of its own in DIR by plain writes. A GET with "Range: bytes=a-b":
// answers 206 with b - a + 1 bytes sent from one constant buffer. Beside the
// fake transfer server it shows what the curl clients alone allow and what
// storing the bytes costs. With --keep-alive an upload's connection stays
// open for the next request (the page server rows' reference). Runs until
// killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "bench/Loopback.h"
#include "bench/SendAll.h"

namespace {

constexpr size_t kPiece = 256 * 1024;

bool SendText(int fd, const char* text) { return ::send(fd, text, std::strlen(text), MSG_NOSIGNAL) > 0; }

// Answers a range from a buffer that is never written again.
void SendRange(int fd, unsigned long long first, unsigned long long last) {
  static const std::string piece(kPiece, 'x');
  const unsigned long long length = last >= first ? last - first + 1 : 0;
  const std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
                           std::to_string(first) + "-" + std::to_string(last) + "/*\r\nContent-Length: " +
                           std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  if (!SendAll(fd, head.data(), head.size())) return;
  for (unsigned long long sent = 0; sent < length;) {
    const size_t want = static_cast<size_t>(std::min<unsigned long long>(kPiece, length - sent));
    if (!SendAll(fd, piece.data(), want)) return;
    sent += want;
  }
}

// One request; true when an upload was answered and, with keepAlive, the
// connection may carry the next one.
bool ServeOne(int fd, const std::string& file, bool keepAlive) {
  const std::unique_ptr<char[]> piece(new char[kPiece]);
  std::string head;
  size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos && head.size() < 65536) {
    const ssize_t n = ::recv(fd, piece.get(), 4096, 0);
    if (n <= 0) return false;
    head.append(piece.get(), static_cast<size_t>(n));
  }
  if (end == std::string::npos) return false;
  const std::string lower = [&] {
    std::string l = head.substr(0, end);
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l;
  }();
  if (lower.rfind("get ", 0) == 0) {
    static const char kRange[] = "\r\nrange: bytes=";
    const size_t range = lower.find(kRange);
    if (range == std::string::npos) return false;
    char* dash = nullptr;
    const unsigned long long first = std::strtoull(lower.c_str() + range + sizeof kRange - 1, &dash, 10);
    if (*dash != '-') return false;
    SendRange(fd, first, std::strtoull(dash + 1, nullptr, 10));
    return false;
  }
  const size_t at = lower.find("\r\ncontent-length:");
  const unsigned long long length = at == std::string::npos ? 0 : std::strtoull(lower.c_str() + at + 17, nullptr, 10);
  if (lower.find("\r\nexpect: 100-continue") != std::string::npos && !SendText(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
    return false;
  const int out = file.empty() ? -1 : ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  unsigned long long got = std::min<unsigned long long>(head.size() - end - 4, length);
  if (out >= 0 && got > 0 && ::write(out, head.data() + end + 4, got) != static_cast<ssize_t>(got)) got = length + 1;
  while (got < length) {
    const size_t want = static_cast<size_t>(std::min<unsigned long long>(kPiece, length - got));
    const ssize_t n = ::recv(fd, piece.get(), want, MSG_WAITALL);
    if (n <= 0) break;
    if (out >= 0 && ::write(out, piece.get(), static_cast<size_t>(n)) != n) break;
    got += static_cast<unsigned long long>(n);
  }
  if (out >= 0) ::close(out);
  if (got != length) return false;
  return SendText(fd, keepAlive ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                                : "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n") &&
         keepAlive;
}

void Serve(int fd, const std::string& file, bool keepAlive) {
  while (ServeOne(fd, file, keepAlive)) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  bool keepAlive = false;
  int arg = 1;
  if (arg < argc && std::strcmp(argv[arg], "--keep-alive") == 0) {
    keepAlive = true;
    ++arg;
  }
  if (arg + 2 == argc && std::strcmp(argv[arg], "--write") == 0) {
    folder = argv[arg + 1];
  } else if (arg != argc) {
    std::fprintf(stderr, "usage: velo_bare_server [--keep-alive] [--write DIR]\n");
    return 2;
  }
  sockaddr_in address{};
  const int listener = ListenOnLoopback(128, address);
  if (listener < 0) return 1;
  std::printf("listening http://127.0.0.1:%u/\n", static_cast<unsigned>(ntohs(address.sin_port)));
  std::fflush(stdout);
  std::atomic<unsigned> next{0};
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const std::string file = folder.empty() ? std::string() : folder + "/body" + std::to_string(next++);
    std::thread([fd, file, keepAlive] {
      Serve(fd, file, keepAlive);
      ::close(fd);
    }).detach();
  }
}
