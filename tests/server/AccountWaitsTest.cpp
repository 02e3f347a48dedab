// No worker of the local HTTP server waits on one account: with the suite's
// server of 8 workers, the velotray stand-in as the account's tray (silent
// where a test says so) and many requests of this account waiting for it,
// another request is still answered at once. Dialogs are parked without a
// thread, at most 32 for an account, and a page that closes its connection
// frees its place; tray checks queued on the account's lane are bounded
// too; bodies (larger ones, ones sent slowly, ones the client sends only
// after "100 Continue") are read by the watcher, within the account's body
// budget.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server/AccountConnections.h"
#include "server/MongooseServer.h"
#include "server/ReplyTexts.h"
#include "server/ServerContext.h"
#include "service/VelosvcConfig.h"
#include "tests/server/MemoryConnection.h"
#include "tests/server/RawHttpClient.h"
#include "tests/tray/TrayFixture.h"
#include "tray/VelotrayManager.h"

namespace {

using namespace std::chrono_literals;
using velo::test::FormBody;
using velo::test::kTrayFixturePageOrigin;
using velo::test::RawHttpClient;
using velo::test::WaitUntil;

// Far above what an answer takes, far below what a held worker would wait
// (a tray exchange, a wait for a dialog).
constexpr auto kAnswerBound = 10s;
const std::string kPageHeaders = std::string("Host: 127.0.0.1\r\nOrigin: ") + kTrayFixturePageOrigin + "\r\n";

std::string PagePost(const std::string& action, const std::string& param, const std::string& more = "") {
  const std::string body = FormBody({{"_action", action}, {"_param", param}});
  return "POST /webpage HTTP/1.1\r\n" + kPageHeaders + more +
         "Content-Type: multipart/form-data; boundary=B0undary\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// A plain connection of this account whose request waits: sent now, its
// answer (if any) read later, closed when the object goes.
class PendingRequest {
 public:
  explicit PendingRequest(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) Close();
  }
  ~PendingRequest() { Close(); }
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;

  bool Send(const std::string& text) {
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < text.size()) {
      const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return fd_ >= 0;
  }
  // What has come so far, read without waiting.
  const std::string& Received() {
    char block[4096];
    for (;;) {
      pollfd ready{fd_, POLLIN, 0};
      if (fd_ < 0 || ::poll(&ready, 1, 0) != 1) break;
      const ssize_t n = ::recv(fd_, block, sizeof block, 0);
      if (n <= 0) break;
      received_.append(block, static_cast<std::size_t>(n));
    }
    return received_;
  }
  bool Answered() { return Received().find("\r\n\r\n") != std::string::npos; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string received_;
};

// This account's key in the server's tables.
long long ThisAccount() { return static_cast<long long>(::geteuid()); }

CServerContext& Context() { return *CMongooseServer::CurrentInstance()->context; }

class AccountWaits : public velo::test::TrayLinkFixture {
 protected:
  // Tray exchanges long enough for the pressure to hold while the test
  // looks, short enough that the last ones end soon after.
  AccountWaits() : TrayLinkFixture(3000) {}

  void StartUsersTray() {
    ASSERT_NE(CVelotrayManager::GetInstance()->GetTrayPort(false, wuser_), 0);
    ASSERT_EQ(Events("start").size(), 1u);
  }
  std::size_t TrayRequests(const std::string& action) const {
    std::size_t n = 0;
    for (const std::string& text : RequestTexts()) n += text.find("\"action\":\"" + action + "\"") != std::string::npos;
    return n;
  }
  // "version" over plain HTTP and TLS, each answered within the bound.
  void ExpectVersionAnswered(const std::string& when) {
    for (const bool tls : {false, true}) {
      const auto start = std::chrono::steady_clock::now();
      RawHttpClient client(tls ? sslPort_ : httpPort_, tls);
      EXPECT_EQ(client.Exchange(PagePost("version", "{}")),
                SuccessReplyText(kTrayFixturePageOrigin, "{\"value\":\"2.4.5.550\"}"))
          << when << " tls " << tls;
      EXPECT_LT(std::chrono::steady_clock::now() - start, kAnswerBound) << when << " tls " << tls;
    }
  }
};

TEST_F(AccountWaits, ParkedDialogsHoldNoWorkerAreBoundedAndGoWithTheirPage) {
  WriteScript(R"("actions":{"openFileDialog":{"silent":true}})");
  StartUsersTray();
  const auto dialog = [](int i) {
    return PagePost("openFileDialog", R"({"action":"openFileDialog","uuid":"P)" + std::to_string(i) + "\"}");
  };
  std::vector<std::unique_ptr<PendingRequest>> pages;
  for (std::size_t i = 0; i < CServerContext::kMaxParked; ++i) {
    pages.push_back(std::make_unique<PendingRequest>(httpPort_));
    ASSERT_TRUE(pages.back()->Send(dialog(static_cast<int>(i)))) << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return TrayRequests("openFileDialog") == CServerContext::kMaxParked; }, 30s))
      << TrayRequests("openFileDialog");
  ASSERT_TRUE(WaitUntil([&] { return Context().Parked(ThisAccount()) == CServerContext::kMaxParked; }, kAnswerBound));
  ExpectVersionAnswered("while the account's dialogs wait");

  // One more is refused at once, and never reaches the tray.
  {
    RawHttpClient client(httpPort_);
    EXPECT_EQ(client.Exchange(dialog(99)), FailureReplyText(kTrayFixturePageOrigin));
  }
  EXPECT_EQ(TrayRequests("openFileDialog"), CServerContext::kMaxParked);
  for (auto& page : pages) EXPECT_FALSE(page->Answered());

  // The pages go: what they held is free again, and the next dialog is
  // handed to the tray.
  pages.clear();
  ASSERT_TRUE(WaitUntil([&] { return Context().Parked(ThisAccount()) == 0; }, kAnswerBound))
      << Context().Parked(ThisAccount());
  PendingRequest next(httpPort_);
  ASSERT_TRUE(next.Send(dialog(100)));
  EXPECT_TRUE(WaitUntil([&] { return TrayRequests("openFileDialog") == CServerContext::kMaxParked + 1; }, 30s));
}

