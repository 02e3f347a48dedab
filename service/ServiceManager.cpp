#include "service/ServiceManager.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/ModulePath.h"
#include "platform/ServiceControl.h"
#include "platform/Win32Error.h"

namespace vp = velo::platform;

namespace {

// A start or stop is waited for 29 rounds of a second. The state is looked
// at every few milliseconds within them, so the command returns as soon as
// the service gets there instead of at the next whole second (a service's
// stop sequence waits for the watchdog's stop command).
constexpr int kPolls = 29;
constexpr auto kPollInterval = std::chrono::milliseconds(1000);
constexpr auto kLookInterval = std::chrono::milliseconds(10);

// Reads the state until decide() gives a result, a read fails (that error)
// or the rounds have passed (WAIT_TIMEOUT).
template <class Decide>
std::uint32_t WaitForServiceState(CServiceManager& manager, Decide decide) {
  const auto deadline = std::chrono::steady_clock::now() + kPolls * kPollInterval;
  for (;;) {
    vp::SERVICE_STATUS status;
    const std::uint32_t rc = manager.QueryStatus(&status);
    if (rc != vp::ERROR_SUCCESS) return rc;
    if (const std::optional<std::uint32_t> result = decide(status.dwCurrentState)) return *result;
    if (std::chrono::steady_clock::now() >= deadline) return vp::WAIT_TIMEOUT;
    std::this_thread::sleep_for(kLookInterval);
  }
}

// Closes a service layer handle when the scope ends.
class ScopedScHandle {
 public:
  ScopedScHandle() = default;
  ~ScopedScHandle() {
    if (handle_ != nullptr) vp::CloseServiceHandle(handle_);
  }
  ScopedScHandle(const ScopedScHandle&) = delete;
  ScopedScHandle& operator=(const ScopedScHandle&) = delete;
  vp::SC_HANDLE* out() { return &handle_; }
  vp::SC_HANDLE get() const { return handle_; }

 private:
  vp::SC_HANDLE handle_ = nullptr;
};

// Opens the manager and the service; 6 when the manager cannot be opened.
std::uint32_t OpenOurService(std::uint32_t managerAccess, ScopedScHandle& manager,
                             ScopedScHandle& service) {
  if (vp::OpenSCManager(managerAccess, manager.out()) != vp::ERROR_SUCCESS)
    return vp::ERROR_INVALID_HANDLE;
  return vp::OpenService(manager.get(), CServiceManager::Settings().serviceName,
                         vp::SERVICE_ALL_ACCESS, service.out());
}

}  // namespace

CServiceManager::CServiceManager() {
  static std::once_flag filled;
  std::call_once(filled, [] {
    ServiceSettings& settings = Settings();
    settings = ServiceSettings();
    settings.imagePath = vp::GetModuleFileName();
    std::wstring name = settings.imagePath.substr(settings.imagePath.rfind(L'/') + 1);
    if (const size_t dot = name.rfind(L'.'); dot != std::wstring::npos) name.erase(dot);
    settings.serviceName = name;
    settings.displayName = name;
  });
}

CServiceManager::~CServiceManager() = default;

ServiceSettings& CServiceManager::Settings() {
  static ServiceSettings settings;
  return settings;
}

std::uint32_t CServiceManager::QueryStatus(vp::SERVICE_STATUS* status) {
  ScopedScHandle manager, service;
  if (const std::uint32_t rc = OpenOurService(vp::SC_MANAGER_ALL_ACCESS, manager, service);
      rc != vp::ERROR_SUCCESS)
    return rc;
  const std::uint32_t rc =
      vp::ControlService(service.get(), vp::SERVICE_CONTROL_INTERROGATE, status);
  if (rc == vp::ERROR_SERVICE_NOT_ACTIVE) {
    status->dwCurrentState = vp::SERVICE_STOPPED;
    return vp::ERROR_SUCCESS;
  }
  return rc;
}

std::uint32_t CServiceManager::QueryServiceState() {
  vp::SERVICE_STATUS status;
  if (QueryStatus(&status) != vp::ERROR_SUCCESS) return 0;
  return status.dwCurrentState;
}

