// The dispatch-server link as the installed velosvc runs it, against the
// Sails app of testkit/dispatch: velosvc started through the service layer
// in a temporary VELOTRA_ROOT whose host.conf names the app, its tray the
// velotray stand-in that velosvc launches itself, and a fake velomgr. The
// tests follow what reaches the app, what the tray is asked, host.conf, the
// service logs, and the answers of velosvc's own "/response" route.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "common/CryptoHelper.h"
#include "common/StringConvert.h"
#include "platform/ProcessControl.h"
#include "platform/Registry.h"
#include "platform/ServiceControl.h"
#include "platform/ServiceRunState.h"
#include "remote/SailsFrame.h"
#include "tests/remote/DispatchPeer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TrayHeldConnection.h"
#include "tests/support/TrayProgram.h"
#include "tests/tray/TrayFixture.h"

namespace fs = std::filesystem;
namespace vp = velo::platform;
using velo::test::DispatchPeer;
using velo::test::DispatchPeerOptions;
using velo::test::MacChannel;
using velo::test::MemberText;
using velo::test::ReadFile;
using velo::test::WaitFor;

namespace {

using Line = std::shared_ptr<rapidjson::Document>;

std::wstring Wide(const std::string& text) { return Utf8ToWide(text); }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

void SetRegistryText(const std::wstring& keyPath, const std::wstring& name, const std::string& value) {
  vp::HKEY key = nullptr;
  ASSERT_EQ(vp::RegCreateKeyEx(vp::HKEY_LOCAL_MACHINE, keyPath, vp::KEY_ALL_ACCESS, &key), vp::ERROR_SUCCESS);
  EXPECT_EQ(vp::RegSetString(key, name, Wide(value)), vp::ERROR_SUCCESS);
  vp::RegCloseKey(key);
}

class DispatchService : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(rootDir_.path());
    data_ = root_ / "data";
    fs::create_directories(root_ / "config");
    fs::create_directories(data_);
    user_ = velo::test::CurrentUser();
    httpPort_ = static_cast<int>(velo::test::FreePort());
    const int sslPort = static_cast<int>(velo::test::FreePort());
    const int websocketPort = static_cast<int>(velo::test::FreePort());
    // developerMode keeps host.conf readable JSON.
    velo::test::WriteFile(root_ / "config" / "velosvc.conf",
                          "{\"velosvc_path\":\"" + data_.string() + "\",\"userName\":\"" + user_ +
                              "\",\"developerMode\":true}");
    // The debug log holds the command intake's lines.
    velo::test::WriteFile(data_ / "property.conf", "{\"logLevel\":2}");
    velo::test::WriteFile(data_ / "server.conf",
                          "{\"listening_ports\":\"" + std::to_string(httpPort_) + "\",\"ssl_port\":\"" +
                              std::to_string(sslPort) + "\",\"fallback_ports\":false,\"websocket_server_port\":" +
                              std::to_string(websocketPort) + "}");
    ASSERT_NO_FATAL_FAILURE(SetRegistryText(L"SOFTWARE\\VELOTRA\\VELOSVC", L"configPath", (root_ / "config").string()));
    ASSERT_NO_FATAL_FAILURE(SetRegistryText(L"SYSTEM\\CurrentControlSet\\Services\\Velomgr", L"ImagePath",
                                            fs::canonical(velo::test::BinDir() / "fake_velomgr").string()));
    // The tray velosvc launches: the stand-in, its requests recorded.
    velo::test::InstallTrayProgram();
    trayLog_ = root_ / "tray.jsonl";
    velo::test::WriteFile(root_ / "tray-script.json", "{\"log\":\"" + trayLog_.string() + "\",\"stateFolder\":\"" +
                                                          (root_ / "tray-state").string() + "\"}");
    trayScript_ = std::make_unique<velo::test::ScopedEnvironment>("VELOTRAY_SCRIPT",
                                                                   (root_ / "tray-script.json").c_str());

