#include "startup/ServiceComponents.h"

#include <boost/make_shared.hpp>
#include <curl/curl.h>

#include "common/PathHelper.h"
#include "common/SystemHelper.h"
#include "common/VeloLog.h"
#include "notify/MFTManager.h"
#include "notify/RelayFileListManagerThread.h"
#include "notify/RemoveFilesThread.h"
#include "notify/RetryTransferManagerThread.h"
#include "notify/SendLogTransferManager.h"
#include "notify/SendRelayFileSliceManager.h"
#include "page/upload/ActivateTransferManagerThread.h"
#include "platform/ServiceTypes.h"
#include "remote/DirectoryMonitorManager.h"
#include "remote/FileDBManager.h"
#include "remote/LastFolderMonitoringManager.h"
#include "remote/LocalKeyDBManager.h"
#include "remote/RealTimeScheduleManager.h"
#include "remote/WebsocketSailsClient.h"
#include "server/MongooseServer.h"
#include "server/WebsocketServer.h"
#include "service/FireWallHelper.h"
#include "service/VelosvcConfig.h"
#include "service/VelosvcConstants.h"
#include "startup/ServiceFirewall.h"
#include "startup/ServiceState.h"
#include "startup/TransferDataReset.h"
#include "startup/TrayLauncher.h"
#include "startup/VelomgrControl.h"
#include "store/TransferInfoDBManager.h"
#include "tray/VelotrayManager.h"
#include "tray/WebsocketTrayClient.h"

namespace vp = velo::platform;

namespace {

// Age limit of the files in the log folder.
constexpr int64_t kLogFileMaxAgeSeconds = 86400;

void StopLogRemovalThread() {
  if (const boost::shared_ptr<CRemoveFilesThread> thread = GetRemoveFilesThread()) {
    thread->Stop();
    ResetRemoveFilesThread();
  }
}

void StopDispatchClient() {
  SailsClientStopping = true;
  if (CWebsocketSailsClient::HasInstance()) CWebsocketSailsClient::GetInstance()->Stop();
}

void StopTrayClient() {
  TrayClientStopping = true;
  if (CWebsocketTrayClient::HasInstance()) CWebsocketTrayClient::GetInstance()->Stop();
}

// Queues the stop of every transfer thread, releases the transfer state
// store and waits for the activation manager's thread.
void StopTransfers() {
  const boost::shared_ptr<CActivateTransferManagerThread> activate =
      CActivateTransferManagerThread::GetInstance();
  activate->PushStopAll();
  CTransferInfoDBManager::ReleaseInstance();
  if (activate->thread.joinable()) activate->thread.join();
}

void ReleaseConfiguration() {
  CVelosvcConfig::ReleaseInstance();
  curl_global_cleanup();
}

// Empty without a data folder: nothing is read relative to the working folder.
std::string ServerConfPath(const std::string& dataFolder) {
  return dataFolder.empty() ? std::string() : JoinPathA(dataFolder, kServerConfFileName);
}

// The grants of the configuration files that the start-up and continue make.
void GrantConfigurationFiles(const std::string& dataFolder) {
  if (dataFolder.empty()) return;
  GrantServiceAccess(JoinPathA(dataFolder, kPropertyConfFileName), true);
  GrantServiceAccess(ServerConfPath(dataFolder), true);
}

}  // namespace

std::string ServerConfPathOf(const std::string& dataFolder) { return ServerConfPath(dataFolder); }

void OpenServiceStores(const std::string& dataFolder) {
  const auto keys = CLocalKeyDBManager::GetInstance();
  keys->rootFolder = dataFolder;
  keys->OpenKeyDB();
  const auto monitors = CDirectoryMonitorManager::GetInstance();
  monitors->rootFolder = dataFolder;
  monitors->OpenDirectoryMonitorDB();
  const auto transfers = CTransferInfoDBManager::GetInstance();
  transfers->rootFolder = dataFolder;
  transfers->Initialize();
  CFileDBManager::GetInstance()->rootFolder = dataFolder;
}

void ReleaseAfterFailedStart() {
  CMongooseServer::ReleaseInstance();
  CDirectoryMonitorManager::ReleaseInstance();
  CRetryTransferManagerThread::ReleaseInstance();
  CRelayFileListManagerThread::ReleaseInstance();
  CSendRelayFileSliceManager::ReleaseInstance();
  CLastFolderMonitoringManager::ReleaseInstance();
  CRealTimeScheduleManager::ReleaseInstance();
  StopTransfers();
  CVelotrayManager::ReleaseInstance();
  CMFTManager::ReleaseInstance();
  CFileDBManager::ReleaseInstance();
  CLocalKeyDBManager::ReleaseInstance();
  ReleaseConfiguration();
}

void StartLogRemovalThread() {
  StopLogRemovalThread();
  auto thread = boost::make_shared<CRemoveFilesThread>(CVeloLog::LogFolderA(), kLogFileMaxAgeSeconds);
  SetRemoveFilesThread(thread);
  thread->Start();
}

