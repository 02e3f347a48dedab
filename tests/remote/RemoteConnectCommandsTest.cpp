// The connection and speed-check commands end to end: commands sent by the
// Sails app of testkit/dispatch, the velotray stand-in answering the folder
// questions from its script, the in-process fake transfer server as the URL
// under test, the measured server and the relay; the replies read as the
// app decrypted them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "common/StringConvert.h"
#include "platform/BlockVolumes.h"
#include "platform/Registry.h"
#include "remote/RemoteConnectCommands.h"
#include "service/VelosvcConstants.h"
#include "tests/remote/DispatchCommandFixture.h"
#include "tests/support/SilentPort.h"
#include "tests/support/TestSupport.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "testkit/transfer/ActionRequest.h"

namespace fs = std::filesystem;
namespace vp = velo::platform;
using velo::test::MemberText;
using velo::test::Quoted;
using velo::test::WaitFor;

namespace {

// A URL where nothing listens.
std::string ClosedUrl() { return "http://127.0.0.1:1/transfer"; }

// The server side of the URL test: the registration id as the body.
class DeviceIdCall : public velo::testkit::ActionCall {
 public:
  velo::testkit::Answer Finish(velo::testkit::ActionRequest&) override {
    return velo::testkit::Answer::Status(200, "D1");
  }
};

class RemoteConnectCommandsTest : public velo::test::DispatchCommandFixture {
 protected:
  void SetUp() override {
    DispatchCommandFixture::SetUp();
    RegisterRemoteConnectCommands();
    server_.server->actions().Register(
        "deviceId", [](velo::testkit::ActionRequest&) { return std::make_unique<DeviceIdCall>(); });
    work_ = fs::canonical(root_.path()) / "work";
    fs::create_directories(work_ / "folder");
    if (!trayAnswers_.empty()) WriteScript(trayAnswers_);
    ASSERT_NO_FATAL_FAILURE(Pair());
  }

  // The tray's scripted answers, if the test has any. A tray reads its
  // script once, at its start, and pairing may start it already: the
  // answers are written before.
  std::string trayAnswers_;

  void TearDown() override {
    DispatchCommandFixture::TearDown();
    CVelosvcConfig::GetInstance()->UpdateSettings([](VelosvcSettings& s) {
      s.orig_path.clear();
      s.fix_path = false;
      s.sliceTransfer = false;
    });
    // The user id and password go to the tray only.
    EXPECT_EQ(ServiceLogs().find("pw-s3cret"), std::string::npos);
  }

  void SetFaults(const std::string& json) {
    std::string why;
    ASSERT_TRUE(server_.server->SetFaults(json, why)) << why;
  }
  uint64_t Requests(const std::string& action) const { return server_.server->CountersOf(action).requests; }
  // The decrypted result texts of every reply to a uuid, in arrival order.
  std::vector<std::string> Results(const std::string& uuid) const {
    std::vector<std::string> results;
    for (const Line& line : peer_->Lines("reply"))
      if (MemberText(*line, "uuid") == uuid) results.push_back(ResultOf(MemberText(*line, "plain")));
    return results;
  }
  // The configuration files an agent reads at a reparse: the registry value
  // naming root/config and a velosvc.conf there with the scene's data
  // folder and user, and the extra members.
  void WriteAgentConf(const std::string& extra) {
    const fs::path config = root_.path() / "config";
    fs::create_directories(config);
    velo::test::WriteFile(config / "velosvc.conf", "{\"velosvc_path\":" + Quoted(data_.string()) +
                                                       ",\"userName\":" + Quoted(CurrentUserName()) +
                                                       ",\"trayStartWaitMs\":" +
                                                       std::to_string(velo::test::kTrayFixtureStartWaitMs) + "," + extra + "}");
    vp::HKEY key = nullptr;
    ASSERT_EQ(vp::RegCreateKeyEx(vp::HKEY_LOCAL_MACHINE, kVelosvcRegistryKey, vp::KEY_ALL_ACCESS, &key),
              vp::ERROR_SUCCESS);
    vp::UniqueRegKey closer(key);
    ASSERT_EQ(vp::RegSetString(key, kConfigPathValueName, config.wstring()), vp::ERROR_SUCCESS);
  }
  static std::string CurrentUserName() { return velo::test::CurrentUser(); }
  std::string CheckConnect(const std::string& uuid, const std::string& url, const std::string& uniqueId,
                           const std::string& path = "") {
    return Run(uuid, "checkConnect",
               "{\"url\":" + Quoted(url) + ",\"UniqueId\":" + Quoted(uniqueId) + ",\"path\":" + Quoted(path) +
                   ",\"nId\":\"user-7\",\"nPass\":\"pw-s3cret\"}");
  }

