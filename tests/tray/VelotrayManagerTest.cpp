// The tray manager with real velotray processes of the current account, the
// real local HTTP server taking their port reports, and real port files.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <regex>

#include "platform/ProcessControl.h"
#include "platform/ProcessSnapshot.h"
#include "platform/UserSession.h"
#include "service/VelosvcConfig.h"
#include "tests/platform/SocketTestSupport.h"
#include "tests/support/TrayProgram.h"
#include "tests/tray/TrayFixture.h"
#include "tray/TrayIdentity.h"
#include "tray/VelotrayManager.h"

namespace fs = std::filesystem;
namespace vp = velo::platform;
using velo::test::TrayFixture;

namespace {

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

long long MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

class VelotrayManagerTest : public TrayFixture {
 protected:
  boost::shared_ptr<CVelotrayManager> Manager() { return CVelotrayManager::GetInstance(); }
  // The service log's error entries of this test's root.
  std::string ErrorLog() const {
    std::string errors;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_.path() / "Logs" / "VELOTRA", ec))
      if (entry.path().string().find("_ERROR.LOG") != std::string::npos)
        errors += velo::test::ReadFile(entry.path());
    return errors;
  }
};

TEST_F(VelotrayManagerTest, PortFileNamesAndContents) {
  const auto manager = Manager();
  struct Case {
    std::string content;
    int port;
  } cases[] = {{"5090", 5090}, {"5090\n", 0}, {"5090 ", 0}, {" 5090", 0},
               {"", 0},        {"x", 0},      {"-5", 0},    {"99999999999", 0}};
  // The port files lie in the root's port folder.
  const fs::path ports = velo::test::TrayPortFolder();
  EXPECT_EQ(CVelotrayManager::PortFolder(), ports.string());
  for (const Case& c : cases) {
    velo::test::WriteFile(ports / "alice", c.content);
    EXPECT_EQ(manager->ReadTrayPortFile(L"alice"), c.port) << "\"" << c.content << "\"";
  }
  // No user name: the file "trayport"; a missing file gives 0.
  EXPECT_EQ(manager->ReadTrayPortFile(L""), 0);
  velo::test::WriteFile(ports / "trayport", "6001");
  EXPECT_EQ(manager->ReadTrayPortFile(L""), 6001);
  // A name that is no file name never reaches outside the port folder, and
  // the service's own files are no one's port file.
  velo::test::WriteFile(ports.parent_path() / "outside", "6002");
  EXPECT_EQ(manager->ReadTrayPortFile(L"../outside"), 0);
  EXPECT_EQ(manager->ReadTrayPortFile(L".."), 0);
  velo::test::WriteFile(ports / "host.conf", "6003");
  EXPECT_EQ(manager->ReadTrayPortFile(L"host.conf"), 0);
  EXPECT_EQ(manager->ReadTrayPortFile(L"trayport"), 0) << "only the tray without a user name reads it";
  // Nothing is read from the data folder, where earlier installs kept them.
  velo::test::WriteFile(data_ / "bob", "6005");
  EXPECT_EQ(manager->ReadTrayPortFile(L"bob"), 0);
  // The firewall registration reads through the same reader.
  velo::test::WriteFile(ports / "alice", "5090\n");
  EXPECT_EQ(CVelotrayManager::ReadTrayPortFileIn(ports.string(), L"alice"), 0);
  velo::test::WriteFile(ports / "alice", "5090");
  EXPECT_EQ(CVelotrayManager::ReadTrayPortFileIn(ports.string(), L"alice"), 5090);
}

TEST_F(VelotrayManagerTest, ALinkAFifoOrAFolderInAPortFilesPlaceIsRefusedWithoutBlocking) {
  const auto manager = Manager();
  const fs::path ports = velo::test::TrayPortFolder();
  velo::test::WriteFile(data_.parent_path() / "elsewhere", "6004");
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> planted = {
      {"link", [&](const fs::path& at) { fs::create_symlink(data_.parent_path() / "elsewhere", at); }},
      {"FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"folder", [](const fs::path& at) { fs::create_directory(at); }},
  };
  for (const auto& [kind, plant] : planted) {
    SCOPED_TRACE(kind);
    fs::remove_all(ports / "alice");
    plant(ports / "alice");
    // No reader holds the FIFO's other end: an open that waited would wait
    // for ever.
    auto read = std::async(std::launch::async, [&] { return manager->ReadTrayPortFile(L"alice"); });
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(read.get(), 0);
  }
}

// What a launch could change in a folder: every entry with its type, mode,
// owner and bytes.
std::string Snapshot(const fs::path& folder) {
  std::string text;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries) {
    struct stat st {};
    ::lstat(entry.c_str(), &st);
    text += entry.string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
            std::to_string(st.st_size);
    if (S_ISREG(st.st_mode)) text += " " + velo::test::ReadFile(entry);
    text += "\n";
  }
  return text;
}

