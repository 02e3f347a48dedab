/*
 * Maps a CSIDL number to a path by joining fixed folder names to the root, without checking that
 * the folder exists. Only the per-user Start menu needs more, namely the effective user's account
 * name. The system folders are absolute Linux paths, not placed under that root.
 */
#include "platform/ShellFolder.h"

#include <unistd.h>

#include <string>

#include "platform/ProcessOwner.h"
#include "platform/VeloRoot.h"

namespace velo::platform {

namespace {

// Must stay relative: joining a path that starts with "/" would drop the root before it.
const char kStartMenuUnderProfile[] = "AppData/Roaming/Microsoft/Windows/Start Menu";

}  // namespace

std::optional<std::filesystem::path> GetShellFolderPath(int csidl) {
  const std::filesystem::path root = VeloRoot();
  switch (csidl) {
    case kCsidlCommonStartMenu:
      return root / "ProgramData/Microsoft/Windows/Start Menu";
    case kCsidlCommonAppData:
      return root / "ProgramData";
    case kCsidlWindows:
      return root / "Windows";
    case kCsidlProgramFiles:
      return root / "Program Files";
    case kCsidlProgramFilesX86:
      return root / "Program Files (x86)";
    case kCsidlStartMenu: {
      const uid_t uid = ::geteuid();
      if (uid == 0)
        return root / "Windows/System32/config/systemprofile" / kStartMenuUnderProfile;
      std::string name;
      int error = 0;
      // The name becomes a single path component. A name of ".." would otherwise lead out of
      // Users, to AppData directly under the root.
      if (LookupUserName(uid, name, error) != UserLookup::kFound || name.empty() ||
          name.find('/') != std::string::npos || name == "." || name == "..")
        return std::nullopt;
      return root / "Users" / name / kStartMenuUnderProfile;
    }
    default:
      return std::nullopt;
  }
}

std::vector<std::filesystem::path> SystemFolders() {
  return {"/bin", "/boot", "/dev", "/etc",  "/lib", "/lib32", "/lib64", "/libx32",
          "/opt", "/proc", "/run", "/sbin", "/sys", "/usr",   "/var"};
}

}  // namespace velo::platform
