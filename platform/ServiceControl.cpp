/*
 * Creates, deletes, starts and controls services, with the registry hive as the service database
 * and, for each service, a pid record, a run lock and a Unix socket as the link to its process.
 * The handles given out hold just a name, so later calls look up the key or the pid record afresh.
 * StartService turns ImagePath into arguments and, under the run lock, has SpawnService fork the
 * process, record its pid, let it go on to exec and poll its socket. SendControl carries one
 * request per connection and serves start polling, deletion and ControlServiceEx alike.
 */
#include "platform/ServiceControl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "platform/ImagePath.h"
#include "platform/ProgramRun.h"
#include "platform/Registry.h"
#include "platform/RegistryHive.h"
#include "platform/ServiceRunState.h"
#include "platform/TextUtf8.h"
#include "platform/VeloRoot.h"

extern char** environ;

namespace velo::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// StartService can spend this twice in turn: once waiting for a stopped process to go, then again
// in SpawnService waiting for the new dispatcher.
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr int kControlTimeoutSeconds = 30;
constexpr size_t kMaxNameLength = 256;
// Transport outcome of SendControl when nothing listens on the socket.
constexpr DWORD kNoDispatcher = 0xFFFFFFFF;

// The name becomes one level of a registry path, where a backslash would open a further level. The
// length is counted in wide characters, and 256 is still allowed.
bool ValidServiceName(const std::wstring& name) {
  return !name.empty() && name.size() <= kMaxNameLength &&
         name.find_first_of(L"\\/") == std::wstring::npos;
}

// Tells the kind of handle only. The service may have been deleted since the handle was opened, so
// callers still have to handle a missing key.
bool IsServiceHandle(SC_HANDLE handle) { return handle != nullptr && !handle->manager; }

// Owns one descriptor and closes it when replaced or destroyed; -1 means empty. Copying is
// disabled because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Called without an argument it closes at once. DetachedProcess uses that as a message, since
  // closing the last write end of a pipe gives its reader end-of-file.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Sends one control to the service's dispatcher and reads its answer.
DWORD SendControl(const std::wstring& name, DWORD control, DWORD eventType, const void* data,
                  DWORD size, int timeoutSeconds, ControlReply* reply) {
  const std::string path = ServiceRunFile(name, ".sock").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The array must also hold the terminating zero, so a path as long as the array is already too
  // long: with 108 bytes, 107 characters is the limit.
  if (path.size() >= sizeof(address.sun_path)) return ERROR_BAD_PATHNAME;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return ERROR_NOT_ENOUGH_MEMORY;
  // Lack of rights is reported as such. Other failures, such as a missing socket file or a refused
  // connection, mean that nothing listens.
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EACCES || errno == EPERM) return ERROR_ACCESS_DENIED;
    return kNoDispatcher;
  }
  // The dispatcher replies after the handler has returned, so the receive timeout is also the
  // limit on how long the handler may take.
  timeval timeout{timeoutSeconds, 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // The request goes out as the raw struct, followed by exactly `size` bytes of data; Serve reads
  // them in the same order.
  ControlRequest request{control, eventType, size};
  if (!WriteFull(sock.get(), &request, sizeof request) ||
      (size > 0 && !WriteFull(sock.get(), data, size)))
    return kNoDispatcher;
  // A receive timeout shows as EAGAIN or EWOULDBLOCK and is kept apart from a lost connection,
  // because ControlServiceEx passes a timeout on but looks at the pid record again after
  // kNoDispatcher.
  if (!ReadFull(sock.get(), reply, sizeof *reply))
    return errno == EAGAIN || errno == EWOULDBLOCK ? ERROR_SERVICE_REQUEST_TIMEOUT : kNoDispatcher;
  return ERROR_SUCCESS;
}

// Turns the errno of a failed execve into the code StartService returns. An errno not listed, such
// as ENOEXEC, becomes ERROR_PROCESS_ABORTED.
DWORD ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    default: return ERROR_PROCESS_ABORTED;
  }
}

