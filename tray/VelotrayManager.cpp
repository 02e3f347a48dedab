#include "tray/VelotrayManager.h"

#include <boost/chrono.hpp>
#include <boost/format.hpp>
#include <boost/thread/locks.hpp>
#include <set>

#include "common/PathHelper.h"
#include "common/StringConvert.h"
#include "common/UuidHelper.h"
#include "common/VeloSingleton.h"
#include "common/VeloLog.h"
#include "platform/PortFile.h"
#include "platform/ProcessControl.h"
#include "platform/ShellFolder.h"
#include "platform/UserProxyConfig.h"
#include "platform/UserSession.h"
#include "service/ComponentLog.h"
#include "service/VelosvcConfig.h"
#include "service/VelosvcConstants.h"
#include "tray/TrayIdentity.h"
#include "tray/WebsocketTrayClient.h"

namespace {

boost::mutex serverPortsMutex;
std::string serverHttpPort = "5033";   // guarded by serverPortsMutex
std::string serverHttpsPort = "5543";  // guarded by serverPortsMutex

// Names of what the service keeps in its folders, or may make there later.
// A user's port file is named after the user and the service makes it for
// the tray's account: a user of one of these names would be given the
// service's own file (or the tray program that it starts for everyone), had
// the port files to share a folder with them (as they did in the data
// folder of earlier installations). The folders of the stores above the
// tray link are named as they name them.
bool IsServiceFileName(const std::string& name) {
  static const std::set<std::string> names = [] {
    std::set<std::string> all = {WideToUtf8(kVelotrayProgramName), WideToUtf8(kTrayPortFileName),
                                 "reset", "CrashDmp.log", "keys", "transferInfo", "mftInfo", "key",
                                 "fileInfo"};
    for (const char* conf : {kVelosvcConfFileNameA, kHostConfFileName, kPropertyConfFileName,
                             kServerConfFileName}) {
      all.insert(conf);
      all.insert(std::string(conf) + kBackupSuffix);
    }
    return all;
  }();
  // Hidden names are the side and temporary files of the ones above; ".dmp"
  // files are the crash dumps.
  return names.count(name) != 0 || name.front() == '.' ||
         (name.size() > 4 && name.compare(name.size() - 4, 4, ".dmp") == 0);
}

}  // namespace

boost::shared_ptr<CVelotrayManager> CVelotrayManager::GetInstance() {
  bool created = false;
  boost::shared_ptr<CVelotrayManager> instance = CVeloSingleton<CVelotrayManager>::Get(&created);
  if (created) WriteComponentLog(L"CVelotrayManager::GetInstance created\r\n");
  return instance;
}

void CVelotrayManager::ReleaseInstance() {
  const boost::shared_ptr<CVelotrayManager> released = CVeloSingleton<CVelotrayManager>::Release();
  if (!released) return;
  // Waiting launches give up at once and no new one starts, so the stop is
  // not held by a tray that never reports.
  {
    boost::lock_guard<boost::mutex> lock(released->trayStartedMutex);
    released->stopping = true;
  }
  released->trayStarted.notify_all();
  // The stop answers every page request still parked here.
  released->FailWaitingRequests();
  for (const auto& [userName, port] : released->GetTrayPorts())
    if (port != 0) released->TerminateTray(userName, port);
  WriteComponentLog(L"CVelotrayManager::ReleaseInstance\r\n");
}

void CVelotrayManager::SetLocalServerPorts(const std::string& httpPort, const std::string& httpsPort) {
  boost::lock_guard<boost::mutex> lock(serverPortsMutex);
  serverHttpPort = httpPort;
  serverHttpsPort = httpsPort;
}

std::pair<std::string, std::string> CVelotrayManager::GetLocalServerPorts() {
  boost::lock_guard<boost::mutex> lock(serverPortsMutex);
  return {serverHttpPort, serverHttpsPort};
}

// With a relative root there is no program path: it would start whatever
// "velotray" the working folder holds.
CVelotrayManager::CVelotrayManager() : velotrayPath(ProgramPathIn(ProgramFolder())) {}

std::string CVelotrayManager::ProgramFolder() {
  const auto programFiles = velo::platform::GetShellFolderPath(velo::platform::kCsidlProgramFiles);
  if (!programFiles || !programFiles->is_absolute()) return {};
  return (*programFiles / kProgramFolderName).string();
}

std::string CVelotrayManager::PortFolder() {
  const std::string programFolder = ProgramFolder();
  return programFolder.empty() ? std::string() : JoinPathA(programFolder, kPortFolderName);
}

std::wstring CVelotrayManager::ProgramPathIn(const std::string& programFolder) {
  if (programFolder.empty() || programFolder.front() != '/') return {};
  return JoinPathAW(programFolder, kVelotrayProgramName);
}

