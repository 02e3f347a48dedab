/*
 * Checks how the proxy for a URL is chosen. LoadIEProxyConfig takes the settings from the registry
 * store or else from the environment, ParseProxyList turns the proxy text into a map from scheme
 * to proxy, and ResolveProxies weighs the bypass list and that map for one URL. The parsing and
 * resolving tests fill the settings by hand. The loading tests first set up a private root and an
 * environment without proxy variables, which must be in place before the load so that the
 * machine's own settings cannot leak in.
 */
#include "request/SystemProxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/StringConvert.h"
#include "platform/Registry.h"
#include "platform/UserProxyConfig.h"
#include "tests/request/ScopedEnv.h"
#include "tests/support/TestSupport.h"

namespace {

using velo::test::ScopedEnv;
using List = std::vector<std::wstring>;

// The brackets keep two results apart that would otherwise look alike: an empty list gives "", a
// list holding one empty text gives "[]".
std::string Join(const List& list) {
  std::string out;
  for (const auto& item : list) out += "[" + WideToUtf8(item) + "]";
  return out;
}

// Builds a proxy object without loading anything, so the result depends on the arguments alone.
// hasSettings is set by hand because no load has done it.
CSystemProxy Static(const std::wstring& proxyText, const List& bypass = {}) {
  CSystemProxy proxy(L"");
  proxy.settings.hasSettings = true;
  proxy.ParseProxyList(proxyText);
  proxy.settings.bypass = bypass;
  return proxy;
}

TEST(SystemProxy, AgentNameDefaults) {
  EXPECT_EQ(CSystemProxy(L"").agentName, L"velotra");
  EXPECT_EQ(CSystemProxy(L"agent/1").agentName, L"agent/1");
}

TEST(SystemProxy, ParsesProxyLists) {
  // A bare host:port has no scheme, so it is stored under ALL_PROTOCOL and serves every scheme.
  auto one = Static(L"p3:3128");
  EXPECT_EQ(one.settings.proxies, (std::map<std::wstring, std::wstring>{{L"ALL_PROTOCOL", L"p3:3128"}}));
  // The empty piece between the two semicolons is skipped, and the later http entry replaces the
  // earlier one: p0:1 wins over p1:8080.
  auto two = Static(L"http=p1:8080;;https=p2:8443;http=p0:1");
  EXPECT_EQ(two.settings.proxies,
            (std::map<std::wstring, std::wstring>{{L"http", L"p0:1"}, {L"https", L"p2:8443"}}));
  // One scheme=host:port piece applies to its scheme only.
  auto single = Static(L"https=p2:8443");
  EXPECT_EQ(single.settings.proxies, (std::map<std::wstring, std::wstring>{{L"https", L"p2:8443"}}));
  EXPECT_TRUE(Static(L";;").settings.proxies.empty());
}

// An empty `expected` means that no proxy applies to the URL. A list with one empty text means
// that there are proxies, but none for this scheme.
struct ResolveCase {
  std::wstring proxyText;
  List bypass;
  std::wstring url;
  std::wstring scheme;
  List expected;
};

TEST(SystemProxy, ResolvesStaticProxies) {
  // The ftp URL finds neither its own entry nor ALL_PROTOCOL and gets one empty text. The bypass
  // pattern is matched against the host without its port, so a.lan:8080 fits *.lan. Matching is
  // case-sensitive: A.LAN does not fit a.lan and keeps the proxy.
  const ResolveCase cases[] = {
      {L"p3:3128", {}, L"http://srv/x", L"http", {L"p3:3128"}},
      {L"p3:3128", {}, L"https://srv/x", L"https", {L"p3:3128"}},
      {L"http=p1:8080;https=p2:8443", {}, L"https://srv/x", L"https", {L"p2:8443"}},
      {L"http=p1:8080;https=p2:8443", {}, L"http://srv/x", L"http", {L"p1:8080"}},
      {L"http=p1:8080;https=p2:8443", {}, L"ftp://srv/x", L"ftp", {L""}},
      {L"p3:3128", {L"*.lan"}, L"http://a.lan:8080/x", L"http", {}},
      {L"p3:3128", {L"*.lan"}, L"http://a.lan/x", L"http", {}},
      {L"p3:3128", {L"a.lan"}, L"http://A.LAN/x", L"http", {L"p3:3128"}},
      {L"p3:3128", {L"*.lan"}, L"http://a.lan.example.com/x", L"http", {L"p3:3128"}},
  };
  for (const auto& c : cases) {
    auto proxy = Static(c.proxyText, c.bypass);
    EXPECT_EQ(Join(proxy.ResolveProxies(c.url, c.scheme)), Join(c.expected))
        << WideToUtf8(c.proxyText) << " " << WideToUtf8(c.url);
  }
}

// Automatic detection and a configuration script are carried in the settings but not evaluated.
// The lookup returns false and leaves both output texts untouched, and resolving gives an empty
// list.
TEST(SystemProxy, AutomaticSourcesAreUnavailable) {
  CSystemProxy proxy(L"");
  proxy.settings.hasSettings = true;
  proxy.settings.autoDetect = true;
  proxy.settings.autoConfigUrl = L"http://wpad/wpad.dat";
  std::wstring proxies = L"unchanged", bypass = L"unchanged";
  EXPECT_FALSE(proxy.GetProxyForUrl(L"http://srv/", L"http://wpad/wpad.dat", proxies, bypass));
  EXPECT_EQ(proxies, L"unchanged");
  EXPECT_TRUE(proxy.ResolveProxies(L"http://srv/", L"http").empty());
}

// `url` may be a full URL or just a host, with or without a port.
struct BypassCase {
  std::wstring entry;
  std::wstring url;
  bool bypassed;
};

TEST(SystemProxy, BypassEntries) {
  const BypassCase cases[] = {
      {L"*.corp.lan", L"http://files.corp.lan/x", true},
      {L"*.corp.lan", L"files.corp.lan:8080", true},
      {L"*.corp.lan", L"http://files.corp.lan.evil.example/x", false},  // anchored at the end
      {L"*.corp.lan", L"http://corp.lan/x", false},
      {L"10.*", L"http://10.1.2.3:80/", true},
      {L"10.*", L"http://110.1.2.3/", false},
      {L"192.168.0.7", L"http://192.168.0.7/", true},
      {L"192.168.0.7", L"http://192.168.0.70/", false},
      {L"a.lan", L"http://A.LAN/", false},
      {L"*", L"http://anything/", true},
      {L"a*c.lan", L"http://abc.lan/", true},
      {L"a*c", L"http://abcd/", false},
      {L"srv", L"http://srv/a:b", true},      // ":" in the path is not a port
      {L"srv", L"http://user@srv:81/", true},  // user information is not the host
      {L"srv", L"srv", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsBypassed({c.entry}, c.url), c.bypassed) << WideToUtf8(c.entry) << " " << WideToUtf8(c.url);
  EXPECT_FALSE(IsBypassed({}, L"http://srv/"));
}

TEST(UserProxyConfig, MapsProxyEnvironmentVariables) {
  using velo::platform::ProxyConfigFromEnvironment;
  struct Case {
    std::map<std::string, std::string> env;
    std::wstring proxy;
    std::wstring bypass;
  };
  // A trailing slash and any user name and password are dropped. The general proxy fills the
  // schemes without a variable of their own, so with http_proxy set it appears for https and ftp;
  // alone, it stays a single entry. In no_proxy, a.lan gives both a.lan and *.a.lan, .corp.lan
  // gives only the wildcard form, and empty items vanish.
  const Case cases[] = {
      {{}, L"", L""},
      {{{"all_proxy", "http://p:3128/"}}, L"http://p:3128", L""},
      {{{"http_proxy", "p1:8080"}, {"https_proxy", "http://u:secret@p2:8443"}},
       L"http=p1:8080;https=http://p2:8443", L""},
      {{{"http_proxy", "p1:8080"}, {"ALL_PROXY", "p9:1"}}, L"http=p1:8080;https=p9:1;ftp=p9:1", L""},
      {{{"HTTPS_PROXY", "p2:8443"}}, L"https=p2:8443", L""},
      // HTTP_PROXY can be set by a CGI request; like curl, it is not read.
      {{{"HTTP_PROXY", "evil:1"}}, L"", L""},
      {{{"no_proxy", "a.lan, .corp.lan,,*"}}, L"", L"a.lan;*.a.lan;*.corp.lan;*"},
  };
  for (const auto& c : cases) {
    const auto config = ProxyConfigFromEnvironment(c.env);
    std::string name;
    for (const auto& [k, v] : c.env) name += k + "=" + v + " ";
    EXPECT_EQ(config.proxy, c.proxy) << name;
    EXPECT_EQ(config.proxyBypass, c.bypass) << name;
    EXPECT_FALSE(config.autoDetect);
    EXPECT_TRUE(config.autoConfigUrl.empty());
  }
}

TEST(SystemProxy, LoadsTheUsersSettingsFromTheEnvironment) {
  velo::test::ScopedVeloRoot root;  // an empty registry store
  velo::test::NoProxyEnvironment clean;
  // These come after the clean-up above, which would otherwise remove them again.
  ScopedEnv a("http_proxy", "proxy.lan:3128"), h("no_proxy", "files.lan");
  CSystemProxy proxy(L"");
  ASSERT_TRUE(proxy.LoadIEProxyConfig());
  EXPECT_TRUE(proxy.settings.hasSettings);
  EXPECT_EQ(Join(proxy.ResolveProxies(L"http://srv/x", L"http")), "[proxy.lan:3128]");
  EXPECT_TRUE(proxy.ResolveProxies(L"http://files.lan/x", L"http").empty());
  // The plain name files.lan in no_proxy covers its subdomains too, through the added *.files.lan
  // entry.
  EXPECT_TRUE(proxy.ResolveProxies(L"http://a.files.lan/x", L"http").empty());

  // A null value removes the variable. The second load on the same object must clear the earlier
  // settings, and it still returns true, since having no proxy is not an error.
  ScopedEnv none("http_proxy", nullptr), noBypass("no_proxy", nullptr);
  ASSERT_TRUE(proxy.LoadIEProxyConfig());
  EXPECT_FALSE(proxy.settings.hasSettings);
}

}  // namespace

namespace {

using namespace velo::platform;

// Writes the user's Internet settings into the registry store.
void WriteInternetSettings(const std::map<std::wstring, DWORD>& numbers,
                           const std::map<std::wstring, std::wstring>& texts) {
  HKEY key = nullptr;
  // A failed ASSERT leaves only this helper and not the calling test, which then goes on with
  // incomplete settings.
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, kInternetSettingsKey, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  // Closes the key on every way out, including the early return of a failed ASSERT below.
  UniqueRegKey closer(key);
  for (const auto& [name, number] : numbers) ASSERT_EQ(RegSetDword(key, name, number), ERROR_SUCCESS);
  for (const auto& [name, text] : texts) ASSERT_EQ(RegSetString(key, name, text), ERROR_SUCCESS);
}

// Both sources are set, and env.lan:1 must not show up in any answer. ProxyOverride is split at
// ";" into the two bypass patterns.
TEST(SystemProxy, RegistrySettingsComeBeforeTheEnvironment) {
  velo::test::ScopedVeloRoot root;
  velo::test::NoProxyEnvironment clean;
  ScopedEnv env("http_proxy", "env.lan:1");
  WriteInternetSettings({{L"ProxyEnable", 1}},
                        {{L"ProxyServer", L"http=p1:8080;https=p2:8443"}, {L"ProxyOverride", L"*.lan;10.*"}});
  CSystemProxy proxy(L"");
  ASSERT_TRUE(proxy.LoadIEProxyConfig());
  EXPECT_TRUE(proxy.settings.hasSettings);
  EXPECT_EQ(Join(proxy.ResolveProxies(L"https://srv/x", L"https")), "[p2:8443]");
  EXPECT_EQ(Join(proxy.ResolveProxies(L"http://srv/x", L"http")), "[p1:8080]");
  EXPECT_TRUE(proxy.ResolveProxies(L"http://files.lan/x", L"http").empty());
  EXPECT_TRUE(proxy.ResolveProxies(L"http://10.0.0.1/x", L"http").empty());
}

// A stored ProxyEnable of 0 is a decision in itself: the server text beside it is ignored, and the
// environment is not used as a fallback.
TEST(SystemProxy, RegistryProxySwitchedOffMeansNoProxy) {
  velo::test::ScopedVeloRoot root;
  velo::test::NoProxyEnvironment clean;
  ScopedEnv env("http_proxy", "env.lan:1");
  WriteInternetSettings({{L"ProxyEnable", 0}}, {{L"ProxyServer", L"p3:3128"}});
  CSystemProxy proxy(L"");
  ASSERT_TRUE(proxy.LoadIEProxyConfig());
  EXPECT_FALSE(proxy.settings.hasSettings);
}

// The automatic settings are loaded and count as settings, yet they lead to no proxy because they
// are not evaluated.
TEST(SystemProxy, RegistryAutoDetectionGivesNoProxies) {
  velo::test::ScopedVeloRoot root;
  velo::test::NoProxyEnvironment clean;
  WriteInternetSettings({{L"AutoDetect", 1}}, {{L"AutoConfigURL", L"http://wpad.lan/proxy.pac"}});
  CSystemProxy proxy(L"");
  ASSERT_TRUE(proxy.LoadIEProxyConfig());
  EXPECT_TRUE(proxy.settings.hasSettings);
  EXPECT_TRUE(proxy.settings.autoDetect);
  EXPECT_EQ(proxy.settings.autoConfigUrl, L"http://wpad.lan/proxy.pac");
  EXPECT_TRUE(proxy.ResolveProxies(L"http://srv/x", L"http").empty());
}

}  // namespace
