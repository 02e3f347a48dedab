#include "startup/ServiceMain.h"

#include <boost/filesystem/path.hpp>
#include <boost/locale/generator.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/thread.hpp>
#include <curl/curl.h>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "common/VeloLog.h"
#include "page/upload/WebpageImageVariants.h"
#include "platform/Console.h"
#include "platform/ServiceDispatcher.h"
#include "server/MongooseServer.h"
#include "service/FireWallHelper.h"
#include "service/SelfDump.h"
#include "service/ServiceManager.h"
#include "service/ServiceUtility.h"
#include "service/VelosvcConfig.h"
#include "service/VelosvcConstants.h"
#include "startup/InstallMarker.h"
#include "startup/ServiceComponents.h"
#include "startup/ServiceCtrlHandler.h"
#include "startup/ServiceFirewall.h"
#include "startup/ServiceState.h"
#include "startup/TrayLauncher.h"
#include "tray/VelotrayManager.h"
#include "tray/WebsocketTrayClient.h"

namespace vp = velo::platform;

namespace {

constexpr std::chrono::milliseconds kTrayCheckPeriod{1000};

// Narrow paths are UTF-8 here whatever the service's environment names, so
// wide paths convert through a UTF-8 locale.
void ImbuePathLocale() {
  boost::locale::generator generator;
  boost::filesystem::path::imbue(generator("C.UTF-8"));
}

// Returns as soon as the service has stopped; meanwhile looks once a second
// for the user's tray program and makes the first tray link once it runs.
void WaitUntilStopped(CServiceManager& manager, CVeloLog& log, bool console,
                      const std::wstring& userName, const std::string& dataFolder) {
  bool trayFound = false;
  bool trayLinked = false;
  bool dispatchLinked = false;
  for (;;) {
    // The state this process reported counts first: a stop control or
    // Ctrl-C has run the stop sequence, and a service removed after it
    // stopped can no longer be asked.
    if (LastReportedServiceState() == vp::SERVICE_STOPPED) break;
    if (!console) {
      vp::SERVICE_STATUS status;
      if (manager.QueryStatus(&status) == vp::ERROR_SUCCESS &&
          status.dwCurrentState == vp::SERVICE_STOPPED)
        break;
    }
    if (!dispatchLinked) {
      ConnectDispatchClient();
      dispatchLinked = true;
    }
    if (!trayFound) {
      if (CVelotrayManager::GetInstance()->IsExistProcess(userName)) {
        trayFound = true;
        continue;
      }
    } else if (!trayLinked) {
      CWebsocketTrayClient::GetInstance()->Connect(userName);
      trayLinked = true;
      AppendInstallCompleteLine(dataFolder, CMongooseServer::GetInstance()->listeningPorts);
      log.Write(CVeloLog::kDebug, CVeloLog::kLine, L"velosvc end\r\n");
    }
    // The stop event ends the wait at once; the period only paces the
    // tray checks and the status query.
    if (WaitForServiceStopped(kTrayCheckPeriod)) break;
  }
}

}  // namespace

std::uint32_t ServiceMain(std::uint32_t, wchar_t**) {
  ImbuePathLocale();
  CServiceManager manager;
  CServiceUtility utility;
  CVeloLog log;
  ServiceSettings& settings = CServiceManager::Settings();

  // Held while the start-up brings the components up, so that no control
  // runs in the middle of it. In console start Ctrl-C can come at once; as
  // a service the controls come only once they are accepted, and taking the
  // lock before that would keep the dispatcher (which the acceptance asks
  // for the state) waiting on a control that waits for the lock.
  boost::unique_lock<boost::mutex> startLock(ServiceControlMutex, boost::defer_lock);
  const bool console = vp::HasConsoleWindow();
  if (!console) {
    if (vp::RegisterServiceCtrlHandlerEx(settings.serviceName, ServiceCtrlHandler, nullptr,
                                         &settings.statusHandle) != vp::ERROR_SUCCESS) {
      log.Write(CVeloLog::kError, CVeloLog::kLine, L"GetServiceHandler error\r\n");
      return 0;
    }
  } else {
    // Ctrl-C in the console stops the service as a stop control would. The
    // lock is taken first: a Ctrl-C that comes at once then waits for the
    // start-up to finish and stops it, instead of running before the start
    // resets the stop flag and being lost.
    startLock.lock();
    vp::SetConsoleCtrlHandler(ServiceConsoleHandler, true);
  }

  SetServiceStopping(false);
  curl_global_init(CURL_GLOBAL_ALL);
  // Page uploads decode and write pictures; the handlers are registered
  // before any job thread can need them.
  InitImageHandlers();
  const boost::shared_ptr<CVelosvcConfig> config = CVelosvcConfig::GetInstance();
  if (!config->Parse()) log.Write(CVeloLog::kError, CVeloLog::kLine, L"iotConfig.Parse error\r\n");
  const std::string dataFolder = config->GetLogPath();
  const std::wstring userName = config->GetUserName();
  GrantServiceFolders(dataFolder);

  const auto options = boost::make_shared<CPropertyDataBase>();
  if (!dataFolder.empty()) options->LoadFromDataFolder(dataFolder);
  log.options = options;
  log.Write(CVeloLog::kDebug, CVeloLog::kLine, L"velosvc start\r\n");

  // Without a data folder the dumps keep their default folder.
  const std::wstring dumpFolder = Utf8ToWide(dataFolder);
  CSelfDump::Install(L"VELOSVC_DUMP", dumpFolder.empty() ? nullptr : dumpFolder.c_str());

  log.Write(CVeloLog::kDebug, CVeloLog::kLine, L"register firewall start\r\n");
  CFireWallHelper firewall;
  RegisterFirewallEntries(firewall, log, dataFolder, true);

  ReportServiceState(vp::SERVICE_START_PENDING);
  manager.AddAcceptedControls(vp::SERVICE_ACCEPT_STOP);
  manager.AddAcceptedControls(vp::SERVICE_ACCEPT_PAUSE_CONTINUE);
  manager.AddAcceptedControls(vp::SERVICE_ACCEPT_SHUTDOWN);
  manager.AddAcceptedControls(vp::SERVICE_ACCEPT_PRESHUTDOWN);
  manager.AddAcceptedControls(vp::SERVICE_ACCEPT_SESSIONCHANGE);

  if (!startLock.owns_lock()) startLock.lock();
  // A shutdown that arrived while the controls were being accepted has
  // already stopped the service; nothing is started then.
  const bool running =
      LastReportedServiceState() != vp::SERVICE_STOPPED && StartServiceComponents(log, dataFolder);
  startLock.unlock();
  if (running) WaitUntilStopped(manager, log, console, userName, dataFolder);
  // The stop sequence runs on the control or console thread under the
  // control lock and reports STOPPED before it ends: wait for it to let go,
  // so that the process does not tear down the state it still uses.
  { boost::lock_guard<boost::mutex> stopped(ServiceControlMutex); }
  // The service has stopped; a launcher started by a logon during a pause
  // whose continue failed must end too before the main returns.
  SetServiceStopping(true);
  JoinTrayLauncherThread();
  return 0;
}