  velo::test::ServerUnderTest server_;
  fs::path work_;
};

TEST_F(RemoteConnectCommandsTest, CheckConnectTellsWhetherTheUrlAnswers) {
  const std::string url = server_.server->url();
  struct Case {
    const char* name;
    std::string faults;  // the server's answer to the probe, when not the id
    std::string url;
    std::string uniqueId;
    std::string result;
  };
  const Case cases[] = {
      {"the server fails on the probe", R"({"rules":[{"action":"deviceId","status":500,"body":"D2"}]})", url, "D1",
       "true"},
      {"the body is the id", "", url, "D1", "true"},
      {"the id in another case", "", url, "d1", "false"},
      {"another body", R"({"rules":[{"action":"deviceId","status":200,"body":"D2"}]})", url, "D1", "false"},
      {"the id with another status", R"({"rules":[{"action":"deviceId","status":404,"body":"D1"}]})", url, "D1",
       "true"},
      {"no id: any answer", R"({"rules":[{"action":"deviceId","status":404,"body":"gone"}]})", url, "", "true"},
      {"no id, nobody there", "", ClosedUrl(), "", "false"},
      {"no URL, no path", "", "", "D1", "false"},
  };
  int n = 0;
  for (const Case& c : cases) {
    server_.server->ClearFaults();
    if (!c.faults.empty()) {
      ASSERT_NO_FATAL_FAILURE(SetFaults(c.faults));
    }
    EXPECT_EQ(CheckConnect("c" + std::to_string(n++), c.url, c.uniqueId), c.result) << c.name;
  }
  EXPECT_EQ(Requests("deviceId"), 6u);
  // The probe is a form post with the browser's headers.
  const std::vector<std::string> lines = server_.LogLines();
  ASSERT_FALSE(lines.empty());
  const std::string& first = lines.front();
  EXPECT_EQ(velo::test::LoggedFieldNames(first), std::vector<std::string>{"_action"}) << first;
  EXPECT_NE(first.find(R"(["Cache-Control","no-cache"])"), std::string::npos) << first;
  EXPECT_NE(first.find(R"(["Accept","image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, )"), std::string::npos)
      << first;
  EXPECT_NE(first.find("multipart/form-data"), std::string::npos) << first;
}

TEST_F(RemoteConnectCommandsTest, CheckConnectSendsNothingWhileSliceTransfersAreConfigured) {
  // Set on disk only: the command reads the configuration again.
  ASSERT_NO_FATAL_FAILURE(WriteAgentConf("\"sliceTransfer\":true"));
  ASSERT_FALSE(CVelosvcConfig::GetInstance()->Settings()->sliceTransfer);
  EXPECT_EQ(CheckConnect("s1", server_.server->url(), "D1"), "false");
  EXPECT_EQ(Requests("deviceId"), 0u);
  EXPECT_TRUE(CVelosvcConfig::GetInstance()->Settings()->sliceTransfer);

  ASSERT_NO_FATAL_FAILURE(WriteAgentConf("\"sliceTransfer\":false"));
  EXPECT_EQ(CheckConnect("s2", server_.server->url(), "D1"), "true");
  EXPECT_EQ(Requests("deviceId"), 1u);
}

// The tray finds no path the first time it is asked, and finds one with 321
// free bytes every time after.
class RemoteConnectPathTest : public RemoteConnectCommandsTest {
 protected:
  RemoteConnectPathTest() {
    trayAnswers_ = R"("actions":{"existFile":[{"payload":"{\"value\":false}"},)"
                   R"({"payload":"{\"value\":true,\"freeDiskSpace\":321}"}]})";
  }
};

