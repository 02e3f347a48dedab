// "addPortMapping" as the dispatch server sends it through the Sails app of
// testkit/dispatch, against the fake UPnP gateway of testkit/igd, whose
// description URL server.conf names ("upnp_gateway_url"), so no discovery
// runs. The test program moves into network and mount namespaces of its own
// where two adapters sit on gateway subnets (10.78.0.2 and 10.79.0.2), so
// server.conf's "lan_address" can name a real address of the machine; the
// local HTTP server, the dispatch client, the app and velosvc all run there.
// Needs root (or the right to make namespaces); skipped otherwise.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "remote/RemotePortMapping.h"
#include "server/MongooseServer.h"
#include "server/ServerPortMapping.h"
#include "service/VelosvcConfig.h"
#include "testkit/igd/FakeIgd.h"
#include "tests/remote/DispatchCommandFixture.h"
#include "tests/support/RunningVelosvc.h"
#include "tests/support/TestSupport.h"
#include "tests/testkit/FakeServerTestSupport.h"

namespace velo::test {
namespace {

namespace fs = std::filesystem;
using velo::testkit::FakeIgd;
using velo::testkit::FakeIgdOptions;
using velo::testkit::IgdCall;
using Arguments = std::vector<std::pair<std::string, std::string>>;

constexpr char kLan[] = "10.78.0.2";
constexpr char kOtherLan[] = "10.79.0.2";

// An adapter with the address .2 of its /24 subnet and a default route
// through .1 of it, so that it sits on its gateway's subnet.
std::string Adapter(const std::string& name, const std::string& net, int metric) {
  return "/usr/sbin/ip link add " + name + " type veth peer name " + name + "p; /usr/sbin/ip addr add " + net +
         ".2/24 dev " + name + "; /usr/sbin/ip link set " + name + " up; /usr/sbin/ip link set " + name +
         "p up; /usr/sbin/ip route add default via " + net + ".1 metric " + std::to_string(metric) + "; ";
}

// Moves the program (its main thread, and so every thread and process
// started from it afterwards) into the namespaces described above, once.
// Empty when it is there; else why it cannot be.
std::string EnterGatewayNamespace() {
  static const std::string why = []() -> std::string {
    if (!fs::exists("/usr/sbin/ip")) return "no ip command";
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    // /sys mounted again shows this namespace's adapters; the machine's
    // mounts stay untouched.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
      return std::string("mount: ") + std::strerror(errno);
    const ProcessResult r = RunProcess(
        "/bin/sh", {"-ec", "/usr/sbin/ip link set lo up; " + Adapter("e0", "10.78.0", 1) + Adapter("e1", "10.79.0", 2)});
    return r.exitCode == 0 ? "" : "adapters: " + r.output;
  }();
  return why;
}

std::vector<std::string> Actions(const std::vector<IgdCall>& calls) {
  std::vector<std::string> actions;
  for (const IgdCall& call : calls) actions.push_back(call.action);
  return actions;
}

// What the gateway must see of one mapping of the LAN address's port.
Arguments MappingArguments(const std::string& port) {
  return {{"NewRemoteHost", ""},      {"NewExternalPort", port},          {"NewProtocol", "TCP"},
          {"NewInternalPort", port},  {"NewInternalClient", kLan},        {"NewEnabled", "1"},
          {"NewPortMappingDescription", "VELOTRA NX"}, {"NewLeaseDuration", "0"}};
}
Arguments EntryArguments(const std::string& port) {
  return {{"NewRemoteHost", ""}, {"NewExternalPort", port}, {"NewProtocol", "TCP"}};
}

std::string MappedAnswer(const std::string& externalIp, const std::string& port) {
  return R"({"value":true,"externalIp":")" + externalIp + R"(","externalPort":")" + port + R"("})";
}

// The command in the test program: the suite's local HTTP server started
// again with the LAN address a case names, the dispatch client paired.
class PortMappingCommand : public DispatchCommandFixture {
 protected:
  static void SetUpTestSuite() {
    if (EnterGatewayNamespace().empty()) TrayFixture::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    if (EnterGatewayNamespace().empty()) TrayFixture::TearDownTestSuite();
  }

  void SetUp() override {
    DispatchCommandFixture::SetUp();
    if (const std::string why = EnterGatewayNamespace(); !why.empty())
      GTEST_SKIP() << "network namespaces with veth adapters are not available here: " << why;
    RegisterRemotePortMapping(MakeServerPortMapping());
    StartGateway({});
  }
  void TearDown() override {
    DispatchCommandFixture::TearDown();
    CExecuteCommandThread::RegisterAction(L"addPortMapping", nullptr);
    CVelosvcConfig::GetInstance()->UpdateSettings([](VelosvcSettings& s) { s.useSsl = false; });
    if (EnterGatewayNamespace().empty()) RestartServer();
    if (igd_) igd_->Stop();
  }

