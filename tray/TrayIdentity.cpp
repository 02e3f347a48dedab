#include "tray/TrayIdentity.h"

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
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
  bool operator==(const FileId& other) const { return device == other.device && inode == other.inode; }
};

// The installed program as NoteInstalledTrayProgram last saw it, and the
// programs it saw replaced that processes may still run.
std::mutex programsMutex;
std::optional<FileId> notedProgram;   // guarded by programsMutex
std::vector<FileId> replacedPrograms;  // guarded by programsMutex

std::wstring InstalledProgramPath() {
  const boost::shared_ptr<CVelotrayManager> manager = CVelotrayManager::GetInstance();
  return manager ? manager->velotrayPath : std::wstring();
}

// The installed tray program of this installation, the one the service
// starts, as a file; nothing when the installation has none (then no
// process is a tray).
// The installed program now. A program seen installed before that is no
// longer is noted as replaced the moment any check finds the change, so the
// trays still running it never pass for strangers meanwhile. *changed (when
// given) tells whether this look found a change.
std::optional<FileId> InstalledProgram(bool* changed = nullptr) {
  if (changed != nullptr) *changed = false;
  const std::wstring path = InstalledProgramPath();
  if (path.empty()) return std::nullopt;
  struct stat info {};
  if (::stat(WideToUtf8(path).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const FileId now{info.st_dev, info.st_ino};
  std::lock_guard<std::mutex> lock(programsMutex);
  if (notedProgram && !(*notedProgram == now)) {
    if (std::find(replacedPrograms.begin(), replacedPrograms.end(), *notedProgram) == replacedPrograms.end())
      replacedPrograms.push_back(*notedProgram);
    if (changed != nullptr) *changed = true;
  }
  notedProgram = now;
  return now;
}

std::string ExeLink(pid_t pid) { return "/proc/" + std::to_string(pid) + "/exe"; }

// The executable the process runs (its exe link followed to the file).
std::optional<FileId> ExecutableOf(pid_t pid) {
  struct stat info {};
  if (::stat(ExeLink(pid).c_str(), &info) != 0) return std::nullopt;
  return FileId{info.st_dev, info.st_ino};
}

bool RunsProgram(pid_t pid, const FileId& program) {
  const std::optional<FileId> executable = ExecutableOf(pid);
  return executable && *executable == program;
}

// The process runs a replaced tray program: the file, and its link naming
// the program's path as removed (a file of the same inode made later
// elsewhere never passes).
bool RunsReplacedProgram(pid_t pid) {
  const std::optional<FileId> executable = ExecutableOf(pid);
  if (!executable) return false;
  {
    std::lock_guard<std::mutex> lock(programsMutex);
    if (std::find(replacedPrograms.begin(), replacedPrograms.end(), *executable) == replacedPrograms.end())
      return false;
  }
  char target[4096];
  const ssize_t size = ::readlink(ExeLink(pid).c_str(), target, sizeof target);
  return size > 0 && static_cast<size_t>(size) < sizeof target &&
         std::string(target, static_cast<size_t>(size)) == WideToUtf8(InstalledProgramPath()) + " (deleted)";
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

bool HasReplacedPrograms() {
  std::lock_guard<std::mutex> lock(programsMutex);
  return !replacedPrograms.empty();
}

// The installed program, else a replaced one (when there is any).
bool IsTrayProcess(pid_t pid, uid_t uid, const std::optional<FileId>& program) {
  if (pid <= 0) return false;
  const bool runs = (program && RunsProgram(pid, *program)) || (HasReplacedPrograms() && RunsReplacedProgram(pid));
  return runs && AllUserIdsAre(pid, uid);
}

std::vector<pid_t> TrayProcesses(uid_t uid, const std::optional<FileId>& program) {
  std::vector<pid_t> found;
  if (!program && !HasReplacedPrograms()) return found;
  for (const vp::ProcessEntry& entry : vp::SnapshotProcesses())
    if (IsTrayProcess(entry.processId, uid, program)) found.push_back(entry.processId);
  return found;
}

std::optional<pid_t> TrayHolding(uid_t uid, uint64_t socketInode) {
  if (socketInode == 0) return std::nullopt;
  const std::optional<FileId> program = InstalledProgram();
  // Only the trays' own descriptors are walked: a walk of every process's
  // descriptors takes seconds on a busy machine.
  for (const pid_t pid : TrayProcesses(uid, program))
    if (vp::ProcessHoldsSocket(pid, socketInode) && IsTrayProcess(pid, uid, program)) return pid;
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

bool IsTrayProcessOf(pid_t pid, uid_t uid) { return IsTrayProcess(pid, uid, InstalledProgram()); }

std::vector<pid_t> TrayProcessesOf(uid_t uid) { return TrayProcesses(uid, InstalledProgram()); }

bool NoteInstalledTrayProgram() {
  bool changed = false;
  InstalledProgram(&changed);
  return changed;
}

std::vector<std::pair<pid_t, uid_t>> ReplacedTrayProcesses() {
  std::vector<std::pair<pid_t, uid_t>> found;
  if (!HasReplacedPrograms()) return found;
  std::vector<FileId> running;
  for (const vp::ProcessEntry& entry : vp::SnapshotProcesses()) {
    if (!RunsReplacedProgram(entry.processId)) continue;
    const std::optional<FileId> executable = ExecutableOf(entry.processId);
    if (executable) running.push_back(*executable);
    // The account is the one all of its user ids name; a process that
    // changed only some of them is no tray.
    const std::optional<uid_t> uid = vp::ProcessUserId(entry.processId);
    if (uid && AllUserIdsAre(entry.processId, *uid)) found.emplace_back(entry.processId, *uid);
  }
  std::lock_guard<std::mutex> lock(programsMutex);
  replacedPrograms.erase(std::remove_if(replacedPrograms.begin(), replacedPrograms.end(),
                                        [&](const FileId& program) {
                                          return std::find(running.begin(), running.end(), program) == running.end();
                                        }),
                         replacedPrograms.end());
  return found;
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
