#pragma once
// System proxy discovery for requests that use proxies but have no proxy-list
// function: the user's proxy settings (platform/UserProxyConfig.h), the
// per-scheme static list and the bypass entries. Automatic detection and
// auto-config scripts are asked of the platform layer, which reports them
// unavailable, so they contribute nothing.
//
// The sender makes one resolver per request on its own thread: construct,
// LoadIEProxyConfig, ResolveProxies when hasSettings, discard. Nothing is
// cached between requests.
#include <map>
#include <string>
#include <vector>

// The user's proxy settings as the resolver keeps them.
struct ProxySettings {
  bool hasSettings = false;  // auto-detection, an auto-config URL or a proxy list
  bool autoDetect = false;
  std::wstring autoConfigUrl;
  // Proxy text per scheme ("http", "https", ...) or under "ALL_PROTOCOL" for
  // one proxy for every scheme.
  std::map<std::wstring, std::wstring> proxies;
  std::vector<std::wstring> bypass;

  void Clear();
};

class CSystemProxy {
 public:
  // `agentName` is the request's user agent; "velotra" when empty.
  explicit CSystemProxy(const std::wstring& agentName);

  // Clears `settings` and fills them from the user's proxy settings; false
  // when those cannot be read (then there are no system proxies).
  bool LoadIEProxyConfig();
  // Fills `proxies` from a proxy-list text: "host:port" is one proxy for
  // every scheme; "scheme=host:port;scheme=host:port" one per scheme (a
  // single "scheme=host:port" applies to that scheme only).
  void ParseProxyList(const std::wstring& text);
  // Runs an auto-config script for the URL (unavailable here: false).
  bool GetProxyForUrl(const std::wstring& url, const std::wstring& autoConfigUrl,
                      std::wstring& proxyList, std::wstring& bypassList);
  // The proxy texts for the URL in the order to try; empty when none applies
  // or the URL's host is bypassed.
  std::vector<std::wstring> ResolveProxies(const std::wstring& url, const std::wstring& scheme);

  std::wstring agentName;
  ProxySettings settings;
};

// Whether the URL's host matches a bypass entry. An entry without "*" must
// equal the host; "*" stands for any text, and an entry is anchored at both
// ends of the host unless it begins or ends with "*". Case-sensitive.
bool IsBypassed(const std::vector<std::wstring>& bypass, const std::wstring& url);
