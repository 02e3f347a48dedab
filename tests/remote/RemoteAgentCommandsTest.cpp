// The pairing and agent-update commands end to end: commands sent by the
// Sails app of testkit/dispatch, the replies read as the app decrypted
// them. The update's files come from the fake transfer server into a
// configuration folder of the test, and fake_velomgr, registered as
// velomgr's image, records the arguments it was started with.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/StringConvert.h"
#include "platform/Registry.h"
#include "remote/RemoteAgentCommands.h"
#include "remote/RemoteFileCommands.h"
#include "tests/remote/DispatchCommandFixture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TrayProgram.h"
#include "tests/testkit/FakeServerTestSupport.h"

namespace fs = std::filesystem;
namespace vp = velo::platform;
using velo::test::Quoted;
using velo::test::WaitFor;

namespace {

constexpr char kShownCode[] = "Ab7x9Q";

class RemoteAgentCommandsTest : public velo::test::DispatchCommandFixture {
 protected:
  void SetUp() override {
    DispatchCommandFixture::SetUp();
    RegisterRemoteAgentCommands();
    RegisterRemoteFileCommands();
    root_path_ = fs::canonical(root_.path());
    served_ = server_.root() / "serve" / "update";
    fs::create_directories(served_);
  }

  void TearDown() override {
    DispatchCommandFixture::TearDown();
    const auto config = CVelosvcConfig::GetInstance();
    config->UpdateSettings([](VelosvcSettings& s) {
      s.configPath.clear();
      s.uniqueId.clear();
    });
    boost::unique_lock<boost::shared_mutex> lock(config->tempIdMutex);
    config->tempId.clear();
    config->tempIdTime = 0;
  }

  // No tray program can be started: the folder checks answer from what the
  // service sees.
  void NoTray() {
    velo::test::RemoveTrayProgram();
    CVelosvcConfig::GetInstance()->trayStartWaitMs = 300;
  }

  std::string TempId() {
    const auto config = CVelosvcConfig::GetInstance();
    boost::shared_lock<boost::shared_mutex> lock(config->tempIdMutex);
    return config->tempId;
  }

  // A fresh configuration folder for the next update.
  fs::path UseConfigFolder(const std::string& name) {
    const fs::path folder = root_path_ / name;
    fs::create_directories(folder);
    CVelosvcConfig::GetInstance()->UpdateSettings([&](VelosvcSettings& s) { s.configPath = folder.wstring(); });
    return folder;
  }
  // velomgr's service names fake_velomgr as its image.
  void RegisterFakeVelomgr() {
    vp::HKEY key = nullptr;
    ASSERT_EQ(vp::RegCreateKeyEx(vp::HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\Velomgr",
                                 vp::KEY_ALL_ACCESS, &key),
              vp::ERROR_SUCCESS);
    vp::UniqueRegKey holder(key);
    const std::string image = "\"" + fs::canonical(velo::test::BinDir() / "fake_velomgr").string() + "\"";
    ASSERT_EQ(vp::RegSetString(key, L"ImagePath", Utf8ToWide(image)), vp::ERROR_SUCCESS);
  }
  std::string VelomgrRecord() const {
    const fs::path log = root_path_ / "fake_velomgr.log";
    return fs::exists(log) ? velo::test::ReadFile(log) : std::string();
  }

  // A served file of the update; its content.
  std::string Serve(const std::string& name, size_t size, unsigned seed) {
    const std::string content = velo::test::RandomText(size, seed);
    velo::test::WriteFile(served_ / name, content);
    return content;
  }
  std::string Url(const std::string& name) const { return server_.server->baseUrl() + "/files/update/" + name; }
  // One "info" element.
  std::string Element(const std::string& name, const std::string& url) const {
    return R"({"url":)" + Quoted(url) + R"(,"name":)" + Quoted(name) + R"(,"checksum":"c0ffee"})";
  }
  std::string Update(const std::string& uuid, const std::vector<std::string>& elements) {
    std::string info;
    for (const std::string& e : elements) info += (info.empty() ? "" : ",") + e;
    return Run(uuid, "updateAgent", R"({"info":[)" + info + "]}");
  }