  void StartGateway(FakeIgdOptions options) {
    if (igd_) igd_->Stop();
    igd_ = std::make_unique<FakeIgd>(options);
    igd_->Start();
  }
  // The suite's ports, listening on the LAN address too when one is given.
  void ServeLan(const std::string& lanAddress) {
    const fs::path conf = root_.path() / "server.conf";
    WriteFile(conf, R"({"listening_ports":")" + std::to_string(httpPort_) + "," + std::to_string(sslPort_) +
                        R"(s","num_threads":"4","fallback_ports":false,"lan_address":")" + lanAddress +
                        R"(","upnp_gateway_url":")" + igd_->DescriptionUrl() + R"("})");
    CMongooseServer::ReleaseInstance();
    ASSERT_TRUE(CMongooseServer::GetInstance()->Start(conf.string()));
  }
  std::string Map(const std::string& uuid, const std::string& param) { return Run(uuid, "addPortMapping", param); }
  static std::string Port() { return std::to_string(httpPort_); }

  std::unique_ptr<FakeIgd> igd_;
};

TEST_F(PortMappingCommand, MapsTheLanAddressAndTheServersEndRemovesTheMapping) {
  ASSERT_NO_FATAL_FAILURE(ServeLan(kLan));
  ASSERT_NO_FATAL_FAILURE(Pair());
  EXPECT_EQ(Map("m1", R"({"ip":"10.78.0.2"})"), MappedAnswer("203.0.113.7", Port()));

  const std::vector<IgdCall> calls = igd_->Calls();
  ASSERT_EQ(Actions(calls),
            (std::vector<std::string>{"GetExternalIPAddress", "AddAnyPortMapping", "GetSpecificPortMappingEntry"}));
  EXPECT_EQ(calls[1].arguments, MappingArguments(Port()));
  EXPECT_EQ(calls[2].arguments, EntryArguments(Port()));
  EXPECT_EQ(igd_->Mappings().count(Port() + "/TCP"), 1u);

  // The server's end (the service's stop) deletes that mapping.
  CMongooseServer::ReleaseInstance();
  const std::vector<IgdCall> deletes = igd_->Calls("DeletePortMapping");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].arguments, EntryArguments(Port()));
  EXPECT_EQ(deletes[0].error, 0);
  EXPECT_TRUE(igd_->Mappings().empty());
}

// Only the address where the plain port listens is mapped; for any other
// the answer is false and the gateway hears nothing, not even at the end.
TEST_F(PortMappingCommand, RefusesEveryAddressTheServerDoesNotListenOn) {
  struct Case {
    const char* what;
    std::string lanAddress;
    bool useSsl;
    std::string param;
  };
  const std::vector<Case> cases = {
      {"an address of no adapter", kLan, false, R"({"ip":"10.78.0.9"})"},
      {"loopback", kLan, false, R"({"ip":"127.0.0.1"})"},
      {"no ip", kLan, false, R"({})"},
      {"an ip that is no text", kLan, false, R"({"ip":10})"},
      {"another adapter's address", kLan, false, R"({"ip":"10.79.0.2"})"},
      {"no lan_address", "", false, R"({"ip":"10.78.0.2"})"},
      {"lan_address of no adapter", "10.78.0.9", false, R"({"ip":"10.78.0.9"})"},
      {"useSsl: the TLS port is not served there", kLan, true, R"({"ip":"10.78.0.2"})"},
  };
  ASSERT_NO_FATAL_FAILURE(Pair());
  int n = 0;
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(ServeLan(c.lanAddress)) << c.what;
    CVelosvcConfig::GetInstance()->UpdateSettings([&](VelosvcSettings& s) { s.useSsl = c.useSsl; });
    EXPECT_EQ(Map("r" + std::to_string(++n), c.param), R"({"value":false})") << c.what;
  }
  CMongooseServer::ReleaseInstance();
  EXPECT_TRUE(igd_->Calls().empty()) << igd_->Calls().front().action;
}

// A router that fails a step: false, and a mapping it made but did not
// confirm is deleted again at once, as nothing would remove it later.
TEST_F(PortMappingCommand, AFailedStepAnswersFalseAndLeavesNoMapping) {
  struct Case {
    const char* failing;
    int error;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"GetExternalIPAddress", 501, {"GetExternalIPAddress"}},
      {"AddAnyPortMapping", 728, {"GetExternalIPAddress", "AddAnyPortMapping"}},
      {"GetSpecificPortMappingEntry",
       714,
       {"GetExternalIPAddress", "AddAnyPortMapping", "GetSpecificPortMappingEntry", "DeletePortMapping"}},
  };
  ASSERT_NO_FATAL_FAILURE(Pair());
  int n = 0;
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(StartGateway({}));
    ASSERT_NO_FATAL_FAILURE(ServeLan(kLan));
    igd_->FailAction(c.failing, c.error);
    EXPECT_EQ(Map("f" + std::to_string(++n), R"({"ip":"10.78.0.2"})"), R"({"value":false})") << c.failing;
    EXPECT_EQ(Actions(igd_->Calls()), c.calls) << c.failing;
    EXPECT_TRUE(igd_->Mappings().empty()) << c.failing;
    CMongooseServer::ReleaseInstance();
    EXPECT_EQ(Actions(igd_->Calls()), c.calls) << c.failing << ": nothing kept to remove at the end";
  }
  // No gateway at the URL at all.
  ASSERT_NO_FATAL_FAILURE(ServeLan(kLan));
  igd_->Stop();
  EXPECT_EQ(Map("f-none", R"({"ip":"10.78.0.2"})"), R"({"value":false})");
}

