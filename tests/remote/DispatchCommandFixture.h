#pragma once
// The scene of the remote-command tests that go the whole way: the dispatch
// client of the process linked to the Sails app of testkit/dispatch, the
// velotray stand-in behind the tray link. The app sends each command
// encrypted to the agent's key and logs the reply it decrypts with its own
// key, so a test reads exactly what the server would get.
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "remote/WebsocketSailsClient.h"
#include "remote/WebsocketSailsClientSession.h"
#include "service/VelosvcConfig.h"
#include "tests/remote/DispatchPeer.h"
#include "tests/tray/TrayFixture.h"

namespace velo::test {

// The JSON text of a string: quotes and backslashes escaped.
inline std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

class DispatchCommandFixture : public TrayLinkFixture {
 protected:
  using Line = std::shared_ptr<rapidjson::Document>;

  // A tray exchange is bounded well above what a running stand-in takes:
  // under load one took over 2 s, and its answer then went missing. No
  // test of this family waits for the bound.
  DispatchCommandFixture() : TrayLinkFixture(10000) {}

  void SetUp() override {
    TrayLinkFixture::SetUp();
    ResetDispatchClientScene();
    peer_ = std::make_unique<DispatchPeer>(root_.path() / "dispatch", DispatchPeerOptions{});
    const std::string why = peer_->Start();
    ASSERT_TRUE(why.empty()) << why;
    CVelosvcConfig::GetInstance()->UpdateSettings([&](VelosvcSettings& s) { s.host = peer_->Url(); });
  }

  void TearDown() override {
    // Every command has left the map before the link goes.
    if (const auto session = Client()->Session()) {
      EXPECT_TRUE(WaitFor([&] { return session->CommandCount() == 0; }, 10000));
    }
    ClearDispatchClientScene();
    if (peer_) peer_->Stop();
    TrayLinkFixture::TearDown();
  }

  static boost::shared_ptr<CWebsocketSailsClient> Client() { return CWebsocketSailsClient::GetInstance(); }
  bool Link(size_t registrations) {
    return velo::test::LinkDispatchClient() &&
           WaitFor([&] { return peer_->Events("websocket_connect").size() >= registrations; }, 15000);
  }
  // Pairs the agent as "D1" the way the server does, and registers again
  // on that channel.
  void Pair() {
    ASSERT_EQ(peer_->Control("/control/answer", R"({"mode":"id"})"), 200);
    ASSERT_TRUE(Link(1));
    ASSERT_TRUE(WaitFor([] { return CVelosvcConfig::GetInstance()->GetUniqueId() == "D1"; }, 15000));
    ASSERT_TRUE(Client()->SendConnect());
    ASSERT_TRUE(WaitFor([&] { return peer_->Events("websocket_connect").size() >= 2; }, 15000));
  }
  void Send(const std::string& command) {
    std::string body;
    ASSERT_EQ(peer_->Control("/control/command", R"({"which":"current","command":)" + command + "}", &body), 200)
        << body;
  }
  // The decrypted reply of a uuid; "<none>" when none came.
  std::string Reply(const std::string& uuid) const {
    for (const Line& line : peer_->Lines("reply"))
      if (MemberText(*line, "uuid") == uuid) return MemberText(*line, "plain");
    return "<none>";
  }
  // The bound only ends a test whose reply never comes: on a loaded
  // machine a speed check's reply was seen to take over 15 s.
  std::string WaitReply(const std::string& uuid) const {
    WaitFor([&] { return Reply(uuid) != "<none>"; }, 60000);
    return Reply(uuid);
  }
  // The inner reply's "result" of a reply text; the text itself when it is
  // no JSON.
  static std::string ResultOf(const std::string& plain) {
    rapidjson::Document inner;
    inner.Parse(plain.c_str());
    if (inner.HasParseError()) return plain;
    return MemberText(inner, "result");
  }
  // Sends a paired command (its members after "action" given as JSON text,
  // "param" included) and waits for its result text; "<none>" when no reply
  // came.
  std::string RunWith(const std::string& uuid, const std::string& action, const std::string& members) {
    Send(R"({"uuid":")" + uuid + R"(","deviceId":"D1","action":")" + action + R"(",)" + members + "}");
    return ResultOf(WaitReply(uuid));
  }
  std::string Run(const std::string& uuid, const std::string& action, const std::string& param) {
    return RunWith(uuid, action, R"("param":)" + param);
  }
  // The requests of an action the trays received, parsed.
  std::vector<std::shared_ptr<rapidjson::Document>> TrayRequests(const std::string& action) const {
    std::vector<std::shared_ptr<rapidjson::Document>> found;
    for (const std::string& text : RequestTexts()) {
      auto d = std::make_shared<rapidjson::Document>();
      d->Parse(text.c_str());
      if (!d->HasParseError() && MemberText(*d, "action") == action) found.push_back(d);
    }
    return found;
  }
  bool WaitNoCommands() {
    const auto session = Client()->Session();
    return session && WaitFor([&] { return session->CommandCount() == 0; }, 15000);
  }

  std::unique_ptr<DispatchPeer> peer_;
};

}  // namespace velo::test
