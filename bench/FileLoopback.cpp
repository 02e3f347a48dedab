// velo_file_loopback <source file> <destination file> <streams>
// The file-to-file loopback reference: a bare sender hands the file to the
// kernel with sendfile over that many connections on 127.0.0.1 (each stream
// one contiguous share of the file), and a bare receiver writes what it
// reads at its offset with positioned writes. No protocol, no parsing, no
// bookkeeping: what a transfer from one file to another over loopback
// costs at the least. Prints "<seconds>\t<MiB per second>".
//
// As in velo_loopback_copy, the clock starts once every connection is made
// (starting threads and connecting is no part of the copy) and stops when
// the last byte is written.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/Loopback.h"
#include "bench/SendAll.h"

namespace {

// The receive buffer: large enough that a write is never the small part.
constexpr size_t kReceive = 1u << 20;

// Each stream begins with where its bytes go: offset and length, 8 bytes
// each, in host order (both ends are this process).
struct StreamHead {
  uint64_t offset = 0;
  uint64_t length = 0;
};

bool ReadFull(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SendFileRange(int socket, int file, uint64_t offset, uint64_t length) {
  off_t at = static_cast<off_t>(offset);
  while (length > 0) {
    const ssize_t n = ::sendfile(socket, file, &at, static_cast<size_t>(std::min<uint64_t>(length, 1u << 30)));
    if (n <= 0) return false;
    length -= static_cast<uint64_t>(n);
  }
  return true;
}

// Reads one stream and writes it where its head says.
bool ReceiveInto(int socket, int file, std::vector<char>& buffer) {
  StreamHead head;
  if (!ReadFull(socket, reinterpret_cast<char*>(&head), sizeof head)) return false;
  uint64_t done = 0;
  while (done < head.length) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), head.length - done));
    const ssize_t n = ::recv(socket, buffer.data(), want, 0);
    if (n <= 0) return false;
    for (ssize_t written = 0; written < n;) {
      const ssize_t w = ::pwrite(file, buffer.data() + written, static_cast<size_t>(n - written),
                                 static_cast<off_t>(head.offset + done + static_cast<uint64_t>(written)));
      if (w <= 0) return false;
      written += w;
    }
    done += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: velo_file_loopback <source file> <destination file> <streams>\n");
    return 2;
  }
  const int streams = std::atoi(argv[3]);
  const int source = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (streams < 1 || source < 0 || ::fstat(source, &status) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  const uint64_t size = static_cast<uint64_t>(status.st_size);
  const int destination = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (destination < 0 || ::ftruncate(destination, static_cast<off_t>(size)) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  sockaddr_in address{};
  const int listener = ListenOnLoopback(streams, address);
  if (listener < 0) return 1;
  std::atomic<bool> failed{false};
  StartGate gate;
  std::vector<std::thread> threads;
  for (int i = 0; i < streams; ++i) {
    StreamHead head;
    head.offset = size / static_cast<uint64_t>(streams) * static_cast<uint64_t>(i);
    head.length = i + 1 == streams ? size - head.offset : size / static_cast<uint64_t>(streams);
    threads.emplace_back([&, head] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      if (!connected) failed = true;
      gate.Arrive();
      if (connected && !(SendAll(fd, reinterpret_cast<const char*>(&head), sizeof head) &&
                         SendFileRange(fd, source, head.offset, head.length)))
        failed = true;
      ::close(fd);
    });
    threads.emplace_back([&] {
      const int fd = ::accept(listener, nullptr, nullptr);
      std::vector<char> buffer(kReceive);
      gate.Arrive();
      if (fd < 0 || !ReceiveInto(fd, destination, buffer)) failed = true;
      if (fd >= 0) ::close(fd);
    });
  }
  const auto started = gate.OpenWhenAll(2 * streams, [&] { return failed.load(); });
  // A stream that could not connect leaves a receiver waiting in accept.
  if (failed) ::shutdown(listener, SHUT_RDWR);
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ::close(destination);
  ::close(source);
  if (failed) {
    std::fprintf(stderr, "velo_file_loopback: a stream failed\n");
    return 1;
  }
  std::printf("%.3f\t%.3f\n", seconds, static_cast<double>(size) / (1024.0 * 1024.0) / seconds);
  return 0;
}