TEST_F(RemoteConnectPathTest, CheckConnectLooksAtThePath) {
  const std::string folder = (work_ / "folder").string();
  std::error_code error;
  const uint64_t before = vp::VolumeFreeBytes(folder, error);
  ASSERT_FALSE(error);

  // A folder the service reads is answered here, with its volume's free
  // bytes; the tray is not asked.
  rapidjson::Document answer;
  const std::string found = CheckConnect("p1", server_.server->url(), "D1", folder);
  answer.Parse(found.c_str());
  ASSERT_TRUE(answer.IsObject()) << found;
  ASSERT_EQ(answer.MemberCount(), 3u) << found;
  auto member = answer.MemberBegin();
  EXPECT_STREQ(member->name.GetString(), "checkConnect");
  EXPECT_TRUE(member->value.IsBool() && member->value.GetBool()) << found;
  ++member;
  EXPECT_STREQ(member->name.GetString(), "existPath");
  EXPECT_TRUE(member->value.IsBool() && member->value.GetBool()) << found;
  ++member;
  EXPECT_STREQ(member->name.GetString(), "freeDiskSpace");
  ASSERT_TRUE(member->value.IsInt64()) << found;
  const uint64_t after = vp::VolumeFreeBytes(folder, error);
  // Other programs write to the same volume meanwhile.
  constexpr int64_t kSlack = int64_t{1} << 30;
  EXPECT_GT(member->value.GetInt64(), 0);
  EXPECT_LE(member->value.GetInt64(), static_cast<int64_t>(std::max(before, after)) + kSlack);
  EXPECT_GE(member->value.GetInt64(), static_cast<int64_t>(std::min(before, after)) - kSlack);
  EXPECT_TRUE(TrayRequests("existFile").empty());

  // A missing path is the tray's to find; its refusal without a message
  // says the path does not exist.
  const std::string missing = (work_ / "missing").string();
  EXPECT_EQ(CheckConnect("p2", "", "", missing),
            R"({"checkConnect":false,"existPath":false,"errorMessage":"ERROR_EXISTSDIR_NOT_EXISTS"})");
  const auto asked = TrayRequests("existFile");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(MemberText(*asked[0], "filePath"), missing);
  EXPECT_TRUE((*asked[0])["isOrigin"].GetBool());
  EXPECT_EQ(MemberText(*asked[0], "userId"), "user-7");
  EXPECT_EQ(MemberText(*asked[0], "password"), "pw-s3cret");
  // The tray reaches what the service cannot: its free space.
  EXPECT_EQ(CheckConnect("p3", "", "", missing), R"({"checkConnect":false,"existPath":true,"freeDiskSpace":321})");

  // With "fix_path" on, only the configured folder is looked at.
  CVelosvcConfig::GetInstance()->UpdateSettings([&](VelosvcSettings& s) {
    s.fix_path = true;
    s.orig_path = Utf8ToWide(folder);
  });
  EXPECT_EQ(CheckConnect("p4", "", "", (work_ / "folder" / "inner").string()),
            R"({"checkConnect":false,"existPath":false,"errorMessage":"ERROR_EXISTSDIR_PERMISSION_DENIED"})");
  EXPECT_EQ(CheckConnect("p5", "", "", missing),
            R"({"checkConnect":false,"existPath":false,"errorMessage":"ERROR_EXISTSDIR_PERMISSION_DENIED"})");
  const std::string same = CheckConnect("p6", "", "", folder);
  EXPECT_EQ(same.rfind(R"({"checkConnect":false,"existPath":true,"freeDiskSpace":)", 0), 0u) << same;
  EXPECT_EQ(TrayRequests("existFile").size(), 2u) << "refused paths are not asked about";
  EXPECT_TRUE(WaitNoCommands());
}

