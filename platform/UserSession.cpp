#include "platform/UserSession.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>

#include "platform/ProcessControl.h"
#include "platform/ProgramRun.h"

extern char** environ;

namespace velo::platform {

namespace fs = std::filesystem;

namespace {

// "KEY=value" lines of one logind session record.
std::map<std::string, std::string> ReadRecord(const fs::path& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

// The environment of the started program: this process's, with the user's
// own values for the variables that name the user.
std::vector<std::string> UserEnvironment(const UserAccount& account) {
  const std::map<std::string, std::string> own = {
      {"HOME", account.home}, {"USER", account.name}, {"LOGNAME", account.name},
      {"SHELL", account.shell.empty() ? std::string("/bin/sh") : account.shell}};
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (own.count(text.substr(0, text.find('='))) == 0) environment.push_back(text);
  }
  for (const auto& [name, value] : own) environment.push_back(name + "=" + value);
  return environment;
}

DWORD ErrorFromExecErrno(int error) {
  return error == EACCES || error == EPERM ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
}

}  // namespace

std::string ActiveSessionUserName(const fs::path& sessionsFolder) {
  std::error_code ec;
  for (fs::directory_iterator it(sessionsFolder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const auto record = ReadRecord(it->path());
    const auto value = [&record](const char* key) {
      const auto found = record.find(key);
      return found == record.end() ? std::string() : found->second;
    };
    const std::string type = value("TYPE");
    if (value("ACTIVE") != "1" || (type != "x11" && type != "wayland" && type != "mir")) continue;
    const std::string user = value("USER");
    if (!user.empty()) return user;
  }
  return {};
}

DWORD LookupAccount(const std::string& name, UserAccount* account) {
  if (name.empty()) return ERROR_NONE_MAPPED;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 1024);
  for (;;) {
    passwd entry{};
    passwd* result = nullptr;
    const int rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == 0 && result == nullptr) return ERROR_NONE_MAPPED;
    if (rc == ENOENT || rc == ESRCH) return ERROR_NONE_MAPPED;
    if (rc != 0) return ERROR_BADDB;
    account->name = entry.pw_name;
    account->uid = entry.pw_uid;
    account->gid = entry.pw_gid;
    account->home = entry.pw_dir != nullptr ? entry.pw_dir : "";
    account->shell = entry.pw_shell != nullptr ? entry.pw_shell : "";
    return ERROR_SUCCESS;
  }
}

DWORD CreateProcessAsUser(const std::string& userName, const std::string& program,
                          const std::vector<std::string>& args, int startWaitMs, pid_t* pid) {
  if (pid != nullptr) *pid = 0;
  if (program.empty()) return ERROR_INVALID_PARAMETER;
  UserAccount account;
  if (const DWORD found = LookupAccount(userName, &account); found != ERROR_SUCCESS) return found;
  const bool root = ::geteuid() == 0;
  if (!root && account.uid != ::geteuid()) return ERROR_PRIVILEGE_NOT_HELD;

  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls.
  std::vector<gid_t> groups(64);
  if (root) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<size_t>(count));
      ::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count);
    }
    groups.resize(static_cast<size_t>(count));
  }
  std::vector<std::string> argvText;
  argvText.push_back(program);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environmentText = UserEnvironment(account);
  std::vector<char*> envp;
  for (std::string& e : environmentText) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return ERROR_NOT_ENOUGH_MEMORY;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(devNull);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    int error = 0;
    // The streams first, so that closing the rest keeps them.
    if (::dup2(devNull, 0) < 0 || ::dup2(devNull, 1) < 0 || ::dup2(devNull, 2) < 0) error = errno;
    ResetChildBeforeExec(report[1]);
    if (error == 0 && ::setsid() < 0) error = errno;
    if (error == 0 && root) {
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(account.gid) != 0 ||
          ::setuid(account.uid) != 0)
        error = errno;
    }
    if (error == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      error = errno;
    }
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(devNull);
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  // The report pipe closes at the exec (close-on-exec) or carries the errno
  // of the step that failed.
  int execError = 0;
  ssize_t got = -1;
  pollfd one{report[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(startWaitMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    const int ready = ::poll(&one, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0) {
      do {
        got = ::read(report[0], &execError, sizeof execError);
      } while (got < 0 && errno == EINTR);
    }
    break;
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof execError)) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return ErrorFromExecErrno(execError);
  }
  AdoptChildProcess(child);
  if (pid != nullptr) *pid = child;
  return ERROR_SUCCESS;
}

}  // namespace velo::platform
