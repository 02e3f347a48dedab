/*
 * Runs a service inside its own process: the calling thread loops over the control socket and two
 * pipes, while the service main runs on a second thread. The start marker must be in the
 * environment, and g_current and the socket are set up before the main starts, so that its handler
 * registration and status reports find the dispatcher. Status reports and the main's return wake
 * the loop through one pipe, SIGTERM through the other. The loop ends once the main has returned
 * and the service is STOPPED or never registered a handler; then the run record is finished.
 */
#include "platform/ServiceDispatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Console.h"
#include "platform/RegistryHive.h"
#include "platform/NoFollowFile.h"
#include "platform/ServiceRunState.h"
#include "platform/TextUtf8.h"
#include "platform/VeloRoot.h"

namespace velo::platform {

// The running service's state, shared by the dispatcher thread, the service
// main's thread and whoever reports status.
struct ServiceStatusObject {
  std::wstring tableName;    // fixed at construction
  std::wstring serviceName;  // the key's name, from the start marker
  int wakeWrite = -1;        // wakes the dispatcher loop after a change

  std::mutex mutex;  // guards the fields below
  SERVICE_STATUS status;
  LPHANDLER_FUNCTION_EX handler = nullptr;
  void* context = nullptr;
  bool mainReturned = false;
  bool stopWaiting = false;  // a SIGTERM arrived while the service was starting

