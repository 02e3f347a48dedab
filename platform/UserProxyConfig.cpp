#include "platform/UserProxyConfig.h"

#include <cstdlib>
#include <vector>

#include "platform/Registry.h"
#include "platform/TextUtf8.h"

namespace velo::platform {

namespace {

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// "http://user:secret@proxy.lan:3128/" -> "http://proxy.lan:3128". The
// credentials are dropped: the proxy text goes into request traces and the
// requests never send proxy credentials.
std::string ProxyTextFromVariable(const std::string& value) {
  std::string text = Trim(value);
  std::string scheme;
  if (const auto sep = text.find("://"); sep != std::string::npos) {
    scheme = text.substr(0, sep + 3);
    text.erase(0, sep + 3);
  }
  const auto authorityEnd = text.find_first_of("/?#");
  std::string authority = text.substr(0, authorityEnd);
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (authority.empty()) return {};
  return scheme + authority;
}

std::string Lookup(const std::map<std::string, std::string>& env, const std::string& lower,
                   const std::string& upper) {
  if (auto it = env.find(lower); it != env.end() && !Trim(it->second).empty()) return it->second;
  if (upper.empty()) return {};
  if (auto it = env.find(upper); it != env.end() && !Trim(it->second).empty()) return it->second;
  return {};
}

// no_proxy "a.lan, .corp.lan, *" -> "a.lan;*.a.lan;*.corp.lan;*": a name
// covers itself and its sub-domains, a leading dot only the sub-domains.
std::string BypassFromNoProxy(const std::string& noProxy) {
  std::string out;
  auto add = [&out](const std::string& entry) {
    if (!out.empty()) out += ';';
    out += entry;
  };
  size_t start = 0;
  while (start <= noProxy.size()) {
    auto comma = noProxy.find(',', start);
    if (comma == std::string::npos) comma = noProxy.size();
    const std::string entry = Trim(noProxy.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") {
      add(entry);
    } else if (entry.front() == '.') {
      add("*" + entry);
    } else {
      add(entry);
      add("*." + entry);
    }
  }
  return out;
}

std::map<std::string, std::string> ProcessProxyEnvironment() {
  std::map<std::string, std::string> env;
  for (const std::string& name : ProxyVariableNames())
    if (const char* value = std::getenv(name.c_str())) env[name] = value;
  return env;
}

// The per-user Internet settings of the registry store. Returns true when
// the user has made a choice there (and fills `config`), false when there is
// none; `readable` goes false when the store cannot be read.
bool ReadRegistryProxyConfig(UserProxyConfig& config, bool& readable) {
  HKEY opened = nullptr;
  const LSTATUS status = RegOpenKeyEx(HKEY_CURRENT_USER, kInternetSettingsKey, 0, KEY_READ, &opened);
  if (status != ERROR_SUCCESS) {
    readable = status == ERROR_FILE_NOT_FOUND;
    return false;
  }
  UniqueRegKey key(opened);
  DWORD enable = 0, autoDetect = 0;
  const bool hasEnable = RegQueryDword(key.get(), L"ProxyEnable", &enable) == ERROR_SUCCESS;
  const bool hasAutoDetect = RegQueryDword(key.get(), L"AutoDetect", &autoDetect) == ERROR_SUCCESS;
  std::wstring autoConfigUrl;
  const bool hasAutoConfig =
      RegQueryString(key.get(), L"AutoConfigURL", &autoConfigUrl) == ERROR_SUCCESS &&
      !autoConfigUrl.empty();
  if (!hasEnable && !hasAutoDetect && !hasAutoConfig) return false;

  config.autoDetect = autoDetect != 0;
  config.autoConfigUrl = autoConfigUrl;
  if (enable != 0) {
    // A switched-off proxy keeps its texts in the store but is not used.
    RegQueryString(key.get(), L"ProxyServer", &config.proxy);
    RegQueryString(key.get(), L"ProxyOverride", &config.proxyBypass);
  }
  return true;
}

}  // namespace

const std::vector<std::string>& ProxyVariableNames() {
  static const std::vector<std::string> names = {"http_proxy", "https_proxy", "HTTPS_PROXY",
                                                 "ftp_proxy",  "FTP_PROXY",   "all_proxy",
                                                 "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  return names;
}

UserProxyConfig ProxyConfigFromEnvironment(const std::map<std::string, std::string>& env) {
  UserProxyConfig config;
  const std::string all = ProxyTextFromVariable(Lookup(env, "all_proxy", "ALL_PROXY"));
  const std::vector<std::pair<std::string, std::string>> perScheme = {
      {"http", ProxyTextFromVariable(Lookup(env, "http_proxy", ""))},
      {"https", ProxyTextFromVariable(Lookup(env, "https_proxy", "HTTPS_PROXY"))},
      {"ftp", ProxyTextFromVariable(Lookup(env, "ftp_proxy", "FTP_PROXY"))},
  };
  bool anyScheme = false;
  for (const auto& entry : perScheme) anyScheme = anyScheme || !entry.second.empty();

  std::string proxy;
  if (!anyScheme) {
    proxy = all;  // one proxy for every scheme
  } else {
    for (const auto& [scheme, text] : perScheme) {
      const std::string& chosen = text.empty() ? all : text;
      if (chosen.empty()) continue;
      if (!proxy.empty()) proxy += ';';
      proxy += scheme + "=" + chosen;
    }
  }
  config.proxy = WideFromUtf8(proxy);
  config.proxyBypass = WideFromUtf8(BypassFromNoProxy(Lookup(env, "no_proxy", "NO_PROXY")));
  return config;
}

bool GetUserProxyConfig(UserProxyConfig& config) {
  config = UserProxyConfig{};
  bool readable = true;
  if (ReadRegistryProxyConfig(config, readable)) return true;
  if (!readable) return false;
  config = ProxyConfigFromEnvironment(ProcessProxyEnvironment());
  return true;
}

bool DetectAutoProxyConfigUrl(int /*detectionType*/, std::wstring& /*scriptUrl*/) {
  return false;
}

bool GetProxyForUrlFromScript(const std::wstring& /*agentName*/, const std::wstring& /*url*/,
                              const std::wstring& /*autoConfigUrl*/, std::wstring& /*proxyList*/,
                              std::wstring& /*bypassList*/) {
  return false;
}

}  // namespace velo::platform
