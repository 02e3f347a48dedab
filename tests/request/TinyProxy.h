#pragma once
// Debian's tinyproxy, started for one test with a generated configuration on
// a free port of 127.0.0.1 and stopped (by its process id) afterwards.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "tests/support/TestSupport.h"

namespace velo::test {

class TinyProxy {
 public:
  // The binary, or an empty path when tinyproxy is not installed.
  static std::filesystem::path Binary();

  TinyProxy();  // throws when it cannot be started
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  int port() const { return port_; }
  std::string Log() const;

 private:
  void Stop();

  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace velo::test
