// The service is nobody's relay. velosvc, installed on a fresh root and
// running as root, takes a page upload from the unprivileged user 65534
// whose transfer server is one of the agent's own doors (directly, or
// through a redirect of a server the page names), with "postData" that
// makes the service's own getServerInfo form an "upload" of a root-only
// file or a "download" into a root-only folder. The service never connects
// to its own doors: the page's job ends in the error of a failed request,
// the job's log says why, and nothing of the root-only file reaches the
// page's server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/server/MemoryConnection.h"
#include "tests/server/RawHttpClient.h"
#include "tests/support/AccountProcess.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/RunningVelosvc.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TrayProgram.h"
#include "tests/testkit/FakeServerTestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velo::test;

namespace {

constexpr char kOrigin[] = "http://page.test:8000";
constexpr char kRefusal[] = "is a local server of this agent";

// A server of the page's that answers every request, whatever it posts,
// with a 307 to one URL (the method and body kept), as long as it lives.
class Redirector {
 public:
  explicit Redirector(std::string location) : location_(std::move(location)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Redirector() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/transfer"; }
  int answered() const { return answered_; }

 private:
  void Serve() {
    while (!stop_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      timeval bound{5, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      // The request head and as much of its body as comes at once: the
      // answer does not wait for the rest.
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<size_t>(got));
      }
      const std::string answer = "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + location_ +
                                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ++answered_;
      ::shutdown(client, SHUT_WR);
      ::close(client);
    }
  }

  const std::string location_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

class OwnDoorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the agent must run as root to be asked for root's files";
    fs::permissions(root_.path(), fs::perms(0755));
    files_ = root_.path() / "files";
    fs::create_directories(files_);
    fs::permissions(files_, fs::perms(0755));
    mine_ = files_ / "mine.bin";
    secret_ = files_ / "secret.bin";
    WriteFile(mine_, RandomText(64 * 1024, 3));
    WriteFile(secret_, "root's own secret");
    fs::permissions(mine_, fs::perms(0644));
    fs::permissions(secret_, fs::perms(0600));
    rootOnly_ = root_.path() / "root-only";
    fs::create_directories(rootOnly_);
    fs::permissions(rootOnly_, fs::perms(0700));

    port_ = static_cast<int>(FreePort());
    sslPort_ = static_cast<int>(FreePort());
    std::string failure;
    const fs::path data = InstallUnwatchedAgent(port_, kOrigin, &failure);
    ASSERT_FALSE(data.empty()) << failure;
    velo::test::RemoveTrayProgram();
    WriteFile(data / "server.conf", R"({"listening_ports":")" + std::to_string(port_) + R"(","ssl_port":")" +
                                        std::to_string(sslPort_) +
                                        R"(","websocket_server_port":0,"fallback_ports":false,"allowed_origins":[")" +
                                        kOrigin + "\"]}");
    velosvc_ = std::make_unique<RunningVelosvc>(root_.path() / "velosvc.out");
    ASSERT_TRUE(velosvc_->Started() && WaitUntil([&] { return CanConnect(port_) && CanConnect(sslPort_); }, 60s))
        << ReadFile(root_.path() / "velosvc.out");
  }

  // What the page's postData makes of the service's getServerInfo form: a
  // page request of its own, as root's if the service reached its door.
  std::string InnerUpload() const {
    return R"({"action":"upload","transferID":"inner-up","transferServer":)" + JsonQuote(server_.server->url()) +
           R"(,"files":[{"filePath":)" + JsonQuote(secret_.string()) + R"(}],"sliceSize":131072,"sessionCount":1})";
  }
  std::string InnerDownload() const {
    return R"({"action":"download","transferID":"inner-down","downloadPath":)" + JsonQuote(rootOnly_.string()) +
           R"(,"files":[{"fileName":"planted.bin","fileSize":65536,"downloadUrl":)" +
           JsonQuote("http://127.0.0.1:" + std::to_string(server_.server->port()) + "/gen/1/65536/planted.bin") + R"(}]})";
  }

  std::string Upload(const std::string& id, const std::string& server, const std::string& action,
                     const std::string& inner) const {
    return R"({"action":"upload","transferID":)" + JsonQuote(id) + R"(,"transferServer":)" + JsonQuote(server) +
           R"(,"files":[{"filePath":)" + JsonQuote(mine_.string()) +
           R"(}],"sliceSize":131072,"sessionCount":1,"postData":{"_action":)" + JsonQuote(action) +
           R"(,"_param":)" + JsonQuote(inner) + "}}";
  }