// velosvc itself, paired as "D1" from its start: the command through the
// app maps the port the gateway grants, and velosvc's stop deletes it.
class PortMappingService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = EnterGatewayNamespace(); !why.empty())
      GTEST_SKIP() << "network namespaces with veth adapters are not available here: " << why;
    data_ = WriteAgentSettings(root_.path());
    // developerMode: host.conf, which names the app and the paired id, is
    // readable JSON.
    WriteFile(root_.path() / "config" / "velosvc.conf",
              R"({"velosvc_path":)" + JsonQuote(data_.string()) + R"(,"logPath":)" +
                  JsonQuote((root_.path() / "Logs").string()) + R"(,"developerMode":true})");
    FakeIgdOptions options;
    options.grantedPort = 47001;
    options.externalIp = "198.51.100.20";
    igd_ = std::make_unique<FakeIgd>(options);
    igd_->Start();
    port_ = std::to_string(FreePort());
    WriteFile(data_ / "server.conf",
              R"({"listening_ports":")" + port_ +
                  R"(","ssl_port":"0","websocket_server_port":0,"fallback_ports":false,"lan_address":")" + kLan +
                  R"(","upnp_gateway_url":")" + igd_->DescriptionUrl() + R"("})");
    peer_ = std::make_unique<DispatchPeer>(root_.path() / "dispatch", DispatchPeerOptions{});
    const std::string why = peer_->Start();
    ASSERT_TRUE(why.empty()) << why;
    ASSERT_EQ(peer_->Control("/control/answer", R"({"mode":"id"})"), 200);
    WriteFile(data_ / "host.conf", R"({"host":)" + JsonQuote(peer_->Url()) + R"(,"uniqueId":"D1"})");
  }
  void TearDown() override {
    if (peer_) peer_->Stop();
    if (igd_) igd_->Stop();
  }

  std::string Output() const {
    return ReadFilesEndingWith(root_.path() / "Logs", ".LOG") + ReadFile(root_.path() / "velosvc.out");
  }
  std::string Reply(const std::string& uuid) const {
    for (const auto& line : peer_->Lines("reply"))
      if (MemberText(*line, "uuid") == uuid) return MemberText(*line, "plain");
    return "<none>";
  }
  // The command's result text; "<none>" when no reply came.
  std::string Map(const std::string& uuid, const std::string& ip) {
    const std::string command = R"({"uuid":")" + uuid +
                                R"(","deviceId":"D1","action":"addPortMapping","param":{"ip":")" + ip + R"("}})";
    if (peer_->Control("/control/command", R"({"which":"current","command":)" + command + "}") != 200)
      return "<not sent>";
    WaitUntil([&] { return Reply(uuid) != "<none>"; }, std::chrono::seconds(30));
    rapidjson::Document reply;
    reply.Parse(Reply(uuid).c_str());
    return reply.HasParseError() ? Reply(uuid) : MemberText(reply, "result");
  }

  ScopedVeloRoot root_;
  fs::path data_;
  std::string port_;
  std::unique_ptr<FakeIgd> igd_;
  std::unique_ptr<DispatchPeer> peer_;
};

TEST_F(PortMappingService, VelosvcMapsItsLanPortAndItsStopDeletesTheMapping) {
  RunningVelosvc velosvc(root_.path() / "velosvc.out");
  ASSERT_TRUE(velosvc.Started());
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& event : peer_->Events("websocket_connect"))
          if (MemberText((*event)["body"], "channel") == "D1") return true;
        return false;
      },
      std::chrono::seconds(60)))
      << Output();
  EXPECT_EQ(Map("v1", kOtherLan), R"({"value":false})");
  EXPECT_TRUE(igd_->Calls().empty());
  ASSERT_EQ(Map("v2", kLan), MappedAnswer("198.51.100.20", "47001")) << Output();
  const std::vector<IgdCall> adds = igd_->Calls("AddAnyPortMapping");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].arguments, MappingArguments(port_));
  EXPECT_EQ(igd_->Calls("GetSpecificPortMappingEntry").back().arguments, EntryArguments("47001"));
  EXPECT_TRUE(igd_->Calls("DeletePortMapping").empty());

  const std::optional<int> status = velosvc.Stop(std::chrono::seconds(60));
  ASSERT_TRUE(status) << "velosvc did not end after its stop\n" << Output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << Output();
  const std::vector<IgdCall> deletes = igd_->Calls("DeletePortMapping");
  ASSERT_EQ(deletes.size(), 1u) << Output();
  EXPECT_EQ(deletes[0].arguments, EntryArguments("47001"));
  EXPECT_EQ(deletes[0].error, 0);
  EXPECT_TRUE(igd_->Mappings().empty());
}

}  // namespace
}  // namespace velo::test
