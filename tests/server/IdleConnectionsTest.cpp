// Idle and half-sent connections hold no worker of the local servers: while
// one account (user 65534 when the test runs as root, else the test's own
// account) holds 1,000 idle connections (keep-alive HTTP connections after a
// request, silent connections to the HTTPS and WebSocket ports) and 60 that
// send one byte of a request (of a TLS handshake on the HTTPS port) every
// second, the test's HTTP, HTTPS, WebSocket and secure WebSocket requests
// are answered, each within a generous bound, by an HTTP server of 4
// workers. Run as root, the pressing account keeps no more open than its
// bounds and many of its connections stay open meanwhile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/OpenFileLimit.h"
#include "server/MongooseServer.h"
#include "server/ReplyTexts.h"
#include "server/WebsocketServer.h"
#include "tests/server/RawHttpClient.h"
#include "tests/server/WebsocketTestClient.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velo::test::RawHttpClient;
using velo::test::WebsocketTestClient;

namespace {

constexpr uid_t kNobody = 65534;
const std::string kVersionBody = "{\"value\":\"2.4.5.550\"}";
// The bound of every answer the test waits for: far above what an answer
// takes, far below the servers' 30-second request time-out that a worker
// held by a silent connection would wait out.
constexpr auto kAnswerBound = 10s;

std::string VersionPost() { return velo::test::WebpagePost("version", "Host: 127.0.0.1\r\n"); }

// The pressing account's connections, held by a child process that is
// forked from this one and then makes only system calls (this process runs
// server threads). Counts and texts are fixed before the fork.
class Presser {
 public:
  static constexpr int kKeptAlive = 500;      // HTTP, after one request each
  static constexpr int kSilentTls = 200;     // HTTPS, no handshake begun
  static constexpr int kSilentUpgrade = 300; // WebSocket, no upgrade begun
  static constexpr int kDripping = 20;       // to each of the three ports

  Presser(int http, int https, int websocket, bool asNobody)
      : http_(http), https_(https), websocket_(websocket), asNobody_(asNobody) {
    request_ = VersionPost();
    // A request's first bytes: an HTTP request, a TLS ClientHello's record
    // header, a WebSocket upgrade.
    drips_[0] = "POST /webpage HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nbody";
    drips_[1] = std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(64, '\x01');
    drips_[2] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    fds_.assign(kKeptAlive + kSilentTls + kSilentUpgrade + 3 * kDripping, -1);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      Run(ready[1]);
      ::_exit(0);
    }
    ::close(ready[1]);
    readyFd_ = ready[0];
  }
  ~Presser() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (readyFd_ >= 0) ::close(readyFd_);
  }

  // Waits (bounded) until every connection is open and every dripping one
  // has sent its first byte; false when the child failed or took too long.
  bool Ready() { return Next(60000) == 'R'; }
  // Waits (bounded) until the dripping connections have sent one more byte.
  bool Dripped() { return Next(10000) == 'D'; }

 private:
  char Next(int limitMs) {
    pollfd wait{readyFd_, POLLIN, 0};
    char byte = 0;
    if (pid_ <= 0 || ::poll(&wait, 1, limitMs) != 1 || ::read(readyFd_, &byte, 1) != 1) return 0;
    return byte;
  }
  static int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Sends the request and reads its answer (up to the body's last brace).
  void Ask(int fd) {
    if (::send(fd, request_.data(), request_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request_.size())) return;
    char answer[4096];
    for (;;) {
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, 10000) != 1) return;
      const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
      if (n <= 0 || answer[n - 1] == '}') return;
    }
  }

  // The child's whole life: system calls only.
  [[noreturn]] void Run(int ready) {
    // Room for all its connections: root may raise the hard limit too.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (asNobody_ && files.rlim_max < 4096) files.rlim_max = 4096;
    files.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(1);
    if (asNobody_ && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                      ::setresuid(kNobody, kNobody, kNobody) != 0))
      ::_exit(1);
    std::size_t at = 0;
    for (int i = 0; i < kKeptAlive; ++i) {
      fds_[at] = Connect(http_);
      if (fds_[at] >= 0) Ask(fds_[at]);
      ++at;
    }
    for (int i = 0; i < kSilentTls; ++i) fds_[at++] = Connect(https_);
    for (int i = 0; i < kSilentUpgrade; ++i) fds_[at++] = Connect(websocket_);
    const std::size_t firstDrip = at;
    const int ports[3] = {http_, https_, websocket_};
    for (int kind = 0; kind < 3; ++kind)
      for (int i = 0; i < kDripping; ++i) fds_[at++] = Connect(ports[kind]);
    for (std::size_t sent = 0;; ++sent) {
      for (std::size_t i = firstDrip; i < at; ++i) {
        const std::string& text = drips_[(i - firstDrip) / kDripping];
        if (fds_[i] >= 0 && sent < text.size()) ::send(fds_[i], &text[sent], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      // The parent reads as it likes; a full pipe loses a report, not a drip.
      if (::write(ready, sent == 0 ? "R" : "D", 1) != 1 && sent == 0) ::_exit(1);
      if (sent == 0) ::fcntl(ready, F_SETFL, O_NONBLOCK);
      ::sleep(1);
    }
  }

  const int http_, https_, websocket_;
  const bool asNobody_;
  std::string request_;
  std::string drips_[3];
  std::vector<int> fds_;
  pid_t pid_ = -1;
  int readyFd_ = -1;
};

