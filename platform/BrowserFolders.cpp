/*
 * Splits the environment override into candidate folders, or returns two fixed ones when it is
 * unset, without checking the disk.
 */
#include "platform/BrowserFolders.h"

#include <cstdlib>
#include <string>

namespace velo::platform {

std::vector<std::filesystem::path> InstalledFirefoxFolders() {
  const char* listed = std::getenv(kFirefoxFoldersVariable);
  if (listed == nullptr) return {"/usr/lib/firefox-esr", "/usr/lib/firefox"};
  std::vector<std::filesystem::path> folders;
  const std::string text = listed;
  size_t start = 0;
  // For "/a::/b" start takes 0, 3 and 4; the entry at 3 is empty.
  while (start <= text.size()) {
    size_t end = text.find(':', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) folders.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return folders;
}

}  // namespace velo::platform