// Runs the service's program detached: a new session, standard streams on
// /dev/null, no other descriptors, the working folder "/", and the service
// marker in its environment. The process waits until `release` is called so
// that its pid is on record before any of its code runs.
class DetachedProcess {
 public:
  DWORD Spawn(const std::wstring& name, const std::vector<std::string>& args) {
    // Argument and environment arrays are built before the fork, because the child may not
    // allocate memory. The pointers refer into argCopy, which must stay alive and unchanged until
    // execve.
    std::vector<char*> argv;
    std::vector<std::string> argCopy = args;
    for (auto& a : argCopy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string marker = std::string(kServiceProcessEnv) + "=" + Utf8FromWide(name);
    std::vector<std::string> envCopy;
    const std::string markerPrefix = std::string(kServiceProcessEnv) + "=";
    const std::string rootPrefix = "VELOTRA_ROOT=";
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      // An inherited marker is dropped so that the one appended after the loop is the only one the
      // process sees.
      if (std::strncmp(*e, markerPrefix.c_str(), markerPrefix.size()) == 0) continue;
      std::string entry = *e;
      // The service works from "/", so a relative root must not stay relative.
      if (entry.rfind(rootPrefix, 0) == 0 && entry.size() > rootPrefix.size() &&
          entry[rootPrefix.size()] != '/')
      {
        // A working folder that cannot be read leaves the entry as it is
        // rather than throwing out of the platform call.
        std::error_code ec;
        // The path is resolved against the caller's working folder: called from /srv/app, "data"
        // becomes "/srv/app/data".
        const fs::path absolute = fs::absolute(entry.substr(rootPrefix.size()), ec);
        if (!ec) entry = rootPrefix + absolute.string();
      }
      envCopy.push_back(std::move(entry));
    }
    envCopy.push_back(marker);
    // The pointers are taken only after the last push_back, since a growing vector moves its
    // strings and would leave them dangling.
    std::vector<char*> envp;
    for (auto& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);

    // `info` brings the child's pid and then a possible exec error to the caller; `go` carries the
    // release to the child. O_CLOEXEC matters for `info`: a successful exec closes the write end,
    // which the caller sees as end-of-file.
    int info[2], go[2];
    if (::pipe2(info, O_CLOEXEC) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    if (::pipe2(go, O_CLOEXEC) != 0) {
      ::close(info[0]);
      ::close(info[1]);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    ::fflush(nullptr);
    // The process is forked twice. The middle one leads the new session and exits at once, so the
    // service is no child of the caller, leaves it no zombie to reap, and as a non-leader does not
    // pick up a controlling terminal.
    const pid_t middle = ::fork();
    if (middle == 0) {
      // Only async-signal-safe calls from here on.
      ::setsid();
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(info[0]);
        ::close(go[1]);
        char byte = 0;
        // Blocks until Release sends its byte. If the caller closes the pipe or dies first, read
        // returns 0 and the child exits without running the program. That works only because the
        // child has closed its own copy of the write end above.
        if (::read(go[0], &byte, 1) != 1) ::_exit(127);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
          ::dup2(null, 0);
          ::dup2(null, 1);
          ::dup2(null, 2);
        }
        // info[1] has to stay open past this call, since a failed execve is reported through it.
        ResetChildBeforeExec(info[1]);
        if (::chdir("/") != 0) ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        // Saved first, because the write below may change errno.
        const int error = errno;
        (void)!::write(info[1], &error, sizeof error);
        ::_exit(127);
      }
      // A failed second fork sends -1, which the caller's `child <= 0` test catches.
      const int sent = child;
      (void)!::write(info[1], &sent, sizeof sent);
      ::_exit(0);
    }
    ::close(info[1]);
    ::close(go[0]);
    // With the caller's copy of the write end closed, the child ends up holding the last one, so
    // its exec or exit ends the read in Release.
    info_.reset(info[0]);
    go_.reset(go[1]);
    if (middle < 0) return ERROR_NOT_ENOUGH_MEMORY;
    int status = 0;
    // Reaps the middle process, which exits right after the second fork; a signal that interrupts
    // the wait just repeats it.
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int child = -1;
    if (!ReadFull(info_.get(), &child, sizeof child) || child <= 0) return ERROR_NOT_ENOUGH_MEMORY;
    pid_ = child;
    return ERROR_SUCCESS;
  }

  pid_t pid() const { return pid_; }

  // Lets the process go on to exec; returns the exec's failure, if any.
  DWORD Release() {
    const char byte = 1;
    (void)!::write(go_.get(), &byte, 1);
    go_.reset();
    int error = 0;
    // A complete int is the errno of a failed execve. End-of-file means no error was sent, as when
    // exec closed the pipe.
    if (ReadFull(info_.get(), &error, sizeof error)) return ErrorFromErrno(error);
    return ERROR_SUCCESS;
  }

  // Ends the waiting process without running the program.
  void Abandon() { go_.reset(); }

 private:
  Fd info_;
  // Closing this end unwritten, through Abandon or by destroying the object, makes the waiting
  // child exit.
  Fd go_;
  pid_t pid_ = -1;
};

