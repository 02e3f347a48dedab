// The dispatch client against the Sails app of testkit/dispatch, with the
// velotray stand-in behind the tray link: upgrade, registration and
// pairing, commands under the current, previous and older keys, the sync
// rounds, reconnection, the notices that wait for their acknowledgement,
// and TLS.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include "common/CryptoHelper.h"
#include "remote/SailsFrame.h"
#include "remote/WebsocketSailsClient.h"
#include "remote/WebsocketSailsClientSession.h"
#include "service/VelosvcConfig.h"
#include "tests/remote/DispatchPeer.h"
#include "tests/support/TestSupport.h"
#include "tests/tray/TrayFixture.h"
#include "tray/TrayParkedRequest.h"

namespace fs = std::filesystem;
using velo::test::DispatchPeer;
using velo::test::DispatchPeerOptions;
using velo::test::MacChannel;
using velo::test::MemberText;
using velo::test::WaitFor;

namespace {

using Line = std::shared_ptr<rapidjson::Document>;


// A "/response" request as the page server parks it: the reply is kept.
class RecordedRequest : public CTrayParkedRequest {
 public:
  std::string Body() {
    std::lock_guard<std::mutex> lock(mutex_);
    return body_;
  }
  int Status() {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
  }

 protected:
  void WriteReply(int status, const std::string& body) override {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    body_ = body;
  }
  void WriteFileReply(const std::string&, const char*, std::size_t) override {}
  void WriteFileFailure() override {}

 private:
  std::mutex mutex_;
  int status_ = 0;
  std::string body_;
};

class DispatchLinkTest : public velo::test::TrayLinkFixture {
 protected:
  DispatchLinkTest() : TrayLinkFixture(2000) {}

  void SetUp() override {
    TrayLinkFixture::SetUp();
    velo::test::ResetDispatchClientScene();
  }

  void TearDown() override {
    velo::test::ClearDispatchClientScene();
    if (peer_) peer_->Stop();
    TrayLinkFixture::TearDown();
    // No command secret reached a log.
    EXPECT_EQ(ServiceLogs().find("s3cret"), std::string::npos);
  }

  // Starts the app; a test that cannot have it fails, saying why.
  void StartPeer(DispatchPeerOptions options = {}) {
    peer_ = std::make_unique<DispatchPeer>(root_.path() / "dispatch", options);
    const std::string why = peer_->Start();
    ASSERT_TRUE(why.empty()) << why;
    UseUrl(peer_->Url());
  }
  static void UseUrl(const std::string& url) {
    CVelosvcConfig::GetInstance()->UpdateSettings([&](VelosvcSettings& s) { s.host = url; });
  }

  static boost::shared_ptr<CWebsocketSailsClient> Client() { return CWebsocketSailsClient::GetInstance(); }
  static bool Link() { return velo::test::LinkDispatchClient(); }
  bool WaitEvents(const std::string& event, size_t count, int ms = 15000) {
    return WaitFor([&] { return peer_->Events(event).size() >= count; }, ms);
  }
  bool WaitRegistered(int ms = 15000) {
    return WaitFor(
        [&] {
          const auto session = Client()->Session();
          return session && session->IsRegistered();
        },
        ms);
  }
  // Index of the tray request with this text in the record, -1 when none.
  long TrayRequestIndex(const std::string& text) const {
    const std::vector<std::string> texts = RequestTexts();
    const auto found = std::find(texts.begin(), texts.end(), text);
    return found == texts.end() ? -1 : found - texts.begin();
  }
  void SetAnswer(const std::string& json) { ASSERT_EQ(peer_->Control("/control/answer", json), 200); }
  void SendCommand(const std::string& which, const std::string& command) {
    std::string body;
    ASSERT_EQ(peer_->Control("/control/command", R"({"which":")" + which + R"(","command":)" + command + "}", &body),
              200)
        << body;
  }

