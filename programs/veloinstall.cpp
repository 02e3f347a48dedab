// veloinstall: lays down under VELOTRA_ROOT what the product's installer lays
// down on Windows before the services install themselves: the program folder
// (where scripts/install.sh puts the tray program) with the folder of the
// tray programs' port files, the configuration folder (which is also the
// data folder, so that velosvc and velomgr read the same server.conf), the
// registry value that names it, velosvc.conf naming the data folder and the
// log root, server.conf with the default ports, and the log root.
// Idempotent: an existing file or registry value is never replaced, so a
// user's own settings stay; the folders get their rights again, so an
// install made before the program folder existed moves to this layout (its
// data folder and log root, then readable by the owning group, become the
// service's alone). Prints one line per item.
//
// usage: veloinstall            (exit 0 when everything is in place)
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "platform/DurableFile.h"
#include "platform/PortFile.h"
#include "platform/Registry.h"
#include "platform/ShellFolder.h"
#include "platform/TextUtf8.h"
#include "platform/VeloRoot.h"
#include "tray/TrayInstallLayout.h"

namespace fs = std::filesystem;
namespace vp = velo::platform;

namespace {

constexpr wchar_t kVelosvcKey[] = L"SOFTWARE\\VELOTRA\\VELOSVC";
constexpr wchar_t kConfigPathValue[] = L"configPath";
// The local page servers' ports as the product ships them.
constexpr char kServerConf[] =
    "{\n"
    "    \"listening_ports\": \"5033\",\n"
    "    \"ssl_port\": \"5543\",\n"
    "    \"websocket_server_port\": 31124\n"
    "}\n";
// Job options overlaid on the built-in defaults: the basic and HTTP logs
// (bit 0x1) and the debug log (0x2).
constexpr char kPropertyConf[] = "{\n    \"logLevel\": 3\n}\n";

// Makes a folder (and the ones above it) with the given mode for what is
// new; an existing folder keeps its mode. False when a non-folder stands there.
bool MakeFolder(const fs::path& folder, mode_t mode, const char* what) {
  std::error_code ec;
  const bool existed = fs::is_directory(folder, ec);
  if (!existed) {
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder)) {
      std::printf("%s: %s cannot be made: %s\n", what, folder.c_str(), ec.message().c_str());
      return false;
    }
    ::chmod(folder.c_str(), mode);
  }
  std::printf("%s: %s (%s)\n", what, folder.c_str(), existed ? "kept" : "created");
  return true;
}

// Makes a folder as MakeFolder does and gives it the mode also when it was
// there: a folder of the install's own layout. One that belongs to another
// account is refused (whoever owns the program folder could replace the
// program every user's tray runs).
bool MakeOwnFolder(const fs::path& folder, mode_t mode, const char* what) {
  if (!MakeFolder(folder, mode, what)) return false;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    std::printf("%s: %s is not a folder\n", what, folder.c_str());
    return false;
  }
  if (info.st_uid != ::geteuid()) {
    std::printf("%s: %s belongs to another account\n", what, folder.c_str());
    return false;
  }
  if ((info.st_mode & 07777) != mode && ::chmod(folder.c_str(), mode) != 0) {
    std::printf("%s: %s mode not set: %s\n", what, folder.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// Writes a settings file only when nothing stands at its name.
bool WriteSettingsFile(const fs::path& file, const std::string& bytes, mode_t mode, const char* what) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(file, ec))) {
    std::printf("%s: %s (kept)\n", what, file.c_str());
    return true;
  }
  const std::string side = file.string() + ".install";
  if (!vp::CreateFileDurablyOnce(side, file.string(), bytes, mode) && errno != EEXIST) {
    std::printf("%s: %s cannot be written: %s\n", what, file.c_str(), std::strerror(errno));
    return false;
  }
  std::printf("%s: %s (written)\n", what, file.c_str());
  return true;
}

std::string VelosvcConf(const fs::path& dataFolder, const fs::path& logRoot) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("velosvc_path");
  writer.String(dataFolder.c_str());
  writer.Key("logPath");
  writer.String(logRoot.c_str());
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

