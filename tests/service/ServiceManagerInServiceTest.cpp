// The framework seen from inside a running service: this test program is
// also the service's program (started with --velo-framework-service), whose
// main reports its start, adds accepted controls through the framework (which
// interrogates the service from its own process) and waits, as the services'
// mains do, until the framework reads the service as stopped.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/ModulePath.h"
#include "platform/ServiceControl.h"
#include "platform/ServiceDispatcher.h"
#include "platform/ServiceRunState.h"
#include "platform/VeloRoot.h"
#include "service/ServiceManager.h"
#include "tests/support/TestSupport.h"

namespace vp = velo::platform;

namespace {

constexpr wchar_t kName[] = L"FrameSvc";

void Report(vp::DWORD state) {
  const ServiceSettings& settings = CServiceManager::Settings();
  vp::SERVICE_STATUS status;
  status.dwServiceType = settings.serviceType;
  status.dwCurrentState = state;
  status.dwControlsAccepted = settings.controlsAccepted;
  vp::SetServiceStatus(settings.statusHandle, status);
}

vp::DWORD Handler(vp::DWORD control, vp::DWORD, void*, void*) {
  if (control == vp::SERVICE_CONTROL_STOP) {
    Report(vp::SERVICE_STOP_PENDING);
    Report(vp::SERVICE_STOPPED);
  }
  return vp::NO_ERROR;
}

vp::DWORD FrameworkServiceMain(vp::DWORD, wchar_t**) {
  CServiceManager manager;
  ServiceSettings& settings = CServiceManager::Settings();
  if (vp::RegisterServiceCtrlHandlerEx(settings.serviceName, Handler, nullptr,
                                       &settings.statusHandle) != vp::ERROR_SUCCESS)
    return 1;
  Report(vp::SERVICE_START_PENDING);
  std::ofstream log(vp::VeloRoot() / "framework-service.log");
  log << manager.AddAcceptedControls(vp::SERVICE_ACCEPT_STOP) << ' '
      << manager.AddAcceptedControls(vp::SERVICE_ACCEPT_PAUSE_CONTINUE) << ' '
      << manager.QueryServiceState() << '\n';
  log.flush();
  Report(vp::SERVICE_RUNNING);
  // Bounded: a stop that never arrives ends the process without the line
  // the test looks for.
  if (velo::test::WaitUntil([&manager] { return manager.QueryServiceState() == vp::SERVICE_STOPPED; },
                            std::chrono::seconds(60)))
    log << "left the wait\n";
  return 0;
}

const bool g_ranAsService = [] {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  if (all.str().find(std::string("--velo-framework-service") + '\0') == std::string::npos)
    return false;
  CServiceManager manager;
  CServiceManager::Settings().serviceName = kName;
  vp::SERVICE_TABLE_ENTRY entry;
  entry.serviceName = kName;
  entry.serviceProc = FrameworkServiceMain;
  ::_exit(vp::StartServiceCtrlDispatcher(entry) == vp::ERROR_SUCCESS ? 0 : 2);
  return true;
}();

}  // namespace

TEST(ServiceManagerInService, AcceptedControlsAndTheWaitForStop) {
  ASSERT_FALSE(g_ranAsService);
  velo::test::ScopedVeloRoot root;
  CServiceManager manager;
  ServiceSettings& settings = CServiceManager::Settings();
  const ServiceSettings saved = settings;
  settings.serviceName = kName;
  settings.imagePath = L"\"" + vp::GetModuleFileName() + L"\" --velo-framework-service";

  EXPECT_EQ(manager.QueryServiceState(), 0u) << "not installed";
  ASSERT_EQ(manager.Install(), vp::ERROR_SUCCESS);
  EXPECT_EQ(manager.QueryServiceState(), vp::SERVICE_STOPPED);
  ASSERT_EQ(manager.StartService(), vp::ERROR_SUCCESS);
  vp::ServiceProcessId id;
  ASSERT_TRUE(vp::ReadServicePid(kName, &id));
  vp::SERVICE_STATUS status;
  ASSERT_EQ(manager.QueryStatus(&status), vp::ERROR_SUCCESS);
  EXPECT_EQ(status.dwCurrentState, vp::SERVICE_RUNNING);
  EXPECT_EQ(status.dwControlsAccepted,
            vp::SERVICE_ACCEPT_STOP | vp::SERVICE_ACCEPT_PAUSE_CONTINUE);
  // Both additions reported the state they read (START_PENDING) successfully.
  EXPECT_EQ(velo::test::ReadFile(root.path() / "framework-service.log"), "0 0 2\n");

  ASSERT_EQ(manager.StopService(), vp::ERROR_SUCCESS);
  EXPECT_TRUE(velo::test::WaitUntil([&id] { return !vp::IsServiceProcessAlive(id); },
                                    std::chrono::seconds(5)));
  EXPECT_EQ(velo::test::ReadFile(root.path() / "framework-service.log"), "0 0 2\nleft the wait\n");
  ASSERT_EQ(manager.Uninstall(), vp::ERROR_SUCCESS);
  EXPECT_EQ(manager.QueryServiceState(), 0u);
  settings = saved;
}

// A service whose process ends before it reports RUNNING: the start says so
// at once instead of waiting out its 29 polls and printing that the wait
// ended.
TEST(ServiceManagerInService, AStartThatDiesSaysSoInsteadOfTimingOut) {
  velo::test::ScopedVeloRoot root;
  CServiceManager manager;
  ServiceSettings& settings = CServiceManager::Settings();
  const ServiceSettings saved = settings;
  settings.serviceName = L"DiesAtOnce";
  settings.imagePath = L"/bin/false";
  ASSERT_EQ(manager.Install(), vp::ERROR_SUCCESS);
  EXPECT_EQ(manager.StartService(), vp::ERROR_PROCESS_ABORTED);
  EXPECT_EQ(manager.FormatErrorMessage(vp::ERROR_PROCESS_ABORTED),
            L"The service process ended or stopped before the service was running.\r\n");
  EXPECT_EQ(manager.QueryServiceState(), vp::SERVICE_STOPPED);
  // Stopping a service that is already gone is a plain success.
  EXPECT_EQ(manager.StopService(), vp::ERROR_SUCCESS);
  EXPECT_EQ(manager.Uninstall(), vp::ERROR_SUCCESS);
  settings = saved;
}