    DispatchPeerOptions options;
    // Sync rounds of three seconds: a lost link is found again soon, and a
    // loaded machine leaves fewer syncs unacknowledged than at one second,
    // so the link is renewed under the tests less often.
    options.pingIntervalMs = 3000;
    options.pingTimeoutMs = 5000;
    peer_ = std::make_unique<DispatchPeer>(root_ / "dispatch", options);
    const std::string why = peer_->Start();
    ASSERT_TRUE(why.empty()) << why;
    velo::test::WriteFile(data_ / "host.conf", "{\"host\":\"" + peer_->Url() + "\"}");
    const velo::test::ProcessResult installed = Velosvc("-install");
    ASSERT_EQ(installed.exitCode, 0) << installed.output;
  }

  void TearDown() override {
    vp::ServiceProcessId id;
    if (vp::ReadServicePid(L"Velosvc", &id) && vp::IsServiceProcessAlive(id)) ::kill(id.pid, SIGKILL);
    for (const int pid : TrayPids()) {
      ::kill(pid, SIGKILL);
      vp::WaitProcessEnd(pid, 2000);
    }
    if (peer_) peer_->Stop();
    // No command secret reached a log.
    EXPECT_EQ(Logs("").find("s3cret"), std::string::npos);
  }

  static velo::test::ProcessResult Velosvc(const std::string& option) {
    return velo::test::RunProcess(velo::test::BinDir() / "velosvc", {option});
  }
  // Started and stopped through the service layer from here, as the
  // commands do (their own runs are the service program tests' subject):
  // each run of the sanitizer-built program costs seconds of start-up.
  static void Start() {
    const std::string why = velo::test::StartInstalledService(L"Velosvc", std::chrono::seconds(30));
    ASSERT_TRUE(why.empty()) << why;
  }
  static void Stop() {
    const std::string why = velo::test::StopInstalledService(L"Velosvc", std::chrono::seconds(30));
    ASSERT_TRUE(why.empty()) << why;
  }
  // Pause or continue through service control; the state reported after it.
  static vp::DWORD Control(vp::DWORD control) {
    vp::SC_HANDLE manager = nullptr, service = nullptr;
    EXPECT_EQ(vp::OpenSCManager(vp::SC_MANAGER_ALL_ACCESS, &manager), vp::ERROR_SUCCESS);
    EXPECT_EQ(vp::OpenService(manager, L"Velosvc", vp::SERVICE_ALL_ACCESS, &service), vp::ERROR_SUCCESS);
    vp::SERVICE_STATUS status{};
    EXPECT_EQ(vp::ControlService(service, control, &status), vp::ERROR_SUCCESS) << "control " << control;
    vp::CloseServiceHandle(service);
    vp::CloseServiceHandle(manager);
    return status.dwCurrentState;
  }

  // Every service log file whose name ends so, joined ("" for all).
  std::string Logs(const std::string& kind) const {
    std::string text;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_ / "Logs" / "VELOTRA", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.size() >= kind.size() && name.compare(name.size() - kind.size(), kind.size(), kind) == 0)
        text += ReadFile(entry.path());
    }
    return text;
  }

  // The tray record's lines of one event, parsed.
  std::vector<Line> TrayLines(const std::string& event) const {
    std::vector<Line> lines;
    std::error_code ec;
    if (!fs::exists(trayLog_, ec)) return lines;
    std::istringstream in(ReadFile(trayLog_));
    for (std::string text; std::getline(in, text);) {
      auto line = std::make_shared<rapidjson::Document>();
      line->Parse(text.c_str());
      if (!line->HasParseError() && MemberText(*line, "event") == event) lines.push_back(line);
    }
    return lines;
  }
  std::vector<int> TrayPids() const {
    std::vector<int> pids;
    for (const Line& start : TrayLines("start"))
      if ((*start)["pid"].IsInt()) pids.push_back((*start)["pid"].GetInt());
    return pids;
  }
  // Where the tray got a request of exactly this text; -1 when it got none.
  long TrayRequestIndex(const std::string& text) const {
    const std::vector<Line> requests = TrayLines("request");
    for (size_t i = 0; i < requests.size(); ++i)
      if (MemberText(*requests[i], "text") == text) return static_cast<long>(i);
    return -1;
  }
  bool WaitTrayRequest(const std::string& text) const {
    return WaitFor([&] { return TrayRequestIndex(text) >= 0; }, 30000);
  }

  bool WaitEvents(const std::string& event, size_t count) const {
    return WaitFor([&] { return peer_->Events(event).size() >= count; }, 30000);
  }
  bool WaitLines(const std::string& type, size_t count) const {
    return WaitFor([&] { return peer_->Lines(type).size() >= count; }, 30000);
  }
  void SendCommand(const std::string& command) {
    std::string body;
    ASSERT_EQ(peer_->Control("/control/command", R"({"which":"current","command":)" + command + "}", &body), 200)
        << body;
  }

  // A tray's post to velosvc's "/response": the answer's status and body.
  int PostResponse(const std::string& action, std::string* answer) const {
    const std::string body = "--B0undary\r\nContent-Disposition: form-data; name=\"_action\"\r\n\r\n" + action +
                             "\r\n--B0undary\r\nContent-Disposition: form-data; name=\"_userName\"\r\n\r\n" + user_ +
                             "\r\n--B0undary--\r\n";
    // Posted as this account's tray posts it.
    const std::string reply = velo::test::TrayHeldExchange(
        httpPort_, "POST /response HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                   "Content-Type: multipart/form-data; boundary=B0undary\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
    const size_t headerEnd = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.1 ", 0) != 0 || headerEnd == std::string::npos) return 0;
    if (answer != nullptr) *answer = reply.substr(headerEnd + 4);
    return std::stoi(reply.substr(9, 3));
  }

  // The decrypted reply of a uuid; "<none>" when none came (yet).
  std::string Reply(const std::string& uuid) const {
    for (const Line& line : peer_->Lines("reply"))
      if (MemberText(*line, "uuid") == uuid) return MemberText(*line, "plain");
    return "<none>";
  }
  std::string WaitReply(const std::string& uuid) const {
    WaitFor([&] { return Reply(uuid) != "<none>"; }, 30000);
    return Reply(uuid);
  }
  // A command for the paired id "D1"; the reply's result text.
  std::string Run(const std::string& uuid, const std::string& action, const std::string& param) {
    SendCommand(R"({"uuid":")" + uuid + R"(","deviceId":"D1","action":")" + action + R"(","param":)" + param + "}");
    rapidjson::Document inner;
    const std::string plain = WaitReply(uuid);
    inner.Parse(plain.c_str());
    return inner.HasParseError() ? plain : MemberText(inner, "result");
  }
  // velosvc paired as "D1" by the server's answer; a pause and continue
  // register it again on that channel, where the commands then come.
  void StartPaired() {
    ASSERT_EQ(peer_->Control("/control/answer", R"({"mode":"id"})"), 200);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitFor([&] { return ReadFile(data_ / "host.conf").find("\"D1\"") != std::string::npos; }, 30000))
        << ReadFile(data_ / "host.conf") << Logs("_VELOTRA_ERROR.LOG");
    EXPECT_EQ(Control(vp::SERVICE_CONTROL_PAUSE), vp::SERVICE_PAUSED);
    EXPECT_EQ(Control(vp::SERVICE_CONTROL_CONTINUE), vp::SERVICE_RUNNING);
    ASSERT_TRUE(WaitEvents("websocket_connect", 2)) << Logs("_VELOTRA_ERROR.LOG");
    ASSERT_EQ(MemberText((*peer_->Events("websocket_connect")[1])["body"], "channel"), "D1");
  }

  velo::test::ScopedVeloRoot rootDir_;
  fs::path root_, data_, trayLog_;
  std::string user_;
  int httpPort_ = 0;
  std::unique_ptr<velo::test::ScopedEnvironment> trayScript_;
  std::unique_ptr<DispatchPeer> peer_;
};

