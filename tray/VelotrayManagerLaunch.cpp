// The tray program's processes: finding a user's tray program, ending it and
// starting it as the user (CVelotrayManager, see VelotrayManager.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/format.hpp>
#include <algorithm>
#include <cerrno>
#include <mutex>

#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "common/VeloLog.h"
#include "platform/NoFollowFile.h"
#include "platform/PortFile.h"
#include "platform/ProcessControl.h"
#include "platform/ProcessOwner.h"
#include "platform/ProcessSnapshot.h"
#include "platform/ServiceRunState.h"
#include "platform/SocketDiag.h"
#include "platform/TcpTable.h"
#include "platform/UserSession.h"
#include "service/ComponentLog.h"
#include "service/VelosvcConfig.h"
#include "store/OlderTrayStore.h"
#include "tray/TrayIdentity.h"
#include "tray/TrayLaunchLog.h"
#include "tray/VelotrayManager.h"

namespace vp = velo::platform;

namespace {

// A tray listener that passed the full check (the listener at the port is
// held by a tray process of this installation running as the user): the
// process, known by its id and start time, with the listening socket's
// inode and its effective user. While that same process still holds that
// socket as that user, the listener is the one checked, and the check needs
// neither the TCP table nor a walk of every process: those cost tens of
// milliseconds on a busy machine before every exchange with a tray. A tray
// that ends, closes its listener or is replaced by another (a new process,
// another port) fails the quick look, and the full check decides again.
struct VerifiedListener {
  std::wstring userName;
  int port = 0;
  pid_t pid = 0;
  unsigned long long startTime = 0;
  uint64_t inode = 0;
  uid_t uid = 0;
  std::wstring account;
};

std::mutex verifiedMutex;
std::vector<VerifiedListener> verifiedListeners;  // guarded by verifiedMutex

// Few entries: one per user and port a tray was reached at.
constexpr size_t kVerifiedListenersKept = 16;

// Still the same process (start time), still a tray of the same account
// (its program and ids: a process may exec another program and keep its
// descriptors), still holding the checked socket.
bool StillHeld(const VerifiedListener& known) {
  if (known.startTime == 0 || vp::ProcessStartTime(known.pid) != known.startTime) return false;
  return velo::tray::IsTrayProcessOf(known.pid, known.uid) && vp::ProcessHoldsSocket(known.pid, known.inode);
}

// The first entry for which `match` holds and whose process still holds its
// listener; entries found stale on the way are dropped.
template <class Match>
std::optional<VerifiedListener> FindVerifiedListener(Match match) {
  std::vector<VerifiedListener> candidates;
  {
    std::lock_guard<std::mutex> lock(verifiedMutex);
    for (const VerifiedListener& entry : verifiedListeners)
      if (match(entry)) candidates.push_back(entry);
  }
  for (const VerifiedListener& candidate : candidates) {
    if (StillHeld(candidate)) return candidate;
    std::lock_guard<std::mutex> lock(verifiedMutex);
    verifiedListeners.erase(std::remove_if(verifiedListeners.begin(), verifiedListeners.end(),
                                           [&](const VerifiedListener& entry) {
                                             return entry.pid == candidate.pid &&
                                                    entry.startTime == candidate.startTime &&
                                                    entry.inode == candidate.inode;
                                           }),
                            verifiedListeners.end());
  }
  return std::nullopt;
}

void ForgetVerifiedListener(const std::wstring& userName, int port) {
  std::lock_guard<std::mutex> lock(verifiedMutex);
  verifiedListeners.erase(std::remove_if(verifiedListeners.begin(), verifiedListeners.end(),
                                         [&](const VerifiedListener& entry) {
                                           return entry.userName == userName && entry.port == port;
                                         }),
                          verifiedListeners.end());
}

void RememberVerifiedListener(VerifiedListener entry) {
  std::lock_guard<std::mutex> lock(verifiedMutex);
  verifiedListeners.erase(std::remove_if(verifiedListeners.begin(), verifiedListeners.end(),
                                         [&](const VerifiedListener& known) {
                                           return known.userName == entry.userName && known.port == entry.port;
                                         }),
                          verifiedListeners.end());
  if (verifiedListeners.size() >= kVerifiedListenersKept) verifiedListeners.erase(verifiedListeners.begin());
  verifiedListeners.push_back(std::move(entry));
}

}  // namespace

