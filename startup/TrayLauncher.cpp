#include "startup/TrayLauncher.h"

#include <boost/make_shared.hpp>

#include "common/VeloLog.h"
#include "service/VelosvcConfig.h"
#include "startup/ServiceState.h"
#include "tray/VelotrayManager.h"

boost::shared_ptr<boost::thread> TrayLauncherThread;
boost::mutex TrayLauncherMutex;

namespace {

// A launcher thread that has ended and is not joined yet. The next start or
// JoinTrayLauncherThread joins it, so a launcher thread is never detached and
// never outlives its thread object.
boost::shared_ptr<boost::thread> endedLauncher;  // guarded by TrayLauncherMutex

// Joins a launcher thread other than the calling one. The service main may
// join a running launcher through its own copy while that thread is also
// handed on as ended; a thread already joined elsewhere is simply done.
void JoinLauncher(const boost::shared_ptr<boost::thread>& thread) {
  if (!thread || !thread->joinable() || thread->get_id() == boost::this_thread::get_id()) return;
  try {
    thread->join();
  } catch (const boost::thread_resource_error&) {
  }
}

}  // namespace

void RunExecuteVelorunThread() {
  boost::shared_ptr<boost::thread> ended;
  {
    boost::lock_guard<boost::mutex> lock(TrayLauncherMutex);
    if (TrayLauncherThread) {
      CVeloLog log;
      log.Write(CVeloLog::kError, CVeloLog::kLine, L"RunExecuteVelorunThread not NULL\r\n");
      return;
    }
    ended.swap(endedLauncher);
    TrayLauncherThread = boost::make_shared<boost::thread>(VelorunThreadProc);
  }
  // It has emptied TrayLauncherThread, its last step; the join is brief.
  JoinLauncher(ended);
}

void VelorunThreadProc() {
  CVeloLog log;
  const boost::shared_ptr<CVelosvcConfig> config = CVelosvcConfig::GetInstance();
  if (!config->Parse()) log.Write(CVeloLog::kError, CVeloLog::kLine, L"iotConfig.Parse error\r\n");
  const std::wstring userName = config->GetUserName();
  const boost::shared_ptr<CVelotrayManager> tray = CVelotrayManager::GetInstance();
  while (!IsServiceStopping()) {
    tray->EnsureTrayRunning(userName);
    if (tray->GetTrayPort(false, userName) != 0) break;
    // A stop ends the wait at once; the period paces the launch attempts.
    WaitForServiceStopping(std::chrono::milliseconds(1000));
  }
  boost::shared_ptr<boost::thread> earlier;
  {
    boost::lock_guard<boost::mutex> lock(TrayLauncherMutex);
    earlier.swap(endedLauncher);
    endedLauncher.swap(TrayLauncherThread);
  }
  JoinLauncher(earlier);
}

void JoinTrayLauncherThread() {
  boost::shared_ptr<boost::thread> running;
  boost::shared_ptr<boost::thread> ended;
  {
    boost::lock_guard<boost::mutex> lock(TrayLauncherMutex);
    running = TrayLauncherThread;
    ended.swap(endedLauncher);
  }
  JoinLauncher(ended);
  JoinLauncher(running);
}
