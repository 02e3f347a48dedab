// The local WebSocket server on a free port, plain and TLS on the same port,
// driven by a Beast client: the envelope of the answers, messages that get
// none, the upgrade rule (only WebSocket upgrades of listed pages or local
// programs), and a stop that lets a later start bind the same port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <fcntl.h>

#include "server/WebsocketServer.h"
#include "server/WebsocketSession.h"
#include "tests/server/RawHttpClient.h"
#include "tests/server/WebsocketTestClient.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using velo::test::WebsocketTestClient;

namespace {

// Scheme, host and port all belong to the entry: the upgrade cases expect the same host on port
// 8001 to be refused.
constexpr char kListedOrigin[] = "http://page.test:8000";

// The exact answer to AskVersion with the same uuid. Tests use a different uuid per message, so an
// answer that belongs to another message does not match.
std::string Version(const std::string& uuid) {
  return R"({"uuid":")" + uuid + R"(","action":"version","result":{"success":true,"value":"2.4.5.550"}})";
}
// The uuid is pasted in unescaped. Case names serve as uuids too, so they must hold no quotes or
// backslashes.
std::string AskVersion(const std::string& uuid) { return R"({"action":"version","uuid":")" + uuid + R"("})"; }
const std::string kParseFailure = R"({"result":{"success":false}})";

// What the code writes to the standard error stream while it runs.
std::string StandardErrorOf(const std::function<void()>& work, const fs::path& file) {
  // Flushed before the switch so that earlier output still goes to the real stream.
  std::fflush(stderr);
  // The duplicate is the only way back to the real stream once descriptor 2 points at the file.
  const int saved = ::dup(STDERR_FILENO);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  // Descriptor 2 belongs to the whole process, so lines of the server's threads are caught as
  // well, but only those written before work returns.
  work();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return velo::test::ReadFile(file);
}

// Starts the shared server on a port chosen by the system for each test and releases it
// afterwards, so no test depends on a fixed port or on the server of the one before.
class WebsocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override { StartAt(0); }
  void TearDown() override { CWebsocketServer::ReleaseInstance(); }

  // Each call overwrites the same file; a running server is not affected, as it has been started
  // from the earlier text.
  fs::path WriteConf(int port) {
    const fs::path conf = root_.path() / "server.conf";
    velo::test::WriteFile(conf, "{\"websocket_server_port\":" + std::to_string(port) + ",\"allowed_origins\":[\"" +
                                    kListedOrigin + "\"]}");
    return conf;
  }
  // With port 0 the system chooses, and port_ takes the number the server really got. A failed
  // assertion leaves only this function, not the test that called it.
  void StartAt(int port) {
    const auto server = CWebsocketServer::GetInstance();
    server->Start(WriteConf(port).string());
    ASSERT_TRUE(server->Listening());
    port_ = server->port;
  }

  velo::test::ScopedVeloRoot root_;
  int port_ = 0;
};

// Runs each of its tests twice, with plain and with TLS clients, against a server that is started
// the same way both times.
class WebsocketServerBothKinds : public WebsocketServerTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool Tls() const { return GetParam(); }
};

struct MessageCase {
  const char* name;
  std::string message;
  bool binary;
  std::string answer;  // empty: no answer
};

// All cases share one connection. That is what checks the silent ones: an answer to a message that
// should get none would be read as the answer of the next case and fail there.
TEST_P(WebsocketServerBothKinds, AnswersEachMessageInTheEnvelopeOrNotAtAll) {
  const std::vector<MessageCase> cases = {
      {"version", AskVersion("u1"), false, Version("u1")},
      {"no uuid", R"({"action":"version"})", false, Version("")},
      {"uuid as a number", R"({"action":"version","uuid":7})", false, Version("7")},
      {"not JSON", "abc", false, kParseFailure},
      {"a number", "42", false, kParseFailure},
      {"blanks", "   ", false, kParseFailure},
      {"empty", "", false, kParseFailure},
      {"two objects", "{} {}", false, kParseFailure},
      {"empty object", "{}", false, ""},
      {"array", "[1]", false, ""},
      {"array holding a request", "[" + AskVersion("a") + "]", false, ""},
      {"name in another case", R"({"action":"Version","uuid":"c"})", false, ""},
      {"unknown action", R"({"action":"shutdown","uuid":"c"})", false, ""},
      {"state of an unknown transfer", R"({"action":"uploadState","uuid":"c","transferID":"t"})", false,
       R"({"uuid":"c","action":"uploadState","result":{"success":false}})"},
      {"after the silent ones", AskVersion("u2"), false, Version("u2")},
      {"binary", AskVersion("b1"), true, Version("b1")},
      // Invalid UTF-8 is dropped before parsing: "vers\xFFion" reads as
      // "version", a stray continuation byte in the uuid goes.
      {"invalid UTF-8", "{\"action\":\"vers\xFFion\",\"uuid\":\"u\x80" "3\"}", true, Version("u3")},
      {"text after binary", AskVersion("t1"), false, Version("t1")},
  };
  WebsocketTestClient page(port_, Tls(), {{"Origin", kListedOrigin}});
  ASSERT_TRUE(page.Open()) << page.UpgradeError();
  EXPECT_EQ(page.ServerHeader(), "velolink");
  for (const MessageCase& c : cases) {
    ASSERT_TRUE(page.Send(c.message, c.binary)) << c.name;
    // Nothing is read here, as waiting for an answer that should not come would only cost time;
    // the next read finds a stray one.
    if (c.answer.empty()) continue;
    std::string text;
    // Starts as the opposite of what is expected, so the check below cannot pass on a value that
    // was never set.
    bool binary = !c.binary;
    ASSERT_TRUE(page.Read(&text, &binary)) << c.name;
    EXPECT_EQ(text, c.answer) << c.name;
    EXPECT_EQ(binary, c.binary) << c.name << ": answered in the kind of the message";
  }
  // The silent ones at the end wrote nothing either.
  ASSERT_TRUE(page.Send(AskVersion("last")));
  EXPECT_EQ(page.Next(), Version("last"));
}