// A path the service cannot look at (a symbolic link loop, errno 40) and the
// tray does not explain: an invalid path, the code in the error log.
TEST_F(RemoteConnectPathTest, CheckConnectExplainsAPathItCannotLookAt) {
  fs::create_symlink(work_ / "loop", work_ / "loop");
  EXPECT_EQ(CheckConnect("l1", "", "", (work_ / "loop" / "inside").string()),
            R"({"checkConnect":false,"existPath":false,"errorMessage":"ERROR_EXISTSDIR_INVALID_PATH"})");
  EXPECT_EQ(TrayRequests("existFile").size(), 1u);
  EXPECT_NE(ServiceLogs().find("ExistDir : error code (40)"), std::string::npos) << ServiceLogs();
}

TEST_F(RemoteConnectCommandsTest, SpeedChecksAnswerTheirMeasurements) {
  // Upload: members in order, the bit rate eight times the byte rate.
  const std::string upload =
      Run("u1", "uploadSpeedCheck", R"({"url":)" + Quoted(server_.server->url()) + R"(,"speedCheckTime":500})");
  rapidjson::Document answer;
  answer.Parse(upload.c_str());
  ASSERT_TRUE(answer.IsObject()) << upload;
  std::vector<std::string> names;
  for (const auto& member : answer.GetObject()) names.emplace_back(member.name.GetString());
  EXPECT_EQ(names, (std::vector<std::string>{"value", "mbytePerSecond", "mbitPerSecond", "responseTime"}));
  EXPECT_TRUE(answer["value"].GetBool());
  ASSERT_TRUE(answer["mbytePerSecond"].IsNumber() && answer["mbitPerSecond"].IsNumber()) << upload;
  EXPECT_GT(answer["mbytePerSecond"].GetDouble(), 0);
  EXPECT_NEAR(answer["mbitPerSecond"].GetDouble(), 8 * answer["mbytePerSecond"].GetDouble(), 1e-6);
  EXPECT_TRUE(answer["responseTime"].IsInt()) << upload;
  EXPECT_GT(server_.server->CountersOf("speedCheck").bytesReceived, 0u);

  // Download, in stream mode: the probes name their range in the query.
  const int64_t size = int64_t{1} << 36;
  const std::string file = server_.server->baseUrl() + "/gen/3/" + std::to_string(size) + "/big.bin?x=1";
  const std::string download =
      Run("d1", "downloadSpeedCheck",
          R"({"url":)" + Quoted(file) + R"(,"fileSize":)" + std::to_string(size) +
              R"(,"isStream":true,"speedCheckTime":500,"sessionCount":2})");
  answer.Parse(download.c_str());
  ASSERT_TRUE(answer.IsObject()) << download;
  EXPECT_TRUE(answer["value"].GetBool()) << download;
  EXPECT_GT(answer["mbytePerSecond"].GetDouble(), 0);
  bool streamed = false;
  for (const std::string& line : server_.LogLines())
    streamed = streamed || line.find("big.bin?x=1&_StartOffset=0&_EndOffset=" + std::to_string(size) +
                                     "&fileSize=" + std::to_string(size)) != std::string::npos;
  EXPECT_TRUE(streamed);

  // The virtual-file checks: each step's whole milliseconds.
  const std::string upload2 = Run("v1", "uploadSpeedCheckV2",
                                  R"({"url":)" + Quoted(server_.server->url()) + R"(,"sliceCount":3,"sliceSize":65536})");
  answer.Parse(upload2.c_str());
  ASSERT_TRUE(answer.IsObject()) << upload2;
  names.clear();
  for (const auto& member : answer.GetObject()) {
    names.emplace_back(member.name.GetString());
    if (names.size() > 1) {
      EXPECT_TRUE(member.value.IsInt64() && member.value.GetInt64() >= 0) << upload2;
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"value", "getServerInfo", "getFileInfo", "attachFile",
                                             "attachFileCompleted"}));
  EXPECT_TRUE(answer["value"].GetBool());
  EXPECT_EQ(Requests("attachFile"), 3u);
  EXPECT_GE(server_.server->CountersOf("attachFile").bytesReceived, 3u * 65536u);

  // The first download check streamed into the same counter: only what the
  // second one asked for counts here.
  const uint64_t streamedBefore = server_.server->CountersOf("streamSlice").bytesSent;
  const std::string download2 = Run("v2", "downloadSpeedCheckV2",
                                    R"({"url":)" + Quoted(server_.server->url()) + R"(,"sliceCount":2,"sliceSize":1000})");
  answer.Parse(download2.c_str());
  ASSERT_TRUE(answer.IsObject()) << download2;
  ASSERT_EQ(answer.MemberCount(), 2u) << download2;
  EXPECT_TRUE(answer["value"].GetBool());
  EXPECT_TRUE(answer["getFileSlice"].IsInt64() && answer["getFileSlice"].GetInt64() >= 0) << download2;
  EXPECT_EQ(server_.server->CountersOf("streamSlice").bytesSent - streamedBefore, 2000u);
}

