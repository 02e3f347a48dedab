// The service control layer driven end to end: this test program also serves
// as the service's program (started with --velo-fake-service), so the tests
// run real detached processes, real control sockets and real signals.
#include "platform/ServiceControl.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/Registry.h"
#include "platform/ServiceDispatcher.h"
#include "platform/ServiceRunState.h"
#include "platform/VeloRoot.h"
#include "tests/support/TestSupport.h"

namespace vp = velo::platform;

namespace {

// ---- The fake service (runs in the started process) ----

std::mutex g_fakeMutex;
std::condition_variable g_fakeStopped;
// Guarded by g_fakeMutex. The handler sets it and FakeServiceMain waits for it, so a stop that
// arrives before the wait begins is not lost.
bool g_fakeStop = false;
// Filled in when the handler is registered. Its address also serves as the context pointer, which
// lets FakeHandler check that the context came through.
vp::SERVICE_STATUS_HANDLE g_fakeHandle = nullptr;
// Shutdown and pre-shutdown are left out because StartControlAndStop expects them to be refused.
constexpr vp::DWORD kFakeAccepts =
    vp::SERVICE_ACCEPT_STOP | vp::SERVICE_ACCEPT_PAUSE_CONTINUE | vp::SERVICE_ACCEPT_SESSIONCHANGE;

// Call this only after the handler is registered: until then g_fakeHandle is null, and
// SetServiceStatus answers a null handle with ERROR_INVALID_HANDLE.
void FakeReport(vp::DWORD state) {
  vp::SERVICE_STATUS status;
  status.dwServiceType = vp::SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = kFakeAccepts;
  vp::SetServiceStatus(g_fakeHandle, status);
}

vp::DWORD FakeHandler(vp::DWORD control, vp::DWORD eventType, void* eventData, void* context) {
  // Interrogations are not logged because State and WaitRunning send them while polling, in a
  // number that varies from run to run, and the tests compare the log word for word.
  if (control != vp::SERVICE_CONTROL_INTERROGATE) {
    // Opened for appending and closed at the end of this block, so the line is in the file before
    // the switch reports a new state to anyone waiting for it.
    std::ofstream log(vp::VeloRoot() / "fake-service.log", std::ios::app);
    // The session notification is the one kind of event data these tests send, so a pointer that
    // is not null is read as that type.
    const auto* session = static_cast<const vp::WTSSESSION_NOTIFICATION*>(eventData);
    // Writes control, event type, session id and context mark. The logon with session 7 gives "14
    // 5 7 ctx", and a plain stop gives "1 0 0 ctx".
    log << control << ' ' << eventType << ' ' << (session ? session->dwSessionId : 0) << ' '
        << (context == &g_fakeHandle ? "ctx" : "no-ctx") << '\n';
  }
  switch (control) {
    case vp::SERVICE_CONTROL_STOP:
      // Reports STOPPED from the handler, then lets the main return.
      FakeReport(vp::SERVICE_STOP_PENDING);
      FakeReport(vp::SERVICE_STOPPED);
      {
        // The flag comes after the STOPPED report because it lets FakeServiceMain return, and the
        // process might otherwise end before the report is made. The inner block frees the mutex
        // before the notify, so the woken thread does not run straight into it.
        std::lock_guard<std::mutex> lock(g_fakeMutex);
        g_fakeStop = true;
      }
      g_fakeStopped.notify_all();
      return vp::NO_ERROR;
    case vp::SERVICE_CONTROL_PAUSE: FakeReport(vp::SERVICE_PAUSED); return vp::NO_ERROR;
    case vp::SERVICE_CONTROL_CONTINUE: FakeReport(vp::SERVICE_RUNNING); return vp::NO_ERROR;
    // Succeeds without a report: the caller gets the status that was last set.
    case vp::SERVICE_CONTROL_INTERROGATE:
    case vp::SERVICE_CONTROL_SESSIONCHANGE: return vp::NO_ERROR;
    default: return vp::ERROR_CALL_NOT_IMPLEMENTED;
  }
}

vp::DWORD FakeServiceMain(vp::DWORD, wchar_t** argv) {
  // Holds the process in the phase before its handler exists. The variable is set in the test
  // process and reaches this one through the inherited environment.
  if (const char* delay = std::getenv("VELO_FAKE_REGISTER_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
  if (vp::RegisterServiceCtrlHandlerEx(argv[0], FakeHandler, &g_fakeHandle, &g_fakeHandle) !=
      vp::ERROR_SUCCESS)
    return 1;
  FakeReport(vp::SERVICE_START_PENDING);
  // Holds the service in START_PENDING, with its handler already registered.
  if (const char* delay = std::getenv("VELO_FAKE_START_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
  FakeReport(vp::SERVICE_RUNNING);
  std::unique_lock<std::mutex> lock(g_fakeMutex);
  // Keeps the service alive until the handler has seen a stop; the predicate also guards against
  // spurious wake-ups.
  g_fakeStopped.wait(lock, [] { return g_fakeStop; });
  return 0;
}

// Runs before main when this program is started as the fake service.
const bool g_ranAsFakeService = [] {
  // main has not run yet, so there is no argv to look at and the command line is read from /proc.
  // Keep this initialiser below the globals of the fake service: objects in one file are
  // initialised in the order of their definition, and the service uses them from here.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  const std::string cmdline = all.str();
  // Arguments in cmdline end with a zero byte. Searching for the option with that byte keeps a
  // longer option that merely starts the same way from matching. The byte is appended to a
  // std::string because a literal would be cut off at it.
  if (cmdline.find(std::string("--velo-exit-at-once") + '\0') != std::string::npos) ::_exit(3);
  if (cmdline.find(std::string("--velo-fake-service") + '\0') == std::string::npos) return false;
  // The process spends its whole life in the dispatcher call below and leaves through _exit, so
  // the tests do not run a second time inside the service.
  vp::SERVICE_TABLE_ENTRY entry;
  entry.serviceName = L"FakeSvc";
  entry.serviceProc = FakeServiceMain;
  ::_exit(vp::StartServiceCtrlDispatcher(entry) == vp::ERROR_SUCCESS ? 0 : 2);
  return true;
}();

// ---- Test helpers ----

std::wstring SelfPath() {
  // Gives the full path of the running test program, whatever the working directory or the name it
  // was started by.
  return std::filesystem::read_symlink("/proc/self/exe").wstring();
}

struct Handles {
  vp::SC_HANDLE manager = nullptr;
  vp::SC_HANDLE service = nullptr;
  // Runs on an early return from a failed ASSERT too, so tests need no cleanup of their own for
  // these two handles.
  ~Handles() {
    if (service) vp::CloseServiceHandle(service);
    if (manager) vp::CloseServiceHandle(manager);
  }
};

// Installs the fake service under `name` with the given arguments.
void Install(Handles& h, const std::wstring& name, const std::wstring& args) {
  ASSERT_EQ(vp::OpenSCManager(vp::SC_MANAGER_ALL_ACCESS, &h.manager), vp::ERROR_SUCCESS);
  vp::ServiceConfig config;
  config.serviceName = name;
  config.displayName = L"Fake service";
  // The quotes keep a program path with blanks in one piece when the image path is split into
  // program and arguments.
  config.imagePath = L"\"" + SelfPath() + L"\" " + args;
  ASSERT_EQ(vp::CreateService(h.manager, config, &h.service), vp::ERROR_SUCCESS);
}

// Returns 0 when the query fails, a value that none of the service states has, so comparing with a
// state is enough for polling. Pass rc to learn why it failed.
vp::DWORD State(vp::SC_HANDLE service, vp::DWORD* rc = nullptr) {
  vp::SERVICE_STATUS status;
  const vp::DWORD result = vp::ControlService(service, vp::SERVICE_CONTROL_INTERROGATE, &status);
  if (rc) *rc = result;
  return result == vp::ERROR_SUCCESS ? status.dwCurrentState : 0;
}

// Waits (bounded) until the service reports RUNNING; the callers check the
// state or act on it next.
bool WaitRunning(vp::SC_HANDLE service) {
  return velo::test::WaitUntil([service] { return State(service) == vp::SERVICE_RUNNING; },
                               std::chrono::seconds(2));
}

// Call this while the service runs, since its pid file is gone after a stop. The read status is
// dropped, so callers that depend on the id check it with IsServiceProcessAlive.
vp::ServiceProcessId Pid(const std::wstring& name) {
  vp::ServiceProcessId id;
  vp::ReadServicePid(name, &id);
  return id;
}

bool WaitGone(const vp::ServiceProcessId& id) {
  return velo::test::WaitUntil([&id] { return !vp::IsServiceProcessAlive(id); },
                               std::chrono::seconds(5));
}

bool ServiceKeyExists(const std::wstring& name) {
  vp::HKEY key = nullptr;
  if (vp::RegOpenKeyEx(vp::HKEY_LOCAL_MACHINE, vp::ServiceKeyPath(name), 0, vp::KEY_READ, &key) !=
      vp::ERROR_SUCCESS)
    return false;
  vp::RegCloseKey(key);
  return true;
}

}  // namespace

TEST(ServiceControl, CreateOpenDeleteCodes) {
  velo::test::ScopedVeloRoot root;
  Handles h;
  Install(h, L"FakeSvc", L"--velo-fake-service");
  vp::SC_HANDLE other = nullptr;
  vp::ServiceConfig config;
  // Differs from the installed name in case alone and still counts as the same service.
  config.serviceName = L"fakesvc";
  config.imagePath = L"/bin/true";
  EXPECT_EQ(vp::CreateService(h.manager, config, &other), vp::ERROR_SERVICE_EXISTS);
  // The service's name becomes part of a registry path, where a backslash separates keys.
  config.serviceName = L"bad\\name";
  EXPECT_EQ(vp::CreateService(h.manager, config, &other), vp::ERROR_INVALID_NAME);
  EXPECT_EQ(vp::OpenService(h.manager, L"Missing", vp::SERVICE_ALL_ACCESS, &other),
            vp::ERROR_SERVICE_DOES_NOT_EXIST);

  ASSERT_EQ(vp::OpenService(h.manager, L"FAKESVC", vp::SERVICE_ALL_ACCESS, &other),
            vp::ERROR_SUCCESS);
  // The handle carries the name as it was installed, not as it was asked for.
  EXPECT_EQ(other->serviceName, L"FakeSvc");
  vp::DWORD rc = 0;
  EXPECT_EQ(State(other, &rc), 0u);
  EXPECT_EQ(rc, vp::ERROR_SERVICE_NOT_ACTIVE);
  vp::SERVICE_STATUS status;
  EXPECT_EQ(vp::ControlService(other, vp::SERVICE_CONTROL_STOP, &status),
            vp::ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(vp::ChangeServiceDescription(other, L"About it"), vp::ERROR_SUCCESS);
  // The service is not running, so it is removed at once even though h.service is still open. The
  // handle used for the delete stays valid, and later calls through it report that the service
  // does not exist.
  EXPECT_EQ(vp::DeleteService(other), vp::ERROR_SUCCESS);
  EXPECT_FALSE(ServiceKeyExists(L"FakeSvc"));
  EXPECT_EQ(vp::DeleteService(other), vp::ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(vp::StartService(other), vp::ERROR_SERVICE_DOES_NOT_EXIST);
  vp::CloseServiceHandle(other);
}

TEST(ServiceControl, StartControlAndStop) {
  velo::test::ScopedVeloRoot root;
  Handles h;
  Install(h, L"FakeSvc", L"--velo-fake-service");
  ASSERT_EQ(vp::StartService(h.service), vp::ERROR_SUCCESS);
  const vp::ServiceProcessId id = Pid(L"FakeSvc");
  ASSERT_TRUE(vp::IsServiceProcessAlive(id));
  EXPECT_NE(id.pid, ::getpid());
  EXPECT_NE(::getsid(id.pid), ::getsid(0)) << "runs in a session of its own";
  // StartService can return while the service is still in START_PENDING, where controls are
  // refused, so the cases below must wait for RUNNING.
  ASSERT_TRUE(WaitRunning(h.service));
  EXPECT_EQ(vp::StartService(h.service), vp::ERROR_SERVICE_ALREADY_RUNNING);

  vp::SERVICE_STATUS status;
  vp::WTSSESSION_NOTIFICATION logon;
  logon.dwSessionId = 7;
  // The order counts: continue follows pause, and the cases after it expect the service to be
  // running. A refused control still fills in the status, with the state unchanged.
  struct Case {
    const char* what;
    vp::DWORD control, want, state;
  } cases[] = {
      {"pause", vp::SERVICE_CONTROL_PAUSE, vp::ERROR_SUCCESS, vp::SERVICE_PAUSED},
      {"continue", vp::SERVICE_CONTROL_CONTINUE, vp::ERROR_SUCCESS, vp::SERVICE_RUNNING},
      {"shutdown not accepted", vp::SERVICE_CONTROL_SHUTDOWN, vp::ERROR_INVALID_SERVICE_CONTROL,
       vp::SERVICE_RUNNING},
      {"pre-shutdown not accepted", vp::SERVICE_CONTROL_PRESHUTDOWN,
       vp::ERROR_INVALID_SERVICE_CONTROL, vp::SERVICE_RUNNING},
      {"interrogate", vp::SERVICE_CONTROL_INTERROGATE, vp::ERROR_SUCCESS, vp::SERVICE_RUNNING},
  };
  for (const auto& c : cases) {
    // Cleared so that the answer to the previous case cannot satisfy the checks of this one.
    status = vp::SERVICE_STATUS{};
    EXPECT_EQ(vp::ControlService(h.service, c.control, &status), c.want) << c.what;
    EXPECT_EQ(status.dwCurrentState, c.state) << c.what;
    EXPECT_EQ(status.dwControlsAccepted, kFakeAccepts) << c.what;
    EXPECT_EQ(status.dwServiceType, vp::SERVICE_WIN32_OWN_PROCESS) << c.what;
  }
  // Control 200 is turned down before it reaches the handler, which is why the log compared below
  // has no line for it.
  EXPECT_EQ(vp::ControlService(h.service, 200, &status), vp::ERROR_INVALID_PARAMETER);
  // The handler runs in another process, where a pointer into this one means nothing, so the
  // session id 7 has to travel as data. The log shows that it arrived.
  EXPECT_EQ(vp::ControlServiceEx(h.service, vp::SERVICE_CONTROL_SESSIONCHANGE, vp::WTS_SESSION_LOGON,
                                 &logon, sizeof logon, &status),
            vp::ERROR_SUCCESS);

  ASSERT_EQ(vp::ControlService(h.service, vp::SERVICE_CONTROL_STOP, &status), vp::ERROR_SUCCESS);
  EXPECT_EQ(status.dwCurrentState, vp::SERVICE_STOPPED);
  // STOPPED is reported from inside the handler while the process is still winding down. The
  // checks on its run files therefore wait for the process to end.
  EXPECT_TRUE(WaitGone(id));
  vp::DWORD rc = 0;
  State(h.service, &rc);
  EXPECT_EQ(rc, vp::ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_FALSE(std::filesystem::exists(vp::ServiceRunFile(L"FakeSvc", ".pid")));
  EXPECT_FALSE(std::filesystem::exists(vp::ServiceRunFile(L"FakeSvc", ".sock")));

  // The handler saw each delivered control, with its event data and context.
  EXPECT_EQ(velo::test::ReadFile(root.path() / "fake-service.log"),
            "2 0 0 ctx\n3 0 0 ctx\n14 5 7 ctx\n1 0 0 ctx\n");
}

TEST(ServiceControl, SigtermIsAStopAndAKilledServiceIsStopped) {
  velo::test::ScopedVeloRoot root;
  Handles h;
  Install(h, L"FakeSvc", L"--velo-fake-service");
  ASSERT_EQ(vp::StartService(h.service), vp::ERROR_SUCCESS);
  vp::ServiceProcessId id = Pid(L"FakeSvc");
  ASSERT_TRUE(WaitRunning(h.service));
  ASSERT_EQ(::kill(id.pid, SIGTERM), 0);
  EXPECT_TRUE(WaitGone(id));
  // The signal reached the handler as an ordinary stop control, with the same log line that
  // ControlService produces.
  EXPECT_EQ(velo::test::ReadFile(root.path() / "fake-service.log"), "1 0 0 ctx\n");

  ASSERT_EQ(vp::StartService(h.service), vp::ERROR_SUCCESS);
  id = Pid(L"FakeSvc");
  ASSERT_TRUE(vp::IsServiceProcessAlive(id));
  // SIGKILL cannot be caught, so the service has no chance to report STOPPED or tidy up. The
  // control layer has to notice for itself that the process is gone.
  ASSERT_EQ(::kill(id.pid, SIGKILL), 0);
  ASSERT_TRUE(WaitGone(id));
  vp::DWORD rc = 0;
  State(h.service, &rc);
  EXPECT_EQ(rc, vp::ERROR_SERVICE_NOT_ACTIVE);
  // It can be started again.
  ASSERT_EQ(vp::StartService(h.service), vp::ERROR_SUCCESS);
  const vp::ServiceProcessId next = Pid(L"FakeSvc");
  EXPECT_NE(next.pid, id.pid);
  vp::SERVICE_STATUS status;
  ASSERT_TRUE(WaitRunning(h.service));
  EXPECT_EQ(vp::ControlService(h.service, vp::SERVICE_CONTROL_STOP, &status), vp::ERROR_SUCCESS);
  EXPECT_TRUE(WaitGone(next));
}

TEST(ServiceControl, SigtermWhileStartingWaitsForRunning) {
  // The stop comes while the service is starting: before its handler is
  // registered, or after it with the start still pending.
  for (const char* delay : {"VELO_FAKE_REGISTER_MS", "VELO_FAKE_START_MS"}) {
    SCOPED_TRACE(delay);
    // A new root for each delay starts with an empty log, so the single line expected at the end
    // belongs to this round.
    velo::test::ScopedVeloRoot root;
    ::setenv(delay, "300", 1);
    Handles h;
    Install(h, L"FakeSvc", L"--velo-fake-service");
    // The result is kept and checked after the variable is removed, because an ASSERT that failed
    // earlier would leave the delay set for the tests that follow.
    const vp::DWORD rc = vp::StartService(h.service);
    ::unsetenv(delay);
    ASSERT_EQ(rc, vp::ERROR_SUCCESS);
    const vp::ServiceProcessId id = Pid(L"FakeSvc");
    vp::SERVICE_STATUS status;
    // The 300 ms delay keeps the service starting while this is sent. ControlService refuses the
    // stop straight away, and the state reads START_PENDING even when no handler is registered
    // yet.
    EXPECT_EQ(vp::ControlService(h.service, vp::SERVICE_CONTROL_STOP, &status),
              vp::ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    EXPECT_EQ(status.dwCurrentState, vp::SERVICE_START_PENDING);
    ASSERT_EQ(::kill(id.pid, SIGTERM), 0);
    EXPECT_TRUE(WaitGone(id));
    // Unlike the refused control, the signal is held until the service runs and is then delivered
    // once, so the log has exactly one stop.
    EXPECT_EQ(velo::test::ReadFile(root.path() / "fake-service.log"), "1 0 0 ctx\n");
  }
}

TEST(ServiceControl, DeletingARunningServiceMarksItUntilItStops) {
  velo::test::ScopedVeloRoot root;
  Handles h;
  Install(h, L"FakeSvc", L"--velo-fake-service");
  ASSERT_EQ(vp::StartService(h.service), vp::ERROR_SUCCESS);
  const vp::ServiceProcessId id = Pid(L"FakeSvc");
  // Succeeds although the process is running, but the key stays and acts as the mark. Until the
  // service ends, its name can be neither started nor created again.
  ASSERT_EQ(vp::DeleteService(h.service), vp::ERROR_SUCCESS);
  EXPECT_TRUE(ServiceKeyExists(L"FakeSvc"));
  EXPECT_EQ(vp::DeleteService(h.service), vp::ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(vp::StartService(h.service), vp::ERROR_SERVICE_MARKED_FOR_DELETE);
  vp::SC_HANDLE again = nullptr;
  vp::ServiceConfig config;
  config.serviceName = L"FakeSvc";
  config.imagePath = L"/bin/true";
  EXPECT_EQ(vp::CreateService(h.manager, config, &again), vp::ERROR_SERVICE_MARKED_FOR_DELETE);
  // The mark blocks new starts and not the process itself, so the old handle can still query and
  // stop it.
  ASSERT_TRUE(WaitRunning(h.service));
  vp::SERVICE_STATUS status;
  ASSERT_EQ(vp::ControlService(h.service, vp::SERVICE_CONTROL_STOP, &status), vp::ERROR_SUCCESS);
  ASSERT_TRUE(WaitGone(id));
  // No further delete call was made: the removal that was put off is finished by the time the
  // process has gone.
  EXPECT_FALSE(ServiceKeyExists(L"FakeSvc"));
}

TEST(ServiceControl, StartFailures) {
  velo::test::ScopedVeloRoot root;
  Handles h;
  ASSERT_EQ(vp::OpenSCManager(vp::SC_MANAGER_ALL_ACCESS, &h.manager), vp::ERROR_SUCCESS);
  // The first image does not exist. The second is this test program, which leaves with status 3
  // before main, so StartService has to notice the early end.
  struct Case {
    const char* what;
    std::wstring image;
    vp::DWORD want;
  } cases[] = {
      {"missing program", (root.path() / "nothing-here").wstring(), vp::ERROR_FILE_NOT_FOUND},
      {"exits before its dispatcher answers", L"\"" + SelfPath() + L"\" --velo-exit-at-once",
       vp::ERROR_PROCESS_ABORTED},
  };
  int n = 0;
  for (const auto& c : cases) {
    vp::ServiceConfig config;
    config.serviceName = L"Broken" + std::to_wstring(n++);
    config.imagePath = c.image;
    vp::SC_HANDLE service = nullptr;
    ASSERT_EQ(vp::CreateService(h.manager, config, &service), vp::ERROR_SUCCESS) << c.what;
    EXPECT_EQ(vp::StartService(service), c.want) << c.what;
    // A leftover pid file could make a service that did not start look as if it were running.
    EXPECT_FALSE(std::filesystem::exists(vp::ServiceRunFile(config.serviceName, ".pid"))) << c.what;
    vp::CloseServiceHandle(service);
  }
}

TEST(ServiceControl, TwoStartsAtOnceStartOneProcess) {
  velo::test::ScopedVeloRoot root;
  Handles h;
  Install(h, L"FakeSvc", L"--velo-fake-service");
  std::atomic<int> started{0}, already{0};
  std::vector<std::thread> threads;
  // Three threads race on one handle: one must win and the other two must find the service
  // running, which gives the counts 1 and 2 below.
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      const vp::DWORD rc = vp::StartService(h.service);
      if (rc == vp::ERROR_SUCCESS) ++started;
      if (rc == vp::ERROR_SERVICE_ALREADY_RUNNING) ++already;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(already.load(), 2);
  const vp::ServiceProcessId id = Pid(L"FakeSvc");
  ASSERT_TRUE(WaitRunning(h.service));
  vp::SERVICE_STATUS status;
  EXPECT_EQ(vp::ControlService(h.service, vp::SERVICE_CONTROL_STOP, &status), vp::ERROR_SUCCESS);
  EXPECT_TRUE(WaitGone(id));
}

TEST(ServiceDispatcher, RefusesOutsideTheServiceLayer) {
  // The dispatcher tells a process started by the service layer by this environment variable, so
  // the refusals below can be tested only while it is not set.
  ASSERT_EQ(std::getenv(vp::kServiceProcessEnv), nullptr);
  vp::SERVICE_TABLE_ENTRY entry;
  entry.serviceName = L"FakeSvc";
  entry.serviceProc = FakeServiceMain;
  EXPECT_EQ(vp::StartServiceCtrlDispatcher(entry), vp::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  vp::SERVICE_STATUS_HANDLE handle = nullptr;
  EXPECT_EQ(vp::RegisterServiceCtrlHandlerEx(L"FakeSvc", FakeHandler, nullptr, &handle),
            vp::ERROR_SERVICE_NOT_IN_EXE);
  EXPECT_EQ(vp::SetServiceStatus(nullptr, vp::SERVICE_STATUS{}), vp::ERROR_INVALID_HANDLE);
  // False shows that this process passed the initialiser by the normal way and was not started as
  // the fake service.
  EXPECT_FALSE(g_ranAsFakeService);
}

TEST(Win32Error, TextsEndWithALineBreakAndUnknownCodesAreEmpty) {
  for (vp::DWORD code : {0u, 2u, 5u, 6u, 258u, 1052u, 1056u, 1060u, 1061u, 1062u, 1063u, 1073u}) {
    const std::wstring text = vp::FormatSystemMessage(code);
    // At least one character and the two of the line break. The check also has to come first
    // because size() - 2 would wrap around for a shorter text.
    ASSERT_GE(text.size(), 3u) << code;
    EXPECT_EQ(text.substr(text.size() - 2), L"\r\n") << code;
  }
  EXPECT_EQ(vp::FormatSystemMessage(123456), L"");
}