  std::string Logs() const { return ReadFilesEndingWith(root_.path() / "Logs", ""); }
  // Every line of the account's jobs counts against its log budget, which
  // refills in a few seconds once its lines stop: waits until the logs
  // have not grown for that long, so that a row's refusal is not left out
  // for the lines of the rows before it.
  bool LogBudgetRefilled() const {
    size_t size = Logs().size();
    auto changed = std::chrono::steady_clock::now();
    return WaitUntil(
        [&] {
          const size_t now = Logs().size();
          if (now != size) {
            size = now;
            changed = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - changed >= 5s;
        },
        90s);
  }
  // The log lines that name the text, for a failure's message.
  std::string LinesNaming(const std::string& text) const {
    std::string found;
    const std::string logs = Logs();
    for (size_t start = 0; start < logs.size();) {
      const size_t end = std::min(logs.find('\n', start), logs.size());
      const std::string line = logs.substr(start, end - start);
      if (line.find(text) != std::string::npos) found += line + "\n";
      start = end + 1;
    }
    return found;
  }

  ScopedVeloRoot root_;
  ServerUnderTest server_;
  fs::path files_, mine_, secret_, rootOnly_;
  int port_ = 0;
  int sslPort_ = 0;
  std::unique_ptr<RunningVelosvc> velosvc_;
};

TEST_F(OwnDoorsTest, APageUploadAimedAtTheAgentsOwnDoorsEndsInAFailedRequest) {
  const std::string httpDoor = "http://127.0.0.1:" + std::to_string(port_) + "/webpage";
  const std::string httpsDoor = "https://127.0.0.1:" + std::to_string(sslPort_) + "/webpage";
  // Where the page aims the service: its transfer server, a redirect of the
  // page's server, the URL that takes a failed run's logs, the document
  // server's URLs.
  enum class Aim { kTransferServer, kRedirect, kSendLogUrl, kEcm };
  struct Case {
    const char* name;
    Aim aim;
    std::string door;
    bool download;  // the inner request of postData
  } cases[] = {
      {"http-upload", Aim::kTransferServer, httpDoor, false},
      {"https-upload", Aim::kTransferServer, httpsDoor, false},
      {"redirect-upload", Aim::kRedirect, httpDoor, false},
      {"http-download", Aim::kTransferServer, httpDoor, true},
      {"redirect-download", Aim::kRedirect, httpDoor, true},
      {"send-log", Aim::kSendLogUrl, httpDoor, false},
      {"ecm", Aim::kEcm, httpDoor, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(LogBudgetRefilled());
    const size_t refusedBefore = Occurrences(Logs(), kRefusal);
    std::string why;
    Redirector redirector(c.door);
    if (c.aim == Aim::kSendLogUrl)
      ASSERT_TRUE(server_.server->SetFaults(R"({"rules":[{"action":"*","status":500,"body":"no"}]})", why)) << why;
    const std::string id = std::string("outer-") + c.name;
    const std::string server = c.aim == Aim::kTransferServer ? c.door
                               : c.aim == Aim::kRedirect     ? redirector.url()
                                                             : server_.server->url();
    std::string request = Upload(id, server,
                                 c.download ? "download" : "upload", c.download ? InnerDownload() : InnerUpload());
    request.pop_back();
    if (c.aim == Aim::kSendLogUrl) request += R"(,"sendLogUrl":)" + JsonQuote(c.door);
    if (c.aim == Aim::kEcm)
      request += R"(,"karmoECM":true,"rootpath":"/","karmoECMUpload":{"user":"page-user","regfolUrl":)" +
                 JsonQuote(c.door) + R"(,"authSettingUrl":)" + JsonQuote(c.door) + "}";
    request += "}";
    if (c.aim == Aim::kEcm) {
      const std::string file = R"({"filePath":)" + JsonQuote(mine_.string()) + "}";
      request.replace(request.find(file), file.size(),
                      R"({"filePath":)" + JsonQuote(mine_.string()) + R"(,"uploadUrl":)" + JsonQuote(c.door) + "}");
    }
    const PageClientReply started = RunPageClient({"http", std::to_string(port_), "upload", request}, kNobodyAccount);
    ASSERT_EQ(started.body, R"({"value":true})");
    EXPECT_EQ(PolledUploadState(port_, id, kNobodyAccount), "Error") << ReadFile(root_.path() / "velosvc.out");
    // The logs say why (a failed run's logs leave after its end).
    EXPECT_TRUE(WaitUntil([&] { return Occurrences(Logs(), kRefusal) > refusedBefore; }, 60s)) << LinesNaming(id);
    if (c.aim == Aim::kRedirect) EXPECT_GT(redirector.answered(), 0);
    server_.server->ClearFaults();

    // Nothing of the inner request ever ran: the page's server heard its
    // own postData in the service's form, never the inner job.
    for (const std::string& line : server_.LogLines()) {
      EXPECT_EQ(line.find(R"("name":"_transferId","raw":"inner-)"), std::string::npos) << line;
      EXPECT_EQ(line.find("planted.bin\",\"headers"), std::string::npos) << line;
    }
    EXPECT_TRUE(fs::is_empty(rootOnly_));
  }
  // The agent itself still serves the account at those doors.
  const PageClientReply version = RunPageClient({"http", std::to_string(port_), "version", "{}"}, kNobodyAccount);
  EXPECT_EQ(version.body, R"({"value":"2.4.5.550"})");
}

// A page's download speed check whose URL is one of the agent's own doors:
// the service's GETs never leave, and the check fails as one that reached
// no server.
TEST_F(OwnDoorsTest, ASpeedCheckAimedAtTheAgentsOwnDoorsFails) {
  const std::string door =
      "http://127.0.0.1:" + std::to_string(port_) + "/preview?id=" + FileRouteId(secret_.string());
  const std::string body = FormBody(
      {{"_action", "downloadSpeedCheck"},
       {"_param", R"({"action":"downloadSpeedCheck","url":)" + JsonQuote(door) + R"(,"fileSize":1048576})"}});
  RawHttpClient client(port_);
  const std::string reply = client.Exchange(
      "POST /speedcheck HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=B0undary\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_NE(reply.find(R"({"value":false,"error":10})"), std::string::npos) << reply;
  EXPECT_TRUE(WaitUntil([&] { return Logs().find(kRefusal) != std::string::npos; }, 60s));
}

}  // namespace
