/*
 * Builds a Windows-style attribute mask from one lstat call, the last component of the path and a
 * process-wide set of marked paths. The marks live only in memory, behind one mutex shared by
 * marking and lookup, so they end with the process.
 */
#include "platform/FileAttributes.h"

#include <sys/stat.h>

#include <mutex>
#include <set>

namespace velo::platform {

namespace {

std::mutex g_systemMutex;
std::set<std::string>& SystemFiles() {
  static std::set<std::string> files;  // g_systemMutex
  return files;
}

bool IsMarkedSystem(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_systemMutex);
  return SystemFiles().count(path) > 0;
}

// Trailing slashes are dropped first, so "/a/.b//" gives ".b"; "/" alone gives an empty name,
// which can't count as hidden.
std::string LastComponent(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

}  // namespace

uint32_t GetFileAttributes(const std::string& path) {
  struct stat status {};
  if (path.empty() || ::lstat(path.c_str(), &status) != 0) return kInvalidFileAttributes;
  uint32_t attributes = 0;
  if (S_ISDIR(status.st_mode)) attributes |= kFileAttributeDirectory;
  if ((status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attributes |= kFileAttributeReadonly;
  const std::string name = LastComponent(path);
  if (name.size() > 1 && name[0] == '.' && name != "..") attributes |= kFileAttributeHidden;
  if (IsMarkedSystem(path)) attributes |= kFileAttributeSystem;
  // Normal stands only by itself, never combined with another bit.
  if (attributes == 0) attributes = kFileAttributeNormal;
  return attributes;
}

void MarkSystemFile(const std::string& path, bool system) {
  std::lock_guard<std::mutex> lock(g_systemMutex);
  if (system)
    SystemFiles().insert(path);
  else
    SystemFiles().erase(path);
}

}  // namespace velo::platform