TEST_F(AccountWaits, AParkedDialogEndsAtItsBoundAndItsConnectionServesOn) {
  WriteScript(R"("actions":{"openFileDialog":{"silent":true}})");
  StartUsersTray();
  const auto config = CVelosvcConfig::GetInstance();
  const int previous = config->pageRequestWaitMs;
  config->pageRequestWaitMs = 500;
  RawHttpClient page(httpPort_);
  EXPECT_EQ(page.Exchange(PagePost("openFileDialog", R"({"action":"openFileDialog","uuid":"B1"})")),
            FailureReplyText(kTrayFixturePageOrigin));
  config->pageRequestWaitMs = previous;
  EXPECT_TRUE(WaitUntil([&] { return Context().Parked(ThisAccount()) == 0; }, kAnswerBound));
  // The connection is the watcher's again: its next request is served.
  EXPECT_EQ(page.Exchange(PagePost("version", "{}")),
            SuccessReplyText(kTrayFixturePageOrigin, "{\"value\":\"2.4.5.550\"}"));
}

TEST_F(AccountWaits, TrayChecksQueuedOnTheAccountsLockHoldNoWorkerAndAreBounded) {
  WriteScript(R"("actions":{"checkImageFile":{"silent":true}})");
  StartUsersTray();
  // A file the service cannot see: the tray is asked, and never answers.
  const std::string check = PagePost("checkImageFile", R"({"action":"checkImageFile","path":"/no/such/file.png"})");
  const std::size_t running = CAccountLanes::kThreadsPerAccount;
  const std::size_t queued = CAccountLanes::kQueuedPerAccount;
  const std::size_t refused = 6;
  std::vector<std::unique_ptr<PendingRequest>> pages;
  for (std::size_t i = 0; i < running + queued + refused; ++i) {
    pages.push_back(std::make_unique<PendingRequest>(httpPort_));
    ASSERT_TRUE(pages.back()->Send(check)) << i;
  }
  // The ones past the bound are answered at once, as failed; the others
  // wait on the account's lane, the first of them in its exchange.
  const auto answered = [&] {
    std::size_t n = 0;
    for (auto& page : pages) n += page->Answered();
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return answered() >= refused; }, kAnswerBound)) << answered();
  ASSERT_TRUE(WaitUntil([&] { return TrayRequests("checkImageFile") >= 1; }, 30s));
  EXPECT_EQ(Context().Lanes().Running(ThisAccount()), running);
  EXPECT_GE(Context().Lanes().Waiting(ThisAccount()), queued - 1);
  std::size_t failures = 0;
  for (auto& page : pages)
    failures += page->Received().rfind(FailureReplyText(kTrayFixturePageOrigin), 0) == 0;
  EXPECT_GE(failures, refused);
  ExpectVersionAnswered("while the account's checks wait");

  // The pages go: their queued checks are taken back and never asked.
  const std::size_t asked = TrayRequests("checkImageFile");
  pages.clear();
  EXPECT_TRUE(WaitUntil([&] { return Context().Lanes().Waiting(ThisAccount()) == 0; }, kAnswerBound));
  EXPECT_LE(TrayRequests("checkImageFile"), asked + running);
}

// A raw request whose body goes out as the test says.
struct BodyCase {
  const char* name;
  bool tls;
  bool expectContinue;
};

