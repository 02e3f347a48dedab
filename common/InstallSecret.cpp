#include "common/InstallSecret.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include "common/CryptoHelper.h"
#include "common/SecureRandom.h"
#include "platform/DurableFile.h"
#include "platform/VeloRoot.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kSecretSize = 32;
constexpr const char* kKeysFolderName = "keys";
constexpr const char* kSecretFileName = "record.key";

std::mutex& SecretMutex() {
  static std::mutex mutex;
  return mutex;
}
// Guarded by SecretMutex().
std::optional<std::string>& ConfiguredFolder() {
  static std::optional<std::string> folder;
  return folder;
}
std::map<std::string, std::string>& SecretCache() {
  static std::map<std::string, std::string> cache;
  return cache;
}

std::string FolderLocked() {
  if (ConfiguredFolder() && !ConfiguredFolder()->empty()) return *ConfiguredFolder();
  return (velo::platform::VeloRoot() / "ProgramData" / "VELOTRA").string();
}

// Reads an existing secret file; false when it is not a regular file (a link
// is refused) or does not hold exactly the secret's size.
bool ReadSecretFile(const fs::path& file, std::string& secret) {
  std::error_code ec;
  const auto status = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string bytes(kSecretSize + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (static_cast<size_t>(in.gcount()) != kSecretSize) return false;
  bytes.resize(kSecretSize);
  secret = bytes;
  return true;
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
  const fs::path folder = fs::path(FolderLocked()) / kKeysFolderName;
  const fs::path file = folder / kSecretFileName;
  auto& cache = SecretCache();
  const auto cached = cache.find(file.string());
  if (cached != cache.end()) {
    secret = cached->second;
    return true;
  }

  std::error_code ec;
  fs::create_directories(folder, ec);
  const auto folderStatus = fs::symlink_status(folder, ec);
  if (ec || !fs::is_directory(folderStatus)) return false;
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return false;

  std::string bytes;
  const auto fileStatus = fs::symlink_status(file, ec);
  const bool ok = fs::exists(fileStatus) ? ReadSecretFile(file, bytes) : CreateSecretFile(folder, file, bytes);
  if (!ok) return false;
  cache[file.string()] = bytes;
  secret = bytes;
  return true;
}
