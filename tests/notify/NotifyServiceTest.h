#pragma once
// What the notification service tests share: an agent's settings below a
// temporary root with the debug log on, the process-wide store opened there,
// the service log's text by kind, and a raw HTTP peer that answers every
// request with one fixed status line (or never answers).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/locks.hpp>
#include <gtest/gtest.h>

#include "common/VeloLog.h"
#include "service/VelosvcConfig.h"
#include "store/TransferInfoDBManager.h"
#include "testkit/transfer/NoticeReceiver.h"
#include "tests/common/LogTestSupport.h"
#include "tests/support/TestSupport.h"

namespace velo::test {

inline size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The body of a request's multipart part of that name; a marker text when
// it has none.
inline std::string PartBody(const velo::testkit::RecordedRequest& request, const std::string& name) {
  for (const auto& part : request.parts)
    if (part.name == name) return part.body;
  return "<no part " + name + ">";
}

class NotifyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      boost::shared_lock<boost::shared_mutex> lock(CVeloLog::LogRootFolderMutex);
      previousLogRoot_ = CVeloLog::LogRootFolder;
    }
    data_ = WriteAgentSettings(root_.path());
    // The debug log on, for the managers' own lines.
    WriteFile(data_ / "property.conf", R"({"logLevel":2})");
    config_ = CVelosvcConfig::GetInstance();
    ASSERT_TRUE(config_->Parse());
    OpenStore();
  }
  void TearDown() override {
    store_.reset();
    CTransferInfoDBManager::ReleaseInstance();
    config_.reset();
    CVelosvcConfig::ReleaseInstance();
    SetLogRoot(previousLogRoot_);
  }

  // The process-wide store on the test's data folder, as a start makes it.
  void OpenStore() {
    store_ = CTransferInfoDBManager::GetInstance();
    store_->rootFolder = data_.string();
    ASSERT_TRUE(store_->Initialize());
  }
  // Drops the store as a stop does; the next OpenStore reads the files anew.
  void CloseStore() {
    store_.reset();
    CTransferInfoDBManager::ReleaseInstance();
  }

  // The service log files of a kind ("DEBUG", "ERROR"), all days.
  std::string ServiceLog(const std::string& kind) const {
    std::string text;
    const std::filesystem::path folder = root_.path() / "Logs" / "VELOTRA";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
      if (entry.path().filename().string().find("_VELOTRA_" + kind + ".LOG") != std::string::npos)
        text += ReadFile(entry.path());
    return text;
  }

  ScopedVeloRoot root_;
  std::filesystem::path data_;
  std::string previousLogRoot_;
  boost::shared_ptr<CVelosvcConfig> config_;
  boost::shared_ptr<CTransferInfoDBManager> store_;
};

// A peer on 127.0.0.1 (port 0) that reads each request whole and answers
// "HTTP/1.1 <status> Relay" with an empty body, then closes; with status 0
// it listens without ever accepting, so a request waits for its answer
// until the client gives up.
class RawStatusPeer {
 public:
  explicit RawStatusPeer(int status) : status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (status_ != 0) acceptor_ = std::thread([this] { Accept(); });
  }
  ~RawStatusPeer() {
    stopping_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(fd_);
  }
  std::wstring Url() const { return L"http://127.0.0.1:" + std::to_wstring(port_) + L"/relay"; }
  int Requests() const { return requests_.load(); }

 private:
  void Accept() {
    while (!stopping_.load()) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      ReadRequest(client);
      const std::string answer = "HTTP/1.1 " + std::to_string(status_) +
                                 " Relay\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ++requests_;
      (void)!::write(client, answer.data(), answer.size());
      ::shutdown(client, SHUT_WR);
      char drain[256];
      while (::read(client, drain, sizeof drain) > 0) {
      }
      ::close(client);
    }
  }
  // The header block, then as many body bytes as Content-Length says.
  static void ReadRequest(int client) {
    std::string data;
    char chunk[4096];
    size_t headerEnd = std::string::npos;
    size_t bodyLength = 0;
    for (;;) {
      if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + bodyLength) return;
      const ssize_t got = ::read(client, chunk, sizeof chunk);
      if (got <= 0) return;
      data.append(chunk, static_cast<size_t>(got));
      if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
        std::string lower = data.substr(0, headerEnd);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t at = lower.find("content-length:");
        if (at != std::string::npos) bodyLength = std::stoul(lower.substr(at + 15));
      }
    }
  }

  const int status_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
};

}  // namespace velo::test
