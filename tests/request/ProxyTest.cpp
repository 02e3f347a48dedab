// Requests through a real forward proxy (tinyproxy) on 127.0.0.1.
#include <gtest/gtest.h>

#include "platform/Registry.h"
#include "platform/UserProxyConfig.h"
#include "tests/request/LocalHttpServer.h"
#include "tests/request/RawHttpServer.h"
#include "tests/request/RequestTestHelpers.h"
#include "tests/request/ScopedEnv.h"
#include "tests/request/TinyProxy.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace velo::test;

// Each test gets its own proxy process, while the HTTP server is shared by all tests and only its
// recorded requests are cleared, so the request counts below concern the running test alone.
class ThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is then not run, so no test meets a null
    // proxy.
    if (TinyProxy::Binary().empty()) GTEST_SKIP() << "tinyproxy is not installed; proxy tests skipped";
    server.Clear();
    proxy = std::make_unique<TinyProxy>();
  }

  // Sends a GET through `curl` prepared for the server; the loopback
  // addresses are not bypassed so the proxy is used.
  int Send(CVeloCURL& curl, const std::string& path) {
    // A fresh answer for each call keeps a second Send in one test from reading the first one's
    // status. It lives in the fixture because the request object holds a pointer to it.
    answer = std::make_unique<CResponseData>("UTF-8", false, nullptr, nullptr);
    Prepare(curl, *answer, server.Url(path));
    curl.noProxyHosts = "";
    return curl.SendRequest(false, nullptr, nullptr, nullptr, nullptr);
  }

  std::wstring ProxyEntry() const { return L"127.0.0.1:" + std::to_wstring(proxy->port()); }
  // The port was bound and released again, so a connection to it is refused at once instead of
  // timing out.
  std::wstring DeadEntry() const { return L"127.0.0.1:" + std::to_wstring(UnusedPort()); }

  // Tells the two routes apart by the Via header that tinyproxy adds to what it forwards; a direct
  // request carries none.
  bool CameThroughProxy(const ReceivedRequest& request) const {
    return request.Header("via").find("tinyproxy") != std::string::npos;
  }

  ScopedVeloRoot root;  // an empty registry store
  // Built before SetUp starts the proxy and destroyed after it, since members go in reverse order.
  // Variables a test sets itself are nested inside this and undone first.
  NoProxyEnvironment cleanEnvironment;
  LocalHttpServer& server = LocalHttpServer::Shared();
  std::unique_ptr<TinyProxy> proxy;
  std::unique_ptr<CResponseData> answer;
};

TEST_F(ThroughProxy, ProxySeesTheRequest) {
  auto curl = NewRequest(true, true);
  // Set before Send, which resets the request object, so the test relies on Reset leaving the
  // provider in place.
  curl->proxyUrlProvider = [this](const std::wstring&) { return std::vector<std::wstring>{ProxyEntry()}; };
  ASSERT_EQ(Send(*curl, "/via/proxy"), CURLE_OK);
  EXPECT_EQ(answer->GetStatusCode(), 200);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(CameThroughProxy(requests[0])) << "via: " << requests[0].Header("via");
  EXPECT_NE(proxy->Log().find("/via/proxy"), std::string::npos) << proxy->Log();
  // The proxied request line holds the absolute URL.
  EXPECT_NE(curl->sentHeaderText.find(L"GET " + Utf8ToWide(server.Url("/via/proxy"))), std::wstring::npos)
      << WideToUtf8(curl->sentHeaderText);
}

TEST_F(ThroughProxy, DeadProxyFirstFallsThroughToTheNext) {
  auto curl = NewRequest(true, true);
  std::vector<std::wstring> asked;
  curl->proxyUrlProvider = [&](const std::wstring& url) {
    asked.push_back(url);
    return std::vector<std::wstring>{DeadEntry(), ProxyEntry()};
  };
  ASSERT_EQ(Send(*curl, "/second"), CURLE_OK);
  // The provider is asked once for the whole list; moving on from the dead entry must not ask it
  // again.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], Utf8ToWide(server.Url("/second")));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(CameThroughProxy(requests[0]));
}

TEST_F(ThroughProxy, EveryProxyDeadGoesDirect) {
  auto curl = NewRequest(true, true);
  curl->proxyUrlProvider = [this](const std::wstring&) {
    // With no entry left to try, the request still has to succeed, now without a Via header.
    return std::vector<std::wstring>{DeadEntry(), DeadEntry()};
  };
  ASSERT_EQ(Send(*curl, "/direct"), CURLE_OK);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(CameThroughProxy(requests[0]));
}

TEST_F(ThroughProxy, NoProxyHostsBypassTheProxy) {
  auto curl = NewRequest(true, true);
  curl->proxyUrlProvider = [this](const std::wstring&) { return std::vector<std::wstring>{ProxyEntry()}; };
  // Send is not used here because it empties noProxyHosts, the very list under test.
  answer = std::make_unique<CResponseData>("UTF-8", false, nullptr, nullptr);
  Prepare(*curl, *answer, server.Url("/local"));  // default list: 127.0.0.1,localhost
  ASSERT_EQ(curl->SendRequest(false, nullptr, nullptr, nullptr, nullptr), CURLE_OK);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_FALSE(CameThroughProxy(server.Requests()[0]));
}

TEST_F(ThroughProxy, SystemSettingsFromTheEnvironment) {
  const std::string proxyText = "http://127.0.0.1:" + std::to_string(proxy->port());
  ScopedEnv httpProxy("http_proxy", proxyText.c_str());
  auto curl = NewRequest(true, true);
  ASSERT_EQ(Send(*curl, "/system"), CURLE_OK);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(CameThroughProxy(server.Requests()[0]));

  // A bypass entry for the host sends it direct.
  ScopedEnv noProxy("no_proxy", "127.0.0.1");
  // The server is cleared only in SetUp, so this request is the second one recorded and is read at
  // index 1.
  ASSERT_EQ(Send(*curl, "/bypassed"), CURLE_OK);
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_FALSE(CameThroughProxy(server.Requests()[1]));
}

TEST_F(ThroughProxy, WithoutUseProxyTheEnvironmentIsIgnored) {
  const std::string proxyText = "http://127.0.0.1:" + std::to_string(proxy->port());
  ScopedEnv httpProxy("http_proxy", proxyText.c_str());
  // The second argument turns the proxy off, so the variable set above must have no effect.
  auto curl = NewRequest(true, false);
  ASSERT_EQ(Send(*curl, "/plain"), CURLE_OK);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_FALSE(CameThroughProxy(server.Requests()[0]));
}

}  // namespace

namespace {

using namespace velo::test;

TEST_F(ThroughProxy, SystemSettingsFromTheRegistryStore) {
  using namespace velo::platform;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, kInternetSettingsKey, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  UniqueRegKey closer(key);
  ASSERT_EQ(RegSetDword(key, L"ProxyEnable", 1), ERROR_SUCCESS);
  // Only the http entry is alive. If the https one were picked for this http URL, the request
  // would fall back to a direct one and the Via check would fail.
  ASSERT_EQ(RegSetString(key, L"ProxyServer", L"http=" + ProxyEntry() + L";https=" + DeadEntry()), ERROR_SUCCESS);

  auto curl = NewRequest(true, true);
  ASSERT_EQ(Send(*curl, "/registry"), CURLE_OK);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(CameThroughProxy(server.Requests()[0]));
}

}  // namespace