// Stands for the wait until a new program is idle for input: a tray is
// ready once it serves 127.0.0.1, or done when it has ended. After
// kTrayReadyWaitMs the launch goes on either way. The tray's listener is
// looked for every 10 ms (another process, with no event of its own); a
// stop or a port report ends the pause at once.
void CVelotrayManager::WaitTrayReady(pid_t pid) {
  const auto deadline = boost::chrono::steady_clock::now() + boost::chrono::milliseconds(kTrayReadyWaitMs);
  while (vp::IsProcessRunning(pid) && !vp::IsProcessListeningOnLoopback(pid)) {
    boost::unique_lock<boost::mutex> lock(trayStartedMutex);
    const auto now = boost::chrono::steady_clock::now();
    if (stopping || now >= deadline) return;
    trayStarted.wait_until(lock, std::min(deadline, now + boost::chrono::milliseconds(10)));
    if (stopping) return;
  }
}

pid_t CVelotrayManager::FindTrayProcess(const std::wstring& userName, bool logFound) {
  // No name stands for the active user's tray (else the configured
  // user's), never any account's.
  const std::wstring account = velo::tray::TrayAccountFor(userName);
  const std::optional<uid_t> uid = velo::tray::AccountUid(account);
  if (!uid) return 0;
  const auto logLine = [&] {
    return L"IsExistProcess " + std::wstring(kVelotrayProgramName) + L" : " + userName + L" : " + account + L"\r\n";
  };
  // A tray whose listener was checked and that still holds it runs: no
  // look at every process is needed.
  if (logFound) {
    const auto known = FindVerifiedListener([&](const VerifiedListener& entry) { return entry.uid == *uid; });
    if (known) {
      if (!userName.empty()) WriteComponentLogWith(logLine);
      return known->pid;
    }
  }
  vp::ReapAdoptedChildren();
  const std::vector<pid_t> trays = velo::tray::TrayProcessesOf(*uid);
  if (trays.empty()) return 0;
  // A tray that is found is the normal case: a debug line, not an error.
  if (logFound && !userName.empty()) WriteComponentLogWith(logLine);
  return trays.front();
}

bool CVelotrayManager::IsExistProcess(const std::wstring& userName) {
  return FindTrayProcess(userName, true) != 0;
}

std::wstring CVelotrayManager::RunningTrayAccount() {
  return FindTrayProcess(L"", false) == 0 ? std::wstring() : velo::tray::TrayAccountFor(L"");
}

bool CVelotrayManager::TerminateTrayProcess(const std::wstring& userName) {
  const pid_t pid = FindTrayProcess(userName, false);
  return pid != 0 && vp::EndProcess(pid, kTerminateTrayWaitMs);
}

bool CVelotrayManager::IsTrayListener(const std::wstring& userName, int port) {
  if (port <= 0 || port > 0xFFFF) return false;
  const std::wstring account = velo::tray::TrayAccountFor(userName);
  const std::optional<uid_t> uid = velo::tray::AccountUid(account);
  if (!uid) return false;
  if (FindVerifiedListener([&](const VerifiedListener& entry) {
        return entry.uid == *uid && entry.port == port;
      }))
    return true;
  ForgetVerifiedListener(userName, port);
  uint64_t inode = 0;
  const std::optional<pid_t> pid = velo::tray::TrayListenerProcess(*uid, port, &inode);
  if (!pid) return false;
  // The start time is read after the checks and compared at each quick
  // look: a process that ends and whose id is reused never passes for it.
  const unsigned long long startTime = vp::ProcessStartTime(*pid);
  if (startTime != 0 && velo::tray::IsTrayProcessOf(*pid, *uid) && vp::ProcessHoldsSocket(*pid, inode))
    RememberVerifiedListener({userName, port, *pid, startTime, inode, *uid, account});
  return true;
}