// Nothing forwarded by the tray: velosvc links by itself after its start,
// registers on its MAC address and shows the pairing code; commands reach
// the intake once per uuid; a restarted server is rejoined.
TEST_F(DispatchService, UnpairedServiceShowsItsPairingCodeThroughTheTray) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitEvents("websocket_connect", 1)) << Logs("_VELOTRA_ERROR.LOG");

  const std::vector<Line> handshakes = peer_->Lines("handshake");
  ASSERT_GE(handshakes.size(), 1u);
  EXPECT_EQ(MemberText(*handshakes[0], "url"), kSailsRequestTarget);
  EXPECT_EQ(MemberText(*handshakes[0], "host"), "127.0.0.1:" + std::to_string(peer_->Port()));
  EXPECT_EQ(MemberText(*handshakes[0], "userAgent"), "velodispatch");
  const Line registered = peer_->Events("websocket_connect")[0];
  const rapidjson::Value& registration = (*registered)["body"];
  EXPECT_EQ(MemberText(registration, "channel"), MacChannel());
  EXPECT_EQ(MemberText(registration, "deviceId"), "");
  EXPECT_EQ(MemberText(registration, "host"), peer_->Url());
  EXPECT_EQ(MemberText(registration, "port"), std::to_string(httpPort_));
  EXPECT_TRUE(ValidateRsaKey(LoadPublicKeyFromBase64(MemberText(registration, "key"))));

  // Any number frame is taken down first, then the code shown.
  const std::string hide =
      R"({"action":"showNumberFrame","url":"http://dispatch.test/command","uniqueCode":"1234","isShow":"false"})";
  const std::string show =
      R"({"action":"showNumberFrame","url":"http://dispatch.test/command","uniqueCode":"1234","isShow":"true"})";
  ASSERT_TRUE(WaitTrayRequest(show)) << ReadFile(trayLog_);
  EXPECT_GE(TrayRequestIndex(hide), 0);
  EXPECT_LT(TrayRequestIndex(hide), TrayRequestIndex(show));

  // Commands reach the command thread, which logs each one it runs.
  ASSERT_NO_FATAL_FAILURE(SendCommand(R"({"uuid":"c1","action":"getInfo","nPass":"s3cret"})"));
  ASSERT_NO_FATAL_FAILURE(SendCommand(R"({"uuid":"c2","action":"x","deviceId":"dev-c2"})"));
  ASSERT_TRUE(WaitFor([&] { return Count(Logs(""), "executeCommand\t -  - dev-c2") == 1; }, 30000))
      << Logs("_VELOTRA_ERROR.LOG");
  EXPECT_NE(Logs("").find(R"("uuid":"c1")"), std::string::npos);

  // A restarted server is rejoined: the agent registers again.
  const size_t connects = peer_->Events("websocket_connect").size();
  peer_->Stop();
  const std::string why = peer_->Start(true);
  ASSERT_TRUE(why.empty()) << why;
  ASSERT_TRUE(WaitEvents("websocket_connect", connects + 1)) << Logs("_VELOTRA_ERROR.LOG");
  EXPECT_EQ(MemberText((*peer_->Events("websocket_connect")[connects])["body"], "channel"), MacChannel());

  const size_t closes = peer_->Lines("close").size();
  ASSERT_NO_FATAL_FAILURE(Stop());
  ASSERT_TRUE(WaitLines("close", closes + 1));
  EXPECT_EQ((*peer_->Lines("close").back())["code"].GetInt(), 1000);
}

