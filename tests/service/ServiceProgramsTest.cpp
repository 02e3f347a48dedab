// velosvc and velomgr as a person runs them: the real programs, in a
// temporary VELOTRA_ROOT that they inherit, installing, starting, stopping
// and removing themselves as services.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/Registry.h"
#include "platform/ServiceRunState.h"
#include "platform/Win32Error.h"
#include "service/ServiceEntry.h"
#include "tests/support/TestSupport.h"
#include "tests/support/RunningVelosvc.h"

namespace vp = velo::platform;
namespace fs = std::filesystem;
using velo::test::ProcessResult;

namespace {

// Exact for ASCII only: any wider character is cut to its low byte.
std::string Narrow(const std::wstring& w) {
  std::string out;
  for (wchar_t c : w) out.push_back(static_cast<char>(c));
  return out;
}

// Fixture whose tests run the built programs and then look at what they left behind: the registry
// key through KeyExists, KeyString and KeyDword, the process through LiveProcess and WaitGone.
// root_ is destroyed only after TearDown, so service processes are killed while their temporary
// root still exists.
class ServicePrograms : public ::testing::Test {
 protected:
  // Settings inside the root, so that a started agent binds no fixed port and
  // writes nothing outside the root.
  void SetUp() override { data_ = velo::test::WriteAgentSettings(root_.path()); }

  // gtest calls this after a failed ASSERT too, so a test that stops half way still has its
  // service processes killed.
  void TearDown() override {
    velo::test::KillServiceProcesses();
  }

  static ProcessResult Run(const char* program, std::vector<std::string> args) {
    return velo::test::RunProcess(velo::test::BinDir() / program, args);
  }

  static std::string Velosvc() { return fs::canonical(velo::test::BinDir() / "velosvc").string(); }
  static std::string Velomgr() { return fs::canonical(velo::test::BinDir() / "velomgr").string(); }

  static bool KeyExists(const std::wstring& name) {
    vp::HKEY key = nullptr;
    if (vp::RegOpenKeyEx(vp::HKEY_LOCAL_MACHINE, vp::ServiceKeyPath(name), 0, vp::KEY_READ,
                         &key) != vp::ERROR_SUCCESS)
      return false;
    vp::RegCloseKey(key);
    return true;
  }

  // A key that cannot be opened gives an empty text, so a check against an empty text would prove
  // nothing.
  static std::wstring KeyString(const std::wstring& name, const std::wstring& value) {
    vp::HKEY key = nullptr;
    std::wstring text;
    if (vp::RegOpenKeyEx(vp::HKEY_LOCAL_MACHINE, vp::ServiceKeyPath(name), 0, vp::KEY_READ,
                         &key) == vp::ERROR_SUCCESS) {
      vp::RegQueryString(key, value, &text);
      vp::RegCloseKey(key);
    }
    return text;
  }

  static vp::DWORD KeyDword(const std::wstring& name, const std::wstring& value) {
    vp::HKEY key = nullptr;
    // Returned when the key cannot be opened; it differs from the 2 and 16 the tests expect.
    vp::DWORD number = 0xFFFFFFFF;
    if (vp::RegOpenKeyEx(vp::HKEY_LOCAL_MACHINE, vp::ServiceKeyPath(name), 0, vp::KEY_READ,
                         &key) == vp::ERROR_SUCCESS) {
      vp::RegQueryDword(key, value, &number);
      vp::RegCloseKey(key);
    }
    return number;
  }

  // The live service process, or pid 0.
  static vp::ServiceProcessId LiveProcess(const std::wstring& name) {
    // Both checks are needed: a process ended by SIGKILL cannot remove its own run file, so the id
    // read here may belong to a dead process.
    vp::ServiceProcessId id;
    if (vp::ReadServicePid(name, &id) && vp::IsServiceProcessAlive(id)) return id;
    return {};
  }