bool CVelotrayManager::IsTrayConnection(const std::wstring& userName, int port, int localPort) {
  if (localPort <= 0 || localPort > 0xFFFF || !IsTrayListener(userName, port)) return false;
  const std::optional<uid_t> uid = velo::tray::AccountUid(velo::tray::TrayAccountFor(userName));
  if (!uid) return false;
  const auto accepted = vp::FindConnectedTcpSocket({"127.0.0.1", static_cast<uint16_t>(port)},
                                                   {"127.0.0.1", static_cast<uint16_t>(localPort)});
  if (!accepted || accepted->uid != *uid || accepted->inode == 0) return false;
  // The tray process whose listener was checked holds its accepted sockets
  // too: one look at its descriptors, not a walk of every process.
  const auto known = FindVerifiedListener([&](const VerifiedListener& entry) {
    return entry.uid == *uid && entry.port == port;
  });
  if (known && vp::ProcessHoldsSocket(known->pid, accepted->inode)) return true;
  return velo::tray::TrayHoldingSocket(*uid, accepted->inode).has_value();
}

int CVelotrayManager::CheckedPort(const std::wstring& userName, int port, const wchar_t* source) {
  if (port == 0 || IsTrayListener(userName, port)) return port;
  CVeloLog log;
  log.Write(CVeloLog::kError, CVeloLog::kLine,
            (boost::wformat(L"%ls %d refused for %ls: not the user's tray program\r\n") % source %
             port % userName)
                .str());
  return 0;
}

void CVelotrayManager::MakePortFile(const std::wstring& userName, const vp::UserAccount& owner,
                                    CTrayLaunchLog& log) {
  const std::string folder = PortFolder();
  const std::string path = PortFilePathIn(folder, userName);
  if (path.empty()) return;
  if (!vp::PreparePortFolder(folder)) {
    const int error = errno;
    log.Write(CVeloLog::kError, Utf8ToWide("port folder " + folder + " not made: " + vp::DescribeOpenError(error) + "\r\n"));
    return;
  }
  // A file that is there already stays as it is: only what the service made
  // itself is given to the tray's account.
  if (vp::CreatePortFile(path, owner.uid, owner.gid) || errno == EEXIST) return;
  const int error = errno;
  log.Write(CVeloLog::kError, Utf8ToWide("port file " + path + " not made: " + vp::DescribeOpenError(error) + "\r\n"));
}

std::string CVelotrayManager::LaunchAccountName(const std::wstring& userName) {
  return WideToUtf8(velo::tray::TrayAccountFor(userName));
}

