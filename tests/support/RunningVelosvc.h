#pragma once
// velosvc -consoleStart in a session of its own, its output appended to a
// file; killed with SIGKILL and reaped when the object goes, as a crash
// would end it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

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
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace velo::test