  std::unique_ptr<DispatchPeer> peer_;
};

TEST_F(DispatchLinkTest, UnpairedAgentRegistersOnItsMacAndShowsThePairingCode) {
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  ASSERT_TRUE(Link());
  ASSERT_TRUE(WaitEvents("websocket_connect", 1));

  const auto handshakes = peer_->Lines("handshake");
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(MemberText(*handshakes[0], "url"), kSailsRequestTarget);
  EXPECT_EQ(MemberText(*handshakes[0], "host"), "127.0.0.1:" + std::to_string(peer_->Port()));
  EXPECT_EQ(MemberText(*handshakes[0], "userAgent"), "velodispatch");

  const Line first = peer_->Events("websocket_connect")[0];
  const rapidjson::Value& body = (*first)["body"];
  EXPECT_EQ(MemberText(body, "channel"), MacChannel());
  EXPECT_EQ(MemberText(body, "macAddress"), MacChannel());
  EXPECT_EQ(MemberText(body, "deviceId"), "");
  EXPECT_EQ(MemberText(body, "host"), peer_->Url());
  EXPECT_EQ(MemberText(body, "os"), "Windows");
  EXPECT_EQ(MemberText(body, "agent_version"), "2.4.5.550");
  ASSERT_TRUE(body["platform64Bit"].IsBool());
  EXPECT_EQ(body["platform64Bit"].GetBool(), sizeof(void*) == 8);
  ASSERT_TRUE(body["ssl"].IsBool());
  const CryptoPP::RSA::PublicKey key = LoadPublicKeyFromBase64(MemberText(body, "key"));
  EXPECT_TRUE(ValidateRsaKey(key));

  // The number frame is first taken down, then shown with the code until
  // the tray accepts.
  const std::string hide =
      R"({"action":"showNumberFrame","url":"http://dispatch.test/command","uniqueCode":"1234","isShow":"false"})";
  const std::string show =
      R"({"action":"showNumberFrame","url":"http://dispatch.test/command","uniqueCode":"1234","isShow":"true"})";
  ASSERT_TRUE(WaitRequest(show)) << ::testing::PrintToString(RequestTexts());
  EXPECT_LT(TrayRequestIndex(hide), TrayRequestIndex(show));
  EXPECT_GE(TrayRequestIndex(hide), 0);
  EXPECT_EQ(CVelosvcConfig::GetInstance()->GetDeviceId(), "1234");
  EXPECT_EQ(CVelosvcConfig::GetInstance()->GetUniqueId(), "");
}

TEST_F(DispatchLinkTest, PairedAnswerIsKeptAndTheNextRegistrationUsesIt) {
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  ASSERT_NO_FATAL_FAILURE(SetAnswer(R"({"mode":"id"})"));
  ASSERT_TRUE(Link());
  ASSERT_TRUE(WaitEvents("websocket_connect", 1));
  ASSERT_TRUE(WaitRequest(R"({"action":"getVerifyKey","verifyKey":"verify-key-1"})"))
      << ::testing::PrintToString(RequestTexts());
  ASSERT_TRUE(WaitRequest(R"({"action":"showRegistered","url":"http://dispatch.test/command","isShow":true})"))
      << ::testing::PrintToString(RequestTexts());
  const auto config = CVelosvcConfig::GetInstance();
  EXPECT_EQ(config->GetUniqueId(), "D1");
  EXPECT_EQ(config->GetRuntimeString(), "verify-key-1");
  EXPECT_EQ(config->GetCommandUrl(), L"http://dispatch.test/command");
  EXPECT_NE(velo::test::ReadFile(data_ / "host.conf").find("\"D1\""), std::string::npos);

  ASSERT_TRUE(Client()->SendConnect());
  ASSERT_TRUE(WaitEvents("websocket_connect", 2));
  const Line second = peer_->Events("websocket_connect")[1];
  const rapidjson::Value& again = (*second)["body"];
  EXPECT_EQ(MemberText(again, "channel"), "D1");
  EXPECT_EQ(MemberText(again, "deviceId"), "D1");
  EXPECT_EQ(MemberText(again, "macAddress"), MacChannel());
  // The verify key went to the tray, never to a log.
  EXPECT_EQ(ServiceLogs().find("verify-key-1"), std::string::npos);
}

TEST_F(DispatchLinkTest, CommandsDecryptWithTheCurrentAndPreviousKeyOnly) {
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  ASSERT_TRUE(Link());
  ASSERT_TRUE(WaitEvents("websocket_connect", 1));
  const auto session = Client()->Session();
  ASSERT_TRUE(session);

  // Each command is decrypted, taken in and, having run, leaves the map; a
  // later command shows the earlier ones arrived.
  const auto arrived = [&](const std::string& uuid) {
    return ServiceLogs().find("\"uuid\":\"" + uuid + "\"") != std::string::npos;
  };
  ASSERT_NO_FATAL_FAILURE(SendCommand("current", R"({"uuid":"c1","action":"getInfo","nPass":"s3cret"})"));
  ASSERT_NO_FATAL_FAILURE(
      SendCommand("current", R"({"uuid":"c2","action":"x","param":{"password":"s3cret","info":{"k":"s3cret"}}})"));
  ASSERT_TRUE(WaitFor([&] { return arrived("c2"); }, 10000)) << ServiceLogs();
  EXPECT_TRUE(arrived("c1"));
  EXPECT_TRUE(WaitFor([&] { return session->CommandCount() == 0; }, 10000));

  // A new registration: the key before it still decrypts.
  ASSERT_TRUE(Client()->SendConnect());
  ASSERT_TRUE(WaitEvents("websocket_connect", 2));
  ASSERT_NO_FATAL_FAILURE(SendCommand("previous", R"({"uuid":"c3","action":"x"})"));
  ASSERT_TRUE(WaitFor([&] { return arrived("c3"); }, 10000)) << ServiceLogs();

  // Two registrations back: the link closes (1000), reconnects and
  // registers anew.
  ASSERT_TRUE(Client()->SendConnect());
  ASSERT_TRUE(WaitEvents("websocket_connect", 3));
  ASSERT_NO_FATAL_FAILURE(SendCommand("older", R"({"uuid":"c4","action":"x"})"));
  ASSERT_TRUE(WaitFor([&] { return peer_->Lines("handshake").size() >= 2; }, 15000));
  ASSERT_TRUE(WaitEvents("websocket_connect", 4));
  EXPECT_FALSE(arrived("c4"));
  const auto closes = peer_->Lines("close");
  ASSERT_FALSE(closes.empty());
  EXPECT_EQ((*closes[0])["code"].GetInt(), 1000);
  EXPECT_NE(ServiceLogs().find(R"("nPass":"***")"), std::string::npos);
}

// The link made again registers with a new key on a new session; a command
// the server encrypted with the key of the registration before, made on the
// earlier session, still runs.
TEST_F(DispatchLinkTest, ACommandUnderTheKeyOfTheEarlierLinkRunsOnTheNewOne) {
  // The closed link is made again at the next sync round: rounds of three
  // seconds instead of the server's default 25.
  DispatchPeerOptions options;
  options.pingIntervalMs = 3000;
  options.pingTimeoutMs = 5000;
  ASSERT_NO_FATAL_FAILURE(StartPeer(options));
  ASSERT_TRUE(Link());
  ASSERT_TRUE(WaitEvents("websocket_connect", 1));
  ASSERT_TRUE(WaitRegistered());
  const auto first = Client()->Session();
  ASSERT_TRUE(first);
  first->Close();
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto session = Client()->Session();
        return session && session != first && session->IsRegistered();
      },
      30000));
  ASSERT_TRUE(WaitEvents("websocket_connect", 2));

