/*
 * Turns four termination signals into console events handled on an ordinary thread. The signal
 * handler only writes the signal's number to a pipe; a detached thread reads it, maps it to an
 * event and calls the registered handlers. The first registration that gets a pipe also installs
 * the signal actions and starts that thread; later ones only extend the list. Whether the process
 * has a console is answered separately, from a flag and an environment marker.
 */
#include "platform/Console.h"

#include "platform/ServiceRunState.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace velo::platform {

namespace {

constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

volatile sig_atomic_t g_eventWrite = -1;

std::atomic<bool> g_startedByServiceLayer{false};

void OnConsoleSignal(int signal) {
  // write may change errno, which the interrupted code might be about to read.
  const int saved = errno;
  const int fd = g_eventWrite;
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signal);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

DWORD EventOf(int signal) {
  switch (signal) {
    case SIGINT: return CTRL_C_EVENT;
    case SIGQUIT: return CTRL_BREAK_EVENT;
    case SIGHUP: return CTRL_CLOSE_EVENT;
    default: return CTRL_SHUTDOWN_EVENT;
  }
}

// The handler list and the thread that runs it live as long as the process,
// like the console they stand for; they are never destroyed, so a signal that
// arrives during exit finds them intact.
struct ConsoleHandlers {
  std::mutex mutex;  // guards handlers and started
  std::vector<PHANDLER_ROUTINE> handlers;
  bool started = false;
  int eventRead = -1;

  void Run() {
    for (;;) {
      unsigned char byte = 0;
      const ssize_t n = ::read(eventRead, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::vector<PHANDLER_ROUTINE> list;
      {
        // Copied so that the lock is free while the handlers run: one may itself add or remove
        // handlers without deadlocking.
        std::lock_guard<std::mutex> lock(mutex);
        list = handlers;
      }
      bool handled = false;
      for (auto it = list.rbegin(); it != list.rend() && !handled; ++it) handled = (*it)(EventOf(byte));
      if (!handled) {
        ::signal(byte, SIG_DFL);
        ::raise(byte);
      }
    }
  }
};

ConsoleHandlers& Handlers() {
  static ConsoleHandlers* handlers = new ConsoleHandlers;
  return *handlers;
}

}  // namespace

bool HasConsoleWindow() {
  if (g_startedByServiceLayer.load()) return false;
  const char* marker = std::getenv(kServiceProcessEnv);
  return marker == nullptr || *marker == '\0';
}

void MarkStartedByServiceLayer() { g_startedByServiceLayer.store(true); }

bool SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, bool add) {
  if (handler == nullptr) return false;
  ConsoleHandlers& state = Handlers();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!add) {
    const auto it = std::find(state.handlers.rbegin(), state.handlers.rend(), handler);
    if (it == state.handlers.rend()) return false;
    // base() points one past the element found, hence the step; {A, B, A} minus A leaves {A, B},
    // the latest registration gone.
    state.handlers.erase(std::next(it).base());
    return true;
  }
  state.handlers.push_back(handler);
  if (state.started) return true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // Both ends are stored before the signals are caught, so no caught signal finds the pipe
  // missing.
  state.eventRead = fds[0];
  g_eventWrite = fds[1];
  struct sigaction action {};
  action.sa_handler = OnConsoleSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
  std::thread([&state] { state.Run(); }).detach();
  state.started = true;
  return true;
}

}  // namespace velo::platform
