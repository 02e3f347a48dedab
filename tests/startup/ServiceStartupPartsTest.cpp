// The steps of the service start-up that can be checked on their own: the
// one-time cleanup of the state stores, the firewall's port list from
// server.conf and the tray's port file, and the install-complete line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include "common/VeloLog.h"
#include "platform/FirewallStore.h"
#include "service/FireWallHelper.h"
#include "service/VelosvcConfig.h"
#include "startup/InstallMarker.h"
#include "startup/ServiceFirewall.h"
#include "startup/TransferDataReset.h"
#include "tests/support/TestSupport.h"
#include "tray/VelotrayManager.h"

namespace fs = std::filesystem;
namespace vp = velo::platform;

namespace {

// Makes the parent folders first, so a test can name a nested file before any of its folders
// exist.
void Write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  velo::test::WriteFile(path, bytes);
}

// The three calls share one data folder and depend on their order: the first finds no marker, the
// second finds the one the first left, and the third runs after the marker is removed by hand.
TEST(ResetTransferDataOnce, EmptiesBothStateFoldersOnceAndKeepsEverythingElse) {
  velo::test::TempDir dir;
  const fs::path data = dir.path();
  Write(data / "transferInfo" / "transferInfo", "a");
  Write(data / "transferInfo" / "id-1" / "transferUploadFileSlice", "b");
  Write(data / "mftInfo" / "mftInfo", "c");
  Write(data / "key" / "key", "kept");
  Write(data / "property.conf", "{}");
  // A sibling of the data folder rather than a file in it. Its name carries the temporary folder's
  // own name, so two runs do not share one file.
  Write(dir.path().parent_path() / ("outside-" + dir.path().filename().string()), "outside");
  // A link in a state folder is reported and stays, and so does its target.
  fs::create_symlink(data / "property.conf", data / "mftInfo" / "link");

  ResetTransferDataOnce(data.string());
  EXPECT_TRUE(fs::exists(data / "reset"));
  EXPECT_FALSE(fs::exists(data / "mftInfo" / "mftInfo"));
  // is_symlink looks at the link itself, while exists would follow it. Together with the
  // property.conf check below it shows that both the link and its target stayed.
  EXPECT_TRUE(fs::is_symlink(data / "mftInfo" / "link"));
  EXPECT_TRUE(fs::is_directory(data / "transferInfo" / "id-1")) << "folders stay";
  EXPECT_FALSE(fs::exists(data / "transferInfo" / "transferInfo"));
  EXPECT_FALSE(fs::exists(data / "transferInfo" / "id-1" / "transferUploadFileSlice"));
  EXPECT_EQ(velo::test::ReadFile(data / "key" / "key"), "kept");
  EXPECT_EQ(velo::test::ReadFile(data / "property.conf"), "{}");
  const fs::path outside = dir.path().parent_path() / ("outside-" + dir.path().filename().string());
  EXPECT_EQ(velo::test::ReadFile(outside), "outside");
  // The sibling lies outside the temporary folder, so the test has to remove it itself.
  fs::remove(outside);

  // With the marker there, nothing goes.
  Write(data / "transferInfo" / "later", "d");
  ResetTransferDataOnce(data.string());
  EXPECT_TRUE(fs::exists(data / "transferInfo" / "later"));

  // Deleting the marker makes the next call empty the folders again.
  fs::remove(data / "reset");
  ResetTransferDataOnce(data.string());
  EXPECT_FALSE(fs::exists(data / "transferInfo" / "later"));
  EXPECT_TRUE(fs::exists(data / "reset"));
}

// The first start used to delete every file of a folder that a planted
// "transferInfo" link pointed at; links are never walked or deleted through.
TEST(ResetTransferDataOnce, LinkedStateFoldersAreNeverEmptied) {
  velo::test::TempDir dir, elsewhere;
  const fs::path data = dir.path();
  Write(elsewhere / "precious" / "file", "keep");
  Write(elsewhere / "also", "keep");
  // Links at two depths: here the state folder itself is the link, while mftInfo is a real folder
  // that holds a link one level down.
  fs::create_directory_symlink(elsewhere / "precious", data / "transferInfo");
  Write(data / "mftInfo" / "real", "goes");
  fs::create_directory_symlink(elsewhere.path(), data / "mftInfo" / "sub");

  ResetTransferDataOnce(data.string());
  EXPECT_EQ(velo::test::ReadFile(elsewhere / "precious" / "file"), "keep");
  EXPECT_EQ(velo::test::ReadFile(elsewhere / "also"), "keep");
  // The real file goes although a link lies beside it, so meeting a link does not end the cleanup
  // of that folder.
  EXPECT_FALSE(fs::exists(data / "mftInfo" / "real"));
  EXPECT_TRUE(fs::is_symlink(data / "mftInfo" / "sub"));
  EXPECT_TRUE(fs::exists(data / "reset"));
}

