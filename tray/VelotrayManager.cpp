#include "tray/VelotrayManager.h"

#include <boost/chrono.hpp>
#include <boost/format.hpp>
#include <boost/thread/locks.hpp>
#include <fstream>
#include <iterator>

#include "common/PathHelper.h"
#include "common/StringConvert.h"
#include "common/UuidHelper.h"
#include "common/VeloSingleton.h"
#include "common/VeloLog.h"
#include "service/ComponentLog.h"
#include "service/VelosvcConfig.h"
#include "tray/WebsocketTrayClient.h"

namespace {

boost::mutex serverPortsMutex;
std::string serverHttpPort = "5033";   // guarded by serverPortsMutex
std::string serverHttpsPort = "5543";  // guarded by serverPortsMutex

// The whole text as a decimal number; 0 for anything else (an empty text,
// a sign, blanks or a line break, a value beyond 32 bits).
int ParsePortText(const std::string& text) {
  if (text.empty() || text.size() > 10) return 0;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value > 0x7FFFFFFF ? 0 : static_cast<int>(value);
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

CVelotrayManager::CVelotrayManager()
    : velotrayPath(JoinPathAW(CVelosvcConfig::GetInstance()->GetLogPath(), kVelotrayProgramName)) {}

void CVelotrayManager::SetTrayPort(const std::wstring& userName, const std::wstring& portText) {
  SetTrayPortNumber(userName, ParsePortText(WideToUtf8(portText)));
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
  boost::lock_guard<boost::mutex> launch(launchMutex);
  if (stopping) return 0;
  if (IsExistProcess(userName)) {
    const int port = CheckedPort(userName, ReadTrayPortFile(userName), L"trayport file");
    {
      boost::unique_lock<boost::shared_mutex> lock(portMutex);
      trayPorts[userName] = port;
    }
    // A tray that runs but left no usable port is ended and started afresh.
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

void CVelotrayManager::EnsureTrayRunning(const std::wstring& userName) {
  boost::lock_guard<boost::mutex> launch(launchMutex);
  if (stopping) return;
  if (IsExistProcess(userName)) {
    if (GetTrayPort(true, userName) == 0) SetTrayPortNumber(userName, ReadTrayPortFile(userName));
    if (GetTrayPort(true, userName) == 0) {
      // The tray may be about to write its file: give it a moment (or its
      // report), then read the file once more. It is left running either way.
      boost::unique_lock<boost::mutex> lock(trayStartedMutex);
      trayStarted.wait_for(lock, boost::chrono::milliseconds(kPortFileRetryWaitMs),
                           [&] { return stopping || GetTrayPort(true, userName) != 0; });
      lock.unlock();
      if (GetTrayPort(true, userName) == 0) SetTrayPortNumber(userName, ReadTrayPortFile(userName));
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
  if (ExecuteVelotray(settings->showTrayIcon, settings->velosvc_path, settings->velosvc_path, httpPort,
                      httpsPort, CreateUuidW(), userName))
    WaitTrayStarted(userName);
}

int CVelotrayManager::ReadTrayPortFile(const std::wstring& userName) {
  const std::string path = PortFilePath(userName);
  if (path.empty()) return 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  // A port file is a few digits; more than that is not a port file.
  char text[16];
  in.read(text, sizeof text);
  return ParsePortText(std::string(text, static_cast<size_t>(in.gcount())));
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

std::string CVelotrayManager::PortFilePath(const std::wstring& userName) const {
  const std::string folder = CVelosvcConfig::GetInstance()->GetLogPath();
  // Without a data folder there is no port file (never one relative to the
  // working folder); a user name that is no plain file name has none either.
  if (folder.empty() || userName.find(L'/') != std::wstring::npos || userName == L"." ||
      userName == L"..")
    return {};
  return JoinPathAWToA(folder,
                       userName.empty() ? std::wstring(kTrayPortFileName) : userName);
}
