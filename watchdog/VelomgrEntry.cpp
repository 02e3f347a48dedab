/*
 * Names the watchdog service and hands its main function to the shared service entry.
 */
#include "watchdog/VelomgrEntry.h"

#include "service/ServiceEntry.h"
#include "service/ServiceManager.h"
#include "service/ServiceUtility.h"
#include "watchdog/WatchdogServiceMain.h"

int VelomgrEntry(int argc, char** argv) {
  CServiceManager manager;
  CServiceUtility utility;
  // Filled before the entry runs, because WatchdogServiceMain registers its control handler under
  // serviceName.
  ServiceSettings& settings = CServiceManager::Settings();
  settings.serviceName = L"Velomgr";
  settings.displayName = L"VELOTRA NX Management";
  settings.description = L"VELOTRA NX Management";
  return RunServiceProcessEntry(argc, argv, WatchdogServiceMain);
}
