#include "startup/ServiceComponents.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <boost/make_shared.hpp>
#include <curl/curl.h>

#include "common/PathHelper.h"
#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "common/VeloLog.h"
#include "notify/MFTManager.h"
#include "notify/RelayFileListManagerThread.h"
#include "notify/RemoveFilesThread.h"
#include "notify/RetryTransferManagerThread.h"
#include "notify/SendLogTransferManager.h"
#include "notify/SendRelayFileSliceManager.h"
#include "page/upload/ActivateTransferManagerThread.h"
#include "platform/NoFollowFile.h"
#include "platform/PortFile.h"
#include "platform/ServiceTypes.h"
#include "remote/DirectoryMonitorManager.h"
#include "remote/FileDBManager.h"
#include "remote/LastFolderMonitoringManager.h"
#include "remote/LocalKeyDBManager.h"
#include "remote/command/RemoteTransferCommands.h"
#include "remote/RealTimeScheduleManager.h"
#include "remote/RemoteAgentCommands.h"
#include "remote/RemoteConnectCommands.h"
#include "remote/RemoteFileCommands.h"
#include "remote/RemoteMonitoringCommand.h"
#include "remote/SailsTrayForwarder.h"
#include "remote/WebsocketSailsClient.h"
#include "server/MongooseServer.h"
#include "server/ServerPortMapping.h"
#include "server/WebsocketServer.h"
#include "service/FireWallHelper.h"
#include "service/FirefoxPolicy.h"
#include "service/VelosvcConfig.h"
#include "service/VelosvcConstants.h"
#include "startup/ServiceFirewall.h"
#include "startup/ServiceState.h"
#include "startup/TransferDataReset.h"
#include "startup/TrayLauncher.h"
#include "startup/TrayProgramWatch.h"
#include "startup/VelomgrControl.h"
#include "store/TransferInfoDBManager.h"
#include "tray/TrayLinkPeers.h"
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

