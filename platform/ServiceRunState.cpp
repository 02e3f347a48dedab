/*
 * Records on disk which process runs a service, and moves whole messages over its control socket.
 * A pid alone can be reused, so the pid file holds the process's start time too, and the liveness
 * test compares both with /proc. Cleanup reads that record again before it removes anything, then
 * finishes a pending deletion of the service's registry key.
 */
#include "platform/ServiceRunState.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/NoFollowFile.h"
#include "platform/ProblemReport.h"
#include "platform/Registry.h"
#include "platform/RegistryHive.h"
#include "platform/TextUtf8.h"
#include "platform/VeloRoot.h"

namespace velo::platform {

namespace fs = std::filesystem;

namespace {

// The lock file's path, with the run folder made first (never through a link:
// a linked run folder makes the lock fail).
std::string RunLockPath(const std::wstring& serviceName) {
  CreateStateFolders((VeloRoot() / "run").string());
  return ServiceRunFile(serviceName, ".lock").string();
}

}  // namespace

std::wstring ServiceKeyPath(const std::wstring& serviceName) {
  return L"SYSTEM\\CurrentControlSet\\Services\\" + serviceName;
}

DWORD ServiceTypeOf(const std::wstring& serviceName) {
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, ServiceKeyPath(serviceName), 0, KEY_READ, &key) ==
      ERROR_SUCCESS) {
    RegQueryDword(key, L"Type", &type);
    RegCloseKey(key);
  }
  return type;
}

fs::path ServiceRunFile(const std::wstring& serviceName, const char* suffix) {
  return VeloRoot() / "run" / (Utf8FromWide(FoldRegistryName(serviceName)) + suffix);
}

unsigned long long ProcessStartTime(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // For "42 (a) b) S 1 ..." a search for the first ")" would stop inside the name and shift the
  // fields.
  if (!std::getline(in, line)) return 0;
  // The command name may hold spaces and parentheses; fields follow the last ")".
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  fields >> state;
  // An ended process keeps its stat line, start time included, until its parent reaps it, so
  // without this test it would still count as running.
  if (state == "Z" || state == "X" || state == "x") return 0;
  // Field 22 is the start time; "state" was field 3.
  std::string field;
  // Counting starts at 4 because `state` has taken field 3. The last pass leaves field 22 in
  // `field`, and a line that ends sooner gives 0.
  for (int i = 4; i <= 22; ++i)
    if (!(fields >> field)) return 0;
  try {
    return std::stoull(field);
  } catch (...) {
    return 0;
  }
}

bool ReadServicePid(const std::wstring& serviceName, ServiceProcessId* id) {
  std::string text;
  const std::string file = ServiceRunFile(serviceName, ".pid").string();
  int error = 0;
  if (!ReadStateFile(file, text, &error, 256)) {
    // No pid file is a stopped service; anything else in its place is worth
    // a line, and the service reads as stopped.
    if (error != ENOENT) ReportStateFileProblem("Cannot read the service's pid file", file, DescribeOpenError(error));
    return false;
  }
  std::istringstream in(text);
  long long pid = 0;
  unsigned long long start = 0;
  // Text after the two numbers is ignored. A start time of 0 passes here, but
  // IsServiceProcessAlive never accepts it.
  if (!(in >> pid >> start) || pid <= 0) {
    ReportStateFileProblem("Damaged pid file", file, "not \"<pid> <start time>\"");
    return false;
  }
  id->pid = static_cast<pid_t>(pid);
  id->startTime = start;
  return true;
}

bool WriteServicePid(const std::wstring& serviceName, const ServiceProcessId& id) {
  const std::string text = std::to_string(id.pid) + ' ' + std::to_string(id.startTime) + '\n';
  return ReplaceFileDurably(ServiceRunFile(serviceName, ".pid.tmp").string(),
                            ServiceRunFile(serviceName, ".pid").string(), text, 0644);
}

bool IsServiceProcessAlive(const ServiceProcessId& id) {
  // ProcessStartTime gives 0 for a process that is gone, so a recorded 0 would match a dead
  // process without the last test.
  return id.pid > 0 && ProcessStartTime(id.pid) == id.startTime && id.startTime != 0;
}

ServiceRunLock::ServiceRunLock(const std::wstring& serviceName)
    : lock_(RunLockPath(serviceName), 0600) {}

void FinishStoppedService(const std::wstring& serviceName, const ServiceProcessId& id) {
  ServiceProcessId recorded;
  // Only a readable record of another process stops the cleanup. With a missing or damaged pid
  // file it goes on, so a leftover socket is still removed.
  if (ReadServicePid(serviceName, &recorded) &&
      (recorded.pid != id.pid || recorded.startTime != id.startTime))
    return;  // a newer process owns the files now
  // With an error code passed, remove() reports failures there instead of throwing. The result is
  // ignored, as either file may already be gone.
  std::error_code ec;
  fs::remove(ServiceRunFile(serviceName, ".pid"), ec);
  fs::remove(ServiceRunFile(serviceName, ".sock"), ec);

  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, ServiceKeyPath(serviceName), 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return;
  DWORD marked = 0;
  const bool remove = RegQueryDword(key, L"DeleteFlag", &marked) == ERROR_SUCCESS && marked != 0;
  RegCloseKey(key);
  if (remove) RegDeleteTree(HKEY_LOCAL_MACHINE, ServiceKeyPath(serviceName));
}

// Returns true only when all `size` bytes have arrived; an end of stream before that is a failure.
// If 12 bytes come as 5 and 7, `size` falls to 7 and then to 0.
bool ReadFull(int fd, void* buffer, size_t size) {
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteFull(int fd, const void* buffer, size_t size) {
  const auto* p = static_cast<const char*>(buffer);
  while (size > 0) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE, which by default ends
    // the process. send() works on sockets only, so `fd` cannot be a pipe or a file.
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace velo::platform
