#include "startup/VelosvcEntry.h"

#include "service/ServiceEntry.h"
#include "service/ServiceManager.h"
#include "service/ServiceUtility.h"
#include "service/VelomgrImagePath.h"
#include "startup/ServiceMain.h"

// There is no DLL search path to narrow here, so the entry starts with the
// service identity.
int VelosvcEntry(int argc, char** argv) {
  CServiceManager manager;
  CServiceUtility utility;
  ServiceSettings& settings = CServiceManager::Settings();
  settings.serviceName = L"Velosvc";
  settings.displayName = L"VELOTRA NX Service";
  settings.description = L"VELOTRA NX Service";
  ReadVelomgrImagePath();
  return RunServiceProcessEntry(argc, argv, ServiceMain);
}
