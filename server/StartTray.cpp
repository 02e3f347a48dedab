#include "server/StartTray.h"

#include "tray/VelotrayManager.h"

bool StartTrayIfNeeded(const std::wstring& userName) {
  // An empty name would stand for the active user's tray.
  if (userName.empty()) return false;
  const boost::shared_ptr<CVelotrayManager> tray = CVelotrayManager::GetInstance();
  if (tray->IsExistProcess(userName)) return true;
  tray->RemoveTrayPort(userName);
  // The launch takes the manager's launch lock, so two pages of one user
  // never start two trays; it waits, bounded, for the port report.
  tray->EnsureTrayRunning(userName);
  return tray->GetTrayPort(true, userName) != 0;
}
