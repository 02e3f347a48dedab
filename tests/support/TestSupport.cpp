#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/BrowserFolders.h"
#include "platform/OpenFileLimit.h"
#include "platform/ProcessControl.h"
#include "platform/Registry.h"
#include "platform/ServiceControl.h"
#include "platform/ServiceRunState.h"
#include "platform/Win32Error.h"

namespace velo::test {

namespace fs = std::filesystem;

namespace {

// A test program may hold as many descriptors as the service it stands in
// for: velosvc raises its soft limit as it starts, and the plan of what page
// jobs may hold (transfer/job/JobResourcePlan.h) is made from that limit.
[[maybe_unused]] const bool openFileLimitRaised = [] {
  velo::platform::RaiseOpenFileLimit();
  return true;
}();

constexpr char kTempPrefix[] = "velo-test-";

// The command lines of the other processes of the machine, their
// arguments joined by NUL bytes; a process that ended meanwhile, or one
// whose line is empty (a zombie), is passed over.
std::vector<std::pair<pid_t, std::string>> CommandLines() {
  std::vector<std::pair<pid_t, std::string>> lines;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    std::string line = ReadFile(it->path() / "cmdline");
    if (!line.empty()) lines.emplace_back(pid, std::move(line));
  }
  return lines;
}

// Whether an argument of the line is the folder or a path below it, or
// holds one (a "--root=<folder>" form).
bool Names(const std::string& line, const std::string& folder) {
  for (size_t at = line.find(folder); at != std::string::npos; at = line.find(folder, at + 1)) {
    const size_t after = at + folder.size();
    if (after == line.size() || line[after] == '\0' || line[after] == '/') return true;
  }
  return false;
}

void EndAll(const std::vector<pid_t>& pids) {
  for (const pid_t pid : pids) ::kill(pid, SIGKILL);
  for (const pid_t pid : pids) velo::platform::WaitProcessEnd(pid, 2000);
}

}  // namespace

int EndProcessesNaming(const fs::path& folder) {
  std::vector<std::string> names{folder.string()};
  std::error_code error;
  const fs::path canonical = fs::canonical(folder, error);
  if (!error && canonical != folder) names.push_back(canonical.string());
  std::vector<pid_t> found;
  for (const auto& [pid, line] : CommandLines())
    for (const std::string& name : names)
      if (Names(line, name)) {
        found.push_back(pid);
        break;
      }
  EndAll(found);
  return static_cast<int>(found.size());
}

int EndProcessesOfEndedTests() {
  const std::string prefix = (fs::temp_directory_path() / kTempPrefix).string();
  std::vector<pid_t> found;
  for (const auto& [pid, line] : CommandLines()) {
    for (size_t at = line.find(prefix); at != std::string::npos; at = line.find(prefix, at + 1)) {
      const size_t digits = at + prefix.size();
      const size_t dash = line.find_first_not_of("0123456789", digits);
      if (dash == digits || dash == std::string::npos || line[dash] != '-') continue;
      const pid_t owner = static_cast<pid_t>(std::stol(line.substr(digits, dash - digits)));
      // Only a folder whose test program is gone: a live one (or an id
      // taken again since, which cannot be told apart) keeps its processes.
      if (owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH) {
        found.push_back(pid);
        break;
      }
    }
  }
  EndAll(found);
  return static_cast<int>(found.size());
}

TempDir::TempDir() {
  EndProcessesOfEndedTests();
  Make();
}

TempDir::TempDir(OwnProcessesOnly) : endsProcesses_(false) { Make(); }