  // A service can report STOPPED before its process has ended, so the end is polled for; false
  // means it was still alive after 5 seconds.
  static bool WaitGone(const vp::ServiceProcessId& id) {
    return velo::test::WaitUntil([&id] { return !vp::IsServiceProcessAlive(id); },
                                 std::chrono::seconds(5));
  }

  static std::string Failure(const char* action, const char* name, vp::DWORD code) {
    return std::string(action) + ": [" + name + "] " + Narrow(vp::FormatSystemMessage(code)) + "\n";
  }

  static bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  velo::test::ScopedVeloRoot root_;
  fs::path data_;
};

// Takes one service through its whole life. Every command is a process of its own, so what -stop
// or -uninstall knows about the service comes from what earlier commands left outside themselves.
TEST_F(ServicePrograms, VelosvcInstallStartStopUninstall) {
  ProcessResult r = Run("velosvc", {"-install"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // With velomgr not installed, velosvc prints this error line before its own result; the Velomgr
  // test shows the path line that takes its place.
  EXPECT_EQ(r.output, "velosvc Reg Open Error.\nInstall: [Velosvc] Success\n");
  const std::string image = Velosvc();
  // The key is read as velosvc here and as Velosvc elsewhere: the service name has to be matched
  // without regard to case.
  EXPECT_EQ(KeyString(L"velosvc", L"ImagePath"), std::wstring(image.begin(), image.end()));
  EXPECT_EQ(KeyString(L"velosvc", L"DisplayName"), L"VELOTRA NX Service");
  EXPECT_EQ(KeyString(L"velosvc", L"Description"), L"VELOTRA NX Service");
  EXPECT_EQ(KeyDword(L"velosvc", L"Start"), 2u);
  EXPECT_EQ(KeyDword(L"velosvc", L"Type"), 16u);

  // A refused action exits with 1, while a command line that leads to no action exits with 255
  // (see the CommandLine test).
  r = Run("velosvc", {"-install"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Contains(r.output, Failure("Install", "Velosvc", vp::ERROR_SERVICE_EXISTS)))
      << r.output;

  r = Run("velosvc", {"-start"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Start: [Velosvc] Success\n")) << r.output;
  const vp::ServiceProcessId first = LiveProcess(L"Velosvc");
  // Has to hold before going on: with pid 0 here, the comparison after the second start would also
  // pass with no service running.
  ASSERT_NE(first.pid, 0);

  r = Run("velosvc", {"-start"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Start: [Velosvc] Success\n")) << r.output;
  EXPECT_EQ(LiveProcess(L"Velosvc").pid, first.pid) << "no second process";

  r = Run("velosvc", {"-stop"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Stop: [Velosvc] Success\n")) << r.output;
  EXPECT_TRUE(WaitGone(first));

  r = Run("velosvc", {"-stop"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Stop: [Velosvc] Success\n")) << r.output;

  r = Run("velosvc", {"-uninstall"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Uninstall: [Velosvc] Success\n")) << r.output;
  EXPECT_FALSE(KeyExists(L"Velosvc"));

  struct Missing {
    const char* option;
    const char* word;
  } missing[] = {{"-uninstall", "Uninstall"}, {"-start", "Start"}, {"-stop", "Stop"}};
  for (const auto& m : missing) {
    r = Run("velosvc", {m.option});
    EXPECT_EQ(r.exitCode, 1) << m.option;
    EXPECT_TRUE(Contains(r.output, Failure(m.word, "Velosvc", vp::ERROR_SERVICE_DOES_NOT_EXIST)))
        << r.output;
  }
}

TEST_F(ServicePrograms, UninstallInCapitalsStopsARunningServiceFirst) {
  ASSERT_EQ(Run("velosvc", {"-install"}).exitCode, 0);
  ASSERT_EQ(Run("velosvc", {"-start"}).exitCode, 0);
  const vp::ServiceProcessId id = LiveProcess(L"Velosvc");
  ASSERT_NE(id.pid, 0);
  // No -stop comes first, so the uninstall has to stop the process itself; the option is also
  // accepted with a slash and in capitals.
  const ProcessResult r = Run("velosvc", {"/UNINSTALL"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Uninstall: [Velosvc] Success\n")) << r.output;
  // A service that reported STOPPED may still be ending its process and no
  // longer answer: its key is then marked for deletion, and goes as the
  // process ends.
  EXPECT_TRUE(WaitGone(id));
  EXPECT_FALSE(KeyExists(L"Velosvc"));
}

TEST_F(ServicePrograms, AKilledServiceReadsAsStoppedAndStartsAgain) {
  ASSERT_EQ(Run("velosvc", {"-install"}).exitCode, 0);
  ASSERT_EQ(Run("velosvc", {"-start"}).exitCode, 0);
  const vp::ServiceProcessId id = LiveProcess(L"Velosvc");
  ASSERT_NE(id.pid, 0);
  ASSERT_EQ(::kill(id.pid, SIGKILL), 0);
  // SIGKILL gives the service no time to report a stop, so its stopped state has to follow from
  // the process being gone. The wait keeps -stop from meeting a process that is still ending.
  ASSERT_TRUE(WaitGone(id));

  ProcessResult r = Run("velosvc", {"-stop"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Stop: [Velosvc] Success\n")) << "already stopped: " << r.output;
  r = Run("velosvc", {"-start"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  const vp::ServiceProcessId next = LiveProcess(L"Velosvc");
  EXPECT_NE(next.pid, 0);
  EXPECT_NE(next.pid, id.pid);

  // SIGTERM is a stop control.
  ASSERT_EQ(::kill(next.pid, SIGTERM), 0);
  EXPECT_TRUE(WaitGone(next));
  // A clean stop also leaves no .pid file behind.
  EXPECT_FALSE(fs::exists(vp::ServiceRunFile(L"Velosvc", ".pid")));
}

TEST_F(ServicePrograms, CommandLine) {
  const std::string noVelomgr = "velosvc Reg Open Error.\n";
  // The rows run in order under one root, and KeyExists is checked after each, so the one row that
  // installs has to stay last: a row after it would find the key already there.
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string output;
    bool installed;
  } cases[] = {
      {{"install"}, 255, noVelomgr + "Invalid Value: install\n", false},
      {{"-"}, 255, noVelomgr + "Invalid Value: -\n", false},
      {{"-bogus"}, 255, noVelomgr + "Invalid Value: -bogus\n", false},
      {{"-help"}, 255, noVelomgr + ServiceHelpText(), false},
      {{"/?"}, 255, noVelomgr + ServiceHelpText(), false},
      {{"-help", "-install"}, 255, noVelomgr + ServiceHelpText(), false},
      {{"-install", "-help"}, 255, noVelomgr + ServiceHelpText(), false},
      {{"-install", "install"}, 255, noVelomgr + "Invalid Value: install\n", false},
      // Outside the service layer the program cannot run as a service.
      {{}, 255, noVelomgr, false},
      {{"-start", "-install"}, 0, noVelomgr + "Install: [Velosvc] Success\n", true},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    const ProcessResult r = Run("velosvc", c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << shown;
    EXPECT_EQ(r.output, c.output) << shown;
    EXPECT_EQ(KeyExists(L"Velosvc"), c.installed) << shown;
  }
  EXPECT_EQ(LiveProcess(L"Velosvc").pid, 0) << "-start -install only installs";
}

TEST_F(ServicePrograms, VelomgrWorksTheSameAndVelosvcFindsIt) {
  ProcessResult r = Run("velomgr", {"-install"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "Install: [Velomgr] Success\n");
  EXPECT_EQ(KeyString(L"velomgr", L"DisplayName"), L"VELOTRA NX Management");
  EXPECT_EQ(KeyString(L"velomgr", L"Description"), L"VELOTRA NX Management");

  // -bogus is used because it installs and starts nothing, yet still prints the line about
  // velomgr, which now gives its path instead of the error.
  r = Run("velosvc", {"-bogus"});
  EXPECT_EQ(r.output, "path : " + Velomgr() + "\nInvalid Value: -bogus\n");

  r = Run("velomgr", {"-help"});
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(r.output, ServiceHelpText());

  r = Run("velomgr", {"-start"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "Start: [Velomgr] Success\n");
  const vp::ServiceProcessId id = LiveProcess(L"Velomgr");
  ASSERT_NE(id.pid, 0);
  r = Run("velomgr", {"-stop"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "Stop: [Velomgr] Success\n");
  EXPECT_TRUE(WaitGone(id));
  r = Run("velomgr", {"-uninstall"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "Uninstall: [Velomgr] Success\n");
  EXPECT_FALSE(KeyExists(L"Velomgr"));
}

// Without a terminal (no controlling terminal, no terminal on stdin, stdout
// or stderr, as from a script, a pipe, CI or nohup), -consoleStart still runs
// the service in the process itself: only the service layer's start makes a
// process one without a console. SIGTERM stops it cleanly.
TEST_F(ServicePrograms, ConsoleStartWithoutATerminalRunsInTheProcess) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // Built before the fork, so that the child makes only system calls until it becomes the program.
  const std::string program = (velo::test::BinDir() / "velosvc").string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    ::execl(program.c_str(), program.c_str(), "-consoleStart", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Running once the start-up has opened the stores in the data folder.
  EXPECT_TRUE(velo::test::WaitUntil(
      [this] { return fs::exists(data_ / "reset") && fs::exists(data_ / "fileInfo" / "realTime"); },
      std::chrono::seconds(20)));
  EXPECT_FALSE(fs::exists(vp::ServiceRunFile(L"Velosvc", ".pid"))) << "not a service process";
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child runs; had it ended, the call would return its
  // pid.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "still running";
  ::kill(pid, SIGTERM);
  // Reading goes on to the end of the pipe, which comes when the last write end closes. That is
  // why the parent closed its own out[1] after the fork; with it open, read would wait for ever.
  // Draining before waitpid also keeps the child from blocking on a full pipe as it shuts down.
  std::string output;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  ::close(out[0]);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
}

// With a terminal, -consoleStart runs the service in the process itself, and
// Ctrl-C stops it.
TEST_F(ServicePrograms, ConsoleStartRunsUntilCtrlC) {
  // O_NOCTTY keeps the new terminal from becoming the test's own controlling terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  const std::string program = (velo::test::BinDir() / "velosvc").string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();
    const int tty = ::open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
    // 126 marks a terminal that did not open, 127 a program that did not start.
    if (tty < 0) ::_exit(126);
    ::dup2(tty, 0);
    ::dup2(tty, 1);
    ::dup2(tty, 2);
    ::close(master);
    ::execl(program.c_str(), program.c_str(), "-consoleStart", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait until the process catches SIGINT (its console handler is set);
  // a loaded machine can take several seconds to start it.
  const bool catching = velo::test::WaitUntil(
      [pid] { return velo::test::ProcessSignalMaskHas(pid, "SigCgt:", SIGINT); }, std::chrono::seconds(30));
  // A SIGINT sent earlier would end the process by its default action, and WIFEXITED would fail.
  // EXPECT, not ASSERT, lets the test go on to signal and reap the child.
  EXPECT_TRUE(catching);
  EXPECT_FALSE(fs::exists(vp::ServiceRunFile(L"Velosvc", ".pid"))) << "not a service process";
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "still running";
  ::kill(pid, SIGINT);
  // master stays open until the child is reaped: closing it hangs up the terminal, and the child
  // could then end by SIGHUP instead of stopping on SIGINT.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
