#pragma once
// Where Firefox is installed on this machine, outside the Windows layout.
// On Windows every Firefox lived in "<Program Files>\Mozilla Firefox", and
// those folders still come from the shell folders (ShellFolder.h, under
// $VELOTRA_ROOT). Linux distributions install it elsewhere: Debian's
// firefox-esr in /usr/lib/firefox-esr, the firefox packages in
// /usr/lib/firefox. Both keep the same layout as on Windows (the
// autoconfiguration file beside the program, "defaults/pref" below it).
#include <filesystem>
#include <vector>

namespace velo::platform {

// The environment variable that replaces the built-in list: folders joined
// by ":" (empty entries skipped; set and empty means none). Tests point it
// at a fake browser folder under their root so they never touch /usr/lib.
inline constexpr char kFirefoxFoldersVariable[] = "VELOTRA_FIREFOX_FOLDERS";

// The candidate Firefox installation folders in the order to visit them;
// they need not exist. Without the variable: /usr/lib/firefox-esr, then
// /usr/lib/firefox.
std::vector<std::filesystem::path> InstalledFirefoxFolders();

}  // namespace velo::platform