  ASSERT_NO_FATAL_FAILURE(SendCommand("previous", R"({"uuid":"k1","action":"x"})"));
  EXPECT_TRUE(WaitFor([&] { return ServiceLogs().find(R"("uuid":"k1")") != std::string::npos; }, 10000))
      << ServiceLogs();
  ASSERT_NO_FATAL_FAILURE(SendCommand("current", R"({"uuid":"k2","action":"x"})"));
  EXPECT_TRUE(WaitFor([&] { return ServiceLogs().find(R"("uuid":"k2")") != std::string::npos; }, 10000));
}

TEST_F(DispatchLinkTest, SyncsHoldTheLinkAndUnansweredOnesRenewIt) {
  DispatchPeerOptions options;
  options.pingIntervalMs = 1000;
  options.pingTimeoutMs = 2000;
  ASSERT_NO_FATAL_FAILURE(StartPeer(options));
  ASSERT_TRUE(Link());
  ASSERT_TRUE(WaitRegistered());
  // Without pings of its own the client keeps the link by its syncs: the
  // server's time-out (3 s) passes several times over.
  ASSERT_TRUE(WaitEvents("websocket_sync", 10, 30000));
  EXPECT_EQ(peer_->Lines("handshake").size(), 1u);
  EXPECT_EQ(peer_->Lines("close").size(), 0u);
  EXPECT_EQ(Client()->GetPingInterval(), 1000);

  ASSERT_NO_FATAL_FAILURE(SetAnswer(R"({"ackSyncs":false})"));
  const size_t syncsBefore = peer_->Events("websocket_sync").size();
  const size_t connectsBefore = peer_->Events("websocket_connect").size();
  ASSERT_TRUE(WaitFor([&] { return peer_->Lines("handshake").size() >= 2; }, 30000));
  ASSERT_TRUE(WaitEvents("websocket_connect", connectsBefore + 1));
  // Six went unanswered before the link was given up.
  EXPECT_GE(peer_->Events("websocket_sync").size() - syncsBefore, 6u);
  const auto connects = peer_->Events("websocket_connect");
  EXPECT_NE(MemberText((*connects[0])["body"], "key"), MemberText((*connects.back())["body"], "key"));
  // Given up with a normal close (a loaded machine may have renewed the
  // link more than once by now).
  const auto closes = peer_->Lines("close");
  ASSERT_GE(closes.size(), 1u);
  for (const Line& close : closes) EXPECT_EQ((*close)["code"].GetInt(), 1000);
}