std::string CVelotrayManager::TrayStateFolderIn(const std::string& home) {
  if (home.empty() || home.front() != '/') return {};
  return JoinPathA(JoinPathA(home, ".local/state"), kTrayStateFolderName);
}

std::string CVelotrayManager::TrayLogFolderOf(const velo::platform::UserAccount& account) {
  return TrayLogFolderIn(account.home);
}

std::string CVelotrayManager::TrayLogFolderIn(const std::string& home) {
  const std::string state = TrayStateFolderIn(home);
  return state.empty() ? std::string() : JoinPathA(state, kTrayLogFolderName) + "/";
}

std::vector<std::string> CVelotrayManager::TrayEnvironmentNames() {
  std::vector<std::string> names = {"VELOTRAY_SCRIPT", "TZ"};
  const std::vector<std::string>& proxies = velo::platform::ProxyVariableNames();
  names.insert(names.end(), proxies.begin(), proxies.end());
  return names;
}

std::shared_ptr<CVelotrayManager::AccountLocks> CVelotrayManager::LocksOf(const std::wstring& userName) {
  // By the account the name stands for: no name and the active user's name
  // share their tray, and so its locks.
  const std::wstring account = velo::tray::TrayAccountFor(userName);
  std::lock_guard<std::mutex> lock(accountLocksMutex);
  std::shared_ptr<AccountLocks>& locks = accountLocks[account];
  if (!locks) locks = std::make_shared<AccountLocks>();
  return locks;
}

void CVelotrayManager::SetTrayPort(const std::wstring& userName, const std::wstring& portText) {
  SetTrayPortNumber(userName, velo::platform::ParsePortText(WideToUtf8(portText)));
}

void CVelotrayManager::SetTrayPortNumber(const std::wstring& userName, int port) {
  if (port != 0 && CheckedPort(userName, port, L"SetTrayPort") == 0) return;
  {
    boost::unique_lock<boost::shared_mutex> lock(portMutex);
    trayPorts[userName] = port;
  }
  WriteComponentLogWith([&] {
    return (boost::wformat(L"CVelotrayManager::SetTrayPort %ls %d\r\n") % userName % port).str();
  });
}

void CVelotrayManager::RemoveTrayPort(const std::wstring& userName) {
  boost::unique_lock<boost::shared_mutex> lock(portMutex);
  trayPorts.erase(userName);
}

std::map<std::wstring, int> CVelotrayManager::GetTrayPorts() {
  boost::shared_lock<boost::shared_mutex> lock(portMutex);
  return trayPorts;
}

int CVelotrayManager::GetTrayPort(bool cachedOnly, const std::wstring& userName) {
  {
    boost::shared_lock<boost::shared_mutex> lock(portMutex);
    const auto found = trayPorts.find(userName);
    const int port = found == trayPorts.end() ? 0 : found->second;
    if (cachedOnly || port != 0) return port;
  }
  const auto locks = LocksOf(userName);
  boost::lock_guard<boost::mutex> launch(locks->launch);
  if (stopping) return 0;
  if (IsExistProcess(userName)) {
    int port = RunningTrayPort(userName);
    // No name takes the active (else the configured) user's tray, and the
    // one found may have been started for that user's name, with its port
    // known under that name only. It is reachable, so it is taken: ending it
    // would end that user's transfers, and the service's start-up asks for
    // no name once a second until it has a port (without an active or
    // configured user there is no tray for no name at all).
    if (port == 0 && userName.empty()) port = AnyKnownTrayPort();
    {
      boost::unique_lock<boost::shared_mutex> lock(portMutex);
      trayPorts[userName] = port;
    }
    // A tray that runs but can be reached at no port is ended and started
    // afresh. One that listens is never ended for its port file: it may be
    // running a download that a restarted service is to see through.
    if (port == 0) TerminateTrayProcess(userName);
  }
  if (!IsExistProcess(userName)) {
    RemoveTrayPort(userName);
    LaunchAndWait(userName);
  }
  boost::shared_lock<boost::shared_mutex> lock(portMutex);
  const auto found = trayPorts.find(userName);
  return found == trayPorts.end() ? 0 : found->second;
}

int CVelotrayManager::AnyKnownTrayPort() {
  for (const auto& [userName, port] : GetTrayPorts())
    if (port != 0 && IsTrayListener(L"", port)) return port;
  // A service started after the tray knows none yet: the port file of the
  // running tray's account names it.
  const std::wstring account = RunningTrayAccount();
  return account.empty() ? 0 : CheckedPort(account, ReadTrayPortFile(account), L"trayport file");
}

