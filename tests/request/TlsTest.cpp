// https servers: verified against the system store by default, accepted
// unverified only when the setting allows it.
#include <gtest/gtest.h>

#include "service/VelosvcConfig.h"
#include "tests/request/RawHttpServer.h"
#include "tests/request/RequestTestHelpers.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace velo::test;

// Each test gets a fresh key, certificate and server in its own temporary directory. The response
// is a member because the tests read it after Send has returned.
class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    // A self-signed certificate for the IP address 127.0.0.1 only.
    const auto result = RunProcess(
        "/usr/bin/openssl",
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (dir / "key.pem").string(),
         "-out", (dir / "cert.pem").string(), "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    server = std::make_unique<RawHttpServer>("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                                             dir / "cert.pem", dir / "key.pem");
  }
  // The setting is shared beyond one request, so a test that turns verification off must not leave
  // it off for the next.
  void TearDown() override { SetTlsPeerVerification(true); }

  // Makes a new response for each call, so a status from an earlier request cannot be mistaken for
  // this one. A CA file, if given, is set directly on the libcurl handle once the request is
  // prepared.
  int Send(CVeloCURL& curl, const std::string& url, const std::string& caFile = {}) {
    answer = std::make_unique<CResponseData>("UTF-8", false, nullptr, nullptr);
    Prepare(curl, *answer, url);
    if (!caFile.empty()) curl_easy_setopt(curl.handle, CURLOPT_CAINFO, caFile.c_str());
    return curl.SendRequest(false, nullptr, nullptr, nullptr, nullptr);
  }

  TempDir dir;
  std::unique_ptr<RawHttpServer> server;
  std::unique_ptr<CResponseData> answer;
};

TEST_F(Tls, SelfSignedServerIsRefusedByDefault) {
  auto curl = NewRequest(true);
  EXPECT_TRUE(curl->verifyTls);
  EXPECT_EQ(Send(*curl, server->Url("/x")), CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(answer->GetStatusCode(), 0);
  // The handshake fails before any HTTP data is sent, so the status stays 0 and the server records
  // no request.
  EXPECT_TRUE(server->Requests().empty());
}

TEST_F(Tls, SettingAllowsAnUnverifiedServer) {
  SetTlsPeerVerification(false);
  auto curl = NewRequest(true);
  ASSERT_EQ(Send(*curl, server->Url("/x")), CURLE_OK);
  EXPECT_EQ(answer->GetStatusCode(), 200);
  EXPECT_EQ(answer->GetBody(), L"ok");
  ASSERT_EQ(server->Requests().size(), 1u);
}

// Giving the server's own certificate as the CA settles the question of trust, so only the host
// check can tell the two requests apart.
TEST_F(Tls, TrustedCertificateIsCheckedForTheHostName) {
  auto curl = NewRequest(true);
  const std::string ca = (dir / "cert.pem").string();
  EXPECT_EQ(Send(*curl, server->Url("/x"), ca), CURLE_OK);
  EXPECT_EQ(answer->GetStatusCode(), 200);
  // The same certificate names 127.0.0.1, not localhost.
  const std::string byName = "https://localhost:" + std::to_string(server->port()) + "/x";
  EXPECT_EQ(Send(*curl, byName, ca), CURLE_PEER_FAILED_VERIFICATION);
}

// velosvc.conf decides for the service: a named CA bundle makes the private
// authority's server acceptable (the system's authorities still count), and
// "tlsVerifyPeer" false accepts any server. A page has no say.
TEST_F(Tls, VelosvcConfDecidesHowPeersAreChecked) {
  ScopedVeloRoot root;
  const auto data = WriteAgentSettings(root.path());
  // `members` is pasted in after the first JSON member, which is why the texts that are not empty
  // start with a comma.
  struct Case {
    std::string members;
    int expected;
  } cases[] = {
      {"", CURLE_PEER_FAILED_VERIFICATION},
      {",\"tlsCaBundle\":\"" + (dir / "cert.pem").string() + "\"", CURLE_OK},
      {",\"tlsVerifyPeer\":false", CURLE_OK},
      {",\"tlsCaBundle\":\"relative/cert.pem\"", CURLE_PEER_FAILED_VERIFICATION},
  };
  // The last case follows one that switched verification off, so it also shows that parsing turns
  // it on again when the member is absent. Its relative bundle path does not make the server
  // acceptable.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    WriteFile(root.path() / "config" / "velosvc.conf",
              "{\"velosvc_path\":\"" + data.string() + "\"" + c.members + "}");
    // The configuration is a single shared instance; releasing it makes the next GetInstance start
    // anew and parse the file just written.
    CVelosvcConfig::ReleaseInstance();
    ASSERT_TRUE(CVelosvcConfig::GetInstance()->Parse());
    auto curl = NewRequest(true);
    EXPECT_EQ(Send(*curl, server->Url("/x")), c.expected);
  }
  // Parses an empty configuration at the end so that the choices of the last case are not handed
  // on to later tests.
  WriteFile(root.path() / "config" / "velosvc.conf", "{}");
  CVelosvcConfig::GetInstance()->Parse();
  CVelosvcConfig::ReleaseInstance();
}

}  // namespace
