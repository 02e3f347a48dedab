// The directory monitors end to end in the process: the two commands
// through the command thread's table (their replies read through the reply
// observer), the store on a real SQLite file below the data folder, and
// the velotray stand-in behind the tray link, which reports its port to
// the suite's local HTTP server and records every request it gets. Then
// "disconnect", which clears the monitors and every schedule registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <rapidjson/document.h>

#include "common/BoundedJson.h"
#include "common/StringConvert.h"
#include "remote/DirectoryMonitorManager.h"
#include "remote/ExecuteCommandThread.h"
#include "tests/remote/CommandResult.h"
#include "remote/FileDBManager.h"
#include "remote/RealTimeScheduleManager.h"
#include "remote/WebsocketSailsClient.h"
#include "service/VelosvcConfig.h"
#include "store/SqliteFile.h"
#include "tests/remote/DispatchPeer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TrayProgram.h"
#include "tests/tray/TrayFixture.h"
#include "tray/TrayAnswerForms.h"

namespace fs = std::filesystem;
using velo::test::MemberText;
using velo::test::WaitFor;

namespace {

const std::string kNotConnected = WideToUtf8(kTrayNotConnectedText);

// A request the tray got, parsed; members read as text ("<none>" when
// missing), flags as "true"/"false".
struct TrayRequest {
  std::string action, monitorId, uniqueId, monitoringPath, isSendFileInfo;
};

class DirectoryMonitorTest : public velo::test::TrayLinkFixture {
 protected:
  DirectoryMonitorTest() : TrayLinkFixture(2000) {}

  void SetUp() override {
    TrayLinkFixture::SetUp();
    CDirectoryMonitorManager::ReleaseInstance();
    Paired("D1");
    OpenStore();
  }
  void TearDown() override {
    CDirectoryMonitorManager::ReleaseInstance();
    CFileDBManager::ReleaseInstance();
    CRealTimeScheduleManager::ReleaseInstance();
    CWebsocketSailsClient::ReleaseInstance();
    Paired("");
    TrayLinkFixture::TearDown();
  }

  static void Paired(const std::string& id) {
    CVelosvcConfig::GetInstance()->UpdateSettings([&](VelosvcSettings& s) { s.uniqueId = id; });
  }
  boost::shared_ptr<CDirectoryMonitorManager> OpenStore() {
    const auto monitors = CDirectoryMonitorManager::GetInstance();
    monitors->rootFolder = data_.string();
    EXPECT_TRUE(monitors->OpenDirectoryMonitorDB());
    return monitors;
  }
  // The service restarts: the store is released and opened again.
  void Restart() {
    CDirectoryMonitorManager::ReleaseInstance();
    OpenStore();
  }
  // No tray program can be started: the stand-in is gone (until TrayBack).
  void NoTray() {
    velo::test::RemoveTrayProgram();
    CVelosvcConfig::GetInstance()->trayStartWaitMs = 300;
  }
  void TrayBack() {
    velo::test::InstallTrayProgram();
    CVelosvcConfig::GetInstance()->trayStartWaitMs = velo::test::kTrayFixtureStartWaitMs;
  }

  std::string Run(const std::string& action, const std::string& param) {
    return velo::test::RunPairedCommand(action, param);
  }

  // A query on the store file through a connection of its own.
  std::vector<std::string> StoredColumn(const std::string& sql) const {
    std::vector<std::string> values;
    CSqliteFile file;
    if (!file.OpenExisting((data_ / "fileInfo" / "directoryMonitor").string(), "")) return {"<no store>"};
    SqlRows rows;
    if (!file.Query(sql, {}, rows)) return {"<failed>"};
    for (const auto& row : rows.rows) values.push_back(row[0] ? *row[0] : "<null>");
    return values;
  }