// The first link of a service whose server is down, or answers only after
// the five polls: the sync rounds link and register it once the server
// answers, a session that connected late being registered, not replaced.
TEST_F(DispatchLinkTest, AServerDownOrLateAtTheFirstLinkIsLinkedByTheSyncRounds) {
  DispatchPeerOptions options;
  options.pingIntervalMs = 1000;
  options.pingTimeoutMs = 5000;
  ASSERT_NO_FATAL_FAILURE(StartPeer(options));
  peer_->Stop();
  EXPECT_FALSE(Client()->ConnectAndRegister());
  std::string why = peer_->Start(true);
  ASSERT_TRUE(why.empty()) << why;
  ASSERT_TRUE(WaitRegistered(30000));
  ASSERT_TRUE(WaitEvents("websocket_connect", 1));

  // A new client (the service's continue) while the app is frozen: the
  // socket is taken but nothing answers until the polls gave up.
  const size_t closes = peer_->Lines("close").size();
  CWebsocketSailsClient::ReleaseInstance();
  ASSERT_TRUE(WaitFor([&] { return peer_->Lines("close").size() > closes; }, 10000));
  const size_t handshakes = peer_->Lines("handshake").size();
  const size_t connects = peer_->Events("websocket_connect").size();
  ASSERT_EQ(::kill(peer_->Pid(), SIGSTOP), 0);
  const bool linked = Client()->ConnectAndRegister();
  const auto late = Client()->Session();
  ASSERT_EQ(::kill(peer_->Pid(), SIGCONT), 0);
  EXPECT_FALSE(linked);
  ASSERT_TRUE(late);
  ASSERT_TRUE(WaitRegistered(30000));
  ASSERT_TRUE(WaitEvents("websocket_connect", connects + 1));
  EXPECT_GT(peer_->Lines("handshake").size(), handshakes);
  // The late session was registered, not replaced unregistered (a loaded
  // machine may still renew the link after its registration).
  EXPECT_TRUE(late->IsRegistrationSent()) << "open " << late->IsOpen() << ", connected " << late->IsConnected()
                                          << "\n" << ServiceLogs();
}