void RunStopSequence() {
  StopVelomgr();
  SetServiceStopping(true);
  ReportServiceState(vp::SERVICE_STOP_PENDING);
  StopLogRemovalThread();
  StopDispatchClient();
  CDirectoryMonitorManager::ReleaseInstance();
  CMongooseServer::ReleaseInstance();
  CWebsocketServer::ReleaseInstance();
  CSendLogTransferManager::ReleaseInstance();
  CRetryTransferManagerThread::ReleaseInstance();
  CRelayFileListManagerThread::ReleaseInstance();
  CSendRelayFileSliceManager::ReleaseInstance();
  CLastFolderMonitoringManager::ReleaseInstance();
  CRealTimeScheduleManager::ReleaseInstance();
  StopTransfers();
  CVelotrayManager::ReleaseInstance();
  StopTrayClient();
  CMFTManager::ReleaseInstance();
  CFileDBManager::ReleaseInstance();
  CLocalKeyDBManager::ReleaseInstance();
  ReleaseConfiguration();
  ReportServiceState(vp::SERVICE_STOPPED);
}

void RunPauseSequence() {
  StopVelomgr();
  SetServiceStopping(true);
  ReportServiceState(vp::SERVICE_PAUSE_PENDING);
  StopLogRemovalThread();
  StopDispatchClient();
  CDirectoryMonitorManager::ReleaseInstance();
  CVelotrayManager::ReleaseInstance();
  StopTrayClient();
  CMongooseServer::ReleaseInstance();
  CWebsocketServer::ReleaseInstance();
  CRetryTransferManagerThread::ReleaseInstance();
  CRelayFileListManagerThread::ReleaseInstance();
  CSendRelayFileSliceManager::ReleaseInstance();
  CLastFolderMonitoringManager::ReleaseInstance();
  CRealTimeScheduleManager::ReleaseInstance();
  StopTransfers();
  CMFTManager::ReleaseInstance();
  CFileDBManager::ReleaseInstance();
  CLocalKeyDBManager::ReleaseInstance();
  ReleaseConfiguration();
  ReportServiceState(vp::SERVICE_PAUSED);
}

void RunContinueSequence() {
  CVeloLog log;
  StartVelomgr();
  SetServiceStopping(false);
  SailsClientStopping = false;
  TrayClientStopping = false;
  ReportServiceState(vp::SERVICE_CONTINUE_PENDING);
  curl_global_init(CURL_GLOBAL_ALL);

  // The configuration is read before the firewall entries: their ports come
  // from the data folder's server.conf, and the pause released the
  // configuration.
  const boost::shared_ptr<CVelosvcConfig> config = CVelosvcConfig::GetInstance();
  if (!config->Parse()) log.Write(CVeloLog::kError, CVeloLog::kLine, L"iotConfig.Parse error\r\n");
  const std::string dataFolder = config->GetLogPath();
  {
    CFireWallHelper firewall;
    RegisterFirewallEntries(firewall, log, dataFolder, false);
  }

  ResetTransferDataOnce(dataFolder);
  if (!dataFolder.empty()) GrantServiceAccess(dataFolder, false, true);
  CVelotrayManager::GetInstance();
  OpenServiceStores(dataFolder);
  CTransferInfoDBManager::GetInstance()->StartCleanupThread();
  GrantConfigurationFiles(dataFolder);

  const std::string serverConf = ServerConfPath(dataFolder);
  const boost::shared_ptr<CMongooseServer> server = CMongooseServer::GetInstance();
  if (!server->context && !server->Start(serverConf)) {
    CDirectoryMonitorManager::ReleaseInstance();
    CVelotrayManager::ReleaseInstance();
    CMongooseServer::ReleaseInstance();
    CTransferInfoDBManager::ReleaseInstance();
    CMFTManager::ReleaseInstance();
    CFileDBManager::ReleaseInstance();
    CLocalKeyDBManager::ReleaseInstance();
    CVelosvcConfig::ReleaseInstance();
    ReportServiceState(vp::SERVICE_STOPPED);
    return;
  }
  CWebsocketServer::GetInstance()->Start(serverConf);
  StartLogRemovalThread();

  const auto sendLog = CSendLogTransferManager::GetInstance();
  sendLog->rootFolder = dataFolder;
  sendLog->OpenLogDB();
  sendLog->Start();

  CMFTManager::GetInstance()->RetryAllMftTransfer();
  RunExecuteVelorunThread();
  CRetryTransferManagerThread::GetInstance()->LoadTransfer();
  CRelayFileListManagerThread::GetInstance()->LoadRelayFileList();

  CSendRelayFileSliceManager::GetInstance()->OpenRelayFileSliceDB(dataFolder);
  CLastFolderMonitoringManager::GetInstance()->rootFolder = dataFolder;
  const auto schedules = CRealTimeScheduleManager::GetInstance();
  schedules->rootFolder = dataFolder;
  schedules->OpenRealTimeDB();
  schedules->StartRealTimeSchedules();

  const std::wstring userName = config->GetUserName();
  if (CVelotrayManager::GetInstance()->IsExistProcess(userName))
    CWebsocketTrayClient::GetInstance()->Connect(userName);

  CTransferInfoDBManager::GetInstance()->StartCleanupThread();
  ReportServiceState(vp::SERVICE_RUNNING);
}