TEST_F(RemoteConnectCommandsTest, SpeedCheckFailures) {
  const std::string noUrl = R"({"value":false,"errorMessage":"ERROR_SPEEDCHECK_NO_URL"})";
  const std::string failed = R"({"value":false,"errorMessage":"ERROR_SPEEDCHECK_FAILED"})";
  const std::string url = Quoted(server_.server->url());
  struct Case {
    const char* action;
    std::string param;
    std::string result;
  };
  const Case cases[] = {
      {"uploadSpeedCheck", "{}", noUrl},
      {"downloadSpeedCheck", R"({"url":""})", noUrl},
      {"uploadSpeedCheckV2", R"({"url":null})", noUrl},
      {"downloadSpeedCheckV2", R"({"url":["a"]})", noUrl},
      {"uploadSpeedCheck", R"({"url":)" + Quoted(ClosedUrl()) + R"(,"speedCheckTime":300})", failed},
      {"downloadSpeedCheck", R"({"url":)" + Quoted(ClosedUrl()) + R"(,"speedCheckTime":300})", failed},
      {"uploadSpeedCheckV2", R"({"url":)" + Quoted(ClosedUrl()) + "}", R"({"value":false})"},
      {"downloadSpeedCheckV2", R"({"url":)" + Quoted(ClosedUrl()) + "}", R"({"value":false})"},
      // A virtual file past what a request can name is not asked for.
      {"uploadSpeedCheckV2", R"({"url":)" + url + R"(,"sliceSize":9223372036854775807})", R"({"value":false})"},
      {"uploadSpeedCheckV2", R"({"url":)" + url + R"(,"sliceCount":3,"sliceSize":4611686018427387904})",
       R"({"value":false})"},
  };
  int n = 0;
  for (const Case& c : cases)
    EXPECT_EQ(Run("f" + std::to_string(n++), c.action, c.param), c.result) << c.action << " " << c.param;
  EXPECT_EQ(Requests("getServerInfo"), 0u);
}

// The fast probe's answer comes 2.4 s late: past the default 2 s of a
// 1500 ms check, well within the 5 s that a 4000 ms check raises it to (a
// 2000 ms check's 3 s left too little room for a loaded machine's delay on
// top of the 2.4 s).
TEST_F(RemoteConnectCommandsTest, ALongerCheckRaisesTheTimeOut) {
  ASSERT_NO_FATAL_FAILURE(SetFaults(R"({"rules":[{"action":"speedCheck","delayMs":2400}]})"));
  const auto responseTime = [&](const std::string& uuid, int time) {
    const std::string result = Run(uuid, "uploadSpeedCheck",
                                   R"({"url":)" + Quoted(server_.server->url()) +
                                       R"(,"speedCheckTime":)" + std::to_string(time) + "}");
    rapidjson::Document answer;
    answer.Parse(result.c_str());
    EXPECT_TRUE(answer.IsObject() && answer["value"].GetBool()) << result;
    return answer.IsObject() && answer.HasMember("responseTime") ? answer["responseTime"].GetInt() : -1;
  };
  EXPECT_EQ(responseTime("t1", 1500), 0);
  EXPECT_GE(responseTime("t2", 4000), 2400);
}

