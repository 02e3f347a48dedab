#pragma once
// Processes the watchdog's tests set against it: port holders (strays of
// this root, listeners of another root, a stand-in transfer service) and
// velomgr itself with its console output.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velo::test {

// port_holder, run until the object goes (killed and reaped then).
class PortHolder {
 public:
  // kind: "tcp", "udp" or "both"; port 0 for a free one. `root` runs it
  // under another VELOTRA_ROOT; `program` runs it under another file name
  // (a link to port_holder, such as one named velosvc).
  PortHolder(const std::string& kind, unsigned port, const std::optional<std::string>& root = std::nullopt,
             const std::optional<std::filesystem::path>& program = std::nullopt);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  pid_t pid() const { return pid_; }
  // The port it holds; 0 when it did not start.
  unsigned port() const { return port_; }
  // Running and not yet ended (a killed holder that is not reaped yet counts
  // as ended).
  bool Running() const;

 private:
  pid_t pid_ = -1;
  unsigned port_ = 0;
};

// A program started with its standard output and error on a pipe that the
// test reads line by line; killed and reaped when the object goes.
class RunningProgram {
 public:
  RunningProgram(const std::filesystem::path& program, const std::vector<std::string>& args);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return pid_; }
  // Reads until a line holding `part` has come or the limit has passed;
  // true when it came. Everything read is kept in output().
  bool WaitForLine(const std::string& part, std::chrono::milliseconds limit);
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
  size_t searched_ = 0;  // output_ before this is made of lines already looked at
};

std::filesystem::path PortHolderProgram();

}  // namespace velo::test