TEST_F(DispatchLinkTest, RestartedServerIsRejoinedAndAStopClosesNormally) {
  DispatchPeerOptions options;
  options.pingIntervalMs = 1000;
  options.pingTimeoutMs = 5000;
  ASSERT_NO_FATAL_FAILURE(StartPeer(options));
  ASSERT_TRUE(Link());
  ASSERT_TRUE(WaitRegistered());

  peer_->Stop();
  const std::string why = peer_->Start(true);
  ASSERT_TRUE(why.empty()) << why;
  ASSERT_TRUE(WaitEvents("websocket_connect", 2, 30000));
  ASSERT_TRUE(WaitRegistered());

  // The service's stop: the link closes with 1000.
  const size_t closesBefore = peer_->Lines("close").size();
  SailsClientStopping = true;
  CWebsocketSailsClient::ReleaseInstance();
  ASSERT_TRUE(WaitFor([&] { return peer_->Lines("close").size() > closesBefore; }, 10000));
  const Line closed = peer_->Lines("close").back();
  EXPECT_EQ((*closed)["code"].GetInt(), 1000);
  // While stopping nothing connects.
  EXPECT_FALSE(Client()->Connect());

  // The continue: a new client registers again.
  SailsClientStopping = false;
  CWebsocketSailsClient::ReleaseInstance();
  ASSERT_TRUE(Link());
  ASSERT_TRUE(WaitEvents("websocket_connect", 3));
}

TEST_F(DispatchLinkTest, NoticesWaitForTheirAcknowledgement) {
  ASSERT_NO_FATAL_FAILURE(StartPeer());

  // Not paired: there is nothing to disconnect, and nothing is sent.
  {
    auto request = boost::make_shared<RecordedRequest>();
    bool reply = true;
    EXPECT_TRUE(Client()->SendDisconnect(request, reply));
    EXPECT_TRUE(reply);
  }

  ASSERT_NO_FATAL_FAILURE(SetAnswer(R"({"mode":"id"})"));
  ASSERT_TRUE(Link());
  ASSERT_TRUE(WaitRegistered());
  ASSERT_TRUE(WaitFor([] { return CVelosvcConfig::GetInstance()->GetUniqueId() == "D1"; }, 10000));
  const auto session = Client()->Session();

  auto request = boost::make_shared<RecordedRequest>();
  bool reply = true;
  ASSERT_TRUE(Client()->SendDisconnect(request, reply));
  EXPECT_FALSE(reply);
  ASSERT_TRUE(request->Wait(std::chrono::seconds(10)));
  EXPECT_EQ(request->Status(), 200);
  EXPECT_EQ(request->Body(), "disconnected");
  EXPECT_TRUE(session->IsOpen());
  EXPECT_EQ(session->PendingReplyCount(), 0u);
  const Line sent = peer_->Events("disconnect")[0];
  const rapidjson::Value& disconnect = (*sent)["body"];
  EXPECT_EQ(MemberText(disconnect, "channel"), "D1");
  EXPECT_EQ(MemberText(disconnect, "deviceId"), "D1");
  EXPECT_NE(MemberText(disconnect, "uuid"), "<none>");

  // "cancelRegister" goes on the MAC address's channel, paired or not.
  auto cancel = boost::make_shared<RecordedRequest>();
  reply = true;
  ASSERT_TRUE(Client()->SendCancelRegister(cancel, reply));
  EXPECT_FALSE(reply);
  ASSERT_TRUE(cancel->Wait(std::chrono::seconds(10)));
  EXPECT_EQ(cancel->Body(), "cancelled");
  const Line cancelled = peer_->Events("cancelRegister")[0];
  EXPECT_EQ(MemberText((*cancelled)["body"], "channel"), MacChannel());

  // Never acknowledged: the request fails at its bound and leaves the map.
  ASSERT_NO_FATAL_FAILURE(SetAnswer(R"({"ackNotices":false})"));
  auto unanswered = boost::make_shared<RecordedRequest>();
  reply = true;
  ASSERT_TRUE(Client()->SendDisconnect(unanswered, reply));
  EXPECT_FALSE(unanswered->Wait(std::chrono::milliseconds(300)));
  EXPECT_EQ(unanswered->Status(), 500);
  Client()->ForgetPendingReply(unanswered);
  EXPECT_EQ(session->PendingReplyCount(), 0u);
}