  std::vector<TrayRequest> TrayRequests(const std::string& action) const {
    std::vector<TrayRequest> found;
    for (const std::string& text : RequestTexts()) {
      rapidjson::Document d;
      d.Parse(text.c_str());
      if (d.HasParseError() || MemberText(d, "action") != action) continue;
      const auto flag = [&d](const char* name) -> std::string {
        return d.HasMember(name) && d[name].IsBool() ? (d[name].GetBool() ? "true" : "false") : "<none>";
      };
      found.push_back({action, MemberText(d, "monitorId"), MemberText(d, "uniqueId"), MemberText(d, "monitoringPath"),
                       flag("isSendFileInfo")});
    }
    return found;
  }
  // Starts a tray directly and waits until the service has taken its port
  // report (the tray records the answer of its post).
  void ReportingTray() {
    const size_t posts = Events("post").size();
    ASSERT_NE(StartTray(TrayArgs(user_)), 0);
    ASSERT_TRUE(WaitEvents("post", posts + 1, 15000));
  }
};

TEST_F(DirectoryMonitorTest, InsertWithoutATrayAnswersNotConnectedAndStoresTheFolderProtected) {
  NoTray();
  EXPECT_EQ(Run("insertDirectoryMonitor", R"({"monitorId":"m-1","monitoringPath":"/home/u/first folder"})"),
            kNotConnected);
  EXPECT_EQ(Run("insertDirectoryMonitor",
                R"({"monitorId":"m-1","monitoringPath":"/home/u/second","isSendFileInfo":true})"),
            kNotConnected);
  EXPECT_TRUE(Events("start").empty()) << "no tray ran";
  EXPECT_EQ(StoredColumn("SELECT uuid FROM directory_monitor_table"), std::vector<std::string>{"m-1"});
  const std::vector<std::string> stored = StoredColumn("SELECT monitoringPath FROM directory_monitor_table");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].find("home"), std::string::npos) << "the folder is not kept in clear: " << stored[0];
  EXPECT_EQ(CDirectoryMonitorManager::GetInstance()->SelectAllDirectoryMonitors(),
            (std::map<std::string, std::wstring>{{"m-1", L"/home/u/second"}}));
  // The answer went to the ERROR log (where a repeated line is folded).
  EXPECT_NE(ServiceLogs().find(kNotConnected + "\r\n"), std::string::npos) << ServiceLogs();
}

TEST_F(DirectoryMonitorTest, RemoveAnswersWhatTheTraySaysAndDeletesTheRow) {
  WriteScript(R"("actions":{"removeDirectoryMonitor":{"payload":"{\"value\":false,\"error\":\"no such monitor\"}"}})");
  const auto monitors = CDirectoryMonitorManager::GetInstance();
  ASSERT_TRUE(monitors->UpsertDirectoryMonitor("0f8c2a1e-7d3b-4c55-9e1a-2b6f0d4c8a11", L"/w/a"));
  ASSERT_TRUE(monitors->UpsertDirectoryMonitor("it's", L"/w/b"));

  EXPECT_EQ(Run("removeDirectoryMonitor", R"({"monitorId":"never"})"),
            R"({"value":false,"error":"no such monitor"})");
  EXPECT_EQ(monitors->SelectAllDirectoryMonitors().size(), 2u) << "the table is unchanged";
  EXPECT_NE(ServiceLogs().find(R"({"value":false,"error":"no such monitor"})" "\r\n"), std::string::npos);
  ASSERT_TRUE(WaitRequest(R"({"action":"removeDirectoryMonitor","monitorId":"never"})")) << RequestTexts().size();

  // Ids are found by their exact text, hyphens and quotes included.
  Run("removeDirectoryMonitor", R"({"monitorId":"0f8c2a1e-7d3b-4c55-9e1a-2b6f0d4c8a11"})");
  Run("removeDirectoryMonitor", R"({"monitorId":"it's"})");
  EXPECT_TRUE(monitors->SelectAllDirectoryMonitors().empty());
  EXPECT_EQ(StoredColumn("SELECT COUNT(*) FROM directory_monitor_table"), std::vector<std::string>{"0"});
}

