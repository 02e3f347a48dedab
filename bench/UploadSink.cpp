// velo_upload_sink [--write DIR]
// The least an HTTP upload receiver can do: on 127.0.0.1 (a free port,
// printed as "listening http://127.0.0.1:<port>/"), one thread per
// connection reads a request head, answers "100 Continue" when asked, reads
// Content-Length body bytes and answers 200 with an empty body. The body is
// dropped, or with --write each body goes to a file of its own in DIR by
// plain writes. Beside the fake transfer server it shows what the clients
// alone allow and what storing the bytes costs. Runs until killed.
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

namespace {

constexpr size_t kPiece = 256 * 1024;

bool SendText(int fd, const char* text) { return ::send(fd, text, std::strlen(text), MSG_NOSIGNAL) > 0; }

void Serve(int fd, const std::string& file) {
  const std::unique_ptr<char[]> piece(new char[kPiece]);
  std::string head;
  size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos && head.size() < 65536) {
    const ssize_t n = ::recv(fd, piece.get(), 4096, 0);
    if (n <= 0) return;
    head.append(piece.get(), static_cast<size_t>(n));
  }
  if (end == std::string::npos) return;
  const std::string lower = [&] {
    std::string l = head.substr(0, end);
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l;
  }();
  const size_t at = lower.find("\r\ncontent-length:");
  const unsigned long long length = at == std::string::npos ? 0 : std::strtoull(lower.c_str() + at + 17, nullptr, 10);
  if (lower.find("\r\nexpect: 100-continue") != std::string::npos && !SendText(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
    return;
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
  if (got == length) SendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  if (argc == 3 && std::strcmp(argv[1], "--write") == 0) {
    folder = argv[2];
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: velo_upload_sink [--write DIR]\n");
    return 2;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 128) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("listening http://127.0.0.1:%u/\n", static_cast<unsigned>(ntohs(address.sin_port)));
  std::fflush(stdout);
  std::atomic<unsigned> next{0};
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const std::string file = folder.empty() ? std::string() : folder + "/body" + std::to_string(next++);
    std::thread([fd, file] {
      Serve(fd, file);
      ::close(fd);
    }).detach();
  }
}