TEST_F(VelotrayManagerTest, AUserNamedAfterAServiceFileOrNoFileNameGetsNoPortFileAndNoTray) {
  const auto manager = Manager();
  velo::test::WriteFile(data_ / "host.conf", "{}");
  ::chmod((data_ / "host.conf").c_str(), 0640);
  const fs::path scene = data_.parent_path();
  const fs::path ports = velo::test::TrayPortFolder();
  for (const char* name : {"velotray", "host.conf", "../x", "a/b", "trayport", "velosvc.conf.bak"}) {
    SCOPED_TRACE(name);
    const std::string before = Snapshot(data_) + Snapshot(ports);
    EXPECT_FALSE(manager->ExecuteVelotray(true, ports.string(), data_.string(), "1", "2", L"U", Wide(name)));
    EXPECT_EQ(Snapshot(data_) + Snapshot(ports), before);
    EXPECT_FALSE(fs::exists(scene / "x"));
    EXPECT_NE(ErrorLog().find(std::string("port file refused for the user ") + name + ":"), std::string::npos)
        << ErrorLog();
  }
  EXPECT_FALSE(WaitEvents("start", 1, 200));
  // The user's refused name starts nothing through the other paths either.
  EXPECT_EQ(manager->GetTrayPort(false, L"velotray"), 0);
  EXPECT_FALSE(WaitEvents("start", 1, 200));
}

TEST_F(VelotrayManagerTest, ALaunchMakesOnlyMissingPortFilesAndLeavesWhatStandsThere) {
  const auto manager = Manager();
  const fs::path ports = velo::test::TrayPortFolder();
  // A launch for no user name and for a named user both make "trayport",
  // in the port folder, which the launch keeps the service's (0711).
  for (const std::string& user : {std::string(), user_}) {
    SCOPED_TRACE(user);
    fs::remove(ports / "trayport");
    fs::remove(ports / user_);
    fs::permissions(ports, fs::perms(0755));
    ASSERT_TRUE(manager->ExecuteVelotray(true, ports.string(), data_.string(), "1", "2", L"U", Wide(user)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ports / "trayport")));
    EXPECT_EQ(fs::status(ports / "trayport").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(ports).permissions() & fs::perms::all, fs::perms(0711));
    EXPECT_TRUE(manager->TerminateTrayProcess(Wide(user)));
  }

  // A file of the user's name that is there already keeps its mode; the
  // service gives away only what it made itself.
  velo::test::WriteFile(ports / user_, "");
  ::chmod((ports / user_).c_str(), 0644);
  ASSERT_TRUE(manager->ExecuteVelotray(true, ports.string(), data_.string(), "1", "2", L"U", Wide(user_)));
  EXPECT_EQ(fs::status(ports / user_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_TRUE(manager->TerminateTrayProcess(Wide(user_)));

  // A FIFO in its place is neither opened nor waited on: the launch goes on
  // (the tray reports its port by post) and the FIFO stays.
  fs::remove(ports / user_);
  ASSERT_EQ(::mkfifo((ports / user_).c_str(), 0600), 0);
  auto launch = std::async(std::launch::async, [&] {
    return manager->ExecuteVelotray(true, ports.string(), data_.string(), "1", "2", L"U", Wide(user_));
  });
  ASSERT_EQ(launch.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  launch.get();
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(ports / user_)));
  // Nor by the tray, which opens it without waiting and writes only a
  // regular file: its port file line names the failure.
  ASSERT_TRUE(WaitEvents("portFile", 4));
  const std::string record = velo::test::ReadFile(log_);
  const size_t last = record.rfind("\"event\":\"portFile\"");
  EXPECT_NE(record.substr(last, record.find('\n', last) - last).find("\"error\":"), std::string::npos) << record;
}