// The stopped client is let go: a continue makes a new one, which
// registers again.
void StopDispatchClient() {
  SailsClientStopping = true;
  CWebsocketSailsClient::ReleaseInstance();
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

// --- The stores, each given the data folder before it is opened. ---
void OpenKeyStore(const std::string& dataFolder) {
  const auto keys = CLocalKeyDBManager::GetInstance();
  keys->rootFolder = dataFolder;
  keys->OpenKeyDB();
}
void OpenDirectoryMonitorStore(const std::string& dataFolder) {
  const auto monitors = CDirectoryMonitorManager::GetInstance();
  monitors->rootFolder = dataFolder;
  monitors->OpenDirectoryMonitorDB();
}
void OpenTransferStore(const std::string& dataFolder) {
  const auto transfers = CTransferInfoDBManager::GetInstance();
  transfers->rootFolder = dataFolder;
  transfers->Initialize();
}
void SetFileStoreFolder(const std::string& dataFolder) {
  CFileDBManager::GetInstance()->rootFolder = dataFolder;
}

// What a start step is given.
struct StartUp {
  CVeloLog& log;
  const std::string& dataFolder;
  std::string ServerConf() const { return ServerConfPath(dataFolder); }
};

// One component of the service: how the start-up brings it up and how the
// stop, pause and failed start take it down. The rows stand in start order;
// stopAt and pauseAt give each release its place in the stop and pause
// sequences (0: not part of it). A failed start releases the component
// that failed first, then every row marked afterFailedStart in stop order.
// A component added here is thereby started, stopped and released after a
// failed start in one place.
struct ServiceComponent {
  const char* name;
  bool (*start)(const StartUp&);  // null: not started by the start-up
  void (*release)();              // null: nothing to release
  int stopAt;
  int pauseAt;
  bool afterFailedStart;
};

// Steps that cannot fail.
#define VELO_STEP(body) [](const StartUp& up) -> bool { (void)up; body; return true; }

const ServiceComponent kServiceComponents[] = {
    // The stores of an earlier installation are emptied before any store opens.
    {"transfer data reset", VELO_STEP(ResetTransferDataOnce(up.dataFolder)), nullptr, 0, 0, false},
    {"CVelotrayManager", VELO_STEP(CVelotrayManager::GetInstance()),
     [] { CVelotrayManager::ReleaseInstance(); }, 13, 4, true},
    {"CLocalKeyDBManager", VELO_STEP(OpenKeyStore(up.dataFolder)),
     [] { CLocalKeyDBManager::ReleaseInstance(); }, 17, 16, true},
    {"CDirectoryMonitorManager", VELO_STEP(OpenDirectoryMonitorStore(up.dataFolder)),
     [] { CDirectoryMonitorManager::ReleaseInstance(); }, 3, 3, true},
    // Released with the transfers that use it: their stop is queued first.
    {"CTransferInfoDBManager", VELO_STEP(OpenTransferStore(up.dataFolder)), StopTransfers, 12, 13, true},
    {"CFileDBManager", VELO_STEP(SetFileStoreFolder(up.dataFolder)),
     [] { CFileDBManager::ReleaseInstance(); }, 16, 15, true},
    {"property.conf rights", VELO_STEP(if (!up.dataFolder.empty()) GrantServiceAccess(
                                           JoinPathA(up.dataFolder, kPropertyConfFileName), true)),
     nullptr, 0, 0, false},
    {"CMongooseServer",
     [](const StartUp& up) {
       up.log.Write(CVeloLog::kDebug, CVeloLog::kLine, L"server start\r\n");
       const std::string serverConf = up.ServerConf();
       if (!serverConf.empty()) GrantServiceAccess(serverConf, true);
       return CMongooseServer::GetInstance()->Start(serverConf);
     },
     [] { CMongooseServer::ReleaseInstance(); }, 4, 6, true},
    {"CWebsocketServer", VELO_STEP(CWebsocketServer::GetInstance()->Start(up.ServerConf())),
     [] { CWebsocketServer::ReleaseInstance(); }, 5, 7, false},
    // velomgr is stopped by the stop and pause sequences themselves, first
    // of all and before the pending state is reported.
    {"velomgr",
     VELO_STEP(up.log.Write(CVeloLog::kDebug, CVeloLog::kLine, L"monitor start\r\n"); StartVelomgr()),
     nullptr, 0, 0, false},
    {"Firefox policy", VELO_STEP(WriteFirefoxPolicy()), nullptr, 0, 0, false},
    {"CRemoveFilesThread", VELO_STEP(StartLogRemovalThread()), StopLogRemovalThread, 1, 1, false},
    {"CMFTManager",
     VELO_STEP(up.log.Write(CVeloLog::kDebug, CVeloLog::kLine, L"RetryAllMftTransfer start\r\n");
               CMFTManager::GetInstance()->RetryAllMftTransfer()),
     [] { CMFTManager::ReleaseInstance(); }, 15, 14, true},
    // The log uploader stays through a pause.
    {"CSendLogTransferManager",
     [](const StartUp& up) {
       const auto sendLog = CSendLogTransferManager::GetInstance();
       sendLog->rootFolder = up.dataFolder;
       sendLog->OpenLogDB();
       sendLog->Start();
       return true;
     },
     [] { CSendLogTransferManager::ReleaseInstance(); }, 6, 0, false},
    // The launcher thread ends by itself on the stopping flag; the service
    // main joins it as it returns.
    {"tray launcher",
     VELO_STEP(up.log.Write(CVeloLog::kDebug, CVeloLog::kLine, L"velotray start\r\n");
               RunExecuteVelorunThread()),
     nullptr, 0, 0, false},
    // Stopped first (with the log removal), while the tray manager and the
    // transfers a replacement uses are still there.
    {"tray program watch", VELO_STEP(StartTrayProgramWatch()), StopTrayProgramWatch, 1, 1, false},
    // The activation manager is made first: it takes the retries that come
    // due, and registers itself with the scheduler when it is made.
    {"CRetryTransferManagerThread",
     VELO_STEP(up.log.Write(CVeloLog::kDebug, CVeloLog::kLine, L"LoadTransfer start\r\n");
               CActivateTransferManagerThread::GetInstance();
               if (const auto retry = CRetryTransferManagerThread::GetInstance()) retry->LoadTransfer()),
     [] { CRetryTransferManagerThread::ReleaseInstance(); }, 7, 8, true},
    // The transferIDs whose jobs left nothing behind (records of an earlier
    // run or version) are free again.
    {"page transferID records",
     VELO_STEP(if (const auto activation = CActivateTransferManagerThread::GetInstance())
                   activation->ReleaseUnusedPageTransferIds()),
     nullptr, 0, 0, false},
    {"CRelayFileListManagerThread",
     VELO_STEP(up.log.Write(CVeloLog::kDebug, CVeloLog::kLine, L"LoadRelayFileListDB start\r\n");
               CRelayFileListManagerThread::GetInstance()->LoadRelayFileListDB()),
     [] { CRelayFileListManagerThread::ReleaseInstance(); }, 8, 9, true},
    {"CSendRelayFileSliceManager",
     [](const StartUp& up) {
       const auto relaySlices = CSendRelayFileSliceManager::GetInstance();
       relaySlices->OpenRelayFileSliceDB(up.dataFolder);
       relaySlices->LoadRelayFileSlices();
       return true;
     },
     [] { CSendRelayFileSliceManager::ReleaseInstance(); }, 9, 10, true},
    {"CLastFolderMonitoringManager",
     VELO_STEP(CLastFolderMonitoringManager::GetInstance()->rootFolder = up.dataFolder),
     [] { CLastFolderMonitoringManager::ReleaseInstance(); }, 10, 11, true},
    {"CRealTimeScheduleManager",
     [](const StartUp& up) {
       const auto schedules = CRealTimeScheduleManager::GetInstance();
       schedules->rootFolder = up.dataFolder;
       schedules->OpenRealTimeDB();
       schedules->StartRealTimeSchedules();
       return true;
     },
     [] { CRealTimeScheduleManager::ReleaseInstance(); }, 11, 12, true},
    {"transfer store cleanup thread",
     VELO_STEP(CTransferInfoDBManager::GetInstance()->StartCleanupThread()), nullptr, 0, 0, false},
    // Made by the service main before the start-up and by the wait for the
    // tray program after it; released here.
    {"dispatch client", nullptr, StopDispatchClient, 2, 2, false},
    {"tray client", nullptr, StopTrayClient, 14, 5, false},
    {"configuration", nullptr, ReleaseConfiguration, 18, 17, true},
};

#undef VELO_STEP

// The releases of one sequence, in its order (stopAt or pauseAt).
template <int ServiceComponent::*Place>
void ReleaseInOrder(const ServiceComponent* skip = nullptr,
                    bool (*include)(const ServiceComponent&) = nullptr) {
  std::vector<const ServiceComponent*> rows;
  for (const ServiceComponent& row : kServiceComponents)
    if (row.*Place > 0 && row.release != nullptr && &row != skip && (include == nullptr || include(row)))
      rows.push_back(&row);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ServiceComponent* a, const ServiceComponent* b) { return a->*Place < b->*Place; });
  for (const ServiceComponent* row : rows) row->release();
}