// Starts the process and waits for its dispatcher. Called with the run lock.
DWORD SpawnService(const std::wstring& name, const std::vector<std::string>& args) {
  DetachedProcess process;
  if (const DWORD rc = process.Spawn(name, args); rc != ERROR_SUCCESS) return rc;
  // The start time goes with the pid so that a later process given the same number is not taken
  // for this one. Exec changes neither, so the pair read while the child still waits stays valid.
  ServiceProcessId id{process.pid(), ProcessStartTime(process.pid())};
  if (id.startTime == 0 || !WriteServicePid(name, id)) {
    process.Abandon();
    return ERROR_ACCESS_DENIED;
  }
  // The pid is already on record by now, so a failed exec has to go through FinishStoppedService
  // as well.
  if (const DWORD rc = process.Release(); rc != ERROR_SUCCESS) {
    FinishStoppedService(name, id);
    return rc;
  }
  const auto deadline = Clock::now() + kStartTimeout;
  while (Clock::now() < deadline) {
    ControlReply reply;
    // Any answer will do, whatever state it reports. Asking before the liveness check lets a
    // service that has answered count as started even if it ends right after.
    if (SendControl(name, SERVICE_CONTROL_INTERROGATE, 0, nullptr, 0, 5, &reply) == ERROR_SUCCESS)
      return ERROR_SUCCESS;
    if (!IsServiceProcessAlive(id)) {
      FinishStoppedService(name, id);
      return ERROR_PROCESS_ABORTED;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(id.pid, SIGKILL);
  // Allows SIGKILL up to about a second (100 times 10 ms) to take effect before the record is
  // finished.
  for (int i = 0; i < 100 && IsServiceProcessAlive(id); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  FinishStoppedService(name, id);
  return ERROR_SERVICE_REQUEST_TIMEOUT;
}

}  // namespace

DWORD OpenSCManager(DWORD desiredAccess, SC_HANDLE* manager) {
  if (manager == nullptr) return ERROR_INVALID_PARAMETER;
  *manager = nullptr;
  // Tests the right to write up front, so the caller learns of it before CreateService. The error
  // from create_directories can be ignored, because access fails on a folder that could not be
  // made.
  if (desiredAccess & SC_MANAGER_CREATE_SERVICE) {
    const fs::path folder = VeloRoot() / "registry";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (::access(folder.c_str(), W_OK) != 0) return ERROR_ACCESS_DENIED;
  }
  // The caller owns the handle and gives it back through CloseServiceHandle.
  auto handle = std::make_unique<ScHandleObject>();
  handle->manager = true;
  *manager = handle.release();
  return ERROR_SUCCESS;
}

DWORD CreateService(SC_HANDLE manager, const ServiceConfig& config, SC_HANDLE* service) {
  if (manager == nullptr || !manager->manager || service == nullptr) return ERROR_INVALID_HANDLE;
  *service = nullptr;
  if (!ValidServiceName(config.serviceName) || config.displayName.size() > kMaxNameLength)
    return ERROR_INVALID_NAME;
  if (config.imagePath.empty()) return ERROR_INVALID_PARAMETER;
  const std::wstring path = ServiceKeyPath(config.serviceName);
  // The existence check and the creation share one Update callback, and `changed` is set only
  // where a key was really added.
  const LSTATUS rc = RegistryHive::Update("HKLM", [&](RegistryHive& hive, bool& changed) -> LSTATUS {
    if (RegKeyRecord* existing = hive.Find(path)) {
      RegValueRecord* flag = existing->FindValue(L"DeleteFlag");
      return flag != nullptr && flag->number != 0 ? ERROR_SERVICE_MARKED_FOR_DELETE
                                                  : ERROR_SERVICE_EXISTS;
    }
    RegKeyRecord* key = nullptr;
    hive.Create(path, &key);
    const std::wstring displayName =
        config.displayName.empty() ? config.serviceName : config.displayName;
    // Each record is name, type, text, number: strings fill the third field and leave the number
    // 0, DWORD values do the reverse.
    key->values.push_back({L"ImagePath", REG_EXPAND_SZ, config.imagePath, 0});
    key->values.push_back({L"DisplayName", REG_SZ, displayName, 0});
    key->values.push_back({L"Start", REG_DWORD, {}, config.startType});
    key->values.push_back({L"Type", REG_DWORD, {}, config.serviceType});
    key->values.push_back({L"ErrorControl", REG_DWORD, {}, config.errorControl});
    if (!config.loadOrderGroup.empty())
      key->values.push_back({L"Group", REG_SZ, config.loadOrderGroup, 0});
    changed = true;
    return ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS) return rc;
  // The handle is made only after the hive was updated, so on failure the caller is left with
  // null.
  auto handle = std::make_unique<ScHandleObject>();
  handle->serviceName = config.serviceName;
  *service = handle.release();
  return ERROR_SUCCESS;
}

DWORD ChangeServiceDescription(SC_HANDLE service, const std::wstring& description) {
  if (!IsServiceHandle(service)) return ERROR_INVALID_HANDLE;
  HKEY key = nullptr;
  const LSTATUS rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, ServiceKeyPath(service->serviceName), 0,
                                  KEY_ALL_ACCESS, &key);
  // The key can have gone since the handle was opened.
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (rc != ERROR_SUCCESS) return rc;
  UniqueRegKey holder(key);
  return RegSetString(key, L"Description", description);
}

DWORD OpenService(SC_HANDLE manager, const std::wstring& serviceName, DWORD /*desiredAccess*/,
                  SC_HANDLE* service) {
  if (manager == nullptr || !manager->manager || service == nullptr) return ERROR_INVALID_HANDLE;
  *service = nullptr;
  if (!ValidServiceName(serviceName)) return ERROR_INVALID_NAME;
  RegistryHive hive;
  if (const LSTATUS rc = RegistryHive::Load("HKLM", hive); rc != ERROR_SUCCESS)
    return rc;
  // DeleteFlag is not looked at, so a service awaiting deletion can still be opened; StartService
  // and DeleteService refuse it later.
  const RegKeyRecord* key = hive.Find(ServiceKeyPath(serviceName));
  if (key == nullptr) return ERROR_SERVICE_DOES_NOT_EXIST;
  auto handle = std::make_unique<ScHandleObject>();
  // Takes the name as the key spells it: opening "MYSVC" where the key is "MySvc" yields "MySvc".
  // Run files are named from the handle, so every caller must arrive at one spelling.
  handle->serviceName = key->path.substr(key->path.rfind(L'\\') + 1);
  *service = handle.release();
  return ERROR_SUCCESS;
}

DWORD DeleteService(SC_HANDLE service) {
  if (!IsServiceHandle(service)) return ERROR_INVALID_HANDLE;
  const std::wstring& name = service->serviceName;
  // StartService spawns under this same lock; the liveness check and the change to the key belong
  // together inside it.
  ServiceRunLock lock(name);
  ServiceProcessId id;
  bool running = ReadServicePid(name, &id) && IsServiceProcessAlive(id);
  if (running) {
    // A service that has reported STOPPED is stopped, as the system sees
    // it, while its process finishes (its main returning, its threads
    // ending); its key goes at once.
    ControlReply reply;
    if (SendControl(name, SERVICE_CONTROL_INTERROGATE, 0, nullptr, 0, 5, &reply) ==
            ERROR_SUCCESS &&
        reply.status.dwCurrentState == SERVICE_STOPPED)
      running = false;
  }
  const std::wstring path = ServiceKeyPath(name);
  const LSTATUS rc = RegistryHive::Update("HKLM", [&](RegistryHive& hive, bool& changed) -> LSTATUS {
    RegKeyRecord* key = hive.Find(path);
    if (key == nullptr) return ERROR_SERVICE_DOES_NOT_EXIST;
    RegValueRecord* flag = key->FindValue(L"DeleteFlag");
    if (flag != nullptr && flag->number != 0)
      return ERROR_SERVICE_MARKED_FOR_DELETE;
    // While the process lives the key stays, and the mark makes StartService, CreateService and a
    // second DeleteService refuse the name.
    if (running)
      key->values.push_back({L"DeleteFlag", REG_DWORD, {}, 1});
    else
      hive.EraseTree(path);
    changed = true;
    return ERROR_SUCCESS;
  });
  return rc;
}

DWORD StartService(SC_HANDLE service) {
  if (!IsServiceHandle(service)) return ERROR_INVALID_HANDLE;
  const std::wstring& name = service->serviceName;
  std::wstring imagePath;
  {
    // The key is closed at the end of this block, before the possibly long wait and spawn below.
    HKEY raw = nullptr;
    const LSTATUS rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, ServiceKeyPath(name), 0, KEY_READ, &raw);
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (rc != ERROR_SUCCESS) return rc;
    UniqueRegKey key(raw);
    DWORD marked = 0;
    if (RegQueryDword(raw, L"DeleteFlag", &marked) == ERROR_SUCCESS && marked != 0)
      return ERROR_SERVICE_MARKED_FOR_DELETE;
    if (RegQueryString(raw, L"ImagePath", &imagePath) != ERROR_SUCCESS)
      return ERROR_FILE_NOT_FOUND;
  }
  // The first element is handed to execve, which does not search PATH.
  const std::vector<std::string> args = SplitImagePath(imagePath);
  if (args.empty()) return ERROR_FILE_NOT_FOUND;

  // A process that has reported STOPPED may still be finishing; wait for it
  // to go before starting the next one.
  const auto deadline = Clock::now() + kStartTimeout;
  for (;;) {
    {
      // Taken anew on each pass and released before the sleep. The finishing process needs this
      // lock for its own cleanup, so holding it while waiting would keep that process from ending.
      ServiceRunLock lock(name);
      if (!lock.locked()) return ERROR_ACCESS_DENIED;
      ServiceProcessId id;
      const bool recorded = ReadServicePid(name, &id);
      if (!recorded || !IsServiceProcessAlive(id)) {
        // The dead process's record is finished before SpawnService writes a new one.
        if (recorded) FinishStoppedService(name, id);
        return SpawnService(name, args);
      }
      ControlReply reply;
      // A live process that does not answer counts as running, so a second one is never started
      // beside it.
      if (SendControl(name, SERVICE_CONTROL_INTERROGATE, 0, nullptr, 0, 5, &reply) !=
              ERROR_SUCCESS ||
          reply.status.dwCurrentState != SERVICE_STOPPED)
        return ERROR_SERVICE_ALREADY_RUNNING;
    }
    if (Clock::now() >= deadline) return ERROR_SERVICE_ALREADY_RUNNING;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

DWORD ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  return ControlServiceEx(service, control, 0, nullptr, 0, status);
}

DWORD ControlServiceEx(SC_HANDLE service, DWORD control, DWORD eventType, const void* eventData,
                       DWORD eventDataSize, SERVICE_STATUS* status) {
  if (!IsServiceHandle(service)) return ERROR_INVALID_HANDLE;
  // Only these standard controls pass; other codes, user-defined ones included, are refused before
  // anything is sent.
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_SESSIONCHANGE:
    case SERVICE_CONTROL_PRESHUTDOWN: break;
    default: return ERROR_INVALID_PARAMETER;
  }
  // Serve drops a connection that announces more than kMaxControlData, so the same limit is
  // applied here to give a clear error.
  if (eventDataSize > kMaxControlData || (eventDataSize > 0 && eventData == nullptr))
    return ERROR_INVALID_PARAMETER;
  const std::wstring& name = service->serviceName;
  ServiceProcessId id;
  if (!ReadServicePid(name, &id)) return ERROR_SERVICE_NOT_ACTIVE;
  if (!IsServiceProcessAlive(id)) {
    // A killed process could not finish its own record, so the first caller to notice does it
    // here.
    ServiceRunLock lock(name);
    FinishStoppedService(name, id);
    return ERROR_SERVICE_NOT_ACTIVE;
  }
  ControlReply reply;
  const DWORD rc = SendControl(name, control, eventType, eventData, eventDataSize,
                               kControlTimeoutSeconds, &reply);
  if (rc == kNoDispatcher) {
    // The process lives but does not listen: it is still starting, unless it
    // has just finished and dropped its record.
    ServiceProcessId again;
    if (!ReadServicePid(name, &again) || !IsServiceProcessAlive(again))
      return ERROR_SERVICE_NOT_ACTIVE;
    if (control != SERVICE_CONTROL_INTERROGATE) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    // Nobody can answer during the start, so the status is put together from the registered type
    // and START_PENDING.
    if (status != nullptr) {
      *status = SERVICE_STATUS{};
      status->dwServiceType = ServiceTypeOf(name);
      status->dwCurrentState = SERVICE_START_PENDING;
    }
    return ERROR_SUCCESS;
  }
  if (rc != ERROR_SUCCESS) return rc;
  // Filled in even when the service refused the control, so the caller sees the current state
  // along with reply.error.
  if (status != nullptr) *status = reply.status;
  return reply.error;
}

// Frees the handle only; the service and its process are not touched.
DWORD CloseServiceHandle(SC_HANDLE handle) {
  if (handle == nullptr) return ERROR_INVALID_HANDLE;
  delete handle;
  return ERROR_SUCCESS;
}

}  // namespace velo::platform
