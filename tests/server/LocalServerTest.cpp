// The local HTTP server with raw requests on free ports: origins and Host,
// the "/webpage" version answer, methods, paths, bodies, TLS with the kept
// certificate, and stop and start again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/MongooseServer.h"
#include "server/ReplyTexts.h"
#include "server/ServerCertificate.h"
#include "tests/server/RawHttpClient.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using velo::test::CanConnect;
using velo::test::RawHttpClient;
using velo::test::WebpagePost;

namespace {

// Configure puts this origin on the allowed list, and the reply builders get the same text, so a
// reply must name exactly the origin that was listed.
constexpr char kListed[] = "http://page.test:8000";
const std::string kVersionBody = "{\"value\":\"2.4.5.550\"}";

// Each test starts with a server of its own under a fresh root, with 4 workers and system-chosen
// ports. The server is a process-wide instance, so a test that needs another configuration or
// damaged files releases it first, then calls Configure and Start again. http_ and https_ are read
// once in SetUp: after a restart they hold good only if Configure was given those same numbers.
class LocalServer : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = root_.path() / "server.conf";
    // Port 0 lets the system pick a free port, so tests don't collide with other programs. The
    // real numbers are known only after Start, which is why they are read back from the server
    // below.
    Configure("0", "0");
    ASSERT_TRUE(CMongooseServer::GetInstance()->Start(conf_.string()));
    const auto server = CMongooseServer::GetInstance();
    http_ = std::stoi(server->listeningPort);
    https_ = std::stoi(server->tlsPort);
  }
  void TearDown() override { CMongooseServer::ReleaseInstance(); }

  // Only writes the file; the tests call Start afterwards to have it read. "null" is on the list
  // so that the "origin null" case shows it refused even when listed. With fallback_ports false, a
  // taken port has to fail the start.
  void Configure(const std::string& http, const std::string& https) {
    velo::test::WriteFile(conf_, "{\"listening_ports\":\"" + http + "\",\"ssl_port\":\"" + https +
                                     "\",\"num_threads\":\"4\",\"fallback_ports\":false,"
                                     "\"allowed_origins\":[\"" +
                                     kListed + "\",\"null\"]}");
  }
  // Opens a new connection for each request, so no case depends on what an earlier one left
  // behind.
  std::string Ask(const std::string& request, bool tls = false) {
    RawHttpClient client(tls ? https_ : http_, tls);
    return client.Exchange(request);
  }

  velo::test::ScopedVeloRoot root_;
  fs::path conf_;
  int http_ = 0, https_ = 0;
};

TEST_F(LocalServer, VersionIsAnsweredByTheOriginRules) {
  // The port here is 0, which is not the server's, and the "localhost" case names 5033: the
  // replies must depend on the host's name and not on its port.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(0) + "\r\n";
  struct Case {
    const char* name;
    std::string headers;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"listed origin", host + "Origin: " + kListed + "\r\n", SuccessReplyText(kListed, kVersionBody)},
      {"listed referer", host + "Referer: " + kListed + "/app/page.html\r\n", SuccessReplyText(kListed, kVersionBody)},
      {"no headers: a local program", host, SuccessReplyText("", kVersionBody)},
      {"no Host at all", "", SuccessReplyText("", kVersionBody)},
      {"localhost", "Host: LocalHost:5033\r\nOrigin: " + std::string(kListed) + "\r\n",
       SuccessReplyText(kListed, kVersionBody)},
      {"unlisted origin", host + "Origin: http://evil.test\r\n", kPlainFailureReplyText},
      {"unlisted referer", host + "Referer: http://evil.test/x\r\n", kPlainFailureReplyText},
      {"origin null", host + "Origin: null\r\n", kPlainFailureReplyText},
      {"listed origin differing in case", host + "Origin: HTTP://page.test:8000\r\n", kPlainFailureReplyText},
      {"hidden referrer of a page", host + "Sec-Fetch-Site: cross-site\r\n", kPlainFailureReplyText},
      {"same-origin fetch", host + "Sec-Fetch-Site: none\r\n", SuccessReplyText("", kVersionBody)},
      {"foreign host", "Host: evil.test:5033\r\nOrigin: " + std::string(kListed) + "\r\n", kForbiddenHostReplyText},
      {"foreign host ending in a loopback name", "Host: 127.0.0.1.evil.test\r\n", kForbiddenHostReplyText},
  };
  for (const Case& c : cases) EXPECT_EQ(Ask(WebpagePost("version", c.headers)), c.reply) << c.name;
}

