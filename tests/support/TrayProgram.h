#pragma once
// The velotray program where the service starts it, for the tests that let
// a service (or the tray manager) start trays: the program folder of the
// current VELOTRA_ROOT ("Program Files/VELOTRA", as scripts/install.sh lays
// it down), with the port folder beside the program.
//
// The program is a copy of the built one, never a link into the build: a
// tray runs as a desktop account, possibly another than the test's, which
// cannot enter a checkout in a private folder (a clone under root's home,
// say), and the service knows its tray by the program's own path. A copy of
// its own also leaves the build's program alone when a test changes the
// mode of the one it laid down (a tray that cannot be run).
#include <filesystem>
#include <string>

#include "platform/UserSession.h"

namespace velo::test {

// The program folder, the tray program and the port folder under the
// current VELOTRA_ROOT (which need not exist).
std::filesystem::path TrayProgramFolder();
std::filesystem::path TrayProgramPath();
std::filesystem::path TrayPortFolder();

// Lays the built velotray down at TrayProgramPath: the root and the folders
// down to the program made passable for every account (0755), the port
// folder made the service's own (0711), the program 0755. Returns its path;
// throws when it cannot be laid down.
std::filesystem::path InstallTrayProgram();

// The log folder a tray of the account is given: in the state folder of
// its home, this process's own account's too. Ends with "/".
std::string TrayLogFolderOf(const velo::platform::UserAccount& account);

// Removes the program again (a service then starts no tray).
void RemoveTrayProgram();

}  // namespace velo::test