TEST_F(VelotrayManagerTest, AnEmptyOrRelativeProgramPathStartsNothing) {
  // A "velotray" in the working folder, and below it where a relative root
  // would point: neither may ever be started.
  const fs::path work = data_.parent_path() / "work";
  const fs::path relative = work / "relative" / "Program Files" / kProgramFolderName;
  fs::create_directories(relative);
  for (const fs::path& planted : {work / "velotray", relative / "velotray"})
    fs::copy_file(velo::test::TrayProgramPath(), planted);
  const fs::path previous = fs::current_path();
  fs::current_path(work);
  const std::string ownRoot = std::getenv("VELOTRA_ROOT");
  ::setenv("VELOTRA_ROOT", "relative", 1);
  {
    CVelotrayManager manager;
    ::setenv("VELOTRA_ROOT", ownRoot.c_str(), 1);
    EXPECT_EQ(manager.velotrayPath, L"");
    EXPECT_FALSE(manager.ExecuteVelotray(true, "relative", "relative", "1", "2", L"U", Wide(user_)));
  }
  fs::current_path(previous);
  EXPECT_FALSE(WaitEvents("start", 1, 500));
  EXPECT_NE(ErrorLog().find("VelotrayPath empty\r\n"), std::string::npos) << ErrorLog();
  EXPECT_EQ(CVelotrayManager::ProgramPathIn(""), L"");
  EXPECT_EQ(CVelotrayManager::ProgramPathIn("relative"), L"");
  EXPECT_EQ(CVelotrayManager::ProgramPathIn("/srv/program"), L"/srv/program/velotray");
  // The installation's own: the program folder of the root.
  EXPECT_EQ(Manager()->velotrayPath, Wide(velo::test::TrayProgramPath().string()));
}

