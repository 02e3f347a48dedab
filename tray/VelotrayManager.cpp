#include "tray/VelotrayManager.h"

#include <boost/thread/locks.hpp>

#include "common/PathHelper.h"
#include "common/StringConvert.h"
#include "platform/ProcessOwner.h"
#include "platform/ProcessSnapshot.h"
#include "service/ComponentLog.h"
#include "service/VelosvcConfig.h"

namespace vp = velo::platform;

namespace {

boost::mutex instanceMutex;
boost::shared_ptr<CVelotrayManager> instance;  // guarded by instanceMutex

}  // namespace

boost::shared_ptr<CVelotrayManager> CVelotrayManager::GetInstance() {
  boost::lock_guard<boost::mutex> lock(instanceMutex);
  if (!instance) {
    instance.reset(new CVelotrayManager);
    WriteComponentLog(L"CVelotrayManager::GetInstance created\r\n");
  }
  return instance;
}

void CVelotrayManager::ReleaseInstance() {
  boost::shared_ptr<CVelotrayManager> released;
  {
    boost::lock_guard<boost::mutex> lock(instanceMutex);
    released.swap(instance);
  }
  // No port is ever known here, so no tray program is asked to end.
  if (released) WriteComponentLog(L"CVelotrayManager::ReleaseInstance\r\n");
}

CVelotrayManager::CVelotrayManager()
    : velotrayPath(JoinPathAW(CVelosvcConfig::GetInstance()->GetLogPath(), kVelotrayProgramName)) {}

bool CVelotrayManager::IsExistProcess(const std::wstring& userName) {
  if (userName.empty()) return false;
  const std::string program = WideToUtf8(kVelotrayProgramName);
  for (const vp::ProcessEntry& entry : vp::SnapshotProcesses()) {
    if (entry.exeFile != program) continue;
    const std::optional<uid_t> uid = vp::ProcessUserId(entry.processId);
    if (!uid) continue;
    std::string name;
    int error = 0;
    if (vp::LookupUserName(*uid, name, error) == vp::UserLookup::kFound &&
        Utf8ToWide(name) == userName)
      return true;
  }
  return false;
}

void CVelotrayManager::EnsureTrayRunning(const std::wstring&) {
  boost::lock_guard<boost::mutex> lock(launchMutex);
  // Launching the tray program in the user's session is the tray link's.
}

int CVelotrayManager::GetTrayPort(bool, const std::wstring& userName) {
  boost::lock_guard<boost::mutex> lock(portMutex);
  const auto found = trayPorts.find(userName);
  return found == trayPorts.end() ? 0 : found->second;
}