// The registry value naming the configuration folder: set when missing, an
// existing one is kept (and used).
bool ConfigFolderValue(const fs::path& proposed, fs::path* folder) {
  vp::HKEY key = nullptr;
  if (vp::RegCreateKeyEx(vp::HKEY_LOCAL_MACHINE, kVelosvcKey, vp::KEY_ALL_ACCESS, &key) !=
      vp::ERROR_SUCCESS) {
    std::printf("registry: HKLM\\SOFTWARE\\VELOTRA\\VELOSVC cannot be opened\n");
    return false;
  }
  vp::UniqueRegKey closer(key);
  std::wstring current;
  if (vp::RegQueryString(key, kConfigPathValue, &current) == vp::ERROR_SUCCESS && !current.empty()) {
    *folder = fs::path(vp::Utf8FromWide(current));
    std::printf("registry: HKLM\\SOFTWARE\\VELOTRA\\VELOSVC configPath = %s (kept)\n", folder->c_str());
    return true;
  }
  if (vp::RegSetString(key, kConfigPathValue, vp::WideFromUtf8(proposed.string())) != vp::ERROR_SUCCESS) {
    std::printf("registry: configPath cannot be written\n");
    return false;
  }
  *folder = proposed;
  std::printf("registry: HKLM\\SOFTWARE\\VELOTRA\\VELOSVC configPath = %s (written)\n", folder->c_str());
  return true;
}

}  // namespace

int main() {
  std::error_code ec;
  const fs::path root = fs::absolute(vp::VeloRoot(), ec);
  // The root stands for the system drive: every account passes through it
  // to the program folder.
  if (ec || !MakeOwnFolder(root, 0755, "VELOTRA_ROOT")) return 1;
  for (fs::path above = root.parent_path(); !above.empty(); above = above.parent_path()) {
    struct stat info {};
    if (::stat(above.c_str(), &info) == 0 && (info.st_mode & S_IXOTH) == 0)
      std::printf("VELOTRA_ROOT: %s cannot be entered by other accounts: their tray programs will not start\n",
                  above.c_str());
    if (above == above.root_path()) break;
  }
  // The program folder: every account runs the tray program from there, so
  // it and the folder above it are root's and open to all (0755); the port
  // folder in it is the service's (0711).
  const auto programFiles = vp::GetShellFolderPath(vp::kCsidlProgramFiles);
  if (!programFiles) return 1;
  const fs::path programFolder = *programFiles / kProgramFolderName;
  if (!MakeOwnFolder(*programFiles, 0755, "Program Files") ||
      !MakeOwnFolder(programFolder, 0755, "program folder") ||
      !MakeOwnFolder(programFolder / kPortFolderName, vp::kPortFolderMode, "port folder"))
    return 1;
  fs::path configFolder;
  if (!ConfigFolderValue(root / "ProgramData" / "VELOTRA", &configFolder)) return 1;
  // The data folder is the configuration folder: server.conf, the state
  // stores and the keys lie there, and velomgr finds server.conf beside
  // velosvc.conf. Nothing in it is read on the users' side: it and the log
  // root are the service's alone.
  const fs::path dataFolder = configFolder;
  const fs::path logRoot = root / "Logs";
  bool ok = MakeOwnFolder(configFolder, 0700, "configuration and data folder") &&
            MakeOwnFolder(logRoot, 0700, "log root");
  ok = ok && WriteSettingsFile(configFolder / "velosvc.conf", VelosvcConf(dataFolder, logRoot), 0600,
                               "velosvc.conf");
  ok = ok && WriteSettingsFile(dataFolder / "server.conf", kServerConf, 0640, "server.conf");
  ok = ok && WriteSettingsFile(dataFolder / "property.conf", kPropertyConf, 0600, "property.conf");
  if (ok) std::printf("logs: %s\n", (logRoot / "VELOTRA").c_str());
  return ok ? 0 : 1;
}