TEST_F(VelotrayManagerTest, GetTrayPortLaunchesTheTrayAndThenAnswersFromTheTable) {
  const auto manager = Manager();
  const std::wstring user = Wide(user_);
  EXPECT_EQ(manager->GetTrayPort(true, user), 0) << "the cached look-up never launches";
  EXPECT_FALSE(WaitEvents("start", 1, 200));

  const int port = manager->GetTrayPort(false, user);
  ASSERT_NE(port, 0);
  ASSERT_EQ(Events("start").size(), 1u);
  const auto start = Events("start").front();
  ASSERT_EQ(start.args.size(), 8u);
  // The port folder, and the log folder in the user's own state folder.
  vp::UserAccount account;
  ASSERT_EQ(vp::LookupAccount(user_, &account), vp::ERROR_SUCCESS);
  const std::vector<std::string> expected = {velo::test::TrayPortFolder().string(),
                                             velo::test::TrayLogFolderOf(account),
                                             std::to_string(httpPort_), std::to_string(sslPort_),
                                             user_, "true", "false"};
  EXPECT_EQ(std::vector<std::string>(start.args.begin(), start.args.begin() + 7), expected);
  EXPECT_TRUE(std::regex_match(start.args[7], std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << start.args[7];
  EXPECT_EQ(port, start.port);
  EXPECT_EQ(velo::test::ReadFile(velo::test::TrayPortFolder() / user_), std::to_string(port));
  // The port file is the tray user's own.
  EXPECT_EQ(fs::status(velo::test::TrayPortFolder() / user_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(manager->IsExistProcess(user));
  // The found tray is the normal case: no line in the error log.
  EXPECT_EQ(ErrorLog().find("IsExistProcess"), std::string::npos) << ErrorLog();

  // From the table: no second tray.
  EXPECT_EQ(manager->GetTrayPort(false, user), port);
  EXPECT_EQ(Events("start").size(), 1u);

  // Ended within the wait.
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager->TerminateTrayProcess(user));
  EXPECT_LT(MillisecondsSince(begin), kTerminateTrayWaitMs);
  EXPECT_FALSE(vp::IsProcessRunning(start.pid));
  EXPECT_FALSE(manager->IsExistProcess(user));
  EXPECT_FALSE(manager->TerminateTrayProcess(user)) << "nothing left to end";
}

TEST_F(VelotrayManagerTest, TrayThatIgnoresSigtermIsKilledOnceTheWaitIsOver) {
  WriteScript("\"ignoreSigterm\":true");
  const auto manager = Manager();
  const std::wstring user = Wide(user_);
  ASSERT_NE(manager->GetTrayPort(false, user), 0);
  const pid_t pid = Events("start").front().pid;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager->TerminateTrayProcess(user));
  EXPECT_GE(MillisecondsSince(begin), kTerminateTrayWaitMs - 100);
  EXPECT_FALSE(vp::IsProcessRunning(pid));
}

// A tray whose port file holds no number and whose report never came (one
// started before a restart of the service, its report gone to the service
// that started it) is reached at the port its process listens on: it is
// never ended for its port file, and its downloads go on.
TEST_F(VelotrayManagerTest, RunningTrayWithoutUsablePortFileIsReachedAtItsListenerAndKeptRunning) {
  // A tray that writes no number and never reports.
  WriteScript("\"report\":false,\"portFileText\":\"x\"");
  const auto manager = Manager();
  const std::wstring user = Wide(user_);
  const pid_t first = StartTray(TrayArgs(user_));
  ASSERT_NE(first, 0);
  ASSERT_TRUE(WaitEvents("portFile", 1));
  ASSERT_TRUE(manager->IsExistProcess(user));

  WriteScript("");
  const int port = manager->GetTrayPort(false, user);
  EXPECT_TRUE(vp::IsProcessRunning(first));
  EXPECT_EQ(port, Events("start").front().port);
  EXPECT_EQ(Events("start").size(), 1u) << "no second tray";
  EXPECT_EQ(manager->GetTrayPort(true, user), port);
}

// The service's start-up asks for the tray of no name once a second until
// it has a port. A user's tray, started for the user's name, is the one it
// finds; the "trayport" file holds no port, but the tray is reachable and
// keeps running: ending it would end that user's downloads, again and again.
TEST_F(VelotrayManagerTest, TheLookUpForNoNameTakesTheRunningTrayOfANamedUserAndLeavesItRunning) {
  const auto manager = Manager();
  const std::wstring user = Wide(user_);
  const int port = manager->GetTrayPort(false, user);
  ASSERT_NE(port, 0);
  const pid_t pid = Events("start").front().pid;
  ASSERT_EQ(manager->ReadTrayPortFile(L""), 0);

  manager->EnsureTrayRunning(L"");
  EXPECT_EQ(manager->GetTrayPort(false, L""), port);
  EXPECT_TRUE(vp::IsProcessRunning(pid));
  EXPECT_FALSE(WaitEvents("signal", 1, 200)) << velo::test::ReadFile(log_);
  EXPECT_EQ(Events("start").size(), 1u);
  EXPECT_EQ(manager->GetTrayPort(true, user), port);

  // A service started after the tray has no port in its table: the port file
  // of the tray's account names it.
  CVelotrayManager later;
  later.EnsureTrayRunning(L"");
  EXPECT_EQ(later.GetTrayPort(false, L""), port);
  EXPECT_TRUE(vp::IsProcessRunning(pid));
  EXPECT_EQ(Events("start").size(), 1u);
}

TEST_F(VelotrayManagerTest, PortFileOfARunningTrayIsTakenWithoutALaunch) {
  WriteScript("\"report\":false");
  const pid_t pid = StartTray(TrayArgs(user_));
  ASSERT_NE(pid, 0);
  ASSERT_TRUE(WaitEvents("portFile", 1));
  const auto manager = Manager();
  const std::wstring user = Wide(user_);
  manager->EnsureTrayRunning(user);
  EXPECT_EQ(manager->GetTrayPort(true, user), Events("start").front().port);
  EXPECT_EQ(Events("start").size(), 1u);
}

TEST_F(VelotrayManagerTest, PortsThatAreNotTheUsersTrayAreRefused) {
  // Another listener of this test on 127.0.0.1.
  const int other = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  socklen_t size = sizeof address;
  ::getsockname(other, reinterpret_cast<sockaddr*>(&address), &size);
  const int otherPort = ntohs(address.sin_port);

  const auto manager = Manager();
  const std::wstring user = Wide(user_);
  // A tray whose report and port file name the other listener.
  WriteScript("\"reportPort\":\"" + std::to_string(otherPort) + "\",\"portFileText\":\"" +
              std::to_string(otherPort) + "\"");
  ASSERT_NE(StartTray(TrayArgs(user_)), 0);
  ASSERT_TRUE(WaitEvents("post", 1));
  EXPECT_EQ(Events("post").front().status, 200);
  EXPECT_EQ(manager->GetTrayPorts().count(user), 0u) << "the report changed nothing";

  // Directly, as a report or a port file would give it.
  manager->SetTrayPortNumber(L"someone", otherPort);
  manager->SetTrayPort(user, std::to_wstring(otherPort));
  EXPECT_EQ(manager->GetTrayPorts().count(user), 0u);
  EXPECT_EQ(manager->GetTrayPorts().count(L"someone"), 0u);
  // Text that is not a number stores 0.
  manager->SetTrayPort(L"someone", L"12ab");
  EXPECT_EQ(manager->GetTrayPorts().at(L"someone"), 0);
  ::close(other);
}

TEST_F(VelotrayManagerTest, ACheckedTrayListenerCountsOnlyWhileThatTrayStillHoldsIt) {
  const auto manager = Manager();
  const std::wstring user = Wide(user_);
  // Each look-up runs twice: the second one is answered from the first
  // one's check and must agree with it.
  const auto listener = [&](const std::wstring& name, int port) {
    const bool first = CVelotrayManager::IsTrayListener(name, port);
    EXPECT_EQ(CVelotrayManager::IsTrayListener(name, port), first) << port;
    return first;
  };
  ASSERT_NE(StartTray(TrayArgs(user_)), 0);
  ASSERT_TRUE(WaitEvents("start", 1));
  const auto first = Events("start").front();
  EXPECT_TRUE(listener(user, first.port));
  EXPECT_TRUE(manager->IsExistProcess(user));
  EXPECT_FALSE(listener(L"no-such-account-velotra", first.port)) << "another user's tray is not this one's";

  // The tray ends: neither its port nor its process counts any more.
  ::kill(first.pid, SIGKILL);
  ASSERT_TRUE(vp::WaitProcessEnd(first.pid, 5000));
  EXPECT_FALSE(listener(user, first.port));
  EXPECT_FALSE(manager->IsExistProcess(user));

  // A program of this test listening on the old port is not the tray.
  const int other = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(first.port));
  const int reuse = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(other, 1) == 0) {
    EXPECT_FALSE(listener(user, first.port));
  }
  ::close(other);

  // The tray started again listens elsewhere: that port is the one.
  ASSERT_NE(StartTray(TrayArgs(user_)), 0);
  ASSERT_TRUE(WaitEvents("start", 2));
  const auto second = Events("start").back();
  ASSERT_NE(second.pid, first.pid);
  EXPECT_TRUE(listener(user, second.port));
  EXPECT_TRUE(manager->IsExistProcess(user));
  if (second.port != first.port) {
    EXPECT_FALSE(listener(user, first.port));
  }
}