std::uint32_t CServiceManager::StopService() {
  vp::SERVICE_STATUS status;
  if (const std::uint32_t rc = QueryStatus(&status); rc != vp::ERROR_SUCCESS) return rc;
  if (status.dwCurrentState == vp::SERVICE_STOPPED) return vp::ERROR_SUCCESS;
  {
    ScopedScHandle manager, service;
    if (const std::uint32_t rc = OpenOurService(vp::SC_MANAGER_ALL_ACCESS, manager, service);
        rc != vp::ERROR_SUCCESS)
      return rc;
    if (const std::uint32_t rc =
            vp::ControlService(service.get(), vp::SERVICE_CONTROL_STOP, &status);
        rc != vp::ERROR_SUCCESS)
      return rc;
  }
  // A service whose process has ended reads as stopped, so a dead service
  // ends the wait at once; a state that cannot be read any more (the
  // service was removed meanwhile) is that error, not a timeout.
  return WaitForServiceState(*this, [](std::uint32_t state) -> std::optional<std::uint32_t> {
    if (state == vp::SERVICE_STOPPED) return vp::ERROR_SUCCESS;
    return std::nullopt;
  });
}

std::uint32_t CServiceManager::StartService() {
  vp::SERVICE_STATUS status;
  if (const std::uint32_t rc = QueryStatus(&status); rc != vp::ERROR_SUCCESS) return rc;
  if (status.dwCurrentState == vp::SERVICE_RUNNING) return vp::ERROR_SUCCESS;
  {
    ScopedScHandle manager, service;
    if (const std::uint32_t rc = OpenOurService(vp::SC_MANAGER_ALL_ACCESS, manager, service);
        rc != vp::ERROR_SUCCESS)
      return rc;
    if (const std::uint32_t rc = vp::StartService(service.get()); rc != vp::ERROR_SUCCESS)
      return rc;
  }
  return WaitForServiceState(*this, [](std::uint32_t state) -> std::optional<std::uint32_t> {
    if (state == vp::SERVICE_RUNNING) return vp::ERROR_SUCCESS;
    // The process is on record from the start call on, so a stopped state
    // now means the service ended (or reported STOPPED) before it ran:
    // waiting on would only end in a misleading timeout.
    if (state == vp::SERVICE_STOPPED) return vp::ERROR_PROCESS_ABORTED;
    return std::nullopt;
  });
}

std::uint32_t CServiceManager::Install() {
  const ServiceSettings& settings = Settings();
  ScopedScHandle manager, service;
  if (vp::OpenSCManager(vp::SC_MANAGER_CREATE_SERVICE, manager.out()) != vp::ERROR_SUCCESS)
    return vp::ERROR_INVALID_HANDLE;
  vp::ServiceConfig config;
  config.serviceName = settings.serviceName;
  config.displayName = settings.displayName;
  config.desiredAccess = settings.desiredAccess;
  config.serviceType = settings.serviceType;
  config.startType = settings.startType;
  config.errorControl = settings.errorControl;
  config.imagePath = settings.imagePath;
  config.loadOrderGroup = settings.loadOrderGroup;
  config.dependencies = settings.dependencies;
  config.accountName = settings.accountName;
  config.password = settings.password;
  if (const std::uint32_t rc = vp::CreateService(manager.get(), config, service.out());
      rc != vp::ERROR_SUCCESS)
    return rc;
  // No recovery actions are registered: the layer keeps none, and velomgr
  // is what restarts velosvc.
  vp::ChangeServiceDescription(service.get(), settings.description);
  return vp::ERROR_SUCCESS;
}

std::uint32_t CServiceManager::Uninstall() {
  ScopedScHandle manager, service;
  if (const std::uint32_t rc = OpenOurService(vp::SC_MANAGER_ALL_ACCESS, manager, service);
      rc != vp::ERROR_SUCCESS)
    return rc;
  vp::SERVICE_STATUS status;
  if (const std::uint32_t rc = QueryStatus(&status); rc != vp::ERROR_SUCCESS) return rc;
  if (status.dwCurrentState != vp::SERVICE_STOPPED) {
    if (const std::uint32_t rc = StopService(); rc != vp::ERROR_SUCCESS) return rc;
  }
  return vp::DeleteService(service.get());
}

std::uint32_t CServiceManager::AddAcceptedControls(std::uint32_t controls) {
  ServiceSettings& settings = Settings();
  settings.controlsAccepted |= controls;
  vp::SERVICE_STATUS current;
  if (QueryStatus(&current) != vp::ERROR_SUCCESS) return vp::ERROR_SUCCESS;
  vp::SERVICE_STATUS report;
  report.dwServiceType = settings.serviceType;
  report.dwCurrentState = current.dwCurrentState;
  report.dwControlsAccepted = settings.controlsAccepted;
  return vp::SetServiceStatus(settings.statusHandle, report);
}

std::wstring CServiceManager::FormatErrorMessage(std::uint32_t code) {
  return vp::FormatSystemMessage(code);
}
