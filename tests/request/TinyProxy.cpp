/*
 * Runs a real tinyproxy as a child process for one test. The constructor writes a configuration,
 * forks, and returns only once the port accepts connections; otherwise it throws. The process id
 * ties the parts together: it is above 0 only while there is a child to stop and reap.
 */
#include "tests/request/TinyProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/request/RawHttpServer.h"

namespace velo::test {

namespace {

// Connects once to the loopback port and closes again at once; success means that someone is
// listening there.
bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::filesystem::path TinyProxy::Binary() {
  for (const char* candidate : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"})
    if (::access(candidate, X_OK) == 0) return candidate;
  return {};
}

TinyProxy::TinyProxy() {
  const auto binary = Binary();
  if (binary.empty()) throw std::runtime_error("tinyproxy is not installed");
  port_ = UnusedPort();
  const auto config = dir_ / "tinyproxy.conf";
  std::string text = "Port " + std::to_string(port_) +
                     "\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\nAllow 127.0.0.1\n"
                     "LogLevel Info\nLogFile \"" + (dir_ / "tinyproxy.log").string() + "\"\n";
  if (::geteuid() == 0) {
    // As root it would switch to its own user; stay, so it can write its log.
    text += "User root\nGroup root\n";
  }
  WriteFile(config, text);

  // The -d option keeps tinyproxy in the foreground, so pid_ is the proxy itself and not a
  // launcher that exits early.
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const std::string program = binary.string();
    const std::string configText = config.string();
    ::execl(program.c_str(), program.c_str(), "-d", "-c", configText.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool exited = false;
  const bool listening = velo::test::WaitUntil(
      [this, &exited] {
        int status = 0;
        // WNOHANG makes waitpid return 0 while the child runs and its id once it has ended, so a
        // proxy that dies at start ends the wait at once instead of after five seconds.
        exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
        return exited || Accepts(port_);
      },
      std::chrono::seconds(5));
  if (exited) {
    // The child is already reaped, so its id may be given to another process and must not be kept.
    pid_ = -1;
    throw std::runtime_error("tinyproxy exited at start: " + Log());
  }
  if (listening) return;
  // The destructor does not run when a constructor throws, so the child has to be stopped here.
  Stop();
  throw std::runtime_error("tinyproxy did not start listening");
}

TinyProxy::~TinyProxy() {
  Stop();
}

void TinyProxy::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Waiting after the signal reaps the child and makes sure it is gone before the temporary
    // directory is removed.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

// Gives an empty text when there is no log yet, as can happen when the proxy exits right at start.
std::string TinyProxy::Log() const {
  std::error_code ec;
  if (!std::filesystem::exists(dir_ / "tinyproxy.log", ec)) return {};
  return ReadFile(dir_ / "tinyproxy.log");
}

}  // namespace velo::test
