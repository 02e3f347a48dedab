/*
 * Turns the user's proxy settings into the list of proxies to try for one URL. LoadIEProxyConfig
 * must run first, as it fills the settings that ResolveProxies reads. ResolveProxies gathers
 * candidates from detected scripts, then from either the configured script or the static list, and
 * collects bypass entries beside them. A bypass match on the URL's host at the end empties the
 * whole list.
 */
#include "request/SystemProxy.h"

#include "platform/UserProxyConfig.h"

void ProxySettings::Clear() {
  *this = ProxySettings{};
}

namespace {

// The non-empty pieces of a ";"-separated text.
std::vector<std::wstring> SplitPieces(const std::wstring& text) {
  std::vector<std::wstring> pieces;
  size_t start = 0;
  while (start < text.size()) {
    auto semicolon = text.find(L';', start);
    if (semicolon == std::wstring::npos) semicolon = text.size();
    if (semicolon > start) pieces.push_back(text.substr(start, semicolon - start));
    // Steps past the separator, so "a;;b;" gives "a" and "b": the empty run fails the length test
    // above.
    start = semicolon + 1;
  }
  return pieces;
}

void AppendPieces(std::vector<std::wstring>& to, const std::wstring& text) {
  for (auto& piece : SplitPieces(text)) to.push_back(std::move(piece));
}

// "*" matches any run of characters; everything else matches itself.
bool WildcardMatch(const std::wstring& pattern, const std::wstring& text) {
  size_t p = 0, t = 0;
  // The latest "*" and the text position it resumes from are remembered, so a mismatch can be
  // retried without recursion.
  size_t starAt = std::wstring::npos, resumeAt = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == L'*') {
      starAt = p++;
      resumeAt = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (starAt != std::wstring::npos) {
      // The latest "*" takes in one more character and the rest of the pattern starts over. With
      // "*.lan" and "a.b.lan" the first "." matches, "b" fails against "l", and the retry finds
      // the second ".".
      p = starAt + 1;
      t = ++resumeAt;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

// The host of a URL: the authority's text before its port, without user
// information; a ":" or "@" in the path or query does not count.
std::wstring HostOf(const std::wstring& url) {
  std::wstring rest = url;
  // The scheme goes first, otherwise the slashes of "://" would end the authority in the next
  // step.
  if (const auto sep = rest.find(L"://"); sep != std::wstring::npos) rest.erase(0, sep + 3);
  rest = rest.substr(0, rest.find_first_of(L"/?#"));
  // User information is removed before the port is cut: in "u:p@box:81" the first ":" belongs to
  // it, and cutting there would leave "u" instead of "box".
  if (const auto at = rest.rfind(L'@'); at != std::wstring::npos) rest.erase(0, at + 1);
  return rest.substr(0, rest.find(L':'));
}

}  // namespace

CSystemProxy::CSystemProxy(const std::wstring& agentName)
    : agentName(agentName.empty() ? L"velotra" : agentName) {}

bool CSystemProxy::LoadIEProxyConfig() {
  settings.Clear();
  velo::platform::UserProxyConfig config;
  if (!velo::platform::GetUserProxyConfig(config)) return false;
  // Nothing configured is still a successful read: the result is true while hasSettings stays
  // false.
  if (!config.autoDetect && config.autoConfigUrl.empty() && config.proxy.empty()) return true;
  settings.hasSettings = true;
  settings.autoDetect = config.autoDetect;
  settings.autoConfigUrl = config.autoConfigUrl;
  if (!config.proxy.empty()) ParseProxyList(config.proxy);
  // The user's bypass entries apply to the static proxy list.
  settings.bypass = SplitPieces(config.proxyBypass);
  return true;
}

void CSystemProxy::ParseProxyList(const std::wstring& text) {
  const std::vector<std::wstring> pieces = SplitPieces(text);
  if (pieces.empty()) return;
  // A lone piece without "=" serves every scheme; a lone "http=box:81" falls through to the loop
  // and is stored under "http" only.
  if (pieces.size() == 1 && pieces[0].find(L'=') == std::wstring::npos) {
    settings.proxies[L"ALL_PROTOCOL"] = pieces[0];
    return;
  }
  for (const auto& piece : pieces) {
    const auto eq = piece.find(L'=');
    if (eq == std::wstring::npos)
      settings.proxies[piece] = piece;
    else
      settings.proxies[piece.substr(0, eq)] = piece.substr(eq + 1);
  }
}

bool CSystemProxy::GetProxyForUrl(const std::wstring& url, const std::wstring& autoConfigUrl,
                                  std::wstring& proxyList, std::wstring& bypassList) {
  return velo::platform::GetProxyForUrlFromScript(agentName, url, autoConfigUrl, proxyList,
                                                  bypassList);
}

std::vector<std::wstring> CSystemProxy::ResolveProxies(const std::wstring& url,
                                                       const std::wstring& scheme) {
  std::vector<std::wstring> result;
  std::vector<std::wstring> bypass;

  // Adds a script's proxies and bypass entries to those gathered so far; a script that gives no
  // answer adds nothing.
  auto runScript = [&](const std::wstring& scriptUrl) {
    std::wstring proxyText, bypassText;
    if (GetProxyForUrl(url, scriptUrl, proxyText, bypassText)) {
      AppendPieces(result, proxyText);
      AppendPieces(bypass, bypassText);
    }
  };

  if (settings.autoDetect) {
    for (int type : {1 /* DHCP */, 2 /* DNS */}) {
      std::wstring scriptUrl;
      if (velo::platform::DetectAutoProxyConfigUrl(type, scriptUrl)) runScript(scriptUrl);
    }
  }
  // A configured script takes precedence: the static list and its bypass entries are then not
  // consulted, even when the script yields nothing.
  if (!settings.autoConfigUrl.empty()) {
    runScript(settings.autoConfigUrl);
  } else if (!settings.proxies.empty()) {
    // The scheme's own entry wins over the common one. When neither exists, an empty text is
    // added, so the result holds one blank entry rather than being empty.
    if (auto it = settings.proxies.find(scheme); it != settings.proxies.end())
      result.push_back(it->second);
    else if (auto all = settings.proxies.find(L"ALL_PROTOCOL"); all != settings.proxies.end())
      result.push_back(all->second);
    else
      result.emplace_back();  // no proxy for this scheme
    bypass = settings.bypass;
  }
  if (IsBypassed(bypass, url)) result.clear();
  return result;
}

bool IsBypassed(const std::vector<std::wstring>& bypass, const std::wstring& url) {
  // The port is already cut from the host, so entries are compared with the bare name.
  const std::wstring host = HostOf(url);
  for (const auto& entry : bypass) {
    if (entry.find(L'*') == std::wstring::npos) {
      if (entry == host) return true;
    } else if (WildcardMatch(entry, host)) {
      return true;
    }
  }
  return false;
}
