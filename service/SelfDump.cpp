/*
 * Chooses the dump prefix and folder, hands them to the platform's crash handler and remembers
 * them for pruning. A later successful Install replaces the earlier settings, and PruneOldDumps
 * works on whichever pair was installed last.
 */
#include "service/SelfDump.h"

#include <mutex>

#include "common/StringConvert.h"
#include "platform/CrashHandler.h"
#include "platform/ModulePath.h"

namespace {

// Both limits count wide characters before the UTF-8 conversion, so the byte strings can be
// longer: 259 Hangul syllables take 777 bytes.
constexpr size_t kMaxPrefixChars = 259;
constexpr size_t kMaxFolderChars = 1023;

// The settings last installed, for PruneOldDumps.
std::mutex g_settingsMutex;
std::string g_prefix;  // guarded by g_settingsMutex
std::string g_folder;  // guarded by g_settingsMutex

std::wstring Limit(const std::wstring& text, size_t maxChars) {
  return text.size() > maxChars ? text.substr(0, maxChars) : text;
}

std::wstring DefaultPrefix(const std::wstring& modulePath) {
  const size_t slash = modulePath.rfind(L'/');
  if (slash == std::wstring::npos) return L"UnKnown";
  std::wstring name = modulePath.substr(slash + 1);
  // Cuts at the first period, not the last: "/opt/a/tool.1.2" gives "tool", and "/opt/a/.tool"
  // leaves nothing and falls back to "UnKnown".
  const size_t period = name.find(L'.');
  if (period != std::wstring::npos) name.erase(period);
  if (name.empty()) return L"UnKnown";
  return name;
}

}  // namespace

CSelfDump::CSelfDump() { Install(); }

CSelfDump::~CSelfDump() = default;

int CSelfDump::Install(const wchar_t* prefix, const wchar_t* folder) {
  const std::wstring modulePath = velo::platform::GetModuleFileName();
  const std::wstring dumpPrefix =
      Limit(prefix != nullptr ? std::wstring(prefix) : DefaultPrefix(modulePath), kMaxPrefixChars);
  std::wstring dumpFolder;
  if (folder != nullptr) {
    dumpFolder = Limit(folder, kMaxFolderChars);
  } else {
    const size_t slash = modulePath.rfind(L'/');
    if (slash == std::wstring::npos) return 0;
    dumpFolder = Limit(modulePath.substr(0, slash) + L"/Temp", kMaxFolderChars);
  }

  const std::string prefixText = WideToUtf8(dumpPrefix);
  const std::string folderText = WideToUtf8(dumpFolder);
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  // The settings are stored only after success, so a failed install leaves pruning on the previous
  // pair.
  if (!velo::platform::InstallCrashHandler(prefixText, folderText, WideToUtf8(modulePath)))
    return 0;
  g_prefix = prefixText;
  g_folder = folderText;
  return 1;
}

int CSelfDump::PruneOldDumps() {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  if (!g_folder.empty()) velo::platform::PruneCrashDumps(g_folder.c_str(), g_prefix.c_str(), nullptr);
  return 1;
}