// Releases what a start-up that failed at this component has made: the
// failed component first, then the others in stop order.
void ReleaseAfterFailedStart(const ServiceComponent& failed) {
  if (failed.release != nullptr) failed.release();
  ReleaseInOrder<&ServiceComponent::stopAt>(
      &failed, [](const ServiceComponent& row) { return row.afterFailedStart; });
}

}  // namespace

void GrantServiceFolders(const std::string& dataFolder) {
  // Nothing of the data folder is read on the users' side: the tray program
  // lies in the program folder and its port files in the port folder.
  if (!dataFolder.empty()) GrantServiceAccess(dataFolder, false);
  const std::string portFolder = CVelotrayManager::PortFolder();
  if (!portFolder.empty() && !velo::platform::PreparePortFolder(portFolder)) {
    const int error = errno;
    CVeloLog log;
    log.Write(CVeloLog::kError, CVeloLog::kLine,
              Utf8ToWide("port folder " + portFolder + " not made: " + velo::platform::DescribeOpenError(error) +
                         "\r\n"));
  }
}

std::string ServerConfPathOf(const std::string& dataFolder) { return ServerConfPath(dataFolder); }

void ConnectDispatchClient() {
  RegisterRemoteTransferCommands();
  RegisterRemoteFileCommands();
  RegisterRemoteConnectCommands();
  RegisterRemoteMonitoringCommand();
  RegisterRemotePortMapping(MakeServerPortMapping());
  RegisterRemoteAgentCommands();
  SetTrayDispatchForwarder(boost::make_shared<CSailsTrayForwarder>());
  if (CVelosvcConfig::GetInstance()->GetHost().empty()) return;
  // Nothing else makes the first link while the tray forwards nothing, and
  // an agent that is not paired yet must show its pairing code: connect and
  // register at once; the sync thread keeps the link from then on.
  CWebsocketSailsClient::GetInstance()->ConnectAndRegister();
}

void OpenServiceStores(const std::string& dataFolder) {
  OpenKeyStore(dataFolder);
  OpenDirectoryMonitorStore(dataFolder);
  OpenTransferStore(dataFolder);
  SetFileStoreFolder(dataFolder);
}

bool StartServiceComponents(CVeloLog& log, const std::string& dataFolder) {
  const StartUp up{log, dataFolder};
  for (const ServiceComponent& row : kServiceComponents) {
    if (row.start == nullptr || row.start(up)) continue;
    // Only the local HTTP server's start can fail.
    log.Write(CVeloLog::kError, CVeloLog::kLine, Utf8ToWide(dataFolder) + L" - Server Error\r\n");
    ReleaseAfterFailedStart(row);
    ReportServiceState(vp::SERVICE_STOPPED);
    return false;
  }
  ReportServiceState(vp::SERVICE_RUNNING);
  return true;
}

void StartLogRemovalThread() {
  StopLogRemovalThread();
  // A transfer's log folder that ages out may be the last of its job that
  // holds its transferID.
  auto thread = boost::make_shared<CRemoveFilesThread>(
      CVeloLog::LogFolderA(), kLogFileMaxAgeSeconds, CRemoveFilesThread::TestHooks{}, [](const std::string& name) {
        if (const auto activation = CActivateTransferManagerThread::Current())
          activation->PushReleasePageTransferId(name);
      });
  SetRemoveFilesThread(thread);
  thread->Start();
}

void RunStopSequence() {
  StopVelomgr();
  SetServiceStopping(true);
  ReportServiceState(vp::SERVICE_STOP_PENDING);
  ReleaseInOrder<&ServiceComponent::stopAt>();
  ReportServiceState(vp::SERVICE_STOPPED);
}

void RunPauseSequence() {
  StopVelomgr();
  SetServiceStopping(true);
  ReportServiceState(vp::SERVICE_PAUSE_PENDING);
  ReleaseInOrder<&ServiceComponent::pauseAt>();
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
  GrantServiceFolders(dataFolder);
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
  StartTrayProgramWatch();
  CActivateTransferManagerThread::GetInstance();
  if (const auto retry = CRetryTransferManagerThread::GetInstance()) retry->LoadTransfer();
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
  ConnectDispatchClient();
}
