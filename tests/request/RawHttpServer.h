#pragma once
// A socket server on 127.0.0.1 that answers every connection with exactly the
// bytes it was given, so tests control the answer to the byte (interim 1xx
// lines, chunking, lengths). It records each request's header block. With a
// certificate and key it speaks TLS (OpenSSL), the peer of the https tests.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velo::test {

class RawHttpServer {
 public:
  explicit RawHttpServer(std::string answer, const std::filesystem::path& certificate = {},
                         const std::filesystem::path& key = {});
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>", https in TLS mode.
  std::string Url(const std::string& path) const;
  std::vector<std::string> Requests();

 private:
  void Serve();

  std::string answer_;
  void* tls_ = nullptr;  // SSL_CTX in TLS mode
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
int UnusedPort();

}  // namespace velo::test
