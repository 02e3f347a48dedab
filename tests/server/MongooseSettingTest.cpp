// The server settings from server.conf and the joined "listening_ports"
// option text.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "server/MongooseSetting.h"
#include "tests/support/TestSupport.h"

namespace {

// A port some socket listens on (held busy) or a port that was free a
// moment ago (the system's choice), for the candidate lists.
class HeldPort {
 public:
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 1);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = std::to_string(ntohs(address.sin_port));
  }
  ~HeldPort() { ::close(fd_); }
  const std::string& port() const { return port_; }

 private:
  int fd_;
  std::string port_;
};

std::string FreePort() { return HeldPort().port(); }

std::vector<std::string> Options(CMongooseSetting& setting) {
  const char* options[kServerOptionCount] = {};
  setting.BuildOptions(options);
  std::vector<std::string> out;
  for (int i = 0; options[i] != nullptr; ++i) out.emplace_back(options[i]);
  return out;
}

struct Loaded {
  CMongooseSettingBase base;
  CMongooseSetting full;
};

void Load(Loaded& loaded, const std::optional<std::string>& content) {
  velo::test::TempDir dir;
  const auto path = dir.path() / "server.conf";
  if (content) velo::test::WriteFile(path, *content);
  loaded.base.LoadFromFile(path.string());
  loaded.full.LoadFromFile(path.string());
}

TEST(MongooseSetting, ReadsTheFileAsTheTableSays) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string ports, ssl, threads;
    int websocket, tray;
    bool fallback;
    std::vector<std::string> origins;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "5033", "5543", "50", 31124, 0, true, {}},
      {"not JSON", "listening_ports=1", "5033", "5543", "50", 31124, 0, true, {}},
      {"empty port text", R"({"listening_ports":""})", "5033", "5543", "50", 31124, 0, true, {}},
      {"ports and threads", R"({"listening_ports":"5055","ssl_port":6000,"num_threads":4})", "5055", "6000", "4",
       31124, 0, true, {}},
      {"websocket port as text", R"({"websocket_server_port":"4000"})", "5033", "5543", "50", 4000, 0, true, {}},
      {"websocket port true", R"({"websocket_server_port":true})", "5033", "5543", "50", 31124, 0, true, {}},
      {"tray port", R"({"velotray_port":1234})", "5033", "5543", "50", 31124, 1234, true, {}},
      {"origins and no fallback",
       R"({"allowed_origins":["http://127.0.0.1:8000","",7,"https://a.test"],"fallback_ports":false})", "5033",
       "5543", "50", 31124, 0, false, {"http://127.0.0.1:8000", "https://a.test"}},
      {"origins not an array", R"({"allowed_origins":"http://a.test"})", "5033", "5543", "50", 31124, 0, true, {}},
  };
  for (const Case& c : cases) {
    Loaded loaded;
    Load(loaded, c.content);
    EXPECT_EQ(loaded.full.GetListeningPorts(), c.ports) << c.name;
    EXPECT_EQ(loaded.full.GetSslPort(), c.ssl) << c.name;
    EXPECT_EQ(loaded.full.numThreads, c.threads) << c.name;
    EXPECT_EQ(loaded.full.trayPort, c.tray) << c.name;
    EXPECT_EQ(loaded.full.fallbackPorts, c.fallback) << c.name;
    EXPECT_EQ(loaded.full.allowedOrigins, c.origins) << c.name;
    EXPECT_EQ(loaded.base.websocketServerPort, c.websocket) << c.name;
    EXPECT_EQ(loaded.full.websocketServerPort, 31124) << c.name << ": read by the base class only";
    EXPECT_EQ(loaded.base.listeningPorts, c.ports == "5033" ? "38080" : c.ports) << c.name;
  }
}

TEST(MongooseSetting, JoinsTheConfiguredPortsWithTheFreeFallbacksOnly) {
  const HeldPort busyPlain, busyTls;
  const std::string free1 = FreePort(), free2 = FreePort(), free3 = FreePort();
  CMongooseSetting setting;
  setting.listeningPorts = free1;
  setting.sslPort = "6000";
  // The configured port itself is skipped among the candidates, a busy one
  // and one that is no number are left out without an empty entry.
  setting.plainPortCandidates = {free1, busyPlain.port(), "abc", free2};
  setting.tlsPortCandidates = {"6000", busyTls.port(), free3};
  EXPECT_EQ(Options(setting), (std::vector<std::string>{"num_threads", "50", "listening_ports",
                                                        free1 + ", " + free2 + ", 6000s, " + free3 + "s",
                                                        "enable_keep_alive", "yes"}));
  setting.fallbackPorts = false;
  setting.numThreads.clear();
  EXPECT_EQ(Options(setting), (std::vector<std::string>{"listening_ports", free1 + ", 6000s",
                                                        "enable_keep_alive", "yes"}));
  setting.listeningPorts.clear();
  setting.sslPort.clear();
  EXPECT_TRUE(Options(setting).empty());
}

TEST(MongooseSetting, TheBaseJoinsTheTwoConfiguredPorts) {
  CMongooseSettingBase base;
  base.sslPort = "7000";
  const char* array[kServerOptionCount] = {};
  base.BuildOptions(array);
  EXPECT_STREQ(array[0], "num_threads");
  EXPECT_STREQ(array[3], "38080, 7000s");
  EXPECT_STREQ(array[4], "enable_keep_alive");
  EXPECT_STREQ(array[5], "yes");
  EXPECT_EQ(array[6], nullptr);
}

}  // namespace
