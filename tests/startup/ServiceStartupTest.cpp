// The real velosvc started through the service layer in a temporary
// VELOTRA_ROOT: a configuration naming a data folder inside the root, a fake
// Firefox folder, and a fake velomgr registered under the "Velomgr" key that
// records how it was run. The tests follow the start-up, stop, pause and
// continue orders through the files they leave and the service log.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/FirewallStore.h"
#include "platform/Registry.h"
#include "platform/ServiceControl.h"
#include "platform/ServiceRunState.h"
#include "platform/UserSession.h"
#include "service/FireWallHelper.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TrayProgram.h"

namespace vp = velo::platform;
namespace fs = std::filesystem;
using velo::test::FreePort;
using velo::test::ProcessResult;

namespace {

// Copies each char into one wchar_t without decoding, which holds for ASCII text such as the paths
// used here. A multi-byte UTF-8 character would become several wide ones.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// A socket that keeps a port taken while it lives.
class HeldPort {
 public:
  // Binds to every local address, so the port is taken for loopback as well. Another process may
  // have got the port first, so the outcome of bind and listen is kept in held_, and a test checks
  // held() before it relies on the port.
  explicit HeldPort(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd_, 1) == 0;
  }
  ~HeldPort() { ::close(fd_); }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Uses the effective user id and gives an empty name when the user database has no entry. The same
// name goes into velosvc.conf and names the tray's port file, so both must come from here.
std::string CurrentUserName() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr ? entry->pw_name : "";
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// True when the parts occur in this order (each after the previous one).
bool InOrder(const std::string& text, const std::vector<std::string>& parts, std::string* missing) {
  // Other text may lie between the parts. On failure, missing receives the first part not found
  // after its predecessor; on success it is left alone.
  size_t at = 0;
  for (const std::string& part : parts) {
    const size_t found = text.find(part, at);
    if (found == std::string::npos) {
      *missing = part;
      return false;
    }
    // Continues behind the whole match, so a part listed twice needs two separate occurrences in
    // the text.
    at = found + part.size();
  }
  return true;
}

// Moves on by one character after each match, so overlapping matches count too: "aa" occurs twice
// in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Each test gets a root, ports and configuration of its own, with the service installed but not
// started. The service runs as a separate process, so the helpers reach it only through the
// velosvc command line, the service control calls, the pid file and the files it writes.
class ServiceStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolves links in the temporary path, so the folders named in the configuration are real
    // absolute paths.
    root_ = fs::canonical(rootDir_.path());
    config_ = root_ / "config";
    data_ = root_ / "data";
    firefox_ = root_ / "firefox";
    fs::create_directories(config_);
    fs::create_directories(data_);
    fs::create_directories(firefox_ / "defaults" / "pref");
    // Chosen at run time and kept in members, because server.conf, the expected firewall rules,
    // the tray's arguments and the install-complete line all repeat them.
    httpPort_ = FreePort();
    sslPort_ = FreePort();
    websocketPort_ = FreePort();
    // The service finds its data in steps: the registry value configPath names the config folder,
    // velosvc.conf in it names the data folder, and that folder holds property.conf and
    // server.conf. A wrong link in this chain would make the service miss the ports and stores the
    // tests look at.
    velo::test::WriteFile(config_ / "velosvc.conf",
                          "{\"velosvc_path\":\"" + data_.string() + "\",\"userName\":\"" +
                              CurrentUserName() + "\"}");
    velo::test::WriteFile(data_ / "property.conf", "{\"logLevel\":2}");
    // The HTTP and TLS ports are written as JSON strings, the websocket port as a number. Fallback
    // ports are off, and TakenServerPortStopsTheStartUp expects a taken HTTP port to end the
    // start-up.
    velo::test::WriteFile(
        data_ / "server.conf",
        "{\"listening_ports\":\"" + std::to_string(httpPort_) + "\",\"ssl_port\":\"" +
            std::to_string(sslPort_) + "\",\"fallback_ports\":false,\"websocket_server_port\":" +
            std::to_string(websocketPort_) + "}");
    SetKeyString(L"SOFTWARE\\VELOTRA\\VELOSVC", L"configPath", Wide(config_.string()));
    const std::string fake = fs::canonical(velo::test::BinDir() / "fake_velomgr").string();
    // ImagePath names the program to run for velomgr. Pointing it at the fake is what makes the
    // -start and -stop records in fake_velomgr.log possible.
    SetKeyString(L"SYSTEM\\CurrentControlSet\\Services\\Velomgr", L"ImagePath", Wide(fake));