// The monitors come back after a restart when a tray reports its port, each
// without "isSendFileInfo"; a row that does not decrypt (copied from another
// row, install or machine) is skipped.
TEST_F(DirectoryMonitorTest, ATraysPortReportRestoresTheStoredMonitorsOfAPairedAgent) {
  NoTray();
  EXPECT_EQ(Run("insertDirectoryMonitor",
                R"({"monitorId":"m-1","monitoringPath":"/w/one","isSendFileInfo":true})"), kNotConnected);
  EXPECT_EQ(Run("insertDirectoryMonitor", R"({"monitorId":"m-2","monitoringPath":"/w/two"})"), kNotConnected);
  {
    CSqliteFile file;
    ASSERT_TRUE(file.OpenFile((data_ / "fileInfo").string(), "directoryMonitor", CSqliteFile::kOpenReadWriteCreate, ""));
    ASSERT_TRUE(file.Execute(
        "INSERT INTO directory_monitor_table(uuid, monitoringPath) "
        "SELECT 'copied', monitoringPath FROM directory_monitor_table WHERE uuid = 'm-1'"));
    ASSERT_TRUE(file.Execute("INSERT INTO directory_monitor_table VALUES('garbage', 'bm90IGEgY2lwaGVy')"));
  }
  Restart();
  TrayBack();

  // Not paired: a report restores nothing.
  Paired("");
  ASSERT_NO_FATAL_FAILURE(ReportingTray());
  // Paired: the next report does.
  Paired("D1");
  ASSERT_NO_FATAL_FAILURE(ReportingTray());
  ASSERT_TRUE(WaitFor([&] { return TrayRequests("insertDirectoryMonitor").size() >= 2; }, 10000));
  std::vector<TrayRequest> sent = TrayRequests("insertDirectoryMonitor");
  std::sort(sent.begin(), sent.end(), [](const auto& a, const auto& b) { return a.monitorId < b.monitorId; });
  ASSERT_EQ(sent.size(), 2u) << "each monitor once, none while unpaired";
  EXPECT_EQ(sent[0].monitorId, "m-1");
  EXPECT_EQ(sent[0].monitoringPath, "/w/one");
  EXPECT_EQ(sent[0].isSendFileInfo, "false");
  EXPECT_EQ(sent[0].uniqueId, "D1");
  EXPECT_EQ(sent[1].monitorId, "m-2");
  EXPECT_EQ(sent[1].monitoringPath, "/w/two");
  EXPECT_EQ(sent[1].isSendFileInfo, "false");
  // The unreadable rows stay in the table, left out of every list.
  EXPECT_EQ(StoredColumn("SELECT COUNT(*) FROM directory_monitor_table"), std::vector<std::string>{"4"});
}

// Releasing the store asks a tray whose port is known to drop every watch
// and keeps the rows; without a known port it starts no tray.
TEST_F(DirectoryMonitorTest, ReleaseDropsTheWatchesOfAKnownTrayOnly) {
  const auto monitors = CDirectoryMonitorManager::GetInstance();
  ASSERT_TRUE(monitors->UpsertDirectoryMonitor("m-1", L"/w/one"));
  CDirectoryMonitorManager::ReleaseInstance();
  EXPECT_TRUE(Events("start").empty()) << "a release starts no tray";

  OpenStore();
  ASSERT_NO_FATAL_FAILURE(ReportingTray());
  CDirectoryMonitorManager::ReleaseInstance();
  EXPECT_TRUE(WaitRequest(R"({"action":"removeAllDirectoryMonitor"})"));
  EXPECT_EQ(OpenStore()->SelectAllDirectoryMonitors().size(), 1u) << "the rows stay";
}

// "disconnect" for this machine and the paired id clears the tray's watches,
// every monitor row and every schedule folder; the store files stay.
TEST_F(DirectoryMonitorTest, DisconnectLeavesNoScheduleFolderAndNoMonitor) {
  // The command reads the configuration afresh: its files name the data
  // folder, the user and the paired id.
  velo::test::WriteAgentSettings(root_.path());  // the registry value naming the folder
  const fs::path config = root_.path() / "config";
  velo::test::WriteFile(data_ / "host.conf", R"({"uniqueId":"D1"})");
  velo::test::WriteFile(config / "velosvc.conf", "{\"velosvc_path\":\"" + data_.string() + "\",\"userName\":\"" +
                                                     user_ + "\",\"developerMode\":true}");

  const auto registry = CFileDBManager::GetInstance();
  registry->rootFolder = data_.string();
  ASSERT_TRUE(registry->OpenFileDataDB("s1"));
  ASSERT_TRUE(registry->OpenFileDataDB("s2"));
  const auto schedules = CRealTimeScheduleManager::GetInstance();
  schedules->rootFolder = data_.string();
  ASSERT_TRUE(schedules->OpenRealTimeDB());
  ASSERT_TRUE(CDirectoryMonitorManager::GetInstance()->UpsertDirectoryMonitor("m-1", L"/w/one"));

  const std::string mac = velo::test::MacChannel();
  EXPECT_EQ(Run("disconnect", R"({"Macaddress":")" + mac + R"(","uuid":"D1","url":"http://u"})"), "true");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(data_ / "fileInfo"))
    if (entry.path().filename().string().find('-') == std::string::npos)  // SQLite's side files aside
      left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"directoryMonitor", "realTime"}));
  EXPECT_EQ(StoredColumn("SELECT COUNT(*) FROM directory_monitor_table"), std::vector<std::string>{"0"});
  EXPECT_TRUE(WaitRequest(R"({"action":"removeAllDirectoryMonitor"})"));
  FileDataInfo row;
  EXPECT_FALSE(registry->UpsertFileInfo("s1", L"/p", L"p", 1, L"")) << "the registries are closed";
}

}  // namespace