// The link checks the socket it connected: a connection the tray accepted
// counts, one that another listener accepted does not, even while the
// tray's listener passes its own check.
TEST_F(VelotrayManagerTest, OnlyAConnectionTheTrayAcceptedCountsAsTheTrays) {
  using velo::test::ConnectTo;
  using velo::test::Socket;
  const std::wstring user = Wide(user_);
  ASSERT_NE(StartTray(TrayArgs(user_)), 0);
  ASSERT_TRUE(WaitEvents("start", 1));
  const int trayPort = Events("start").front().port;
  ASSERT_TRUE(CVelotrayManager::IsTrayListener(user, trayPort));
  const Socket toTray = ConnectTo(static_cast<uint16_t>(trayPort));
  EXPECT_TRUE(velo::test::WaitUntil([&] { return CVelotrayManager::IsTrayConnection(user, trayPort, toTray.port()); },
                                    std::chrono::seconds(10)));
  EXPECT_FALSE(CVelotrayManager::IsTrayConnection(L"no-such-account-velotra", trayPort, toTray.port()));

  // A listener of this test's that accepted a connection: asked as if that
  // connection went to the tray's port, it is no tray's.
  const Socket other = velo::test::ListenOnLoopback();
  const Socket toOther = ConnectTo(other.port());
  Socket accepted;
  ::close(accepted.fd);
  accepted.fd = ::accept(other.fd, nullptr, nullptr);
  EXPECT_FALSE(CVelotrayManager::IsTrayConnection(user, trayPort, toOther.port()));
  EXPECT_FALSE(CVelotrayManager::IsTrayConnection(user, other.port(), toOther.port()));
}