TEST_F(LocalServer, MethodsPathsAndBodies) {
  const std::string listed = std::string("Host: 127.0.0.1\r\nOrigin: ") + kListed + "\r\n";
  // Unlike the table of the origin rules, a case here holds the whole request, so that the method,
  // path and framing can vary too.
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  };
  // 614,400 bytes in one field ahead of a normal answer: a large body within the limit must be
  // taken in whole.
  const std::string bigField(600 * 1024, 'b');
  // "POST /webpage" is 13 characters, so replace(0, 13, ...) swaps just the method and path for
  // ones with a query. 67108865 is 64 * 1024 * 1024 + 1, one byte above the limit; that case sends
  // only the first line of its body, so the reply must come from the announced length without
  // waiting for the rest.
  const std::vector<Case> cases = {
      {"preflight", "OPTIONS /anything HTTP/1.1\r\n" + listed + "\r\n", PreflightReplyText(kListed)},
      {"unlisted preflight", "OPTIONS /webpage HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.test\r\n\r\n",
       kPlainFailureReplyText},
      {"delete", "DELETE /webpage HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", kMethodNotAllowedReplyText},
      {"path case", "POST /Webpage HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", kNotFoundReplyText},
      {"no such route", "GET /info/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", kNotFoundReplyText},
      {"query string", WebpagePost("version", listed).replace(0, 13, "POST /webpage?x=1"),
       SuccessReplyText(kListed, kVersionBody)},
      {"GET /webpage", "GET /webpage HTTP/1.1\r\n" + listed + "\r\n", FailureReplyText(kListed)},
      {"unknown action", WebpagePost("Version", listed), FailureReplyText(kListed)},
      {"action with a blank", WebpagePost("version ", listed), FailureReplyText(kListed)},
      {"upload naming no action", WebpagePost("upload", listed), SuccessReplyText(kListed, R"({"value":true})")},
      {"immediateOpen naming no action", WebpagePost("immediateOpen", listed),
       SuccessReplyText(kListed, R"({"value":false})")},
      {"600 KiB body", WebpagePost("version", listed, bigField), SuccessReplyText(kListed, kVersionBody)},
      {"Content-Length x", "POST /webpage HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: x\r\n\r\n",
       FailureReplyText("")},
      {"above 64 MiB", "POST /webpage HTTP/1.1\r\n" + listed + "Content-Length: 67108865\r\n\r\n--B0undary\r\n",
       FailureReplyText(kListed)},
  };
  for (const Case& c : cases) EXPECT_EQ(Ask(c.request), c.reply) << c.name;
}