// A request on a TLS or plain connection, its parts sent one at a time.
class SlowRequest {
 public:
  SlowRequest(int port, bool tls) : tls_(tls) {
    using tcp = boost::asio::ip::tcp;
    const tcp::endpoint at(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    boost::system::error_code ec;
    if (tls_) {
      secure_.emplace(io_, context_);
      secure_->next_layer().connect(at, ec);
      if (!ec) secure_->handshake(boost::asio::ssl::stream_base::client, ec);
    } else {
      plain_.emplace(io_);
      plain_->connect(at, ec);
    }
    ok_ = !ec;
  }
  bool Send(const std::string& text) {
    boost::system::error_code ec;
    if (!ok_) return false;
    if (tls_)
      boost::asio::write(*secure_, boost::asio::buffer(text), ec);
    else
      boost::asio::write(*plain_, boost::asio::buffer(text), ec);
    return !ec;
  }
  // Reads until the text holds `until`, bounded.
  std::string ReadUntil(const std::string& until) {
    std::string in;
    const auto deadline = std::chrono::steady_clock::now() + kAnswerBound;
    auto& socket = tls_ ? secure_->next_layer() : *plain_;
    while (ok_ && in.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{socket.native_handle(), POLLIN, 0};
      if ((!tls_ || ::SSL_pending(secure_->native_handle()) == 0) && ::poll(&ready, 1, 100) != 1) continue;
      char block[4096];
      boost::system::error_code ec;
      const std::size_t n = tls_ ? secure_->read_some(boost::asio::buffer(block), ec)
                                 : plain_->read_some(boost::asio::buffer(block), ec);
      if (ec) break;
      in.append(block, n);
    }
    return in;
  }

 private:
  const bool tls_;
  bool ok_ = false;
  boost::asio::io_context io_;
  boost::asio::ssl::context context_{boost::asio::ssl::context::tls_client};
  std::optional<boost::asio::ip::tcp::socket> plain_;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> secure_;
};

std::string BodyHeader(std::size_t length, bool expectContinue) {
  return "POST /webpage HTTP/1.1\r\n" + kPageHeaders + (expectContinue ? "Expect: 100-continue\r\n" : "") +
         "Content-Type: multipart/form-data; boundary=B0undary\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

TEST_F(AccountWaits, BodiesOfAnySizeOrPaceAreReadByTheWatcher) {
  // The version form with a field just over 1 MiB.
  const std::string body =
      FormBody({{"_action", "version"}, {"_param", "{}"}, {"padding", std::string((1 << 20) + 1, 'p')}});
  const std::string answer = SuccessReplyText(kTrayFixturePageOrigin, "{\"value\":\"2.4.5.550\"}");
  const BodyCase cases[] = {{"plain", false, false},
                            {"plain, 100-continue", false, true},
                            {"tls", true, false},
                            {"tls, 100-continue", true, true}};
  for (const BodyCase& c : cases) {
    // Many of this account's requests whose bodies come slowly (or not at
    // all, where the client waits for leave) hold no worker.
    std::vector<std::unique_ptr<SlowRequest>> slow;
    for (int i = 0; i < 20; ++i) {
      slow.push_back(std::make_unique<SlowRequest>(c.tls ? sslPort_ : httpPort_, c.tls));
      ASSERT_TRUE(slow.back()->Send(BodyHeader(body.size(), c.expectContinue) + (c.expectContinue ? "" : "-")))
          << c.name;
    }
    if (c.expectContinue) EXPECT_EQ(slow.back()->ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n") << c.name;
    ExpectVersionAnswered(c.name);
    // The whole body, sent after the leave where the client asks for it.
    SlowRequest whole(c.tls ? sslPort_ : httpPort_, c.tls);
    ASSERT_TRUE(whole.Send(BodyHeader(body.size(), c.expectContinue))) << c.name;
    if (c.expectContinue) EXPECT_EQ(whole.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n") << c.name;
    ASSERT_TRUE(whole.Send(body)) << c.name;
    EXPECT_EQ(whole.ReadUntil("}"), answer) << c.name;
  }
}

TEST_F(AccountWaits, AnAccountsBodiesStayWithinTheirBudget) {
  // Four of the largest bodies a page may send fit the budget; a fifth is
  // refused at once, before its body is read.
  const std::size_t largest = 63u << 20;
  const std::size_t fit = CAccountConnections::kMaxBodyBytes / largest;
  std::vector<std::unique_ptr<PendingRequest>> held;
  for (std::size_t i = 0; i < fit; ++i) {
    held.push_back(std::make_unique<PendingRequest>(httpPort_));
    ASSERT_TRUE(held.back()->Send(BodyHeader(largest, false) + "--B0undary\r\n"));
  }
  const CAccountConnections& accounts = Context().Accounts();
  ASSERT_TRUE(WaitUntil([&] { return accounts.BodyBytes(ThisAccount()) == fit * largest; }, kAnswerBound))
      << accounts.BodyBytes(ThisAccount());
  PendingRequest refused(httpPort_);
  ASSERT_TRUE(refused.Send(BodyHeader(largest, false) + "--B0undary\r\n"));
  EXPECT_TRUE(WaitUntil([&] { return refused.Answered(); }, kAnswerBound));
  EXPECT_EQ(refused.Received().rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << refused.Received();
  ExpectVersionAnswered("while the account's budget is spent");
  // Bodies that went give their bytes back.
  held.clear();
  EXPECT_TRUE(WaitUntil([&] { return accounts.BodyBytes(ThisAccount()) == 0; }, kAnswerBound));
}

}  // namespace