// The wait for a report ends at its bound; the tray that runs but never
// reported is then reached at the port it listens on.
TEST_F(VelotrayManagerTest, TrayThatNeverReportsIsReachedAtItsListenerAfterTheBound) {
  WriteScript("\"report\":false,\"portFile\":false");
  constexpr int kBound = 1500;
  // Slack for a loaded machine; the point is that the wait ends at all.
  constexpr int kSlack = 2500;
  CVelosvcConfig::GetInstance()->trayStartWaitMs = kBound;
  const auto manager = Manager();
  const std::wstring user = Wide(user_);
  auto first = std::async(std::launch::async, [&] { return manager->GetTrayPort(false, user); });
  // The wait for the report begins once the tray serves its port, which is
  // when it writes its start line.
  ASSERT_TRUE(WaitEvents("start", 1));
  const auto started = std::chrono::steady_clock::now();
  // Meanwhile a call for another user (one that cannot be launched) waits
  // for the launch lock no longer than the bound.
  auto other = std::async(std::launch::async, [&] {
    const auto otherBegin = std::chrono::steady_clock::now();
    manager->GetTrayPort(false, L"no-such-account-velotra");
    return MillisecondsSince(otherBegin);
  });
  EXPECT_EQ(first.get(), Events("start").front().port);
  const long long waited = MillisecondsSince(started);
  EXPECT_GE(waited, kBound - 500);
  EXPECT_LT(waited, kBound + kSlack);
  // Its own look-up and failed launch come on top of the wait for the lock.
  EXPECT_LT(other.get(), kBound + 2 * kSlack);
}