TEST(ResetTransferDataOnce, ALinkedMarkerStopsTheCleanup) {
  velo::test::TempDir dir, elsewhere;
  const fs::path data = dir.path();
  Write(data / "transferInfo" / "state", "kept");
  // Nothing creates elsewhere/reset, so this link dangles: exists on the marker says false
  // although an entry of that name is there. The cleanup must neither run nor create the target by
  // writing its marker through the link.
  fs::create_symlink(elsewhere / "reset", data / "reset");
  ResetTransferDataOnce(data.string());
  EXPECT_EQ(velo::test::ReadFile(data / "transferInfo" / "state"), "kept");
  EXPECT_FALSE(fs::exists(elsewhere / "reset"));
}

TEST(ResetTransferDataOnce, MissingFoldersStillGetTheMarker) {
  velo::test::TempDir dir;
  ResetTransferDataOnce(dir.path().string());
  EXPECT_TRUE(fs::exists(dir.path() / "reset"));
}

TEST(ResetTransferDataOnce, NoDataFolderTouchesNothing) {
  velo::test::TempDir dir;
  const fs::path previous = fs::current_path();
  // An empty data folder joined with "transferInfo" would name a folder relative to the working
  // directory. The test therefore moves into a folder that has one, where a cleanup would leave
  // visible traces.
  fs::current_path(dir.path());
  Write(dir.path() / "transferInfo" / "x", "x");
  ResetTransferDataOnce("");
  // The working directory belongs to the whole process, so it is put back before the checks and
  // before the temporary folder goes away.
  fs::current_path(previous);
  EXPECT_FALSE(fs::exists(dir.path() / "reset"));
  EXPECT_TRUE(fs::exists(dir.path() / "transferInfo" / "x"));
}

TEST(ReadAgentLocalPorts, TakesTheConfiguredPortsOnly) {
  const std::vector<std::uint16_t> defaults = DefaultAgentLocalPorts();
  struct Case {
    const char* name;
    const char* content;  // null: no file
    std::vector<std::uint16_t> ports;
  } cases[] = {
      {"no file", nullptr, defaults},
      {"not JSON", "listening_ports=5033", defaults},
      {"not an object", "[5033]", defaults},
      {"empty object", "{}", {31124}},
      {"websocket port", "{\"websocket_server_port\":4000}", {4000}},
      {"websocket port as text", "{\"websocket_server_port\":\"4001\"}", {4001}},
      {"websocket port out of range", "{\"websocket_server_port\":70000}", defaults},
      {"http and tls", "{\"listening_ports\":\"5033\",\"ssl_port\":\"5543\"}", {31124, 5033, 5543}},
      {"numbers", "{\"listening_ports\":5033,\"ssl_port\":5543}", {31124, 5033, 5543}},
      {"list with suffixes and addresses",
       "{\"listening_ports\":\"5033, 5055s,127.0.0.1:5056, 5057r\",\"websocket_server_port\":1}",
       {1, 5033, 5055, 5056, 5057}},
      {"junk entries are left out",
       "{\"listening_ports\":\"abc, ,0,99999,-5, 5033x\",\"ssl_port\":\"\"}", {31124}},
  };
  for (const Case& c : cases) {
    velo::test::TempDir dir;
    const fs::path path = dir.path() / "server.conf";
    if (c.content != nullptr) velo::test::WriteFile(path, c.content);
    EXPECT_EQ(ReadAgentLocalPorts(path.string()), c.ports) << c.name;
  }
  EXPECT_EQ(ReadAgentLocalPorts(""), defaults) << "no data folder";
}

