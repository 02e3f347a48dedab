#pragma once
// Where the Windows shell folders (SHGetFolderPathW) and the system's own
// folders live here. Shell folders map under $VELOTRA_ROOT, which stands for
// the system drive: "C:\Program Files" is $VELOTRA_ROOT/Program Files.
#include <filesystem>
#include <optional>
#include <vector>

namespace velo::platform {

// CSIDL numbers the system asks for.
inline constexpr int kCsidlStartMenu = 11;         // the calling user's Start menu
inline constexpr int kCsidlCommonStartMenu = 22;   // the all-users Start menu
inline constexpr int kCsidlCommonAppData = 35;     // ProgramData
inline constexpr int kCsidlWindows = 36;           // the Windows folder
inline constexpr int kCsidlProgramFiles = 38;
inline constexpr int kCsidlProgramFilesX86 = 42;

// The folder's path under the root (it need not exist), or nullopt for a
// CSIDL not known here or a per-user folder whose user has no account name.
// The per-user Start menu belongs to the effective user: root's lies in the
// system profile under the Windows folder (as the service account's did),
// anyone else's under Users/<name>.
std::optional<std::filesystem::path> GetShellFolderPath(int csidl);

// The Linux folders that hold the operating system, its programs and its
// state, where the service must never place a user's files: /bin, /boot,
// /dev, /etc, /lib, /lib32, /lib64, /libx32, /opt, /proc, /run, /sbin, /sys,
// /usr and /var. The root folder "/" itself is one too, but only itself: the
// users' folders (/home, /tmp, /mnt, /media, ...) lie below it.
std::vector<std::filesystem::path> SystemFolders();

}  // namespace velo::platform