TEST_F(RemoteConnectCommandsTest, CheckRelayServerAnswersEachRelayInOrder) {
  velo::test::SilentPort silent;
  const std::string info = R"({"info":[{"id":"r1","url":)" + Quoted(server_.server->url()) +
                           R"(},{"id":"r2","url":)" + Quoted(silent.Url()) + R"(},{"id":3,"url":)" +
                           Quoted(ClosedUrl()) + "}]}";
  ASSERT_NO_FATAL_FAILURE(Send(R"({"uuid":"r","deviceId":"D1","action":"checkRelayServer","param":)" + info + "}"));
  // A relay that takes the connection and never answers is given up within
  // seconds, and the one after it is still asked.
  ASSERT_TRUE(WaitFor([&] { return Results("r").size() >= 3; }, 12000)) << Results("r").size();
  const std::vector<std::string> results = Results("r");
  ASSERT_EQ(results.size(), 3u);
  std::vector<rapidjson::Document> answers(3);
  for (size_t i = 0; i < 3; ++i) {
    answers[i].Parse(results[i].c_str());
    ASSERT_TRUE(answers[i].IsObject()) << results[i];
  }
  std::vector<std::string> names;
  for (const auto& member : answers[0].GetObject()) names.emplace_back(member.name.GetString());
  EXPECT_EQ(names, (std::vector<std::string>{"value", "id", "responseTime", "transferBytes", "transferSpeed"}))
      << results[0];
  EXPECT_TRUE(answers[0]["value"].GetBool()) << results[0];
  EXPECT_EQ(MemberText(answers[0], "id"), "r1");
  EXPECT_GT(answers[0]["responseTime"].GetInt(), 0);
  EXPECT_GT(answers[0]["transferBytes"].GetInt64(), 0);
  EXPECT_GT(answers[0]["transferSpeed"].GetInt64(), 0);
  EXPECT_GT(server_.server->CountersOf("speedCheck").bytesReceived, 0u);
  for (size_t i = 1; i < 3; ++i) {
    names.clear();
    for (const auto& member : answers[i].GetObject()) names.emplace_back(member.name.GetString());
    EXPECT_EQ(names, (std::vector<std::string>{"value", "id", "errorMessage"})) << results[i];
    EXPECT_FALSE(answers[i]["value"].GetBool()) << results[i];
    EXPECT_FALSE(MemberText(answers[i], "errorMessage").empty()) << results[i];
  }
  EXPECT_EQ(MemberText(answers[1], "id"), "r2");
  EXPECT_EQ(MemberText(answers[2], "id"), "3");
  EXPECT_TRUE(WaitNoCommands());
}

TEST_F(RemoteConnectCommandsTest, CheckRelayServerWithoutRelaysSendsNothing) {
  const char* params[] = {"{}", R"({"info":[]})", R"({"info":{"id":"r1"}})"};
  int n = 0;
  for (const char* param : params)
    ASSERT_NO_FATAL_FAILURE(Send(R"({"uuid":"e)" + std::to_string(n++) +
                                 R"(","deviceId":"D1","action":"checkRelayServer","param":)" + param + "}"));
  // Every command has run once none is left in the map; a later one is
  // answered.
  EXPECT_EQ(CheckConnect("after", "", ""), "false");
  EXPECT_TRUE(WaitNoCommands());
  for (int i = 0; i < n; ++i) EXPECT_TRUE(Results("e" + std::to_string(i)).empty()) << i;
}

}  // namespace