TEST_F(VelotrayManagerTest, ReportUnderBothNamesAndReleaseWakesWaiters) {
  const auto manager = Manager();
  // A tray started for a name other than its account: both names get it.
  ASSERT_NE(StartTray(TrayArgs("")), 0);
  ASSERT_TRUE(WaitEvents("post", 1));
  const int port = Events("start").front().port;
  EXPECT_TRUE(velo::test::WaitFor([&] { return manager->GetTrayPort(true, Wide(user_)) == port; }, 5000));
  EXPECT_TRUE(velo::test::WaitFor([&] { return manager->GetTrayPort(true, L"") == port; }, 5000));
  EXPECT_EQ(velo::test::ReadFile(velo::test::TrayPortFolder() / "trayport"), std::to_string(port));
  EXPECT_TRUE(manager->IsExistProcess(L"")) << "any tray counts for no name";
  EXPECT_FALSE(manager->IsExistProcess(L"no-such-account-velotra"));

  // A waiter for a user whose tray never reports ends when the manager is
  // released, well before its bound.
  CVelosvcConfig::GetInstance()->trayStartWaitMs = 60000;
  auto waiter = std::async(std::launch::async, [&] { return manager->WaitTrayStarted(L"nobody-else"); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  const auto begin = std::chrono::steady_clock::now();
  CVelotrayManager::ReleaseInstance();
  EXPECT_FALSE(waiter.get());
  EXPECT_LT(MillisecondsSince(begin), 5000);
  // A released manager launches nothing more.
  EXPECT_EQ(manager->GetTrayPort(false, L"nobody-else"), 0);
  EXPECT_EQ(Events("start").size(), 1u);
}

TEST_F(VelotrayManagerTest, ATrayIsKnownByTheInstalledProgramNotByItsNameOrRoot) {
  const auto manager = Manager();
  WriteScript("\"report\":false");
  const auto start = [&](const fs::path& program, const char* root) {
    const std::string ownRoot = std::getenv("VELOTRA_ROOT");
    if (root != nullptr) ::setenv("VELOTRA_ROOT", root, 1);
    pid_t pid = 0;
    const vp::DWORD started = vp::CreateProcessAsUser(user_, program.string(), TrayArgs(user_), 5000, &pid,
                                                      CVelotrayManager::TrayEnvironmentNames());
    ::setenv("VELOTRA_ROOT", ownRoot.c_str(), 1);
    return started == vp::ERROR_SUCCESS ? pid : 0;
  };
  const auto end = [](pid_t pid) {
    ::kill(pid, SIGKILL);
    return vp::WaitProcessEnd(pid, 5000);
  };
  // The installed program under another name (a link to it) is the tray,
  // and so is it with another VELOTRA_ROOT in its environment: both are
  // its starter's to choose.
  fs::create_symlink(velo::test::TrayProgramPath(), data_ / "VeloTray");
  const fs::path elsewhere = data_ / "elsewhere";
  struct Case {
    const char* name;
    fs::path program;
    const char* root;
    bool tray;
  } cases[] = {
      {"linked under another name", data_ / "VeloTray", nullptr, true},
      {"another root in its environment", velo::test::TrayProgramPath(), elsewhere.c_str(), true},
      {"the build's program named velotray", velo::test::BinDir() / "velotray", nullptr, false},
  };
  size_t starts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = start(c.program, c.root);
    ASSERT_NE(pid, 0);
    ASSERT_TRUE(WaitEvents("start", ++starts));
    EXPECT_EQ(manager->IsExistProcess(Wide(user_)), c.tray);
    EXPECT_EQ(CVelotrayManager::IsTrayListener(Wide(user_), Events("start").back().port), c.tray);
    ASSERT_TRUE(end(pid));
    EXPECT_FALSE(manager->IsExistProcess(Wide(user_)));
  }

  // The tray program of another installation (its own program folder) is
  // not this one's: it is neither counted nor ended.
  fs::path foreignProgram;
  {
    velo::test::ScopedEnvironment root("VELOTRA_ROOT", elsewhere.c_str());
    foreignProgram = velo::test::InstallTrayProgram();
  }
  const pid_t foreign = start(foreignProgram, elsewhere.c_str());
  ASSERT_NE(foreign, 0);
  ASSERT_TRUE(WaitEvents("start", ++starts));
  EXPECT_FALSE(manager->IsExistProcess(Wide(user_)));
  EXPECT_FALSE(manager->TerminateTrayProcess(Wide(user_)));
  EXPECT_TRUE(vp::IsProcessRunning(foreign));
  end(foreign);
}

// An update renames a new tray program into place under a running tray: the
// tray of the replaced program still counts as its account's (what it runs
// is seen through) and is listed for replacement until it ends; the new
// program's trays count from then on.
TEST_F(VelotrayManagerTest, ATrayOfAReplacedProgramCountsUntilItEnds) {
  const auto manager = Manager();
  WriteScript("\"report\":false");
  velo::tray::NoteInstalledTrayProgram();
  const auto start = [&] {
    pid_t pid = 0;
    return vp::CreateProcessAsUser(user_, velo::test::TrayProgramPath().string(), TrayArgs(user_), 5000, &pid,
                                   CVelotrayManager::TrayEnvironmentNames()) == vp::ERROR_SUCCESS
               ? pid
               : 0;
  };
  const pid_t older = start();
  ASSERT_NE(older, 0);
  ASSERT_TRUE(WaitEvents("start", 1));
  EXPECT_TRUE(manager->IsExistProcess(Wide(user_)));
  EXPECT_TRUE(velo::tray::ReplacedTrayProcesses().empty());

  // The update, as the install makes it.
  const fs::path program = velo::test::TrayProgramPath();
  fs::copy_file(velo::test::BinDir() / "velotray", program.parent_path() / ".velotray.new");
  fs::permissions(program.parent_path() / ".velotray.new", fs::perms(0755));
  fs::rename(program.parent_path() / ".velotray.new", program);
  EXPECT_TRUE(velo::tray::NoteInstalledTrayProgram());
  EXPECT_TRUE(manager->IsExistProcess(Wide(user_)));
  EXPECT_TRUE(CVelotrayManager::IsTrayListener(Wide(user_), Events("start").back().port));
  const auto replaced = velo::tray::ReplacedTrayProcesses();
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced.front().first, older);
  EXPECT_EQ(replaced.front().second, ::geteuid());

  const pid_t newer = start();
  ASSERT_NE(newer, 0);
  ASSERT_TRUE(WaitEvents("start", 2));
  ::kill(older, SIGKILL);
  ASSERT_TRUE(vp::WaitProcessEnd(older, 5000));
  EXPECT_TRUE(velo::tray::ReplacedTrayProcesses().empty());
  EXPECT_TRUE(manager->IsExistProcess(Wide(user_)));
  EXPECT_TRUE(CVelotrayManager::IsTrayListener(Wide(user_), Events("start").back().port));
  ::kill(newer, SIGKILL);
  ASSERT_TRUE(vp::WaitProcessEnd(newer, 5000));
  EXPECT_FALSE(manager->IsExistProcess(Wide(user_)));
}