// Answered with the paired id: host.conf keeps it, the tray gets the verify
// key and the registered notice; the tray's "/response" notices wait for the
// server's acknowledgement; a pause closes the link normally and the
// continue registers again under the kept id.
TEST_F(DispatchService, PairedServiceKeepsItsIdAndRegistersAgainAfterPauseAndContinue) {
  ASSERT_EQ(peer_->Control("/control/answer", R"({"mode":"id"})"), 200);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitFor([&] { return ReadFile(data_ / "host.conf").find("\"D1\"") != std::string::npos; }, 30000))
      << ReadFile(data_ / "host.conf") << Logs("_VELOTRA_ERROR.LOG");
  ASSERT_TRUE(WaitTrayRequest(R"({"action":"getVerifyKey","verifyKey":"verify-key-1"})")) << ReadFile(trayLog_);
  ASSERT_TRUE(WaitTrayRequest(R"({"action":"showRegistered","url":"http://dispatch.test/command","isShow":true})"))
      << ReadFile(trayLog_);
  const Line registered = peer_->Events("websocket_connect")[0];
  const rapidjson::Value& first = (*registered)["body"];
  EXPECT_EQ(MemberText(first, "channel"), MacChannel());
  EXPECT_EQ(MemberText(first, "deviceId"), "");
  const std::string firstKey = MemberText(first, "key");

  // The tray's notices: each answered by the acknowledgement's value while
  // the link stays.
  std::string answer;
  EXPECT_EQ(PostResponse("disconnectDevice", &answer), 200);
  EXPECT_EQ(answer, "disconnected");
  ASSERT_EQ(peer_->Events("disconnect").size(), 1u);
  EXPECT_EQ(MemberText((*peer_->Events("disconnect")[0])["body"], "channel"), "D1");
  EXPECT_EQ(PostResponse("cancelRegister", &answer), 200);
  EXPECT_EQ(answer, "cancelled");
  ASSERT_EQ(peer_->Events("cancelRegister").size(), 1u);
  EXPECT_EQ(MemberText((*peer_->Events("cancelRegister")[0])["body"], "channel"), MacChannel());

  // The counts from here on: a loaded machine may have renewed the link
  // (a registration or syncs unacknowledged for a round) before the pause.
  const size_t closes = peer_->Lines("close").size();
  EXPECT_EQ(Control(vp::SERVICE_CONTROL_PAUSE), vp::SERVICE_PAUSED);
  ASSERT_TRUE(WaitLines("close", closes + 1));
  EXPECT_EQ((*peer_->Lines("close")[closes])["code"].GetInt(), 1000);
  const size_t connects = peer_->Events("websocket_connect").size();
  EXPECT_EQ(Control(vp::SERVICE_CONTROL_CONTINUE), vp::SERVICE_RUNNING);
  ASSERT_TRUE(WaitEvents("websocket_connect", connects + 1)) << Logs("_VELOTRA_ERROR.LOG");
  const Line registeredAgain = peer_->Events("websocket_connect")[connects];
  const rapidjson::Value& again = (*registeredAgain)["body"];
  EXPECT_EQ(MemberText(again, "channel"), "D1");
  EXPECT_EQ(MemberText(again, "deviceId"), "D1");
  EXPECT_NE(MemberText(again, "key"), firstKey);

  const size_t closesBeforeStop = peer_->Lines("close").size();
  ASSERT_NO_FATAL_FAILURE(Stop());
  ASSERT_TRUE(WaitLines("close", closesBeforeStop + 1));
  EXPECT_EQ((*peer_->Lines("close").back())["code"].GetInt(), 1000);
  // The verify key went to the tray, never to a log.
  EXPECT_EQ(Logs("").find("verify-key-1"), std::string::npos);
}

// An unpaired agent takes the server's "register": the reply in its order,
// and host.conf holds the id.
TEST_F(DispatchService, RegisterCommandPairsTheService) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitEvents("websocket_connect", 1)) << Logs("_VELOTRA_ERROR.LOG");
  ASSERT_NO_FATAL_FAILURE(SendCommand(R"({"uuid":"r1","action":"register","platformVersion":"2",)"
                                      R"("param":{"UniqueId":"D1","url":"http://dispatch.test/paired"}})"));
  EXPECT_EQ(WaitReply("r1"), R"({"uuid":"r1","deviceId":"","action":"register","result":"{\"value\":true}"})");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(data_ / "host.conf").find("\"D1\"") != std::string::npos; }, 30000))
      << ReadFile(data_ / "host.conf");
  // The tray shows the registered notice with the command's URL.
  EXPECT_TRUE(WaitTrayRequest(R"({"action":"showRegistered","url":"http://dispatch.test/paired","isShow":true})"))
      << ReadFile(trayLog_) << Logs("_VELOTRA_ERROR.LOG");
  ASSERT_NO_FATAL_FAILURE(Stop());
}

// The transfer commands are in the running service's action table: a
// refused upload and an addition for no running download answer through
// the app.
TEST_F(DispatchService, TransferCommandsAnswerThroughTheApp) {
  ASSERT_NO_FATAL_FAILURE(StartPaired());
  EXPECT_EQ(Run("t1", "upload", R"({"transferServer":"http://127.0.0.1:9/transfer","files":{"a":"b"}})"), "false");
  EXPECT_EQ(Run("t2", "addDownloadFiles", R"({"transferID":"none","fileInfoList":[]})"),
            R"({"value":false,"errorMessage":"not have transfer Id"})");
  ASSERT_NO_FATAL_FAILURE(Stop());
}

// The key store lives in "key/key" below the data folder and outlasts the
// service.
TEST_F(DispatchService, StoredKeysOutlastARestart) {
  ASSERT_NO_FATAL_FAILURE(StartPaired());
  EXPECT_EQ(Run("i1", "insertKey", R"({"name":"token","info":{"a":"s3cret"}})"), R"({"value":true})");
  ASSERT_NO_FATAL_FAILURE(Stop());
  EXPECT_TRUE(fs::is_regular_file(data_ / "key" / "key"));
  EXPECT_EQ(fs::status(data_ / "key").permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitEvents("websocket_connect", 3)) << Logs("_VELOTRA_ERROR.LOG");
  EXPECT_EQ(Run("g1", "getKey", R"({"name":"token"})"), R"({"value":true,"info":"{\"a\":\"s3cret\"}"})");
  ASSERT_NO_FATAL_FAILURE(Stop());
}

// "disconnect" unpairs only for this machine's MAC address (exactly as it
// prints) and the paired id.
TEST_F(DispatchService, DisconnectUnpairsOnlyForThisMachine) {
  ASSERT_NO_FATAL_FAILURE(StartPaired());
  std::string otherMac = MacChannel();
  otherMac.back() = otherMac.back() == '0' ? '1' : '0';
  std::string lowerMac = MacChannel();
  for (char& c : lowerMac) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(Run("d1", "disconnect", R"({"Macaddress":")" + otherMac + R"(","uuid":"D1","url":"u"})"), "false");
  if (lowerMac != MacChannel()) {
    EXPECT_EQ(Run("d2", "disconnect", R"({"Macaddress":")" + lowerMac + R"(","uuid":"D1","url":"u"})"), "false");
  }
  EXPECT_EQ(Run("d3", "disconnect", R"({"Macaddress":")" + MacChannel() + R"(","uuid":"D2","url":"u"})"), "false");
  EXPECT_NE(ReadFile(data_ / "host.conf").find("\"D1\""), std::string::npos);
  EXPECT_EQ(Run("d4", "disconnect", R"({"Macaddress":")" + MacChannel() + R"(","uuid":"D1","url":"http://u"})"),
            "true");
  EXPECT_EQ(ReadFile(data_ / "host.conf").find("\"D1\""), std::string::npos) << ReadFile(data_ / "host.conf");
  EXPECT_TRUE(WaitTrayRequest(R"({"action":"showNumberFrame","url":"http://u","uniqueCode":"","isShow":"false"})"))
      << ReadFile(trayLog_);
  ASSERT_NO_FATAL_FAILURE(Stop());
}

}  // namespace