void TempDir::Make() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = fs::temp_directory_path() /
                     (kTempPrefix + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  if (endsProcesses_) EndProcessesNaming(path_);
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnvironment::ScopedEnvironment(const char* name, const char* value) : name_(name) {
  if (const char* prev = std::getenv(name)) {
    previous_ = prev;
    hadPrevious_ = true;
  }
  if (value != nullptr)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

ScopedEnvironment::~ScopedEnvironment() {
  if (hadPrevious_)
    ::setenv(name_.c_str(), previous_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedVeloRoot::ScopedVeloRoot()
    : root_("VELOTRA_ROOT", dir_.path().c_str()),
      firefox_(velo::platform::kFirefoxFoldersVariable, ""),
      state_("XDG_STATE_HOME", (dir_.path() / "user-state").c_str()) {}

fs::path WriteAgentSettings(const fs::path& root) {
  const fs::path config = root / "config";
  const fs::path data = root / "data";
  fs::create_directories(config);
  fs::create_directories(data);
  WriteFile(config / "velosvc.conf", "{\"velosvc_path\":\"" + data.string() + "\",\"logPath\":\"" +
                                         (root / "Logs").string() + "\"}");
  WriteFile(data / "server.conf",
            "{\"listening_ports\":\"0\",\"ssl_port\":\"0\",\"websocket_server_port\":0}");
  namespace vp = velo::platform;
  vp::HKEY key = nullptr;
  if (vp::RegCreateKeyEx(vp::HKEY_LOCAL_MACHINE, L"SOFTWARE\\VELOTRA\\VELOSVC", vp::KEY_ALL_ACCESS,
                         &key) != vp::ERROR_SUCCESS)
    throw std::runtime_error("cannot create the configuration key");
  const std::string folder = config.string();
  const bool stored =
      vp::RegSetString(key, L"configPath", std::wstring(folder.begin(), folder.end())) ==
      vp::ERROR_SUCCESS;
  vp::RegCloseKey(key);
  if (!stored) throw std::runtime_error("cannot store configPath");
  return data;
}

fs::path BinDir() {
  if (const char* dir = std::getenv("VELO_BIN_DIR")) return dir;
  return fs::current_path();
}

namespace {

namespace vp = velo::platform;

// The service's handle for the work; the layer's error when it cannot be
// opened.
vp::DWORD WithService(const std::wstring& name, const std::function<vp::DWORD(vp::SC_HANDLE)>& work) {
  vp::SC_HANDLE manager = nullptr, service = nullptr;
  vp::DWORD rc = vp::OpenSCManager(vp::SC_MANAGER_ALL_ACCESS, &manager);
  if (rc == vp::ERROR_SUCCESS) rc = vp::OpenService(manager, name, vp::SERVICE_ALL_ACCESS, &service);
  if (rc == vp::ERROR_SUCCESS) rc = work(service);
  if (service != nullptr) vp::CloseServiceHandle(service);
  if (manager != nullptr) vp::CloseServiceHandle(manager);
  return rc;
}

// The state the service reports; SERVICE_STOPPED when it does not run.
vp::DWORD ServiceState(const std::wstring& name) {
  vp::SERVICE_STATUS status{};
  const vp::DWORD rc = WithService(
      name, [&](vp::SC_HANDLE service) { return vp::ControlService(service, vp::SERVICE_CONTROL_INTERROGATE, &status); });
  if (rc == vp::ERROR_SERVICE_NOT_ACTIVE) return vp::SERVICE_STOPPED;
  return rc == vp::ERROR_SUCCESS ? status.dwCurrentState : 0;
}

}  // namespace

std::string StartInstalledService(const std::wstring& name, std::chrono::milliseconds limit) {
  const vp::DWORD rc = WithService(name, [](vp::SC_HANDLE service) { return vp::StartService(service); });
  if (rc != vp::ERROR_SUCCESS) return "the start failed: error " + std::to_string(rc);
  vp::DWORD state = 0;
  // Looked at every few milliseconds, as the start command does: each look
  // is an exchange with the service.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while ((state = ServiceState(name)) != vp::SERVICE_RUNNING) {
    if (state == vp::SERVICE_STOPPED) return "the service ended before it ran";
    if (std::chrono::steady_clock::now() >= deadline) return "not running in time: state " + std::to_string(state);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

std::string StopInstalledService(const std::wstring& name, std::chrono::milliseconds limit) {
  vp::ServiceProcessId id;
  const bool running = vp::ReadServicePid(name, &id) && vp::IsServiceProcessAlive(id);
  vp::SERVICE_STATUS status{};
  const vp::DWORD rc = WithService(
      name, [&](vp::SC_HANDLE service) { return vp::ControlService(service, vp::SERVICE_CONTROL_STOP, &status); });
  if (rc != vp::ERROR_SUCCESS && rc != vp::ERROR_SERVICE_NOT_ACTIVE) return "the stop failed: error " + std::to_string(rc);
  if (running && !WaitUntil([&] { return !vp::IsServiceProcessAlive(id); }, limit))
    return "the service process did not end in time";
  return {};
}

ProcessResult RunProcess(const fs::path& program, const std::vector<std::string>& args) {
  // Everything the child needs is made before fork: tests run threads, and a
  // child that allocates could wait for ever on a lock another thread held.
  std::string prog = program.string();
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  argv.push_back(prog.data());
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Close-on-exec, so that programs started meanwhile by other threads do not
  // hold the write end open and keep the read below from ending.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execv(prog.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  return WaitProcessOutput(pid, fds[0]);
}

ProcessResult WaitProcessOutput(pid_t pid, int output) {
  ProcessResult result;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(output, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  ::close(output);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status))
    result.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.exitCode = -WTERMSIG(status);
  return result;
}

bool ProcessSignalMaskHas(int pid, const char* field, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = field;
  for (std::string line; std::getline(status, line);)
    if (line.rfind(prefix, 0) == 0)
      return (std::stoull(line.substr(prefix.size()), nullptr, 16) & (1ull << (signal - 1))) != 0;
  return false;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ReadFilesEndingWith(const fs::path& folder, const std::string& nameEnd) {
  std::string text;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kindError;
    if (it->is_regular_file(kindError) && name.size() >= nameEnd.size() &&
        name.compare(name.size() - nameEnd.size(), nameEnd.size(), nameEnd) == 0)
      text += ReadFile(it->path());
  }
  return text;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool FinishesWithin(std::function<void()> work, std::chrono::milliseconds limit) {
  auto task = std::make_shared<std::packaged_task<void()>>(std::move(work));
  std::future<void> done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(limit) != std::future_status::ready) return false;
  done.get();  // passes on an exception of the work
  return true;
}

namespace {

// Whether a TCP listener could take the port on every address right now.
bool CanListenOn(unsigned port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}

}  // namespace

// A port for a program the test starts later. It is taken below the
// kernel's range of ephemeral ports when one is free there: a port handed out
// by bind(0) and closed again can be the local port of any outgoing
// connection of the other tests before the program binds it, and the
// service ends at start when its listening port is taken.
unsigned FreePort() {
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<unsigned> below(20000, 32767);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const unsigned port = below(random);
    if (CanListenOn(port)) return port;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace velo::test

namespace velo::test {

std::string PageStateWord(const std::string& body) {
  const std::string key = R"("transferState":")";
  const size_t at = body.find(key);
  if (at == std::string::npos) return "<" + body + ">";
  return body.substr(at + key.size(), body.find('"', at + key.size()) - at - key.size());
}


}  // namespace velo::test