  // The pipe does not block. If it is full, the bytes already in it will wake the loop, so a
  // failed write loses nothing.
  void Wake() const {
    const char byte = 1;
    (void)!::write(wakeWrite, &byte, 1);
  }
};

namespace {

// Where both mutexes are held, this one is taken first and the object's own second; the opposite
// order could deadlock.
std::mutex g_currentMutex;                  // guards g_current
ServiceStatusObject* g_current = nullptr;   // the dispatcher running in this process
// Read inside the signal handler, hence the type; -1 means no dispatcher is listening for signals.
volatile sig_atomic_t g_signalWrite = -1;   // SIGTERM's self-pipe

void OnTerminateSignal(int) {
  // The write may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const int fd = g_signalWrite;
  if (fd >= 0) {
    const char byte = 1;
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

// Needs a non-blocking descriptor: the loop ends when read fails on the empty pipe. Several
// pending bytes thus count as one wake-up.
void Drain(int fd) {
  char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

// Pause and continue share one bit. A result of 0 marks a control that Dispatch refuses with
// ERROR_INVALID_PARAMETER.
DWORD RequiredAcceptBit(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP: return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN: return SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PRESHUTDOWN: return SERVICE_ACCEPT_PRESHUTDOWN;
    case SERVICE_CONTROL_SESSIONCHANGE: return SERVICE_ACCEPT_SESSIONCHANGE;
    default: return 0;
  }
}

bool IsPending(DWORD state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
         state == SERVICE_CONTINUE_PENDING || state == SERVICE_PAUSE_PENDING;
}

// Its methods run on the loop's thread alone, so the service's handler is never called twice at
// the same time.
class Dispatcher {
 public:
  explicit Dispatcher(ServiceStatusObject& service) : service_(service) {}

  // Carries out one control; returns the error the sender gets.
  DWORD Dispatch(DWORD control, DWORD eventType, std::vector<unsigned char>& data) {
    LPHANDLER_FUNCTION_EX handler;
    void* context;
    SERVICE_STATUS status;
    {
      // Copies are taken and the mutex is released before the handler runs, because a handler
      // normally calls SetServiceStatus, which locks the same mutex and would deadlock.
      std::lock_guard<std::mutex> lock(service_.mutex);
      handler = service_.handler;
      context = service_.context;
      status = service_.status;
    }
    const bool stopped = status.dwCurrentState == SERVICE_STOPPED;
    if (control == SERVICE_CONTROL_INTERROGATE) {
      if (!stopped && handler != nullptr) handler(control, 0, nullptr, context);
      return ERROR_SUCCESS;
    }
    if (stopped || handler == nullptr) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    const DWORD bit = RequiredAcceptBit(control);
    if (bit == 0) return ERROR_INVALID_PARAMETER;
    // The accept bits come before the pending test: a STOP during START_PENDING gets
    // ERROR_INVALID_SERVICE_CONTROL if no bits are set, but ERROR_SERVICE_CANNOT_ACCEPT_CTRL if
    // SERVICE_ACCEPT_STOP is.
    if ((status.dwControlsAccepted & bit) == 0) return ERROR_INVALID_SERVICE_CONTROL;
    const bool userControl = control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_PAUSE ||
                             control == SERVICE_CONTROL_CONTINUE;
    // Shutdown, preshutdown and session changes are not held back by a pending state.
    if (userControl && IsPending(status.dwCurrentState)) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    WTSSESSION_NOTIFICATION session;
    void* eventData = nullptr;
    // The bytes are copied into a properly aligned local that lives only for the handler call.
    // With any other size or control the handler gets a null pointer.
    if (control == SERVICE_CONTROL_SESSIONCHANGE && data.size() == sizeof session) {
      std::memcpy(&session, data.data(), sizeof session);
      eventData = &session;
    }
    const DWORD rc = handler(control, eventType, eventData, context);
    return rc == ERROR_CALL_NOT_IMPLEMENTED ? ERROR_INVALID_SERVICE_CONTROL : ERROR_SUCCESS;
  }

  void Serve(int connection) {
    // Connections are served one at a time on the loop's thread, so a silent client must not hold
    // it for long.
    timeval timeout{5, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ControlRequest request;
    // The announced size is checked before memory is allocated for it.
    if (!ReadFull(connection, &request, sizeof request) || request.dataSize > kMaxControlData)
      return;
    std::vector<unsigned char> data(request.dataSize);
    if (request.dataSize > 0 && !ReadFull(connection, data.data(), data.size())) return;
    ControlReply reply;
    reply.error = Dispatch(request.control, request.eventType, data);
    {
      // The status is read after the handler has run, so the reply shows what the handler
      // reported.
      std::lock_guard<std::mutex> lock(service_.mutex);
      reply.status = service_.status;
    }
    WriteFull(connection, &reply, sizeof reply);
  }

  // SIGTERM: a stop (or shutdown) control from the system.
  void Terminate() {
    DWORD control = 0;
    LPHANDLER_FUNCTION_EX handler;
    void* context;
    {
      std::lock_guard<std::mutex> lock(service_.mutex);
      const SERVICE_STATUS& status = service_.status;
      if (status.dwCurrentState == SERVICE_STOPPED ||
          status.dwCurrentState == SERVICE_STOP_PENDING)
        return;
      handler = service_.handler;
      context = service_.context;
      // Stop is preferred to shutdown when the service accepts both; `control` stays 0 if it takes
      // neither.
      if (handler != nullptr && (status.dwControlsAccepted & SERVICE_ACCEPT_STOP))
        control = SERVICE_CONTROL_STOP;
      else if (handler != nullptr && (status.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN))
        control = SERVICE_CONTROL_SHUTDOWN;
      // A service still starting, whether or not its handler is registered
      // yet, gets the stop once its start has finished.
      const bool registering = handler == nullptr && !service_.mainReturned &&
                               status.dwCurrentState == SERVICE_START_PENDING;
      // For example, a service in START_PENDING that accepts STOP keeps the signal in stopWaiting,
      // and DeliverWaitingStop passes it on once RUNNING is reported.
      if (registering || (control != 0 && IsPending(status.dwCurrentState))) {
        service_.stopWaiting = true;
        return;
      }
    }
    // Ending this way skips the cleanup after the loop; the controller later finds the recorded
    // process dead and calls FinishStoppedService.
    if (control == 0) {
      // Nothing would take it: end the process as SIGTERM does by default.
      ::signal(SIGTERM, SIG_DFL);
      ::raise(SIGTERM);
      return;
    }
    handler(control, 0, nullptr, context);
  }

  // Delivers a SIGTERM that waited for the start to finish.
  void DeliverWaitingStop() {
    {
      std::lock_guard<std::mutex> lock(service_.mutex);
      // The flag is cleared and the mutex released before Terminate, which locks it again and may
      // set the flag anew.
      if (!service_.stopWaiting || IsPending(service_.status.dwCurrentState)) return;
      service_.stopWaiting = false;
    }
    Terminate();
  }

  // True when the dispatcher's work is done.
  bool Finished() {
    std::lock_guard<std::mutex> lock(service_.mutex);
    // The main's return alone is not enough: many services return from it while RUNNING and are
    // then driven by their handler until they report STOPPED.
    if (!service_.mainReturned) return false;
    if (service_.status.dwCurrentState == SERVICE_STOPPED) return true;
    if (service_.handler == nullptr) {
      // Nothing can control a service whose main returned without a handler.
      service_.status.dwCurrentState = SERVICE_STOPPED;
      return true;
    }
    return false;
  }

 private:
  ServiceStatusObject& service_;
};

// Both ends are non-blocking: Drain relies on it for reading, and the signal handler and Wake must
// not hang on a full pipe.
class Pipe {
 public:
  Pipe() { ok_ = ::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) == 0; }
  ~Pipe() {
    if (ok_) {
      ::close(fds_[0]);
      ::close(fds_[1]);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return ok_; }
  int read() const { return fds_[0]; }
  int write() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
  bool ok_ = false;
};

// The control socket, readable and writable by the service's own user only.
int OpenControlSocket(const std::wstring& serviceName) {
  const std::filesystem::path path = ServiceRunFile(serviceName, ".sock");
  // A run folder that is a link is refused, so the socket cannot be made in
  // the link's target.
  if (!CreateStateFolders(path.parent_path().string())) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::unlink(text.c_str());
  // The old socket file is unlinked above because bind fails on an existing path. The mask leaves
  // the new one with owner rights only (0777 without 077 is 0700). It applies to the whole
  // process, so it is set here before the service main's thread exists.
  const mode_t previous = ::umask(077);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::umask(previous);
  if (!bound || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

DWORD StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY& entry) {
  // SpawnService sets the marker; a program run by hand lacks it and gets the error, so it can go
  // on as an ordinary program.
  const char* marker = std::getenv(kServiceProcessEnv);
  if (marker == nullptr || *marker == '\0' || entry.serviceProc == nullptr)
    return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  auto service = std::make_unique<ServiceStatusObject>();
  service->tableName = entry.serviceName;
  // Copied before unsetenv below, after which the pointer from getenv may no longer be used.
  service->serviceName = WideFromUtf8(marker);
  // The service's own children are not services.
  MarkStartedByServiceLayer();
  ::unsetenv(kServiceProcessEnv);

  Pipe wake, signals;
  if (!wake.ok() || !signals.ok()) return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  service->wakeWrite = wake.write();
  service->status.dwServiceType = ServiceTypeOf(service->serviceName);
  service->status.dwCurrentState = SERVICE_START_PENDING;
  {
    std::lock_guard<std::mutex> lock(g_currentMutex);
    // One dispatcher per process, since g_current can name only one.
    if (g_current != nullptr) return ERROR_SERVICE_ALREADY_RUNNING;
    g_current = service.get();
  }
  const int listenFd = OpenControlSocket(service->serviceName);
  if (listenFd < 0) {
    // g_current must be cleared before the return destroys the object it points to.
    std::lock_guard<std::mutex> lock(g_currentMutex);
    g_current = nullptr;
    return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  }

  // Set before the handler is installed, so the first signal already finds the pipe.
  g_signalWrite = signals.write();
  struct sigaction action {}, previousAction {};
  action.sa_handler = OnTerminateSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, &previousAction);

  std::thread mainThread([&service, &entry] {
    // A private copy, because argv hands the main a writable pointer.
    std::wstring name = service->tableName;
    wchar_t* argv[] = {name.data(), nullptr};
    entry.serviceProc(1, argv);
    // The captured object outlives this thread, as the dispatcher joins it before returning.
    std::lock_guard<std::mutex> lock(service->mutex);
    service->mainReturned = true;
    service->Wake();
  });

  Dispatcher dispatcher(*service);
  while (!dispatcher.Finished()) {
    dispatcher.DeliverWaitingStop();
    // There is no timeout, so a change that Finished or DeliverWaitingStop should notice has to
    // write to a pipe.
    pollfd fds[3] = {{listenFd, POLLIN, 0}, {signals.read(), POLLIN, 0}, {wake.read(), POLLIN, 0}};
    // poll is not restarted after a signal even with SA_RESTART; the next pass picks up the byte
    // the handler wrote.
    if (::poll(fds, 3, -1) < 0) continue;
    // Drained before the state is checked again at the top of the loop, so a change arriving later
    // leaves a fresh byte and is not missed.
    if (fds[2].revents) Drain(wake.read());
    if (fds[1].revents) {
      Drain(signals.read());
      dispatcher.Terminate();
    }
    if (fds[0].revents & POLLIN) {
      const int connection = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        dispatcher.Serve(connection);
        ::close(connection);
      }
    }
  }

  // A root removed while the service ran holds nothing to clean up, and the
  // run lock would make its folders again.
  std::error_code gone;
  if (std::filesystem::is_directory(ServiceRunFile(service->serviceName, ".sock").parent_path(), gone)) {
    ServiceRunLock lock(service->serviceName);
    const pid_t self = ::getpid();
    // Gives the same pid and start time pair that SpawnService put on record.
    FinishStoppedService(service->serviceName, {self, ProcessStartTime(self)});
  }
  ::close(listenFd);
  // The main has already returned, so this waits only for the thread's last steps.
  mainThread.join();
  ::sigaction(SIGTERM, &previousAction, nullptr);
  // Reset after the previous signal action is back and before the pipe is closed on return.
  g_signalWrite = -1;
  std::lock_guard<std::mutex> lock(g_currentMutex);
  g_current = nullptr;
  return ERROR_SUCCESS;
}

DWORD RegisterServiceCtrlHandlerEx(const std::wstring& serviceName, LPHANDLER_FUNCTION_EX handler,
                                   void* context, SERVICE_STATUS_HANDLE* handle) {
  if (handle != nullptr) *handle = nullptr;
  if (handler == nullptr || handle == nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(g_currentMutex);
  if (g_current == nullptr) return ERROR_SERVICE_NOT_IN_EXE;
  // Either the table entry's name or the key's name is accepted, without regard to case.
  const std::wstring folded = FoldRegistryName(serviceName);
  if (folded != FoldRegistryName(g_current->tableName) &&
      folded != FoldRegistryName(g_current->serviceName))
    return ERROR_SERVICE_NOT_IN_EXE;
  {
    std::lock_guard<std::mutex> serviceLock(g_current->mutex);
    g_current->handler = handler;
    g_current->context = context;
  }
  *handle = g_current;
  return ERROR_SUCCESS;
}

DWORD SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) {
  if (handle == nullptr) return ERROR_INVALID_HANDLE;
  // A plain range check works because the Win32 states are numbered in sequence, from STOPPED (1)
  // to PAUSED (7).
  if (status.dwCurrentState < SERVICE_STOPPED || status.dwCurrentState > SERVICE_PAUSED)
    return ERROR_INVALID_DATA;
  std::lock_guard<std::mutex> lock(g_currentMutex);
  // The handle is compared before it is used, so one from a finished dispatcher is refused.
  // Holding g_currentMutex keeps the object alive until the update is done.
  if (handle != g_current) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> serviceLock(handle->mutex);
  handle->status = status;
  // The loop must look again: this may be the STOPPED that ends it, or the end of a start that a
  // waiting SIGTERM needs.
  handle->Wake();
  return ERROR_SUCCESS;
}

}  // namespace velo::platform
