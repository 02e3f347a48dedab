/*
 * Runs one background thread that tries about once a second to bring up the configured user's tray
 * program, until it has a port or the service is stopping. The mutex guards the shared thread
 * pointer, which the thread clears itself at its end, so a new launch is refused while one is
 * under way.
 */
#include "service/main/TrayLauncher.h"

#include <boost/make_shared.hpp>

#include "common/VeloLog.h"
#include "service/VelosvcConfig.h"
#include "service/main/ServiceState.h"
#include "tray/VelotrayManager.h"

boost::shared_ptr<boost::thread> TrayLauncherThread;
boost::mutex TrayLauncherMutex;

void RunExecuteVelorunThread() {
  // Held across the creation, so a thread that ends at once cannot reset the pointer before it is
  // assigned.
  boost::lock_guard<boost::mutex> lock(TrayLauncherMutex);
  if (TrayLauncherThread) {
    CVeloLog log;
    log.Write(16, 1, L"RunExecuteVelorunThread not NULL\r\n");
    return;
  }
  TrayLauncherThread = boost::make_shared<boost::thread>(VelorunThreadProc);
}

void VelorunThreadProc() {
  CVeloLog log;
  const boost::shared_ptr<CVelosvcConfig> config = CVelosvcConfig::GetInstance();
  if (!config->Parse()) log.Write(16, 1, L"iotConfig.Parse error\r\n");
  const std::wstring userName = config->GetUserName();
  const boost::shared_ptr<CVelotrayManager> tray = CVelotrayManager::GetInstance();
  while (!IsServiceStopping()) {
    tray->EnsureTrayRunning(userName);
    if (tray->GetTrayPort(false, userName) != 0) break;
    boost::this_thread::sleep_for(boost::chrono::milliseconds(1000));
  }
  // Dropping the last reference to this thread's own object detaches it,
  // which is safe: nothing after this touches shared state.
  boost::lock_guard<boost::mutex> lock(TrayLauncherMutex);
  TrayLauncherThread.reset();
}

void JoinTrayLauncherThread() {
  boost::shared_ptr<boost::thread> running;
  {
    // Only the copy is made under the lock: the ending thread needs this mutex, so joining while
    // holding it would deadlock. The copy also keeps that thread's own reset from detaching it.
    boost::lock_guard<boost::mutex> lock(TrayLauncherMutex);
    running = TrayLauncherThread;
  }
  if (running && running->joinable() && running->get_id() != boost::this_thread::get_id())
    running->join();
}
