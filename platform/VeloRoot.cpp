/*
 * Narrow and wide paths go through one template, so both follow the same rules, and each call
 * looks the root up afresh.
 */
#include "platform/VeloRoot.h"

#include <cstdlib>

namespace velo::platform {

std::filesystem::path VeloRoot() {
  const char* root = std::getenv("VELOTRA_ROOT");
  if (root == nullptr || *root == '\0') return "/var/lib/velotra";
  return root;
}

namespace {

template <typename Str>
Str MapPath(const Str& in, const Str& rootText) {
  Str s = in;
  for (auto& c : s)
    if (c == '\\') c = '/';
  const bool drive = s.size() >= 2 && s[1] == ':' &&
                     ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
  if (!drive) return s;
  Str rest = s.substr(2);
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  // With root "/r", "C:\Logs\" leaves "Logs/" in rest and gives "/r/Logs/"; "C:" alone leaves
  // nothing and gives "/r/". The slash is added only when the root lacks one.
  Str out = rootText;
  if (out.empty() || out.back() != '/') out.push_back('/');
  return out + rest;
}

}  // namespace

std::string MapWindowsPath(const std::string& windowsPath) {
  return MapPath(windowsPath, VeloRoot().string());
}

std::wstring MapWindowsPath(const std::wstring& windowsPath) {
  return MapPath(windowsPath, VeloRoot().wstring());
}

}  // namespace velo::platform