// The processes this test process started that still run or wait to be
// reaped.
size_t OwnChildren() {
  size_t count = 0;
  for (const vp::ProcessEntry& entry : vp::SnapshotProcesses())
    if (entry.parentProcessId == ::getpid()) ++count;
  return count;
}

// An installed agent with no user to start a tray for (no graphical session
// and no configured user, or a configured user without an account) looks
// the tray up every second while the service runs: once the first look-up
// has failed and logged why, the next ones start no process and write
// nothing, no log line at any level and no file.
TEST_F(VelotrayManagerTest, LookUpsThatCannotStartATrayStartNothingAndWriteNothing) {
  // Every level of the service log on.
  velo::test::WriteFile(data_ / "property.conf", R"({"logLevel":3})");
  CVelosvcConfig::GetInstance()->UpdateSettings([](VelosvcSettings& s) { s.userName.clear(); });
  std::vector<std::wstring> users = {L"no-such-account-velotra"};
  // No name takes the graphical session's user, where there is one.
  if (vp::ActiveSessionUserName().empty()) users.push_back(L"");
  for (const std::wstring& user : users) {
    SCOPED_TRACE(std::string(user.begin(), user.end()));
    CVelotrayManager::ReleaseInstance();
    const auto manager = Manager();
    // What the tray launcher thread does once a second.
    const auto lookUp = [&] {
      manager->EnsureTrayRunning(user);
      return manager->GetTrayPort(false, user);
    };
    const size_t children = OwnChildren();
    EXPECT_EQ(lookUp(), 0);
    EXPECT_NE(ErrorLog().find("couldn't find explorer\r\n"), std::string::npos) << ErrorLog();
    const std::string logs = Snapshot(root_.path() / "Logs");
    const std::string data = Snapshot(data_);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(lookUp(), 0);
    EXPECT_EQ(Snapshot(root_.path() / "Logs"), logs);
    EXPECT_EQ(Snapshot(data_), data);
    EXPECT_EQ(OwnChildren(), children);
  }
  EXPECT_TRUE(Events("start").empty());
}

TEST_F(VelotrayManagerTest, LaunchFailuresAreLoggedAndGiveFalse) {
  const auto manager = Manager();
  velo::test::RemoveTrayProgram();
  EXPECT_FALSE(manager->ExecuteVelotray(true, data_.string(), data_.string(), "1", "2", L"U", Wide(user_)));
  velo::test::InstallTrayProgram();
  EXPECT_FALSE(manager->ExecuteVelotray(true, data_.string(), data_.string(), "1", "2", L"U",
                                        L"no-such-account-velotra"));
  // A tray that cannot start (its script is broken) is not found running.
  velo::test::WriteFile(script_, "not json");
  EXPECT_FALSE(manager->ExecuteVelotray(true, data_.string(), data_.string(), "1", "2", L"U", Wide(user_)));
  const std::string errors = ErrorLog();
  for (const char* line : {"VelotrayPath not exist\r\n", "couldn't find explorer\r\n",
                           "couldn't find velotray\r\n"})
    EXPECT_NE(errors.find(line), std::string::npos) << line << errors;
  // The command line of the launch that ran: eight quoted values.
  EXPECT_NE(errors.find("\"" + data_.string() + "\" \"" + data_.string() + "\" \"1\" \"2\" \"" + user_ +
                        "\" \"true\" \"false\" \"U\"\r\n"),
            std::string::npos)
      << errors;
}

}  // namespace