// A request the server cannot read as HTTP is judged as any other by what
// could be read of it: the listed page gets the failure reply with its CORS
// lines, wherever its Origin stands among the headers.
TEST_F(LocalServer, AnUnreadableRequestGetsTheRoutersFailureReply) {
  const std::string origin = std::string("Origin: ") + kListed + "\r\n";
  // A length that is no number makes the request unreadable at this line; placing it before or
  // after the origin shows whether later headers still count.
  const std::string bad = "Content-Length: x\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  };
  // "two lengths" is unreadable for another reason, two values that contradict each other. The
  // host rule still goes first: the foreign host gets the forbidden reply although a listed origin
  // follows it. The last case has no origin, and its route decides: "/webpage" in the same state
  // answers with FailureReplyText("") in the table of the test above.
  const std::vector<Case> cases = {
      {"origin before", "POST /webpage HTTP/1.1\r\nHost: 127.0.0.1\r\n" + origin + bad + "\r\n",
       FailureReplyText(kListed)},
      {"origin after", "POST /webpage HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bad + origin + "\r\n",
       FailureReplyText(kListed)},
      {"referer after", "POST /speedcheck HTTP/1.1\r\n" + bad + "Host: 127.0.0.1\r\nReferer: " + kListed +
                            "/app/page.html\r\n\r\n",
       FailureReplyText(kListed)},
      {"two lengths", "POST /webpage HTTP/1.1\r\nHost: 127.0.0.1\r\n" + origin +
                          "Content-Length: 1\r\nContent-Length: 2\r\n\r\n",
       FailureReplyText(kListed)},
      {"unlisted origin", "POST /webpage HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bad + "Origin: http://evil.test\r\n\r\n",
       kPlainFailureReplyText},
      {"foreign host", "POST /webpage HTTP/1.1\r\n" + bad + "Host: evil.test\r\n" + origin + "\r\n",
       kForbiddenHostReplyText},
      {"the tray's route", "POST /response HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bad + "\r\n", kPlainFailureReplyText},
  };
  for (const Case& c : cases) EXPECT_EQ(Ask(c.request), c.reply) << c.name;
}

TEST_F(LocalServer, AClientThatExpectsContinueGetsItBeforeTheAnswer) {
  RawHttpClient client(http_);
  std::string request = WebpagePost("version", "Host: 127.0.0.1\r\nExpect: 100-continue\r\n");
  // The 4 skips the blank line's "\r\n\r\n", so the first part ends exactly where the body starts.
  // The body is held back until the interim reply has come, as an expecting client does.
  const std::size_t bodyAt = request.find("\r\n\r\n") + 4;
  EXPECT_EQ(client.Exchange(request.substr(0, bodyAt)), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(client.Exchange(request.substr(bodyAt)), SuccessReplyText("", kVersionBody));
}

TEST_F(LocalServer, KeepsConnectionsAliveAcrossRequests) {
  // One client is one connection, so the three rounds pass only if the server leaves it open after
  // each answer.
  RawHttpClient client(http_);
  const std::string request = WebpagePost("version", "Host: 127.0.0.1\r\n");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Exchange(request), SuccessReplyText("", kVersionBody)) << i;
  // Two requests written at once are answered in order.
  const std::string both = client.Exchange(request + "DELETE / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Exchange hands back one reply at a time, so the second is still to come; the empty Exchange
  // below sends nothing and just reads it.
  EXPECT_EQ(both, SuccessReplyText("", kVersionBody));
  EXPECT_EQ(client.Exchange(""), kMethodNotAllowedReplyText);
}

TEST_F(LocalServer, ServesTlsWithTheKeptCertificate) {
  RawHttpClient client(https_, true);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.Exchange(WebpagePost("version", std::string("Host: 127.0.0.1\r\nOrigin: ") + kListed + "\r\n")),
            SuccessReplyText(kListed, kVersionBody));
  // Compared as text: the file must hold the certificate's PEM and nothing else, for the
  // comparison with what openssl prints to hold as well.
  const std::string kept = velo::test::ReadFile(ServerCertificatePath());
  EXPECT_EQ(client.PeerCertificatePem(), kept);
  // Masking with perms::all leaves the nine access bits, which must be exactly 0600: the private
  // key is for the owner alone.
  EXPECT_EQ(fs::status(ServerKeyPath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // openssl's own client meets the same certificate.
  const auto result = velo::test::RunProcess(
      "/bin/sh", {"-c", "openssl s_client -connect 127.0.0.1:" + std::to_string(https_) +
                            " </dev/null 2>/dev/null | openssl x509"});
  EXPECT_EQ(result.output, kept);

  // A restart keeps the pair.
  const std::string key = velo::test::ReadFile(ServerKeyPath());
  // The key's text was read before this, while the first server ran. The file still says port 0,
  // so the new server may listen elsewhere and http_ and https_ are not used after it.
  CMongooseServer::ReleaseInstance();
  ASSERT_TRUE(CMongooseServer::GetInstance()->Start(conf_.string()));
  EXPECT_EQ(velo::test::ReadFile(ServerKeyPath()), key);
  EXPECT_EQ(velo::test::ReadFile(ServerCertificatePath()), kept);
}

TEST_F(LocalServer, ADamagedKeyLeavesTlsFailingWhileHttpServes) {
  // Stopped first, so that the damaged key is what the next Start finds.
  CMongooseServer::ReleaseInstance();
  velo::test::WriteFile(ServerKeyPath(), "not a key");
  const std::string certificate = velo::test::ReadFile(ServerCertificatePath());
  // The old numbers are written as fixed ports because the checks below still use http_ and
  // https_.
  Configure(std::to_string(http_), std::to_string(https_));
  ASSERT_TRUE(CMongooseServer::GetInstance()->Start(conf_.string()));
  EXPECT_EQ(Ask(WebpagePost("version", "Host: 127.0.0.1\r\n")), SuccessReplyText("", kVersionBody));
  // A TLS client counts as connected only here if a handshake succeeds, which needs the key; HTTP
  // on the other port has just answered.
  EXPECT_FALSE(RawHttpClient(https_, true).connected());
  EXPECT_EQ(velo::test::ReadFile(ServerKeyPath()), "not a key") << "never replaced";
  EXPECT_EQ(velo::test::ReadFile(ServerCertificatePath()), certificate);
}

TEST_F(LocalServer, ListensOnLoopbackOnlyAndStopsAndStartsAgainAtOnce) {
  const auto server = CMongooseServer::GetInstance();
  // The TLS port is marked by a trailing "s": ports 40001 and 40002 give "40001, 40002s".
  EXPECT_EQ(server->listeningPorts, std::to_string(http_) + ", " + std::to_string(https_) + "s");
  EXPECT_TRUE(server->Start(conf_.string())) << "a second Start";
  const auto listening = velo::test::RunProcess("/bin/sh", {"-c", "ss -ltnH"});
  for (const int port : {http_, https_}) {
    std::istringstream lines(listening.output);
    int found = 0;
    for (std::string line; std::getline(lines, line);) {
      // The blank after the number keeps a port from matching a longer one: ":4000 " is not found
      // in ":40001 ".
      if (line.find(":" + std::to_string(port) + " ") == std::string::npos) continue;
      ++found;
      EXPECT_NE(line.find("127.0.0.1:" + std::to_string(port) + " "), std::string::npos) << line;
    }
    // Exactly one line for the port, whatever its address: this rules out a further listener on
    // another address, and one added by the second Start.
    EXPECT_EQ(found, 1) << port << "\n" << listening.output;
  }
  // A connection that stays open does not hold the stop.
  RawHttpClient idle(http_);
  ASSERT_TRUE(idle.connected());
  CMongooseServer::ReleaseInstance();
  EXPECT_FALSE(CanConnect(http_));
  EXPECT_FALSE(CanConnect(https_));
  // The server has closed the connection, so the request gets no reply and Exchange returns an
  // empty text.
  EXPECT_EQ(idle.Exchange(WebpagePost("version", "")), "");

  // Fixed numbers make Start bind the very ports just released, which connections still winding
  // down on them must not prevent.
  Configure(std::to_string(http_), std::to_string(https_));
  ASSERT_TRUE(CMongooseServer::GetInstance()->Start(conf_.string()));
  EXPECT_EQ(Ask(WebpagePost("version", "")), SuccessReplyText("", kVersionBody));
}

TEST_F(LocalServer, ATakenConfiguredPortFailsTheStart) {
  CMongooseServer::ReleaseInstance();
  RawHttpClient keep(http_);  // nothing listens now
  EXPECT_FALSE(keep.connected());
  // Another program on the configured port.
  Configure("0", "0");
  ASSERT_TRUE(CMongooseServer::GetInstance()->Start(conf_.string()));
  const std::string taken = CMongooseServer::GetInstance()->listeningPort;
  // Made directly, because GetInstance would return the server already running; that one plays the
  // other program holding the port.
  const auto other = boost::shared_ptr<CMongooseServer>(new CMongooseServer);
  // Only the HTTP port is taken, the TLS port being free to choose, so the failure can come from
  // nothing but the conflict.
  Configure(taken, "0");
  EXPECT_FALSE(other->Start(conf_.string()));
  // The configured number stands after the failure: the server has not moved to another port, and
  // no context is left behind.
  EXPECT_EQ(other->listeningPort, taken);
  EXPECT_FALSE(other->context);
}

}  // namespace