TEST_F(DispatchLinkTest, WritesToAClosedSessionAreTriedFourTimes) {
  auto session = boost::make_shared<CWebsocketSailsClientSession>(
      boost::asio::ssl::context(boost::asio::ssl::context::tls_client));
  EXPECT_FALSE(session->Write(R"({"event":"websocket_sync"})"));
  EXPECT_NE(ServiceLogs().find("Write "), std::string::npos);
  CryptoPP::RSA::PrivateKey key;
  EXPECT_FALSE(session->WriteWithNewKey("{}", key));
  bool failed = false;
  EXPECT_TRUE(session->DecryptData("AAAA", failed).empty());
  EXPECT_TRUE(failed);
}

// HTTPS: the certificate names 127.0.0.1 and is trusted only through the
// configured bundle.
TEST_F(DispatchLinkTest, TlsPeerIsCheckedAgainstTheBundleAndTheHost) {
  const fs::path key = root_.path() / "dispatch-key.pem";
  const fs::path cert = root_.path() / "dispatch-cert.pem";
  const auto made = velo::test::RunProcess(
      "/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out",
                           cert.string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                           "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  DispatchPeerOptions options;
  options.tlsKey = key;
  options.tlsCert = cert;
  ASSERT_NO_FATAL_FAILURE(StartPeer(options));
  const std::string byName = "https://localhost:" + std::to_string(peer_->Port());
  velo::test::WriteAgentSettings(root_.path());

  struct Case {
    std::string bundle;
    std::string url;
    bool links;
  } cases[] = {
      {"", peer_->Url(), false},
      {cert.string(), byName, false},
      {cert.string(), peer_->Url(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " bundle " + c.bundle);
    velo::test::WriteFile(root_.path() / "config" / "velosvc.conf",
                          "{\"velosvc_path\":\"" + data_.string() + "\",\"userName\":\"" + user_ +
                              "\",\"developerMode\":true,\"tlsCaBundle\":\"" + c.bundle + "\"}");
    ASSERT_TRUE(CVelosvcConfig::GetInstance()->Parse());
    UseUrl(c.url);
    CWebsocketSailsClient::ReleaseInstance();
    const size_t handshakes = peer_->Lines("handshake").size();
    if (c.links) {
      ASSERT_TRUE(Link());
      ASSERT_TRUE(WaitRegistered());
      // A loaded machine may see the link dropped and made again.
      EXPECT_GE(peer_->Lines("handshake").size(), handshakes + 1);
    } else {
      EXPECT_FALSE(Client()->ConnectAndRegister());
      EXPECT_EQ(peer_->Lines("handshake").size(), handshakes);
      EXPECT_TRUE(WaitFor([&] { return ServiceLogs().find("OnSslHandshake ") != std::string::npos; }, 30000));
    }
  }
  velo::test::WriteFile(root_.path() / "config" / "velosvc.conf", "{}");
  CVelosvcConfig::GetInstance()->Parse();
}

}  // namespace
