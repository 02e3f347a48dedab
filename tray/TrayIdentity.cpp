#include "tray/TrayIdentity.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "platform/ProcessOwner.h"
#include "platform/ProcessSnapshot.h"
#include "platform/SocketDiag.h"
#include "platform/UserSession.h"
#include "service/VelosvcConfig.h"
#include "tray/VelotrayManager.h"

namespace vp = velo::platform;

namespace velo::tray {

namespace {

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
};

// The installed tray program of this installation, the one the service
// starts, as a file; nothing when the installation has none (then no
// process is a tray).
std::optional<FileId> InstalledProgram() {
  const boost::shared_ptr<CVelotrayManager> manager = CVelotrayManager::GetInstance();
  const std::wstring path = manager ? manager->velotrayPath : std::wstring();
  if (path.empty()) return std::nullopt;
  struct stat info {};
  if (::stat(WideToUtf8(path).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileId{info.st_dev, info.st_ino};
}

// The executable the process runs (its exe link followed to the file).
bool RunsProgram(pid_t pid, const FileId& program) {
  char link[40];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  struct stat info {};
  return ::stat(link, &info) == 0 && info.st_dev == program.device && info.st_ino == program.inode;
}

// All four user ids of the process are `uid`: a set-user-ID program or one
// that changed only some of its ids is no process of that account.
bool AllUserIdsAre(pid_t pid, uid_t uid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream ids(line.substr(4));
    unsigned long id[4] = {};
    if (!(ids >> id[0] >> id[1] >> id[2] >> id[3])) return false;
    for (unsigned long one : id)
      if (one != uid) return false;
    return true;
  }
  return false;
}

bool IsTrayProcess(pid_t pid, uid_t uid, const FileId& program) {
  return pid > 0 && RunsProgram(pid, program) && AllUserIdsAre(pid, uid);
}

std::vector<pid_t> TrayProcesses(uid_t uid, const FileId& program) {
  std::vector<pid_t> found;
  for (const vp::ProcessEntry& entry : vp::SnapshotProcesses())
    if (IsTrayProcess(entry.processId, uid, program)) found.push_back(entry.processId);
  return found;
}

std::optional<pid_t> TrayHolding(uid_t uid, uint64_t socketInode) {
  if (socketInode == 0) return std::nullopt;
  const std::optional<FileId> program = InstalledProgram();
  if (!program) return std::nullopt;
  // Only the trays' own descriptors are walked: a walk of every process's
  // descriptors takes seconds on a busy machine.
  for (const pid_t pid : TrayProcesses(uid, *program))
    if (vp::ProcessHoldsSocket(pid, socketInode) && IsTrayProcess(pid, uid, *program)) return pid;
  return std::nullopt;
}

}  // namespace

std::wstring TrayAccountFor(const std::wstring& userName) {
  if (!userName.empty()) return userName;
  // The active user stands where a Windows service takes the token of the
  // desktop's shell.
  const std::string active = vp::ActiveSessionUserName();
  return active.empty() ? CVelosvcConfig::GetInstance()->GetUserName() : Utf8ToWide(active);
}

std::wstring MachineTrayAccount() { return TrayAccountFor(CVelosvcConfig::GetInstance()->GetUserName()); }

std::optional<uid_t> AccountUid(const std::wstring& userName) {
  if (userName.empty()) return std::nullopt;
  vp::UserAccount account;
  if (vp::LookupAccount(WideToUtf8(userName), &account) != vp::ERROR_SUCCESS) return std::nullopt;
  return account.uid;
}

bool IsTrayProcessOf(pid_t pid, uid_t uid) {
  const std::optional<FileId> program = InstalledProgram();
  return program && IsTrayProcess(pid, uid, *program);
}

std::vector<pid_t> TrayProcessesOf(uid_t uid) {
  const std::optional<FileId> program = InstalledProgram();
  return program ? TrayProcesses(uid, *program) : std::vector<pid_t>();
}

std::wstring TrayAccountOfConnection(const PortOwner& owner) {
  if (!owner.Known() || owner.socketInode == 0) return {};
  const std::optional<uid_t> uid = AccountUid(owner.userName);
  return uid && TrayHolding(*uid, owner.socketInode) ? owner.userName : std::wstring();
}

std::optional<pid_t> TrayHoldingSocket(uid_t uid, uint64_t socketInode) { return TrayHolding(uid, socketInode); }

std::optional<pid_t> TrayListenerProcess(uid_t uid, int port, uint64_t* inode) {
  if (port <= 0 || port > 0xFFFF) return std::nullopt;
  const auto socket = vp::FindListeningTcpSocket({"127.0.0.1", static_cast<uint16_t>(port)});
  if (!socket || socket->uid != uid || socket->inode == 0) return std::nullopt;
  if (inode != nullptr) *inode = socket->inode;
  return TrayHolding(uid, socket->inode);
}

}  // namespace velo::tray