bool CVelotrayManager::ExecuteVelotray(bool showTrayIcon, const std::string& programFolder,
                                       const std::string& logFolder, const std::string& httpPort,
                                       const std::string& httpsPort, const std::wstring& launchId,
                                       const std::wstring& userName) {
  const auto locks = LocksOf(userName);
  boost::lock_guard<boost::mutex> execution(locks->execution);
  const boost::shared_ptr<CVelosvcConfig> config = CVelosvcConfig::GetInstance();
  const bool host = !config->GetHost().empty();
  CTrayLaunchLog log(locks->lastFailedLaunch);
  log.Write(CVeloLog::kDebug, velotrayPath + L"\r\n");
  // A relative path would start whatever "velotray" the working folder holds.
  if (velotrayPath.empty() || velotrayPath.front() != L'/') {
    log.Write(CVeloLog::kError, L"VelotrayPath empty\r\n");
    return false;
  }
  struct stat info {};
  if (::stat(WideToUtf8(velotrayPath).c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      log.Write(CVeloLog::kError, L"VelotrayPath not exist\r\n");
    else
      log.Write(CVeloLog::kError, (boost::wformat(L"VelotrayPath error code (%d)\r\n") % errno).str());
    return false;
  }
  // The user's port file would be one of the service's own files: that user
  // gets no tray.
  if (!IsPortFileUserName(userName)) {
    log.Write(CVeloLog::kError,
              L"port file refused for the user " + userName +
                  L": not one plain file name, or the name of a file of the service\r\n");
    log.Write(CVeloLog::kDebug, L"Velotray finish\r\n");
    return false;
  }

  // The account the tray runs as: the named user, or for no name the active
  // user. It stands where a Windows service takes a user's token.
  const std::string account = LaunchAccountName(userName);
  vp::UserAccount user;
  const bool found = !account.empty() && vp::LookupAccount(account, &user) == vp::ERROR_SUCCESS;
  // Every launch makes "trayport", the port file of a tray started without a
  // user name, when it is missing, for the account such a tray runs as (a
  // file nobody's tray could write would be of no use).
  vp::UserAccount defaultUser;
  if (userName.empty() ? found : vp::LookupAccount(LaunchAccountName(L""), &defaultUser) == vp::ERROR_SUCCESS)
    MakePortFile(L"", userName.empty() ? user : defaultUser, log);
  if (!found) {
    log.Write(CVeloLog::kError, L"couldn't find explorer\r\n");
    log.Write(CVeloLog::kDebug, L"Velotray finish\r\n");
    return false;
  }
  if (!userName.empty()) MakePortFile(userName, user, log);

  const std::vector<std::wstring> values = {
      Utf8ToWide(programFolder), Utf8ToWide(logFolder), Utf8ToWide(httpPort),
      Utf8ToWide(httpsPort),     userName,               showTrayIcon ? L"true" : L"false",
      host ? L"true" : L"false", launchId};
  std::wstring commandLine;
  std::vector<std::string> args;
  for (const std::wstring& value : values) {
    commandLine += (commandLine.empty() ? L"\"" : L" \"") + value + L"\"";
    args.push_back(WideToUtf8(value));
  }
  // Each launch has an identifier of its own: a failure that repeats is
  // told by the rest of the line.
  log.WriteKeyed(CVeloLog::kError, commandLine + L"\r\n",
                 commandLine.substr(0, commandLine.size() - launchId.size() - 2) + L"\r\n");

  bool launched = false;
  pid_t pid = 0;
  std::string failure;
  // An older layout's tray keyed its store with the service's secret: the
  // tray of that account is handed the secret once, to key the store again.
  std::string handed;
  const std::string stateFolder = TrayStateFolderIn(user.home);
  if (IsTrayStoreKeyedWithInstallSecret(stateFolder, vp::AccountOfUser(user.uid, user.gid, user.name))) {
    handed = InstallSecretHandOverText();
    log.Write(CVeloLog::kError, Utf8ToWide("the store in " + stateFolder +
                                           " was keyed with the service's secret: handed to the tray of " +
                                           user.name + " to key it again\r\n"));
  }
  const vp::DWORD started = vp::CreateProcessAsUser(user.name, WideToUtf8(velotrayPath), args, kTrayReadyWaitMs, &pid,
                                                TrayEnvironmentNames(), &failure, handed);
  std::fill(handed.begin(), handed.end(), '\0');
  if (started == vp::ERROR_SUCCESS) {
    log.Write(CVeloLog::kDebug, L"velotray execute\r\n");
    WaitTrayReady(pid);
    launched = IsExistProcess(userName);
    if (!launched) log.Write(CVeloLog::kError, L"couldn't find velotray\r\n");
  } else {
    log.Write(CVeloLog::kError, L"couldn't execute velotray\r\n");
    log.Write(CVeloLog::kError, Utf8ToWide("velotray not started as " + user.name + ": " + failure + "\r\n"));
  }
  if (launched) log.Succeeded();
  log.Write(CVeloLog::kDebug, L"Velotray finish\r\n");
  return launched;
}