void CVelotrayManager::EnsureTrayRunning(const std::wstring& userName) {
  const auto locks = LocksOf(userName);
  boost::lock_guard<boost::mutex> launch(locks->launch);
  if (stopping) return;
  if (IsExistProcess(userName)) {
    if (GetTrayPort(true, userName) == 0) SetTrayPortNumber(userName, RunningTrayPort(userName));
    if (GetTrayPort(true, userName) == 0) {
      // The tray may be about to write its file: give it a moment (or its
      // report), then read the file once more. It is left running either way.
      boost::unique_lock<boost::mutex> lock(trayStartedMutex);
      trayStarted.wait_for(lock, boost::chrono::milliseconds(kPortFileRetryWaitMs),
                           [&] { return stopping || GetTrayPort(true, userName) != 0; });
      lock.unlock();
      if (GetTrayPort(true, userName) == 0) SetTrayPortNumber(userName, RunningTrayPort(userName));
    }
    return;
  }
  RemoveTrayPort(userName);
  LaunchAndWait(userName);
}

void CVelotrayManager::LaunchAndWait(const std::wstring& userName) {
  if (stopping) return;
  const boost::shared_ptr<CVelosvcConfig> config = CVelosvcConfig::GetInstance();
  std::string httpPort, httpsPort;
  {
    boost::lock_guard<boost::mutex> lock(serverPortsMutex);
    httpPort = serverHttpPort;
    httpsPort = serverHttpsPort;
  }
  const auto settings = config->Settings();
  // The tray writes its port file into the service's port folder and its
  // log into its account's own state folder: both are named to it.
  velo::platform::UserAccount account;
  const std::string name = LaunchAccountName(userName);
  const std::string logFolder =
      !name.empty() && velo::platform::LookupAccount(name, &account) == velo::platform::ERROR_SUCCESS
          ? TrayLogFolderOf(account)
          : std::string();
  if (!ExecuteVelotray(settings->showTrayIcon, PortFolder(), logFolder, httpPort, httpsPort, CreateUuidW(),
                       userName) ||
      WaitTrayStarted(userName) || stopping)
    return;
  // No report came (it may have gone astray) and no port file names the
  // port: the tray that runs is still reached at its listener.
  if (const int port = RunningTrayPort(userName); port != 0) SetTrayPortNumber(userName, port);
}

int CVelotrayManager::RunningTrayPort(const std::wstring& userName) {
  const int port = CheckedPort(userName, ReadTrayPortFile(userName), L"trayport file");
  if (port != 0) return port;
  const pid_t pid = FindTrayProcess(userName, false);
  if (pid == 0) return 0;
  // A tray still starting listens within moments.
  WaitTrayReady(pid);
  for (const int listening : velo::platform::LoopbackListeningPorts(pid))
    if (IsTrayListener(userName, listening)) return listening;
  return 0;
}

int CVelotrayManager::ReadTrayPortFile(const std::wstring& userName) {
  return ReadTrayPortFileIn(PortFolder(), userName);
}

int CVelotrayManager::ReadTrayPortFileIn(const std::string& portFolder, const std::wstring& userName) {
  return velo::platform::ReadPortFile(PortFilePathIn(portFolder, userName));
}

bool CVelotrayManager::WaitTrayStarted(const std::wstring& userName) {
  const int waitMs = CVelosvcConfig::GetInstance()->trayStartWaitMs;
  boost::unique_lock<boost::mutex> lock(trayStartedMutex);
  return trayStarted.wait_for(lock, boost::chrono::milliseconds(waitMs), [&] {
    return stopping || GetTrayPort(true, userName) != 0;
  }) && GetTrayPort(true, userName) != 0;
}

void CVelotrayManager::NotifyTrayStarted() {
  // Taking the mutex orders the wake after a waiter's test of its port.
  { boost::lock_guard<boost::mutex> lock(trayStartedMutex); }
  trayStarted.notify_all();
}

bool CVelotrayManager::IsPortFileUserName(const std::wstring& userName) {
  if (userName.empty()) return true;
  const std::string name = WideToUtf8(userName);
  // One plain file name: nothing that leads elsewhere, nothing the file
  // system would cut or refuse.
  if (name.empty() || name.size() > 255 || name == "." || name == ".." ||
      name.find_first_of(std::string("/\0", 2)) != std::string::npos)
    return false;
  return !IsServiceFileName(name);
}

std::string CVelotrayManager::PortFilePathIn(const std::string& portFolder, const std::wstring& userName) {
  // Without a folder there is no port file (never one relative to the
  // working folder).
  if (portFolder.empty() || !IsPortFileUserName(userName)) return {};
  return JoinPathAWToA(portFolder, userName.empty() ? std::wstring(kTrayPortFileName) : userName);
}