    // Keeps the old value for TearDown. The variable is changed in the test process itself and
    // would otherwise stay set for the tests after this one. An empty saved value means that it
    // was not set, and TearDown then unsets it.
    if (const char* previous = std::getenv("VELOTRA_FIREFOX_FOLDERS")) previousFirefox_ = previous;
    ::setenv("VELOTRA_FIREFOX_FOLDERS", firefox_.c_str(), 1);
    // The service must be registered before -start or OpenService can find it. A fatal failure
    // here makes googletest skip the test body and still run TearDown.
    const ProcessResult r = Run({"-install"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }

  void TearDown() override {
    vp::ServiceProcessId id;
    // A test that ended early can leave the service running. The pid file is read while the root
    // still exists, since the members are destroyed only after TearDown, and the signal is sent
    // only if the recorded id still belongs to a live service process.
    if (vp::ReadServicePid(L"Velosvc", &id) && vp::IsServiceProcessAlive(id)) ::kill(id.pid, SIGKILL);
    if (previousFirefox_.empty())
      ::unsetenv("VELOTRA_FIREFOX_FOLDERS");
    else
      ::setenv("VELOTRA_FIREFOX_FOLDERS", previousFirefox_.c_str(), 1);
  }

  static void SetKeyString(const std::wstring& keyPath, const std::wstring& name,
                           const std::wstring& value) {
    vp::HKEY key = nullptr;
    // Without a key there is nothing to write, so the helper returns at once. SetUp goes on after
    // that, but googletest counts the failure as fatal and does not run the test body.
    ASSERT_EQ(vp::RegCreateKeyEx(vp::HKEY_LOCAL_MACHINE, keyPath, vp::KEY_ALL_ACCESS, &key),
              vp::ERROR_SUCCESS);
    // A non-fatal check, so the key is closed even when setting the value fails.
    EXPECT_EQ(vp::RegSetString(key, name, value), vp::ERROR_SUCCESS);
    vp::RegCloseKey(key);
  }

  static ProcessResult Run(std::vector<std::string> args) {
    return velo::test::RunProcess(velo::test::BinDir() / "velosvc", args);
  }

  // Gives a default id when there is no pid file or its process has ended. Stop tells that case by
  // a pid of 0.
  static vp::ServiceProcessId LiveProcess() {
    vp::ServiceProcessId id;
    if (vp::ReadServicePid(L"Velosvc", &id) && vp::IsServiceProcessAlive(id)) return id;
    return {};
  }

  // Ten seconds is far below the day-long wait of the file-removal thread, so a stop that does not
  // wake that thread shows up here as a failure.
  static bool WaitGone(const vp::ServiceProcessId& id) {
    return velo::test::WaitUntil([&id] { return !vp::IsServiceProcessAlive(id); },
                                 std::chrono::seconds(10));
  }

  // Starts the service and waits until it runs.
  void Start() {
    const ProcessResult r = Run({"-start"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The exit code alone is not taken as proof; the printed line must also report success for
    // this service.
    ASSERT_TRUE(Contains(r.output, "Start: [Velosvc] Success\n")) << r.output;
  }

  // Stops the service and waits until its process is gone.
  void Stop() {
    // Read before the stop order, while the pid file still names the running process. Afterwards
    // there might be no id left to wait for.
    const vp::ServiceProcessId id = LiveProcess();
    const ProcessResult r = Run({"-stop"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    ASSERT_TRUE(Contains(r.output, "Stop: [Velosvc] Success\n")) << r.output;
    // With no live process beforehand there is nothing to wait for, and only the command's own
    // result counts.
    if (id.pid != 0) {
      ASSERT_TRUE(WaitGone(id)) << "the service main returns after STOPPED";
    }
  }

  // Sends a control and returns the state the service reports after it.
  static vp::DWORD Control(vp::DWORD control, vp::DWORD eventType = 0) {
    vp::SC_HANDLE manager = nullptr, service = nullptr;
    // Non-fatal checks, because googletest's ASSERT macros can be used only in functions that
    // return void and this one returns the state.
    EXPECT_EQ(vp::OpenSCManager(vp::SC_MANAGER_ALL_ACCESS, &manager), vp::ERROR_SUCCESS);
    EXPECT_EQ(vp::OpenService(manager, L"Velosvc", vp::SERVICE_ALL_ACCESS, &service),
              vp::ERROR_SUCCESS);
    vp::SERVICE_STATUS status;
    vp::DWORD rc;
    // A session change carries an event type and a session structure, which ControlService has no
    // parameters for. For the other controls eventType is ignored.
    if (control == vp::SERVICE_CONTROL_SESSIONCHANGE) {
      vp::WTSSESSION_NOTIFICATION session;
      rc = vp::ControlServiceEx(service, control, eventType, &session, sizeof session, &status);
    } else {
      rc = vp::ControlService(service, control, &status);
    }
    EXPECT_EQ(rc, vp::ERROR_SUCCESS) << "control " << control;
    vp::CloseServiceHandle(service);
    vp::CloseServiceHandle(manager);
    // The state as it stood when the control call came back. The tests compare it with PAUSED or
    // RUNNING and read the logs right away, so they rely on the call returning only after the
    // change is complete.
    return status.dwCurrentState;
  }

  // Every daily file of one log kind, joined.
  std::string Log(const std::string& kind) const {
    std::string text;
    const fs::path folder = root_ / "Logs" / "VELOTRA";
    std::error_code ec;
    // With the error code, a log folder that does not exist yet gives an empty loop and so an
    // empty text instead of an exception.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      // Compares the end of the name with the kind. The length test comes first because the
      // subtraction is unsigned and would wrap for a shorter name. For the 18 characters of
      // "_VELOTRA_DEBUG.LOG", a 26-character name is compared from position 8.
      if (name.size() > kind.size() && name.compare(name.size() - kind.size(), kind.size(), kind) == 0)
        text += velo::test::ReadFile(entry.path());
    }
    return text;
  }
  std::string DebugLog() const { return Log("_VELOTRA_DEBUG.LOG"); }
  std::string ErrorLog() const { return Log("_VELOTRA_ERROR.LOG"); }

  // One line per run, holding the argument, such as "-start\n-stop\n" after a full cycle. No file
  // means that the fake was never run, which reads as an empty string.
  std::string VelomgrRuns() const {
    std::error_code ec;
    return fs::exists(root_ / "fake_velomgr.log", ec)
               ? velo::test::ReadFile(root_ / "fake_velomgr.log")
               : std::string();
  }

  std::vector<std::uint16_t> ConfiguredPorts() const {
    return {static_cast<std::uint16_t>(httpPort_), static_cast<std::uint16_t>(sslPort_),
            static_cast<std::uint16_t>(websocketPort_)};
  }

  // Checks the firewall store: one authorised application and one outbound
  // rule for each program; velosvc's inbound rule on its configured ports,
  // the tray program's on its own port when it has reported one (none else).
  void ExpectFirewallEntries(std::uint16_t trayPort) const {
    vp::FirewallState state;
    ASSERT_TRUE(vp::FirewallStore::Load(state));
    // Rules and authorised applications are matched by program path, so the expected paths must be
    // spelled exactly as the service stores them.
    const std::wstring velosvc = Wide(fs::canonical(velo::test::BinDir() / "velosvc").string());
    const std::wstring velotray = Wide(velo::test::TrayProgramPath().string());
    struct Program {
      std::wstring name, path;
    } programs[] = {{L"VELOTRA NX Service", velosvc}, {L"VELOTRA NX Transfer", velotray}};
    EXPECT_EQ(state.authorizedApplications.size(), 2u);
    // Two outbound rules and velosvc's inbound rule make three; a reported tray port adds a
    // fourth. The exact totals also catch entries registered twice and entries for any other
    // program.
    EXPECT_EQ(state.rules.size(), trayPort != 0 ? 4u : 3u);
    for (const Program& program : programs) {
      const std::string shown(program.path.begin(), program.path.end());
      const vp::FirewallAuthorizedApp* app = state.FindAuthorizedApplication(program.path);
      ASSERT_NE(app, nullptr) << shown;
      EXPECT_EQ(app->name, program.name) << shown;
      int inbound = 0, outbound = 0;
      for (const vp::FirewallRule& rule : state.rules) {
        // Counts the rules of one program at a time; a rule for an unexpected path is skipped here
        // and shows up only in the totals above.
        if (rule.applicationName != program.path) continue;
        EXPECT_EQ(rule.name, program.name);
        EXPECT_TRUE(rule.enabled);
        EXPECT_EQ(rule.action, vp::NET_FW_ACTION_ALLOW);
        if (rule.direction == vp::NET_FW_RULE_DIR_IN) {
          ++inbound;
          EXPECT_EQ(rule.protocol, vp::NET_FW_IP_PROTOCOL_TCP);
          // The tray program's rule names just the port it reported, velosvc's rule all three
          // configured ones. With trayPort 0 this tray list is not reached unless an unexpected
          // inbound rule exists, which the count below then reports.
          const std::vector<std::uint16_t> ports =
              program.path == velotray ? std::vector<std::uint16_t>{trayPort} : ConfiguredPorts();
          EXPECT_EQ(rule.localPorts, FormatFirewallLocalPorts(ports)) << shown;
        } else {
          ++outbound;
        }
      }
      EXPECT_EQ(inbound, program.path == velotray && trayPort == 0 ? 0 : 1) << shown;
      EXPECT_EQ(outbound, 1) << shown;
    }
  }

  // Declared first, so it is built before the other members and destroyed after them. TearDown has
  // already run by then, so a leftover service is ended before its root goes away.
  velo::test::ScopedVeloRoot rootDir_;
  fs::path root_, config_, data_, firefox_;
  int httpPort_ = 0, sslPort_ = 0, websocketPort_ = 0;
  std::string previousFirefox_;
};

// Looked up with InOrder, so other log lines may stand between these. An entry ending in \r\n must
// match up to the end of its line, while one without it may be followed by more text. The trailing
// 0 in some entries is the count for stores that hold nothing to resume. The local servers start
// after the key, directory and transfer stores are opened, and velomgr starts after the servers.
const std::vector<std::string> kStartUpOrder = {
    "velosvc start\r\n",
    "register firewall start\r\n",
    "CLocalKeyDBManager::OpenKeyDB",
    "CDirectoryMonitorManager::OpenDirectoryMonitorDB",
    "CTransferInfoDBManager::Initialize",
    "server start\r\n",
    "CMongooseServer::Start",
    "CWebsocketServer::Start",
    "monitor start\r\n",
    "velomgr -start exit code 0",
    "CRemoveFilesThread::Start",
    "RetryAllMftTransfer start\r\n",
    "CMFTManager::RetryAllMftTransfer 0",
    "CSendLogTransferManager::OpenLogDB",
    "CSendLogTransferManager::Start",
    "velotray start\r\n",
    "LoadTransfer start\r\n",
    "CRetryTransferManagerThread::LoadTransfer",
    "LoadRelayFileListDB start\r\n",
    "CRelayFileListManagerThread::LoadRelayFileListDB",
    "CSendRelayFileSliceManager::OpenRelayFileSliceDB",
    "CSendRelayFileSliceManager::LoadRelayFileSlices 0",
    "CRealTimeScheduleManager::OpenRealTimeDB",
    "CRealTimeScheduleManager::StartRealTimeSchedules 0",
    "CTransferInfoDBManager::StartCleanupThread",
};

// velomgr is stopped first, before any component is released. The key store, the first to be
// opened at start-up, is released last, after the servers, the transfer threads and the other
// stores.
const std::vector<std::string> kStopOrder = {
    "velomgr -stop exit code 0",
    "CDirectoryMonitorManager::ReleaseInstance",
    "CMongooseServer::ReleaseInstance",
    "CWebsocketServer::ReleaseInstance",
    "CSendLogTransferManager::ReleaseInstance",
    "CRetryTransferManagerThread::ReleaseInstance",
    "CRelayFileListManagerThread::ReleaseInstance",
    "CSendRelayFileSliceManager::ReleaseInstance",
    "CLastFolderMonitoringManager::ReleaseInstance",
    "CRealTimeScheduleManager::ReleaseInstance",
    "CActivateTransferManagerThread::PushStopAll",
    "CTransferInfoDBManager::ReleaseInstance",
    "CVelotrayManager::ReleaseInstance",
    "CMFTManager::ReleaseInstance",
    "CFileDBManager::ReleaseInstance",
    "CLocalKeyDBManager::ReleaseInstance",
};

TEST_F(ServiceStartup, FirstStartResetsTheStoresOnceAndRegistersEverythingOnce) {
  // State of an earlier installation.
  fs::create_directories(data_ / "transferInfo" / "old-transfer");
  fs::create_directories(data_ / "mftInfo" / "old-folder");
  // Old files lie both in subfolders and directly in the state folders, so the checks cover the
  // cleanup at each depth.
  velo::test::WriteFile(data_ / "transferInfo" / "old-transfer" / "transferUploadFileInfo", "old");
  velo::test::WriteFile(data_ / "mftInfo" / "old-folder" / "old", "old");
  velo::test::WriteFile(data_ / "transferInfo" / "transferInfo", "not a database");
  velo::test::WriteFile(data_ / "mftInfo" / "mftInfo", "not a database either");
  // Lies in the data folder but in neither state folder, so it shows where the cleanup ends.
  velo::test::WriteFile(data_ / "keep.txt", "outside the state folders");

  Start();
  EXPECT_TRUE(fs::exists(data_ / "reset"));
  EXPECT_FALSE(fs::exists(data_ / "transferInfo" / "old-transfer" / "transferUploadFileInfo"));
  // The reset keeps folders (the store's cleanup pass removes the empty
  // transfer folders it leaves).
  EXPECT_FALSE(fs::exists(data_ / "mftInfo" / "old-folder" / "old"));
  EXPECT_TRUE(fs::is_directory(data_ / "mftInfo" / "old-folder")) << "folders stay";
  EXPECT_EQ(velo::test::ReadFile(data_ / "keep.txt"), "outside the state folders");
  // The stores made their files after the cleanup.
  for (const char* store : {"transferInfo/transferInfo", "transferInfo/downloadResumeFileInfo",
                            "transferInfo/domain", "transferInfo/relay", "transferInfo/log",
                            "transferInfo/relayFileSlice", "mftInfo/mftInfo",
                            "mftInfo/propertyDataInfo", "key/key", "fileInfo/directoryMonitor",
                            "fileInfo/realTime"})
    EXPECT_TRUE(fs::is_regular_file(data_ / store)) << store;
  // A file of this name existed before the start as well, so being there proves nothing. The
  // changed content shows that the old file went and the store made a new one.
  EXPECT_NE(velo::test::ReadFile(data_ / "transferInfo" / "transferInfo"), "not a database");

  // No tray program has written a port file yet, so no inbound rule is expected for it.
  ExpectFirewallEntries(0);
  EXPECT_TRUE(fs::is_regular_file(firefox_ / "velotra_vedizor.cfg"));
  EXPECT_TRUE(fs::is_regular_file(firefox_ / "defaults" / "pref" / "velotra_vedizor.js"));
  EXPECT_EQ(VelomgrRuns(), "-start\n");

  std::string missing;
  // missing is printed with the whole log on failure, so the first absent or misplaced step can be
  // found at once.
  EXPECT_TRUE(InOrder(DebugLog(), kStartUpOrder, &missing)) << missing << "\n" << DebugLog();
  // The file-removal thread cleans the log root's own folder, a day at a time.
  const fs::path logFolder = rootDir_.path() / "Logs" / "VELOTRA";
  const std::string removalStart =
      "CRemoveFilesThread::Start " + logFolder.string() + " 86400\r\n";
  // Exactly one such line: the thread was started once, with this folder and 86400 seconds, which
  // is 24 hours of 3600.
  EXPECT_EQ(Count(DebugLog(), removalStart), 1u) << DebugLog();

  // The stop wakes the removal thread from its day-long wait (Stop waits a
  // few seconds at most for the process to end).
  Stop();
  EXPECT_EQ(VelomgrRuns(), "-start\n-stop\n");
  const std::string afterFirst = DebugLog();
  EXPECT_TRUE(InOrder(afterFirst, kStopOrder, &missing)) << missing << "\n" << afterFirst;

  // A second start: the marker keeps the stores, the firewall gets only the
  // tray's new port, and policy files already there are not written again.
  fs::create_directories(data_ / "transferInfo" / "new-transfer");
  // The same file name that the first start deleted. It can survive this time only because the
  // marker is there.
  velo::test::WriteFile(data_ / "transferInfo" / "new-transfer" / "transferUploadFileInfo", "new");
  velo::test::WriteFile(data_ / "mftInfo" / "pending", "pending");
  // Content the service would not write itself, so a rewritten policy file would be noticed by its
  // text and not just by its presence.
  velo::test::WriteFile(firefox_ / "velotra_vedizor.cfg", "// changed by the administrator\n");
  // The user's tray program has reported its port meanwhile.
  velo::test::WriteFile(velo::test::TrayPortFolder() / CurrentUserName(), "40123");
  Start();
  EXPECT_EQ(velo::test::ReadFile(data_ / "transferInfo" / "new-transfer" / "transferUploadFileInfo"),
            "new");
  EXPECT_EQ(velo::test::ReadFile(data_ / "mftInfo" / "pending"), "pending");
  EXPECT_EQ(velo::test::ReadFile(firefox_ / "velotra_vedizor.cfg"),
            "// changed by the administrator\n");
  // The store still holds the three rules of the first start. The expected total of four means
  // that one was added and none was repeated.
  ExpectFirewallEntries(40123);
  Stop();
  EXPECT_EQ(VelomgrRuns(), "-start\n-stop\n-start\n-stop\n");
  // Both runs write to the same logs, so counts cover the whole test: two starts give two lines.
  EXPECT_EQ(Count(DebugLog(), "velosvc start\r\n"), 2u);
  EXPECT_EQ(ErrorLog().find("Failed"), std::string::npos) << ErrorLog();
}

TEST_F(ServiceStartup, PauseReleasesTheComponentsAndContinueBringsThemBack) {
  Start();
  // A user logon while the tray launcher still runs (no tray program ever
  // reports a port here) starts no second one.
  EXPECT_EQ(Control(vp::SERVICE_CONTROL_SESSIONCHANGE, vp::WTS_SESSION_LOGON), vp::SERVICE_RUNNING);
  EXPECT_TRUE(Contains(ErrorLog(), "RunExecuteVelorunThread not NULL\r\n")) << ErrorLog();

  EXPECT_EQ(Control(vp::SERVICE_CONTROL_PAUSE), vp::SERVICE_PAUSED);
  EXPECT_EQ(VelomgrRuns(), "-start\n-stop\n");
  const std::string paused = DebugLog();
  // The log also holds the start-up, where some of the same names may occur. velomgr is stopped
  // before anything is released, so its last stop line marks where the pause begins, and the
  // checks below look only at the text from there.
  const size_t pauseAt = paused.rfind("velomgr -stop exit code 0");
  ASSERT_NE(pauseAt, std::string::npos) << paused;
  std::string missing;
  // Not the order of a full stop: here the tray manager goes before the two servers, while
  // kStopOrder has it after the transfer store.
  EXPECT_TRUE(InOrder(paused.substr(pauseAt),
                      {"CDirectoryMonitorManager::ReleaseInstance",
                       "CVelotrayManager::ReleaseInstance", "CMongooseServer::ReleaseInstance",
                       "CWebsocketServer::ReleaseInstance",
                       "CRetryTransferManagerThread::ReleaseInstance",
                       "CRealTimeScheduleManager::ReleaseInstance",
                       "CActivateTransferManagerThread::PushStopAll",
                       "CTransferInfoDBManager::ReleaseInstance", "CMFTManager::ReleaseInstance",
                       "CLocalKeyDBManager::ReleaseInstance"},
                      &missing))
      << missing << "\n" << paused.substr(pauseAt);
  EXPECT_FALSE(Contains(paused.substr(pauseAt), "CSendLogTransferManager::ReleaseInstance"))
      << "the log uploader stays through a pause";

  EXPECT_EQ(Control(vp::SERVICE_CONTROL_CONTINUE), vp::SERVICE_RUNNING);
  EXPECT_EQ(VelomgrRuns(), "-start\n-stop\n-start\n");
  // The pause released the configuration, so the continue's lines start
  // once it has read it again.
  const std::string continued = DebugLog().substr(pauseAt);
  // pauseAt still fits because the log has only grown since. The pause released the key store
  // manager, so the first "created" line after that point belongs to the continue.
  const size_t continueAt = continued.find("CLocalKeyDBManager::GetInstance created");
  ASSERT_NE(continueAt, std::string::npos) << continued;
  // The cleanup thread of the transfer store starts right after the store is initialised here,
  // whereas at a service start it comes last.
  EXPECT_TRUE(InOrder(continued.substr(continueAt),
                      {"CLocalKeyDBManager::OpenKeyDB",
                       "CDirectoryMonitorManager::OpenDirectoryMonitorDB",
                       "CTransferInfoDBManager::Initialize",
                       "CTransferInfoDBManager::StartCleanupThread", "CMongooseServer::Start",
                       "CWebsocketServer::Start", "CRemoveFilesThread::Start",
                       "CMFTManager::RetryAllMftTransfer",
                       "CRetryTransferManagerThread::LoadTransfer",
                       "CRelayFileListManagerThread::LoadRelayFileList\r\n",
                       "CSendRelayFileSliceManager::OpenRelayFileSliceDB",
                       "CRealTimeScheduleManager::StartRealTimeSchedules"},
                      &missing))
      << missing << "\n" << continued.substr(continueAt);
  EXPECT_FALSE(Contains(continued.substr(continueAt), "LoadRelayFileSlices"))
      << "saved relay slices are loaded at start-up only";
  EXPECT_FALSE(Contains(continued.substr(continueAt), "CSendLogTransferManager::Start"))
      << "a log uploader that runs is not started twice";

  Stop();
  // The pause and the stop each ran velomgr -stop, and the start and the continue each ran -start,
  // so the runs alternate without a repeat.
  EXPECT_EQ(VelomgrRuns(), "-start\n-stop\n-start\n-stop\n");
}

// The configured user's tray program: the launcher thread starts velotray
// (the stand-in, in the program folder), learns its port from the report,
// and the first tray link is made and the install-complete line appended,
// once per service start. The stop asks the tray to end, so the second
// start launches a tray of its own.
TEST_F(ServiceStartup, LaunchesTheTrayProgramLearnsItsPortAndAppendsTheInstallCompleteLine) {
  velo::test::InstallTrayProgram();
  const fs::path trayLog = root_ / "tray.jsonl";
  const fs::path script = root_ / "tray-script.json";
  // Tells the tray program where to record its events and keep its state. The path travels in an
  // environment variable, which must be set before Start so that the processes started from here
  // inherit it.
  velo::test::WriteFile(script, "{\"log\":\"" + trayLog.string() + "\",\"stateFolder\":\"" +
                                    (root_ / "tray-state").string() + "\"}");
  ::setenv("VELOTRAY_SCRIPT", script.c_str(), 1);
  const auto waitLines = [this](size_t lines) {
    // The launcher works on a thread of its own and may finish after Start has returned, so the
    // file is polled for up to 20 seconds. Line ends are counted rather than lines, so a line that
    // is only partly written does not count. More lines than asked for also pass; the exact number
    // is checked at the end.
    return velo::test::WaitUntil(
        [this, lines] {
          std::error_code ec;
          return fs::exists(data_ / "install", ec) &&
                 Count(velo::test::ReadFile(data_ / "install"), "\r\n") >= lines;
        },
        std::chrono::seconds(20));
  };
  // Picks the records by their literal text without parsing the JSON, so it depends on the tray
  // program writing "event":"start" without blanks. A log that does not exist gives an empty list.
  const auto trayLines = [&trayLog](const std::string& event) {
    std::vector<std::string> lines;
    std::error_code ec;
    if (!fs::exists(trayLog, ec)) return lines;
    std::istringstream in(velo::test::ReadFile(trayLog));
    for (std::string line; std::getline(in, line);)
      if (Contains(line, "\"event\":\"" + event + "\"")) lines.push_back(line);
    return lines;
  };

  Start();
  // Non-fatal, so that Stop and the removal of the environment variable still happen when the line
  // does not come in time.
  EXPECT_TRUE(waitLines(1));
  Stop();
  Start();
  EXPECT_TRUE(waitLines(2));
  Stop();
  ::unsetenv("VELOTRAY_SCRIPT");

  // One tray per start, started with the eight arguments; each reported its
  // port, the service took it, and the stop asked the tray to end.
  const std::vector<std::string> starts = trayLines("start");
  // No tray outlives the test, whatever is found below.
  for (const std::string& one : starts) {
    std::smatch pid;
    if (std::regex_search(one, pid, std::regex("\"pid\":([0-9]+)"))) ::kill(std::stoi(pid[1]), SIGKILL);
  }
  // Fatal, because the loop below would pass without checking anything if there were no records.
  ASSERT_EQ(starts.size(), 2u);
  const std::string user = CurrentUserName();
  // The port folder, and the log folder in the user's own state folder.
  vp::UserAccount account;
  ASSERT_EQ(vp::LookupAccount(user, &account), vp::ERROR_SUCCESS);
  // Matches a complete start record and captures two values, the pid and the port. The arguments
  // must come in this order: port folder, log folder, HTTP port, TLS port, user, "true", "false"
  // and an id of 36 characters made of hexadecimal digits and hyphens.
  const std::regex start(
      "\\{\"event\":\"start\",\"pid\":([0-9]+),\"user\":\"" + user + "\",\"port\":([0-9]+),\"args\":\\[\"" +
      velo::test::TrayPortFolder().string() + "\",\"" +
      velo::test::TrayLogFolderOf(account) + "\",\"" +
      std::to_string(httpPort_) + "\",\"" + std::to_string(sslPort_) + "\",\"" + user +
      "\",\"true\",\"false\",\"[0-9a-f-]{36}\"\\]\\}");
  const std::string trayRecord = velo::test::ReadFile(trayLog);
  std::string trayPort;
  for (const std::string& one : starts) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(one, match, start)) << one;
    const std::string pid = match[1];
    // Overwritten on each turn, so after the loop it holds the port of the second tray, the one
    // the port file must name.
    trayPort = match[2];
    // The pid ties the report to this tray, and status 200 shows that the service accepted it.
    EXPECT_TRUE(Contains(trayRecord, "\"event\":\"post\",\"pid\":" + pid +
                                         ",\"path\":\"/response\",\"status\":200"))
        << trayRecord;
    // The request is matched by pid, but the terminate text is looked up in the whole record. That
    // both trays got the order follows from the count of two terminate events after the loop.
    EXPECT_TRUE(Contains(trayRecord, "\"event\":\"request\",\"pid\":" + pid) &&
                Contains(trayRecord, "\"text\":\"{\\\"action\\\":\\\"terminate\\\"}\""))
        << trayRecord;
    EXPECT_EQ(Count(DebugLog(), "CVelotrayManager::SetTrayPort " + user + " " + trayPort + "\r\n"), 1u)
        << DebugLog();
  }
  EXPECT_EQ(trayLines("terminate").size(), 2u) << trayRecord;
  // The second tray's report must have replaced the first one's port in the file; an appended port
  // would make the text differ.
  EXPECT_EQ(velo::test::ReadFile(velo::test::TrayPortFolder() / user), trayPort);
  // A tray that is found is the normal case: a debug line, no error line.
  EXPECT_TRUE(Contains(DebugLog(), "IsExistProcess velotray : " + user + " : " + user + "\r\n"))
      << DebugLog();
  EXPECT_FALSE(Contains(ErrorLog(), "IsExistProcess")) << ErrorLog();

  const std::string install = velo::test::ReadFile(data_ / "install");
  // The TLS port carries an s, so ports 5033 and 5543 would read "5033, 5543s".
  const std::string ports = std::to_string(httpPort_) + ", " + std::to_string(sslPort_) + "s";
  const std::regex line("[0-9]{8}-[0-9]{2}:[0-9]{2}:[0-9]{2}-2\\.4\\.5\\.550-" + ports +
                        "-complete\r\n");
  std::istringstream lines(install);
  int count = 0;
  for (std::string one; std::getline(lines, one);) {
    // getline removes the \n but leaves the \r, so the \n is added again before the whole line is
    // matched against a pattern ending in \r\n.
    EXPECT_TRUE(std::regex_match(one + "\n", line)) << one;
    ++count;
  }
  EXPECT_EQ(count, 2) << install;
  EXPECT_EQ(Count(DebugLog(), "velosvc end\r\n"), 2u);
  // One connection per service start: the tray link is neither missing nor made twice.
  EXPECT_EQ(Count(DebugLog(), "CWebsocketTrayClient::Connect"), 2u);
}

// A local HTTP port that is taken: the start-up releases what it made and
// reports STOPPED; velomgr is never started.
TEST_F(ServiceStartup, TakenServerPortStopsTheStartUp) {
  // Must exist before the service starts and stays until the test ends, so the port is taken
  // during the whole start-up.
  HeldPort held(httpPort_);
  ASSERT_TRUE(held.held());
  vp::SC_HANDLE manager = nullptr, service = nullptr;
  ASSERT_EQ(vp::OpenSCManager(vp::SC_MANAGER_ALL_ACCESS, &manager), vp::ERROR_SUCCESS);
  ASSERT_EQ(vp::OpenService(manager, L"Velosvc", vp::SERVICE_ALL_ACCESS, &service),
            vp::ERROR_SUCCESS);
  // Called directly, because Start() demands the success line of a service that reaches the
  // running state. Here the launch itself succeeds and the failure comes later, inside the service
  // process.
  ASSERT_EQ(vp::StartService(service), vp::ERROR_SUCCESS);
  vp::CloseServiceHandle(service);
  vp::CloseServiceHandle(manager);
  vp::ServiceProcessId id;
  // Reads the pid file without asking for a live process, as LiveProcess would, because the
  // service may already have ended by now.
  ASSERT_TRUE(vp::ReadServicePid(L"Velosvc", &id));
  EXPECT_TRUE(WaitGone(id)) << "the service main returns";

  EXPECT_TRUE(Contains(ErrorLog(), data_.string() + " - Server Error\r\n")) << ErrorLog();
  std::string missing;
  // A third release order: the HTTP server that failed goes first, before the directory monitor.
  // The key store is still the last.
  EXPECT_TRUE(InOrder(DebugLog(),
                      {"CMongooseServer::ReleaseInstance",
                       "CDirectoryMonitorManager::ReleaseInstance",
                       "CActivateTransferManagerThread::PushStopAll",
                       "CTransferInfoDBManager::ReleaseInstance",
                       "CVelotrayManager::ReleaseInstance", "CLocalKeyDBManager::ReleaseInstance"},
                      &missing))
      << missing << "\n" << DebugLog();
  // In a normal start this line comes after both servers and before velomgr is run, so its absence
  // shows that the start-up ended ahead of that step.
  EXPECT_FALSE(Contains(DebugLog(), "monitor start")) << DebugLog();
  EXPECT_EQ(VelomgrRuns(), "");
}

// A velomgr that fails is logged with its exit status; the service goes on.
TEST_F(ServiceStartup, VelomgrExitStatusIsLogged) {
  ::setenv("VELOTRA_FAKE_VELOMGR_EXIT", "3", 1);
  // The exit status is set in the environment before this call because velomgr is run by the
  // service process, which takes over its environment when it starts. The -stop run sees the value
  // for the same reason.
  Start();
  Stop();
  ::unsetenv("VELOTRA_FAKE_VELOMGR_EXIT");
  EXPECT_TRUE(Contains(ErrorLog(), "velomgr -start exit code 3\r\n")) << ErrorLog();
  EXPECT_TRUE(Contains(ErrorLog(), "velomgr -stop exit code 3\r\n")) << ErrorLog();
  // The failed -start does not keep the service from asking velomgr to stop later.
  EXPECT_EQ(VelomgrRuns(), "-start\n-stop\n");
}

}  // namespace
