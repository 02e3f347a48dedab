// velo_loopback_copy <streams> <bytes per stream>
// The raw loopback TCP copy rate: that many connections on 127.0.0.1 at
// once, each sending the bytes from memory to a reader that throws them
// away. Prints "<MiB per second>" for all streams together. The reference
// for every transfer over loopback: nothing sent through a socket here can
// go faster.
//
// The clock starts once every connection is made and every thread waits
// for it, as the transfer rows start theirs once their clients are
// connected: starting 2 x streams threads and connecting them is no part of
// a copy rate, and on a busy machine it used to take as long as the copy
// itself, so two runs of one command in one bench run gave rates a factor
// of two apart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/Loopback.h"
#include "bench/SendAll.h"

namespace {

constexpr size_t kChunk = 256 * 1024;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: velo_loopback_copy <streams> <bytes per stream>\n");
    return 2;
  }
  const int streams = std::atoi(argv[1]);
  const unsigned long long bytes = std::strtoull(argv[2], nullptr, 10);
  sockaddr_in address{};
  const int listener = ListenOnLoopback(streams, address);
  if (listener < 0) return 1;
  std::atomic<bool> failed{false};
  // Threads ready (connected or accepted) and the start signal.
  StartGate gate;
  std::vector<std::thread> threads;
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      if (!connected) failed = true;
      const std::string chunk(kChunk, 'x');
      gate.Arrive();
      if (!connected) {
        ::close(fd);
        return;
      }
      for (unsigned long long sent = 0; sent < bytes && !failed;) {
        const size_t piece = static_cast<size_t>(std::min<unsigned long long>(kChunk, bytes - sent));
        if (!SendAll(fd, chunk.data(), piece)) failed = true;
        sent += piece;
      }
      ::close(fd);
    });
    threads.emplace_back([&] {
      const int fd = ::accept(listener, nullptr, nullptr);
      std::vector<char> buffer(kChunk);
      gate.Arrive();
      unsigned long long received = 0;
      for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        received += static_cast<unsigned long long>(n);
      }
      if (received != bytes) failed = true;
      ::close(fd);
    });
  }
  const auto started = gate.OpenWhenAll(2 * streams, [&] { return failed.load(); });
  // A stream that could not connect leaves a reader waiting in accept.
  if (failed) ::shutdown(listener, SHUT_RDWR);
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (failed) {
    std::fprintf(stderr, "velo_loopback_copy: a stream failed\n");
    return 1;
  }
  std::printf("%.3f\n", static_cast<double>(bytes) * streams / (1024.0 * 1024.0) / seconds);
  return 0;
}
