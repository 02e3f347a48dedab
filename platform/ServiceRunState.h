#pragma once
// What the controller side and the service process side of the service
// layer share: the files under $VELOTRA_ROOT/run/ that say which process runs
// a service, the lock that orders starting against cleaning up, the control
// socket's message format, and the service's registry key.
//
// Per service (file names use the service name folded to lower case):
//   run/<name>.pid   "<pid> <start time>": the service process, written by
//                    the starter before the process runs, removed when the
//                    service has stopped. The start time (from /proc) tells a
//                    reused pid from the service's own.
//   run/<name>.sock  the dispatcher's Unix-domain control socket (mode 0600).
//   run/<name>.lock  flock()ed while a start or a cleanup runs.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "platform/DurableFile.h"
#include "platform/ServiceTypes.h"

namespace velo::platform {

// Environment marker that the service layer gives every process it starts;
// its value is the service's name. The dispatcher refuses to run without it.
inline constexpr char kServiceProcessEnv[] = "VELOTRA_SERVICE_NAME";

// Registry key of a service below HKEY_LOCAL_MACHINE.
std::wstring ServiceKeyPath(const std::wstring& serviceName);

// The "Type" value of the service's key; own-process when it cannot be read.
DWORD ServiceTypeOf(const std::wstring& serviceName);

std::filesystem::path ServiceRunFile(const std::wstring& serviceName, const char* suffix);

struct ServiceProcessId {
  pid_t pid = 0;
  unsigned long long startTime = 0;
};

// Start time of a live process (not a zombie), or 0 when it is gone.
unsigned long long ProcessStartTime(pid_t pid);
bool ReadServicePid(const std::wstring& serviceName, ServiceProcessId* id);
bool WriteServicePid(const std::wstring& serviceName, const ServiceProcessId& id);
// The recorded process still runs (same pid and start time).
bool IsServiceProcessAlive(const ServiceProcessId& id);

// Holds run/<name>.lock exclusively for its lifetime.
class ServiceRunLock {
 public:
  explicit ServiceRunLock(const std::wstring& serviceName);
  bool locked() const { return lock_.Locked(); }

 private:
  ExclusiveFileLock lock_;
};

// After the service process `id` has stopped or died: removes its pid file
// and socket (unless another process has been recorded since) and deletes
// the service's key when the service was marked for deletion. Call with the
// run lock held.
void FinishStoppedService(const std::wstring& serviceName, const ServiceProcessId& id);

// Control socket messages: a request is ControlRequest followed by dataSize
// bytes of event data; the answer is ControlReply.
struct ControlRequest {
  DWORD control = 0;
  DWORD eventType = 0;
  DWORD dataSize = 0;
};
struct ControlReply {
  DWORD error = 0;
  SERVICE_STATUS status;
};
inline constexpr DWORD kMaxControlData = 4096;

bool ReadFull(int fd, void* buffer, size_t size);
bool WriteFull(int fd, const void* buffer, size_t size);

}  // namespace velo::platform
