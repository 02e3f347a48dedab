#pragma once
// The user's proxy settings and the automatic proxy services, as the HTTP
// client's proxy discovery asks Windows for them (WinHTTP's current-user IE
// proxy configuration, WPAD detection and PAC scripts).
//
// Where the settings come from here:
//   1. the per-user Internet settings in the registry store, when the user
//      has made a choice there: the key holds ProxyEnable, AutoDetect or a
//      non-empty AutoConfigURL (ProxyEnable 0 thus switches proxies off);
//   2. otherwise the usual proxy environment variables (http_proxy,
//      https_proxy, ftp_proxy, all_proxy, no_proxy and their upper-case forms;
//      HTTP_PROXY is not read, like curl, because a CGI environment lets a
//      request set it).
// Automatic detection and PAC scripts are not evaluated on this platform:
// the two functions that would run them always report them unavailable.
#include <map>
#include <string>
#include <vector>

namespace velo::platform {

// The texts WinHTTP's WINHTTP_CURRENT_USER_IE_PROXY_CONFIG would hold.
struct UserProxyConfig {
  bool autoDetect = false;
  std::wstring autoConfigUrl;  // empty: none
  // Windows proxy-list form: "host:port" for every scheme, or
  // "scheme=host:port;scheme=host:port".
  std::wstring proxy;
  // Windows bypass form: entries separated by ";", "*" as a wildcard.
  std::wstring proxyBypass;
};

// Registry key (HKEY_CURRENT_USER) and values of the per-user settings, with
// the names Windows gives them: ProxyEnable (DWORD, 1 = use ProxyServer),
// ProxyServer, ProxyOverride, AutoConfigURL (strings), AutoDetect (DWORD).
inline constexpr const wchar_t* kInternetSettingsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Fills `config` with the current user's settings. Returns false only when
// the settings cannot be read at all (the registry store is damaged); no
// proxy configured is a success with an empty config.
bool GetUserProxyConfig(UserProxyConfig& config);

// The names of the proxy environment variables read in step 2, in the order
// they are read.
const std::vector<std::string>& ProxyVariableNames();

// Builds the config from proxy environment variables given as a map of
// variable name to value (GetUserProxyConfig passes the process environment).
// Exposed so the mapping can be checked without touching the environment.
UserProxyConfig ProxyConfigFromEnvironment(const std::map<std::string, std::string>& env);

// Web proxy auto-discovery (DHCP = 1, DNS = 2). Unavailable here: always
// false, `scriptUrl` untouched.
bool DetectAutoProxyConfigUrl(int detectionType, std::wstring& scriptUrl);

// Runs an auto-config script for a URL. Unavailable here: always false, the
// outputs untouched.
bool GetProxyForUrlFromScript(const std::wstring& agentName, const std::wstring& url,
                              const std::wstring& autoConfigUrl, std::wstring& proxyList,
                              std::wstring& bypassList);

}  // namespace velo::platform
