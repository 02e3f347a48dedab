#pragma once
// Sets (or, with a null value, removes) an environment variable for the
// object's lifetime and restores it afterwards.
#include <cstdlib>
#include <string>

namespace velo::test {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_.c_str(), old_.c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

// Clears every proxy variable the platform layer reads, for the lifetime.
class NoProxyEnvironment {
 public:
  NoProxyEnvironment() = default;

 private:
  ScopedEnv a_{"http_proxy", nullptr}, b_{"HTTP_PROXY", nullptr}, c_{"https_proxy", nullptr},
      d_{"HTTPS_PROXY", nullptr}, e_{"ftp_proxy", nullptr}, f_{"FTP_PROXY", nullptr},
      g_{"all_proxy", nullptr}, h_{"ALL_PROXY", nullptr}, i_{"no_proxy", nullptr},
      j_{"NO_PROXY", nullptr};
};

}  // namespace velo::test
