#include "common/InstallSecret.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "common/CryptoHelper.h"
#include "common/SecureRandom.h"
#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "common/VeloLog.h"
#include "platform/DurableFile.h"
#include "platform/NoFollowFile.h"
#include "platform/VeloRoot.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kSecretSize = 32;
constexpr const char* kKeysFolderName = "keys";
constexpr const char* kSecretFileName = "record.key";
constexpr const char* kMacFileName = "adapter.mac";
// "XX:XX:XX:XX:XX:XX"; a longer file is not one of ours.
constexpr size_t kMaxMacTextSize = 64;

std::mutex& SecretMutex() {
  static std::mutex mutex;
  return mutex;
}
// Guarded by SecretMutex().
std::optional<std::string>& ConfiguredFolder() {
  static std::optional<std::string> folder;
  return folder;
}
// Guarded by SecretMutex(): the handed-over secret and address, while set.
std::optional<std::pair<std::string, std::string>>& SecretOverride() {
  static std::optional<std::pair<std::string, std::string>> handed;
  return handed;
}
std::map<std::string, std::string>& SecretCache() {
  static std::map<std::string, std::string> cache;
  return cache;
}
// The kept adapter address by file, once read or made: the file is never
// replaced, and every protected column of every stored row asks for it, so a
// running upload would otherwise open and read it several times per slice
// under SecretMutex().
std::map<std::string, std::string>& MacTextCache() {
  static std::map<std::string, std::string> cache;
  return cache;
}
// Files already reported as unusable, so a damaged file is named once, not at
// every protected column.
std::set<std::string>& ReportedFiles() {
  static std::set<std::string> reported;
  return reported;
}

void ReportOnce(const std::string& file, const std::string& problem) {
  if (!ReportedFiles().insert(file + "\n" + problem).second) return;
  CVeloLog log;
  log.Write(CVeloLog::kError, CVeloLog::kLine, Utf8ToWide(problem + ": " + file + "\r\n"));
}


std::string FolderLocked() {
  if (ConfiguredFolder() && !ConfiguredFolder()->empty()) return *ConfiguredFolder();
  return (velo::platform::VeloRoot() / "ProgramData" / "VELOTRA").string();
}

// Reads an existing secret file; false when it is not a regular file (a link
// is refused) or does not hold exactly the secret's size.
bool ReadSecretFile(const fs::path& file, std::string& secret) {
  namespace vp = velo::platform;
  std::string bytes;
  int failure = 0;
  if (!vp::ReadStateFile(file.string(), bytes, &failure, kSecretSize + 1)) {
    ReportOnce(file.string(), "per-install secret not read (" + vp::DescribeOpenError(failure) + ")");
    return false;
  }
  if (bytes.size() != kSecretSize) {
    ReportOnce(file.string(), "per-install secret is damaged (wrong size); protected texts cannot be read or written");
    return false;
  }
  std::error_code ec;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace | fs::perm_options::nofollow, ec);
  secret = bytes;
  return true;
}

// Makes the keys folder (0700) and checks that it is a real folder.
bool PrepareKeysFolder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  const auto folderStatus = fs::symlink_status(folder, ec);
  if (ec || !fs::is_directory(folderStatus)) {
    ReportOnce(folder.string(), "keys folder is not a folder (a link is not followed)");
    return false;
  }
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  return !ec;
}

// Writes a new secret beside the final name, flushed to disk, and links it
// into place; when another process linked first, its secret is taken instead.
bool CreateSecretFile(const fs::path& folder, const fs::path& file, std::string& secret) {
  const std::string fresh = SecureRandomString(kSecretSize);
  const std::string tag = SecureRandomString(8);
  if (fresh.size() != kSecretSize || tag.empty()) return false;
  const fs::path temp = folder / (std::string(kSecretFileName) + "." + HexEncodeLower(tag.data(), tag.size()) + ".tmp");
  if (velo::platform::CreateFileDurablyOnce(temp.string(), file.string(), fresh, 0600)) {
    secret = fresh;
    return true;
  }
  return ReadSecretFile(file, secret);
}

}  // namespace

