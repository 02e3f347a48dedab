#include "platform/UserSession.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "platform/ProcessControl.h"
#include "platform/ProgramRun.h"

namespace velo::platform {

namespace fs = std::filesystem;

namespace {

// "KEY=value" lines of one logind session record or of a locale file.
std::map<std::string, std::string> ReadRecord(const fs::path& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

// The LANG value of a locale file ("LANG=de_DE.UTF-8", quotes allowed);
// empty when it has none.
std::string LocaleFileLang(const fs::path& file) {
  std::string lang = ReadRecord(file)["LANG"];
  if (lang.size() >= 2 && (lang.front() == '"' || lang.front() == '\'') && lang.back() == lang.front())
    lang = lang.substr(1, lang.size() - 2);
  return lang;
}

// The account's runtime folder, when it is a real folder of that account.
std::string RuntimeFolder(const UserAccount& account, const fs::path& runtimeRoot) {
  const fs::path folder = runtimeRoot / std::to_string(account.uid);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != account.uid) return {};
  return folder.string();
}

// The step of the child that failed, with its errno, sent back through the
// report pipe.
enum ChildStep : int { kStreams, kSession, kAccount, kExec };

struct ChildReport {
  int step = kExec;
  int error = 0;
};

std::string DescribeChildFailure(const ChildReport& report, const std::string& program,
                                 const std::string& userName) {
  std::string step;
  switch (report.step) {
    case kStreams: step = "standard streams"; break;
    case kSession: step = "setsid"; break;
    case kAccount: step = "change to the account " + userName; break;
    default: step = "execve " + program; break;
  }
  return step + ": " + std::strerror(report.error);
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

bool IsOwnAccount(const UserAccount& account) {
  if (account.uid != ::geteuid()) return false;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  return ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
         found->pw_name != nullptr && account.name == found->pw_name;
}

std::vector<std::string> UserEnvironment(const UserAccount& account, const std::vector<std::string>& passed,
                                         const EnvironmentSources& sources) {
  std::string lang = LocaleFileLang(sources.localeFile);
  if (lang.empty())
    if (const char* own = std::getenv("LANG"); own != nullptr) lang = own;
  if (lang.empty()) lang = "C.UTF-8";
  std::map<std::string, std::string> values = {
      {"HOME", account.home},
      {"USER", account.name},
      {"LOGNAME", account.name},
      {"SHELL", account.shell.empty() ? std::string("/bin/sh") : account.shell},
      {"PATH", account.uid == 0 ? "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                                : "/usr/local/bin:/usr/bin:/bin"},
      {"LANG", lang}};
  if (const std::string runtime = RuntimeFolder(account, sources.runtimeRoot); !runtime.empty())
    values["XDG_RUNTIME_DIR"] = runtime;
  std::vector<std::string> names = passed;
  names.push_back("VELOTRA_ROOT");
  for (const std::string& name : names) {
    // The account's own values are never replaced by this process's.
    if (values.count(name) != 0) continue;
    if (const char* value = std::getenv(name.c_str()); value != nullptr) values[name] = value;
  }
  std::vector<std::string> environment;
  for (const auto& [name, value] : values) environment.push_back(name + "=" + value);
  return environment;
}

DWORD CreateProcessAsUser(const std::string& userName, const std::string& program,
                          const std::vector<std::string>& args, int startWaitMs, pid_t* pid,
                          const std::vector<std::string>& passed, std::string* failure,
                          const std::string& handed) {
  if (pid != nullptr) *pid = 0;
  const auto fail = [failure](DWORD code, const std::string& why) {
    if (failure != nullptr) *failure = why;
    return code;
  };
  if (program.empty()) return fail(ERROR_INVALID_PARAMETER, "no program");
  UserAccount account;
  if (const DWORD found = LookupAccount(userName, &account); found != ERROR_SUCCESS)
    return fail(found, found == ERROR_BADDB ? "the user database cannot be read"
                                            : "no account named \"" + userName + "\"");
  const bool root = ::geteuid() == 0;
  if (!root && account.uid != ::geteuid())
    return fail(ERROR_PRIVILEGE_NOT_HELD, "only root starts a program as another account");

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
  std::vector<std::string> environmentText = UserEnvironment(account, passed);
  if (!handed.empty()) environmentText.push_back(std::string(kHandedFdVariable) + "=" + std::to_string(kHandedFd));
  std::vector<char*> envp;
  for (std::string& e : environmentText) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return fail(ERROR_NOT_ENOUGH_MEMORY, std::string("/dev/null: ") + std::strerror(errno));
  // The handed bytes wait in a pipe of their own (far below its size)
  // whose write end is closed before the fork: the program reads them to
  // the end.
  int handedPipe[2] = {-1, -1};
  if (!handed.empty()) {
    if (::pipe2(handedPipe, O_CLOEXEC) != 0 ||
        ::write(handedPipe[1], handed.data(), handed.size()) != static_cast<ssize_t>(handed.size())) {
      const int error = errno;
      for (const int fd : handedPipe)
        if (fd >= 0) ::close(fd);
      ::close(devNull);
      return fail(ERROR_NOT_ENOUGH_MEMORY, std::string("pipe: ") + std::strerror(error));
    }
    ::close(handedPipe[1]);
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(devNull);
    if (handedPipe[0] >= 0) ::close(handedPipe[0]);
    return fail(ERROR_NOT_ENOUGH_MEMORY, std::string("pipe: ") + std::strerror(error));
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    ChildReport failed;
    // The streams first, so that closing the rest keeps them.
    if (::dup2(devNull, 0) < 0 || ::dup2(devNull, 1) < 0 || ::dup2(devNull, 2) < 0) failed = {kStreams, errno};
    int reportFd = report[1];
    if (handedPipe[0] >= 0) {
      // The handed pipe goes to kHandedFd, inherited; the report pipe moves
      // out of its way first.
      if (reportFd == kHandedFd) reportFd = ::fcntl(reportFd, F_DUPFD_CLOEXEC, kHandedFd + 1);
      if (handedPipe[0] == kHandedFd ? ::fcntl(kHandedFd, F_SETFD, 0) < 0
                                     : ::dup2(handedPipe[0], kHandedFd) < 0)
        failed = {kStreams, errno};
      ResetChildBeforeExec(reportFd, kHandedFd);
    } else {
      ResetChildBeforeExec(reportFd);
    }
    // A program of the user's makes the user's files with the usual mask,
    // not the service's narrower one.
    ::umask(022);
    if (failed.error == 0 && ::setsid() < 0) failed = {kSession, errno};
    if (failed.error == 0 && root) {
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(account.gid) != 0 ||
          ::setuid(account.uid) != 0)
        failed = {kAccount, errno};
    }
    if (failed.error == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      failed = {kExec, errno};
    }
    (void)!::write(reportFd, &failed, sizeof failed);
    ::_exit(127);
  }
  ::close(devNull);
  ::close(report[1]);
  if (handedPipe[0] >= 0) ::close(handedPipe[0]);
  if (child < 0) {
    const int error = errno;
    ::close(report[0]);
    return fail(ERROR_NOT_ENOUGH_MEMORY, std::string("fork: ") + std::strerror(error));
  }
  // The report pipe closes at the exec (close-on-exec) or carries the step
  // that failed and its errno.
  ChildReport childFailure;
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
        got = ::read(report[0], &childFailure, sizeof childFailure);
      } while (got < 0 && errno == EINTR);
    }
    break;
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof childFailure)) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(ErrorFromExecErrno(childFailure.error), DescribeChildFailure(childFailure, program, account.name));
  }
  AdoptChildProcess(child);
  if (pid != nullptr) *pid = child;
  return ERROR_SUCCESS;
}

}  // namespace velo::platform