TEST_P(WebsocketServerBothKinds, AnHttpRequestWithoutUpgradeIsClosedUnanswered) {
  velo::test::RawHttpClient client(port_, Tls());
  ASSERT_TRUE(client.connected());
  // The origin is a listed one, so the missing upgrade is the only reason to refuse. An empty
  // result means that not even an HTTP error came back.
  EXPECT_EQ(client.Exchange("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + std::string(kListedOrigin) + "\r\n\r\n"),
            "");
  // The server goes on serving.
  WebsocketTestClient page(port_, Tls());
  ASSERT_TRUE(page.Open()) << page.UpgradeError();
  ASSERT_TRUE(page.Send(AskVersion("v")));
  EXPECT_EQ(page.Next(), Version("v"));
}

struct UpgradeCase {
  const char* name;
  WebsocketTestClient::Headers headers;
  bool opens;
};

// Each case opens a connection of its own. The referer counts by its origin at the beginning: a
// listed page's address with path and query passes, an unlisted one that merely contains the
// listed origin does not.
TEST_P(WebsocketServerBothKinds, UpgradesOnlyListedPagesAndLocalPrograms) {
  const std::string listed = kListedOrigin;
  const std::vector<UpgradeCase> cases = {
      {"listed origin", {{"Origin", listed}}, true},
      {"listed origin and a referer", {{"Origin", listed}, {"Referer", listed + "/app/"}}, true},
      {"referer of a listed page", {{"Referer", listed + "/app/index.html?x=1"}}, true},
      {"local program", {}, true},
      {"localhost by name", {{"Host", "localhost"}}, true},
      {"unlisted origin", {{"Origin", "http://evil.test"}}, false},
      {"listed name on another port", {{"Origin", "http://page.test:8001"}}, false},
      {"unlisted referer naming a listed one", {{"Referer", "http://evil.test/" + listed}}, false},
      {"origin null", {{"Origin", "null"}}, false},
      {"another host", {{"Host", "evil.test"}}, false},
      {"cross-site without origin", {{"Sec-Fetch-Site", "cross-site"}}, false},
  };
  for (const UpgradeCase& c : cases) {
    WebsocketTestClient page(port_, Tls(), c.headers);
    EXPECT_EQ(page.Open(), c.opens) << c.name << ": " << page.UpgradeError();
    if (!page.Open()) continue;
    // The case's name is the uuid, so the answer is tied to this very connection.
    ASSERT_TRUE(page.Send(AskVersion(c.name))) << c.name;
    EXPECT_EQ(page.Next(), Version(c.name));
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WebsocketServerBothKinds, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

TEST_F(WebsocketServerTest, AnUnlistedPageIsRefusedOnStandardError) {
  const std::string said = StandardErrorOf(
      [&] {
        WebsocketTestClient page(port_, false, {{"Origin", "http://evil.test"}});
        EXPECT_FALSE(page.Open());
      },
      root_.path() / "stderr.txt");
  // Searched for anywhere in the text, as other lines may have been written meanwhile.
  EXPECT_NE(said.find("upgrade: origin not in allowed_origins\n"), std::string::npos) << said;
}

TEST(WebsocketSessionOrigin, CompletesTheOneOfOriginAndRefererThatIsMissing) {
  struct Case {
    const char* name;
    std::string origin, referer, wantOrigin, wantReferer;
  };
  const std::vector<Case> cases = {
      {"referer with port, path and query", "", "https://host.test:8443/app/page?q=1", "https://host.test:8443",
       "https://host.test:8443/app/page?q=1"},
      {"origin only", "http://a.test", "", "http://a.test", "http://a.test"},
      {"referer without scheme", "", "host.test/app", "host.test", "host.test/app"},
      {"referer without slash", "", "host.test", "host.test", "host.test"},
      {"referer of scheme and host", "", "http://host.test", "http://host.test", "http://host.test"},
      {"both kept", "http://a.test", "http://b.test/x", "http://a.test", "http://b.test/x"},
      {"neither", "", "", "", ""},
  };
  // Taken by value because the call changes both strings in place.
  for (Case c : cases) {
    CWebsocketBaseSession::CompleteOriginAndReferer(c.origin, c.referer);
    EXPECT_EQ(c.origin, c.wantOrigin) << c.name;
    EXPECT_EQ(c.referer, c.wantReferer) << c.name;
  }
}

TEST_F(WebsocketServerTest, ReleaseStopsTheServerAndALaterStartServesTheSamePort) {
  // Copied, since StartAt writes port_ again and the comparison needs the old number.
  const int port = port_;
  WebsocketTestClient open(port, true);
  ASSERT_TRUE(open.Open()) << open.UpgradeError();
  ASSERT_TRUE(open.Send(AskVersion("before")));
  EXPECT_EQ(open.Next(), Version("before"));

  // A second start of a running server changes nothing.
  CWebsocketServer::GetInstance()->Start(WriteConf(1).string());
  // The configuration just written names port 1, so an unchanged port shows that the second start
  // did not take it up.
  EXPECT_EQ(CWebsocketServer::GetInstance()->port, port);

  // Released with a TLS page still connected; the time limit turns a stop that waits for the page
  // into a failure instead of a hang.
  ASSERT_TRUE(velo::test::FinishesWithin([] { CWebsocketServer::ReleaseInstance(); }, std::chrono::seconds(20)));
  // The open page's connection ended with the server.
  std::string text;
  EXPECT_FALSE(open.Read(&text, nullptr, std::chrono::seconds(5))) << text;

  // The same number is asked for this time, not 0, so the start succeeds only if the stop has
  // given the port back.
  StartAt(port);
  EXPECT_EQ(port_, port);
  for (const bool tls : {false, true}) {
    WebsocketTestClient page(port, tls);
    ASSERT_TRUE(page.Open()) << page.UpgradeError();
    ASSERT_TRUE(page.Send(AskVersion("after")));
    EXPECT_EQ(page.Next(), Version("after"));
  }
}

TEST_F(WebsocketServerTest, PagesOnEveryServerThreadAreAnsweredAndAStopEndsThemAll) {
  // Connections go to the server's threads in turn: one more page than
  // threads puts a page on each, and a second one on the first.
  std::vector<std::unique_ptr<WebsocketTestClient>> pages;
  // The <= makes it one page more than kThreadCount.
  for (int i = 0; i <= CWebsocketServerCore::kThreadCount; ++i) {
    // Every fifth page uses TLS, beginning with the first, so both kinds are open at once.
    pages.push_back(std::make_unique<WebsocketTestClient>(port_, i % 5 == 0));
    ASSERT_TRUE(pages.back()->Open()) << i << ": " << pages.back()->UpgradeError();
  }
  // All questions go out before any answer is read, so the pages are served side by side. The
  // index is the uuid, which would show an answer delivered to the wrong page.
  for (std::size_t i = 0; i < pages.size(); ++i) ASSERT_TRUE(pages[i]->Send(AskVersion(std::to_string(i))));
  for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(pages[i]->Next(), Version(std::to_string(i)));

  ASSERT_TRUE(velo::test::FinishesWithin([] { CWebsocketServer::ReleaseInstance(); }, std::chrono::seconds(20)));
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::string text;
    EXPECT_FALSE(pages[i]->Read(&text, nullptr, std::chrono::seconds(5))) << i << ": " << text;
  }
}

// The second server is an object of its own, because the shared instance is already running and
// would ignore another start.
TEST_F(WebsocketServerTest, APortInUseIsReportedAsABindFailure) {
  CWebsocketServer second;
  const std::string said =
      StandardErrorOf([&] { second.Start(WriteConf(port_).string()); }, root_.path() / "stderr.txt");
  EXPECT_FALSE(second.Listening());
  // The bind failure has to be the first thing written.
  EXPECT_EQ(said.rfind("bind: ", 0), 0u) << said;
  // After a failed bind the server must not go on to accept, which would add a second message that
  // hides the cause.
  EXPECT_EQ(said.find("accept"), std::string::npos) << said;
  // Stop is called although the start failed, and it must leave the first server, which holds the
  // port, untouched.
  second.Stop();
  // The first server still serves.
  WebsocketTestClient page(port_, false);
  ASSERT_TRUE(page.Open()) << page.UpgradeError();
  ASSERT_TRUE(page.Send(AskVersion("first")));
  EXPECT_EQ(page.Next(), Version("first"));
}

}  // namespace