class IdleConnections : public ::testing::Test {
 protected:
  void SetUp() override {
    velo::platform::RaiseOpenFileLimit();
    const fs::path conf = root_.path() / "server.conf";
    velo::test::WriteFile(conf,
                          "{\"listening_ports\":\"0\",\"ssl_port\":\"0\",\"num_threads\":\"4\","
                          "\"fallback_ports\":false,\"websocket_server_port\":0}");
    ASSERT_TRUE(CMongooseServer::GetInstance()->Start(conf.string()));
    const auto server = CMongooseServer::GetInstance();
    http_ = std::stoi(server->listeningPort);
    https_ = std::stoi(server->tlsPort);
    const auto websocket = CWebsocketServer::GetInstance();
    websocket->Start(conf.string());
    ASSERT_TRUE(websocket->Listening());
    websocket_ = websocket->port;
  }
  void TearDown() override {
    CWebsocketServer::ReleaseInstance();
    CMongooseServer::ReleaseInstance();
  }

  const CAccountConnections& Accounts() { return CMongooseServer::CurrentInstance()->context->Accounts(); }
  const CAccountConnections& WebsocketAccounts() { return *CWebsocketServer::GetInstance()->Accounts(); }

  // One round of the test account's requests, each answered within the
  // bound.
  void AskEveryServer(const std::string& round) {
    for (const bool tls : {false, true}) {
      const auto start = std::chrono::steady_clock::now();
      RawHttpClient client(tls ? https_ : http_, tls);
      EXPECT_EQ(client.Exchange(VersionPost()), SuccessReplyText("", kVersionBody)) << round << " tls " << tls;
      EXPECT_LT(std::chrono::steady_clock::now() - start, kAnswerBound) << round << " tls " << tls;
    }
    for (const bool tls : {false, true}) {
      const auto start = std::chrono::steady_clock::now();
      WebsocketTestClient page(websocket_, tls);
      ASSERT_TRUE(page.Open()) << round << " tls " << tls << ": " << page.UpgradeError();
      ASSERT_TRUE(page.Send(R"({"action":"version","uuid":"u1"})"));
      EXPECT_EQ(page.Next(kAnswerBound),
                R"({"uuid":"u1","action":"version","result":{"success":true,"value":"2.4.5.550"}})")
          << round << " tls " << tls;
      EXPECT_LT(std::chrono::steady_clock::now() - start, kAnswerBound) << round << " websocket tls " << tls;
    }
  }

  velo::test::ScopedVeloRoot root_;
  int http_ = 0, https_ = 0, websocket_ = 0;
};

TEST_F(IdleConnections, AnotherAccountIsAnsweredWhileOneHoldsAThousandIdleAndSixtyDrippingConnections) {
  const bool asNobody = ::geteuid() == 0;
  if (!asNobody) std::printf("not root: the test's own account presses (no second account to bound)\n");
  const uid_t pressing = asNobody ? kNobody : ::geteuid();
  Presser presser(http_, https_, websocket_, asNobody);
  ASSERT_TRUE(presser.Ready());
  // The server has seen the dripping connections' first bytes.
  ASSERT_TRUE(velo::test::WaitUntil(
      [&] { return Accounts().Incomplete(pressing) >= CAccountConnections::kMaxIncomplete; }, 20s));
  for (const char* round : {"first round", "second round", "third round"}) {
    AskEveryServer(round);
    if (asNobody) {
      EXPECT_LE(Accounts().Open(kNobody), CAccountConnections::kMaxConnections) << round;
      EXPECT_GE(Accounts().Open(kNobody), CAccountConnections::kMaxConnections - 20) << round;
      EXPECT_LE(Accounts().Incomplete(kNobody), CAccountConnections::kMaxIncomplete) << round;
      EXPECT_LE(WebsocketAccounts().Open(kNobody), CAccountConnections::kMaxConnections) << round;
      EXPECT_GE(WebsocketAccounts().Open(kNobody), CAccountConnections::kMaxConnections - 20) << round;
    }
    // The next round after the next drip.
    ASSERT_TRUE(presser.Dripped()) << round;
  }
}

}  // namespace