void SetInstallSecretOverride(const std::string& secret, const std::string& macText) {
  std::lock_guard<std::mutex> lock(SecretMutex());
  if (secret.empty()) {
    if (SecretOverride()) std::fill(SecretOverride()->first.begin(), SecretOverride()->first.end(), '\0');
    SecretOverride().reset();
  } else {
    SecretOverride() = std::make_pair(secret, macText);
  }
}

void SetInstallSecretFolder(const std::string& configFolder) {
  std::lock_guard<std::mutex> lock(SecretMutex());
  ConfiguredFolder() = configFolder;
}

std::string GetInstallSecretFolder() {
  std::lock_guard<std::mutex> lock(SecretMutex());
  return FolderLocked();
}

std::string GetInstallSecretPath() {
  std::lock_guard<std::mutex> lock(SecretMutex());
  return (fs::path(FolderLocked()) / kKeysFolderName / kSecretFileName).string();
}

bool GetInstallSecret(std::string& secret) {
  std::lock_guard<std::mutex> lock(SecretMutex());
  if (SecretOverride()) {
    secret = SecretOverride()->first;
    return true;
  }
  const fs::path folder = fs::path(FolderLocked()) / kKeysFolderName;
  const fs::path file = folder / kSecretFileName;
  auto& cache = SecretCache();
  const auto cached = cache.find(file.string());
  if (cached != cache.end()) {
    secret = cached->second;
    return true;
  }

  if (!PrepareKeysFolder(folder)) return false;

  std::error_code ec;
  std::string bytes;
  const auto fileStatus = fs::symlink_status(file, ec);
  const bool existed = fs::exists(fileStatus);
  const bool ok = existed ? ReadSecretFile(file, bytes) : CreateSecretFile(folder, file, bytes);
  if (!ok) {
    if (!existed) ReportOnce(file.string(), "per-install secret could not be created");
    return false;
  }
  cache[file.string()] = bytes;
  secret = bytes;
  return true;
}

std::string GetInstallMacPath() {
  std::lock_guard<std::mutex> lock(SecretMutex());
  return (fs::path(FolderLocked()) / kKeysFolderName / kMacFileName).string();
}

bool GetInstallMacText(std::string& macText) {
  namespace vp = velo::platform;
  std::lock_guard<std::mutex> lock(SecretMutex());
  if (SecretOverride()) {
    macText = SecretOverride()->second;
    return true;
  }
  const fs::path folder = fs::path(FolderLocked()) / kKeysFolderName;
  const fs::path file = folder / kMacFileName;
  auto& cache = MacTextCache();
  const auto cached = cache.find(file.string());
  if (cached != cache.end()) {
    macText = cached->second;
    return true;
  }
  std::string bytes;
  int failure = 0;
  bool read = vp::ReadStateFile(file.string(), bytes, &failure, kMaxMacTextSize);
  if (!read && (failure == ENOENT || failure == ENOTDIR)) {
    const std::string current = WideToUtf8(GetMacAddress());
    if (!IsUsableMacText(current)) {
      ReportOnce(file.string(),
                 "no adapter address to key protected texts with (no network adapter on the "
                 "gateway's subnet, and none kept)");
      return false;
    }
    if (!PrepareKeysFolder(folder)) return false;
    const std::string tag = SecureRandomString(8);
    const fs::path temp =
        folder / (std::string(kMacFileName) + "." + HexEncodeLower(tag.data(), tag.size()) + ".tmp");
    if (vp::CreateFileDurablyOnce(temp.string(), file.string(), current, 0600)) {
      cache[file.string()] = current;
      macText = current;
      return true;
    }
    // Another process kept its address first: that one holds.
    read = vp::ReadStateFile(file.string(), bytes, &failure, kMaxMacTextSize);
  }
  if (!read) {
    ReportOnce(file.string(), "kept adapter address not read (" + vp::DescribeOpenError(failure) + ")");
    return false;
  }
  if (!IsUsableMacText(bytes)) {
    ReportOnce(file.string(), "kept adapter address is damaged");
    return false;
  }
  cache[file.string()] = bytes;
  macText = bytes;
  return true;
}

bool IsUsableMacText(const std::string& text) {
  if (text.empty() || text.size() > kMaxMacTextSize) return false;
  bool nonZero = false;
  for (const char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '-') return false;
    if (std::isxdigit(static_cast<unsigned char>(c)) && c != '0') nonZero = true;
  }
  return nonZero;
}