// The tray program's inbound rule names the port in its port file, read the
// one way the tray link reads it: exactly the digits, only from a regular
// file, never waiting on a FIFO.
TEST(RegisterFirewallEntries, TheTrayRuleTakesThePortAsTheTrayLinkReadsIt) {
  velo::test::ScopedVeloRoot root;
  const fs::path data = fs::canonical(root.path()) / "data";
  fs::create_directories(data);
  // The link's target holds a valid port, so following the link would give 5091. Only a reader
  // that refuses the link returns the expected 0.
  velo::test::WriteFile(root.path() / "elsewhere", "5091");
  const auto config = CVelosvcConfig::GetInstance();
  config->UpdateSettings([&](VelosvcSettings& s) {
    s.velosvc_path = data.string();
    s.userName = L"alice";
  });
  // Drops an instance left by an earlier test, so that the next GetInstance builds one after the
  // settings above are in place.
  CVelotrayManager::ReleaseInstance();
  const std::wstring trayPath = CVelotrayManager::GetInstance()->velotrayPath;
  // plant puts something at the user's port path. A port of 0 means that no port was read and no
  // inbound tray rule is expected.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    int port;
  } cases[] = {
      {"digits", [](const fs::path& at) { velo::test::WriteFile(at, "5090"); }, 5090},
      {"line break", [](const fs::path& at) { velo::test::WriteFile(at, "5090\n"); }, 0},
      {"blank", [](const fs::path& at) { velo::test::WriteFile(at, "5090 "); }, 0},
      {"link", [&](const fs::path& at) { fs::create_symlink(root.path() / "elsewhere", at); }, 0},
      {"FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, 0},
      {"folder", [](const fs::path& at) { fs::create_directory(at); }, 0},
  };
  // The port files lie in the root's port folder.
  const fs::path ports = fs::path(CVelotrayManager::PortFolder());
  fs::create_directories(ports);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever the previous case left, be it file, link, FIFO or folder. remove_all deletes
    // a link itself and not its target, so "elsewhere" stays for the link case.
    fs::remove_all(ports / "alice");
    c.plant(ports / "alice");
    // Runs on its own thread so that the wait below can put a bound on a read that blocks, as
    // opening a FIFO without a writer can.
    auto registered = std::async(std::launch::async, [&] {
      CFireWallHelper firewall;
      CVeloLog log;
      RegisterFirewallEntries(firewall, log, data.string(), true);
      return CVelotrayManager::ReadTrayPortFileIn(ports.string(), L"alice");
    });
    ASSERT_EQ(registered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(registered.get(), c.port);
    vp::FirewallState state;
    ASSERT_TRUE(vp::FirewallStore::Load(state));
    std::vector<std::wstring> inbound;
    for (const vp::FirewallRule& rule : state.rules)
      if (rule.applicationName == trayPath && rule.direction == vp::NET_FW_RULE_DIR_IN && rule.enabled)
        inbound.push_back(rule.localPorts);
    // The cases share one root and so one firewall store. The first case leaves a rule for 5090,
    // and the later ones expect an empty list, so registering without a readable port must also
    // leave no enabled inbound rule from before.
    EXPECT_EQ(inbound, c.port == 0 ? std::vector<std::wstring>{}
                                   : std::vector<std::wstring>{std::to_wstring(c.port)});
  }
  CVelotrayManager::ReleaseInstance();
}

TEST(InstallCompleteLine, Format) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so 124 and 0 stand for January 2024.
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 13;
  t.tm_min = 3;
  t.tm_sec = 7;
  // Month, day and time are padded to two digits: day 5, minute 3 and second 7 become 05, 03 and
  // 07. The port text is taken over as given, with its blank and suffix.
  EXPECT_EQ(FormatInstallCompleteLine(t, "5033, 5543s"),
            "20240105-13:03:07-2.4.5.550-5033, 5543s-complete\r\n");
}

TEST(InstallCompleteLine, AppendsToTheInstallFile) {
  velo::test::TempDir dir;
  EXPECT_TRUE(AppendInstallCompleteLine(dir.path().string(), "1, 2s"));
  EXPECT_TRUE(AppendInstallCompleteLine(dir.path().string(), "1, 2s"));
  const std::string text = velo::test::ReadFile(dir.path() / "install");
  // The time of the call is not known here, so only the length is compared. The fields have fixed
  // widths, so each line is as long as the sample, and twice that length shows that the second
  // call appended instead of replacing.
  EXPECT_EQ(text.size(), 2 * std::string("20240105-13:03:07-2.4.5.550-1, 2s-complete\r\n").size())
      << text;
  EXPECT_FALSE(AppendInstallCompleteLine("", "1, 2s")) << "no data folder";
}

}  // namespace
