/*
 * Works out where the tray program and its port folder lie under the current root, and puts a copy
 * of the built program there. No path is kept between calls, so the root in force at installation
 * must still be set when the program is removed.
 */
#include "tests/support/TrayProgram.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "platform/PortFile.h"
#include "platform/ShellFolder.h"
#include "platform/UserSession.h"
#include "platform/VeloRoot.h"
#include "tests/support/TestSupport.h"
#include "tray/TrayInstallLayout.h"

namespace velo::test {

namespace fs = std::filesystem;

fs::path TrayProgramFolder() {
  return *velo::platform::GetShellFolderPath(velo::platform::kCsidlProgramFiles) / kProgramFolderName;
}

fs::path TrayProgramPath() { return TrayProgramFolder() / fs::path(kVelotrayProgramName); }

fs::path TrayPortFolder() { return TrayProgramFolder() / kPortFolderName; }

fs::path InstallTrayProgram() {
  const fs::path root = velo::platform::VeloRoot();
  const fs::path folder = TrayProgramFolder();
  fs::create_directories(folder);
  fs::path at = root;
  fs::permissions(at, fs::perms(0755));
  // Walks down from the root one name at a time, since another account needs search permission on
  // each folder of the path, and create_directories leaves modes to the umask.
  for (const fs::path& name : folder.lexically_relative(root)) fs::permissions(at /= name, fs::perms(0755));
  if (!velo::platform::PreparePortFolder(TrayPortFolder().string()))
    throw std::system_error(errno, std::generic_category(), "port folder " + TrayPortFolder().string());
  const fs::path program = TrayProgramPath();
  // copy_file without options fails on an existing target, so an earlier copy goes first.
  fs::remove(program);
  fs::copy_file(BinDir() / "velotray", program);
  fs::permissions(program, fs::perms(0755));
  return program;
}

void RemoveTrayProgram() { fs::remove(TrayProgramPath()); }

std::string TrayLogFolderOf(const velo::platform::UserAccount& account) {
  return account.home + "/.local/state/velotray/Logs/";
}

}  // namespace velo::test