  // The names of the files in a folder.
  static std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  velo::test::ServerUnderTest server_;
  fs::path root_path_;
  fs::path served_;
};

// An agent not yet registered takes a temporary id only with the code the
// tray showed, exactly; a refusal changes nothing. The accepted id then
// addresses a folder check.
TEST_F(RemoteAgentCommandsTest, GetTempIdTakesTheShownCodeOnly) {
  NoTray();
  ASSERT_EQ(peer_->Control("/control/answer", std::string(R"({"uniqueCode":")") + kShownCode + R"("})"), 200);
  ASSERT_TRUE(Link(1));
  const auto config = CVelosvcConfig::GetInstance();
  ASSERT_TRUE(WaitFor([&] { return config->GetDeviceId() == kShownCode; }, 15000));

  struct Case {
    const char* shown;  // the pairing code the agent holds
    const char* sent;
    const char* result;
  };
  const Case cases[] = {
      {"", kShownCode, R"({"value":false,"errorMessage":"not have uniqueCode"})"},
      {kShownCode, "Ab7x9R", R"({"value":false,"errorMessage":"invalid uniqueCode"})"},
      {kShownCode, "Bb7x9Q", R"({"value":false,"errorMessage":"invalid uniqueCode"})"},
      {kShownCode, "ab7x9q", R"({"value":false,"errorMessage":"invalid uniqueCode"})"},
      {kShownCode, "Ab7x9", R"({"value":false,"errorMessage":"invalid uniqueCode"})"},
      {kShownCode, "Ab7x9QQ", R"({"value":false,"errorMessage":"invalid uniqueCode"})"},
      {kShownCode, "", R"({"value":false,"errorMessage":"invalid uniqueCode"})"},
      {kShownCode, kShownCode, R"({"value":true})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.shown) + " / " + c.sent);
    config->SetDeviceId(c.shown);
    const std::string uuid = "g" + std::to_string(n++);
    ASSERT_NO_FATAL_FAILURE(Send(R"({"uuid":")" + uuid + R"(","deviceId":"","action":"getTempId",)"
                                 R"("param":{"tempId":"T-9","uniqueCode":)" + Quoted(c.sent) + "}}"));
    EXPECT_EQ(ResultOf(WaitReply(uuid)), c.result);
    const bool accepted = std::string(c.result) == R"({"value":true})";
    EXPECT_EQ(TempId(), accepted ? "T-9" : "");
  }
  EXPECT_EQ(config->GetRecentValue(), "T-9");

  // The folder check addressed to the accepted id runs, and its reply names
  // that id.
  ASSERT_NO_FATAL_FAILURE(Send(R"({"uuid":"e1","deviceId":"T-9","action":"existdirDestination",)"
                               R"("platformVersion":"2","param":{"path":)" +
                               Quoted((root_path_ / "missing").string()) + "}}"));
  const std::string reply = WaitReply("e1");
  EXPECT_NE(reply.find(R"("deviceId":"T-9")"), std::string::npos) << reply;
  EXPECT_EQ(ResultOf(reply),
            R"({"value":false,"errorMessage":"ERROR_EXISTSDIR_NOT_EXISTS","changeRelayTransfer":false})");
  EXPECT_TRUE(WaitNoCommands());
}

// A registered agent refuses whatever the codes. The command thread's gate
// never hands getTempId to a registered agent, so the handler is called
// here as the gate would, and its reply read before it is sent.
TEST_F(RemoteAgentCommandsTest, GetTempIdOnARegisteredAgentHasItsDeviceId) {
  const auto config = CVelosvcConfig::GetInstance();
  config->UpdateSettings([](VelosvcSettings& s) { s.uniqueId = "D1"; });
  config->SetDeviceId(kShownCode);
  WJsonDocument command;
  command.Parse(L"{\"uuid\":\"r1\",\"action\":\"getTempId\"}");
  CExecuteCommandThread thread(L"user", command);
  std::wstring inner;
  thread.SetReplyObserver([&](const std::wstring& reply) { inner = reply; });
  const std::wstring paramText = L"{\"tempId\":\"T-9\",\"uniqueCode\":\"Ab7x9Q\"}";
  WJsonDocument param;
  param.Parse(paramText.c_str());
  const std::wstring platformVersion;
  bool keepOpen = true;
  CRemoteAgentCommands::GetTempId(thread, RemoteCommandArgs{param, paramText, platformVersion, keepOpen});
  EXPECT_EQ(ResultOf(WideToUtf8(inner)), R"({"value":false,"errorMessage":"have deviceId"})");
  EXPECT_EQ(TempId(), "");
}

// Updates as a table, each into a fresh configuration folder: what lands
// there, the answer, and whether velomgr is started. Only the update that
// carries both programs starts it, once.
TEST_F(RemoteAgentCommandsTest, UpdateAgentFetchesTheFilesAndStartsVelomgrWithBoth) {
  ASSERT_NO_FATAL_FAILURE(RegisterFakeVelomgr());
  ASSERT_NO_FATAL_FAILURE(Pair());
  const std::string service = Serve("velosvc.exe", 700000, 3);
  const std::string tray = Serve("velotray.exe", 150000, 4);
  Serve("x", 10, 5);

  // Without the tray program: fetched and answered, nothing started.
  const fs::path first = UseConfigFolder("config-1");
  EXPECT_EQ(Update("u1", {Element("velosvc.exe", Url("velosvc.exe"))}), R"({"value":true})");
  EXPECT_TRUE(WaitNoCommands());
  auto names = Names(first);
  ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(velosvc\.exe\.\d{1,3})"))) << names[0];
  EXPECT_TRUE(velo::test::ReadFile(first / names[0]) == service);

  // Both programs, names that would leave the folder skipped, a nameless
  // element ignored, and a later element of a name replacing the earlier.
  const fs::path second = UseConfigFolder("config-2");
  EXPECT_EQ(Update("u2", {Element("velotray.exe", Url("missing.exe")), Element("../x", Url("x")),
                          Element("a/b", Url("x")), Element("", Url("x")), Element("velosvc.exe", Url("velosvc.exe")),
                          Element("velotray.exe", Url("velotray.exe"))}),
            R"({"value":true})");
  names = Names(second);
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(names[0], match, std::regex(R"(velosvc\.exe\.(\d{1,3}))"))) << names[0];
  const std::string n = match[1];
  EXPECT_EQ(names[1], "velotray.exe." + n);
  EXPECT_TRUE(velo::test::ReadFile(second / names[0]) == service);
  EXPECT_TRUE(velo::test::ReadFile(second / names[1]) == tray);
  EXPECT_FALSE(fs::exists(root_path_ / "x"));
  EXPECT_FALSE(fs::exists(second / "a"));

  const std::string expected = "-update velosvc.exe." + n + " velotray.exe." + n + "\n";
  ASSERT_TRUE(WaitFor([&] { return !VelomgrRecord().empty(); }, 15000));
  EXPECT_TRUE(WaitNoCommands());
  EXPECT_EQ(VelomgrRecord(), expected) << "started once, by the update with both programs";
  const std::string logs = ServiceLogs();
  EXPECT_NE(logs.find("skipped \"../x\""), std::string::npos) << logs;
  EXPECT_NE(logs.find("skipped \"a/b\""), std::string::npos) << logs;
}

// A file that cannot be fetched fails the update: the answer says so and
// none of the update's files stays, the one fetched before included.
TEST_F(RemoteAgentCommandsTest, FailedUpdateLeavesNoneOfItsFiles) {
  ASSERT_NO_FATAL_FAILURE(RegisterFakeVelomgr());
  ASSERT_NO_FATAL_FAILURE(Pair());
  Serve("velosvc.exe", 400000, 6);
  const fs::path folder = UseConfigFolder("config");
  velo::test::WriteFile(folder / "velosvc.conf", "{}");
  // The job's built-in options retry the missing file for about a minute
  // before the job fails.
  ASSERT_NO_FATAL_FAILURE(Send(R"({"uuid":"f1","deviceId":"D1","action":"updateAgent","param":{"info":[)" +
                               Element("velosvc.exe", Url("velosvc.exe")) + "," +
                               Element("velotray.exe", Url("missing.exe")) + "]}}"));
  ASSERT_TRUE(WaitFor([&] { return Reply("f1") != "<none>"; }, 180000));
  EXPECT_EQ(ResultOf(Reply("f1")), R"({"value":false,"errorMessage":"update error"})");
  EXPECT_TRUE(WaitNoCommands());
  EXPECT_EQ(Names(folder), std::vector<std::string>{"velosvc.conf"});
  EXPECT_EQ(VelomgrRecord(), "");
}

}  // namespace
