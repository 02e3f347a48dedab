#pragma once
// velosvc -consoleStart in a session of its own, its output appended to a
// file; killed with SIGKILL and reaped when the object goes, as a crash
// would end it, or stopped with SIGTERM as the system stops it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/ServiceRunState.h"
#include "tests/support/TestSupport.h"

namespace velo::test {

class RunningVelosvc {
 public:
  explicit RunningVelosvc(const std::filesystem::path& output) {
    const std::string program = (BinDir() / "velosvc").string();
    const std::string out = output.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      const int null = ::open("/dev/null", O_RDONLY);
      const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(null, 0);
      ::dup2(file, 1);
      ::dup2(file, 2);
      ::execl(program.c_str(), program.c_str(), "-consoleStart", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~RunningVelosvc() { Kill(); }
  RunningVelosvc(const RunningVelosvc&) = delete;
  RunningVelosvc& operator=(const RunningVelosvc&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  // Sends SIGTERM, the system's stop control, and waits up to `limit` for
  // the process to end. Its wait status; nothing when it did not end in
  // time (it is then killed).
  std::optional<int> Stop(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
      if (ended == pid_) {
        pid_ = -1;
        return status;
      }
      if (ended < 0 && errno != EINTR) return std::nullopt;
      if (std::chrono::steady_clock::now() >= deadline) {
        Kill();
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  pid_t pid_ = -1;
};

// Kills the processes of the agent's services (velosvc, velomgr) that the
// root's records name as running: a test that installs and starts them
// leaves none behind, whatever it did.
inline void KillServiceProcesses() {
  for (const wchar_t* name : {L"Velosvc", L"Velomgr"}) {
    velo::platform::ServiceProcessId id;
    if (velo::platform::ReadServicePid(name, &id) && velo::platform::IsServiceProcessAlive(id)) ::kill(id.pid, SIGKILL);
  }
}

}  // namespace velo::test
