// Remote commands end to end in the process: the dispatch client linked to
// the Sails app of testkit/dispatch, the velotray stand-in behind the tray
// link. The app sends each command encrypted to the agent's key and logs the
// reply it decrypts with its own key, so the tests read exactly what the
// server would get: the pairing gate, "register", the reply envelope and the
// key store.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/StringConvert.h"
#include "remote/ExecuteCommandThread.h"
#include "remote/LocalKeyDBManager.h"
#include "remote/WebsocketSailsClient.h"
#include "remote/WebsocketSailsClientSession.h"
#include "service/VelosvcConfig.h"
#include "tests/remote/DispatchCommandFixture.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using velo::test::MemberText;
using velo::test::Quoted;
using velo::test::WaitFor;

namespace {

class RemoteCommandTest : public velo::test::DispatchCommandFixture {
 protected:
  void SetUp() override {
    DispatchCommandFixture::SetUp();
    CLocalKeyDBManager::ReleaseInstance();
    const auto keys = CLocalKeyDBManager::GetInstance();
    keys->rootFolder = data_.string();
    ASSERT_TRUE(keys->OpenKeyDB());
  }

  void TearDown() override {
    DispatchCommandFixture::TearDown();
    CLocalKeyDBManager::ReleaseInstance();
    EXPECT_EQ(ServiceLogs().find("s3cret"), std::string::npos);
  }
};

TEST_F(RemoteCommandTest, RegisterPairsAnUnpairedAgentAndAnswersInOrder) {
  ASSERT_TRUE(Link(1));
  // From a platform that names its version: an object result and the
  // command URL.
  ASSERT_NO_FATAL_FAILURE(Send(
      R"({"uuid":"r1","action":"register","deviceId":"any","platformVersion":"2",)"
      R"("param":{"UniqueId":"D1","url":"http://dispatch.test/paired"}})"));
  EXPECT_EQ(WaitReply("r1"), R"({"uuid":"r1","deviceId":"","action":"register","result":"{\"value\":true}"})");
  const auto config = CVelosvcConfig::GetInstance();
  ASSERT_TRUE(WaitFor([&] { return config->GetUniqueId() == "D1"; }, 10000));
  // The URL is set after the id, on the command's thread.
  EXPECT_TRUE(WaitFor([&] { return config->GetCommandUrl() == L"http://dispatch.test/paired"; }, 10000))
      << WideToUtf8(config->GetCommandUrl());
}

TEST_F(RemoteCommandTest, RegisterFromAnOlderPlatformAnswersTrueAndLeavesTheCommandUrl) {
  ASSERT_TRUE(Link(1));
  ASSERT_NO_FATAL_FAILURE(Send(R"({"uuid":"r2","action":"register","param":{"UniqueId":"D2","url":"http://x"}})"));
  EXPECT_EQ(WaitReply("r2"), R"({"uuid":"r2","deviceId":"","action":"register","result":"true"})");
  ASSERT_TRUE(WaitFor([] { return CVelosvcConfig::GetInstance()->GetUniqueId() == "D2"; }, 10000));
  EXPECT_NE(CVelosvcConfig::GetInstance()->GetCommandUrl(), L"http://x");
}

TEST_F(RemoteCommandTest, RegisterWithoutAnIdIsRefusedAndStoresNothing) {
  ASSERT_TRUE(Link(1));
  ASSERT_NO_FATAL_FAILURE(Send(R"({"uuid":"r3","action":"register","platformVersion":"2","param":{}})"));
  EXPECT_EQ(WaitReply("r3"),
            R"({"uuid":"r3","deviceId":"","action":"register",)"
            R"("result":"{\"value\":false,\"errorMessage\":\"ERROR_REGISTER_NO_DEVICE_ID\"}"})");
  ASSERT_TRUE(WaitNoCommands());
  EXPECT_EQ(CVelosvcConfig::GetInstance()->GetUniqueId(), "");
}

// Without the server's key the reply still goes out, naming the command and
// the error, with no data.
TEST_F(RemoteCommandTest, ReplyWithoutTheServersKeyCarriesInvalidKey) {
  ASSERT_EQ(peer_->Control("/control/answer", R"({"withKey":false})"), 200);
  ASSERT_TRUE(Link(1));
  ASSERT_NO_FATAL_FAILURE(Send(R"({"uuid":"k1","action":"register","param":{"UniqueId":"D3"}})"));
  Line found;
  const auto sent = [&]() -> Line {
    for (const Line& line : peer_->Events(""))
      if (MemberText((*line)["body"], "uuid") == "k1") return line;
    return nullptr;
  };
  ASSERT_TRUE(WaitFor([&] { return (found = sent()) != nullptr; }, 15000));
  const rapidjson::Value& body = (*found)["body"];
  EXPECT_EQ(MemberText(body, "error"), "invalid key");
  EXPECT_FALSE(body.HasMember("data"));
  EXPECT_EQ(Reply("k1"), "<none>");
}

// A paired agent runs only commands for its own id, in the exact case of
// the table, with a "param"; pairing commands are not for it.
TEST_F(RemoteCommandTest, GateLetsThroughOnlyCommandsForThePairedId) {
  ASSERT_NO_FATAL_FAILURE(Pair());
  ASSERT_NO_FATAL_FAILURE(Send(R"({"uuid":"g1","deviceId":"D1","action":"register","param":{"UniqueId":"D9"}})"));
  ASSERT_NO_FATAL_FAILURE(Send(R"({"uuid":"g2","deviceId":"D1","action":"getTempId","param":{}})"));
  ASSERT_NO_FATAL_FAILURE(Send(R"({"uuid":"g3","deviceId":"D2","action":"getKey","param":{"name":"a"}})"));
  ASSERT_NO_FATAL_FAILURE(Send(R"({"uuid":"g4","deviceId":"D1","action":"getKey"})"));
  ASSERT_NO_FATAL_FAILURE(Send(R"({"uuid":"g5","deviceId":"D1","action":"GetKey","param":{"name":"a"}})"));
  ASSERT_NO_FATAL_FAILURE(Send(R"({"uuid":"g6","deviceId":"D1","action":"noSuchAction","param":{}})"));
  // "param" {} runs the handler with its defaults.
  EXPECT_EQ(Run("g7", "getKey", "{}"), R"({"value":false,"errorMessage":"not exist name"})");
  ASSERT_TRUE(WaitNoCommands());
  for (const std::string uuid : {"g1", "g2", "g3", "g4", "g5", "g6"}) EXPECT_EQ(Reply(uuid), "<none>") << uuid;
  EXPECT_EQ(CVelosvcConfig::GetInstance()->GetUniqueId(), "D1");
  // The reply names the paired id.
  EXPECT_NE(Reply("g7").find(R"("deviceId":"D1")"), std::string::npos) << Reply("g7");
}

TEST_F(RemoteCommandTest, KeyStoreCommandsAnswerAsOneTable) {
  ASSERT_NO_FATAL_FAILURE(Pair());
  const std::string quotedName = "it's \"q\"";
  const std::string sqlInfo = "x'); DROP TABLE key_table; --";
  struct Case {
    const char* action;
    std::string param;
    std::string result;
  };
  const Case cases[] = {
      {"insertKey", R"({"name":"a","info":"one"})", R"({"value":true})"},
      {"insertKey", R"({"name":"a","info":"two"})", R"({"value":true})"},
      {"getKey", R"({"name":"a"})", R"({"value":true,"info":"two"})"},
      {"insertKey", R"({"name":"n","info":5})", R"({"value":true})"},
      {"getKey", R"({"name":"n"})", R"({"value":true,"info":"5"})"},
      {"insertKey", R"({"name":"o","info":{"k":"v"}})", R"({"value":true})"},
      {"getKey", R"({"name":"o"})", R"({"value":true,"info":"{\"k\":\"v\"}"})"},
      {"insertKey", R"({"info":"x"})", R"({"value":false,"errorMessage":"not exist name"})"},
      {"insertKey", R"({"name":""})", R"({"value":false,"errorMessage":"not exist name"})"},
      {"insertKey", R"({})", R"({"value":false,"errorMessage":"not exist name"})"},
      {"insertKey", R"({"name":"e","info":""})", R"({"value":false,"errorMessage":"not exist info"})"},
      {"insertKey", R"({"name":"e","info":null})", R"({"value":false,"errorMessage":"not exist info"})"},
      {"getKey", R"({"name":"e"})", R"({"value":false,"errorMessage":"not found name"})"},
      {"getKey", R"({"name":"never"})", R"({"value":false,"errorMessage":"not found name"})"},
      {"getKey", R"({"name":""})", R"({"value":false,"errorMessage":"not exist name"})"},
      {"removeKey", R"({"name":"never"})", R"({"value":true})"},
      {"removeKey", R"({})", R"({"value":false,"errorMessage":"not exist name"})"},
      {"removeKey", R"({"name":"a"})", R"({"value":true})"},
      {"getKey", R"({"name":"a"})", R"({"value":false,"errorMessage":"not found name"})"},
      {"insertKey", "{\"name\":" + Quoted(quotedName) + ",\"info\":" + Quoted(sqlInfo) + "}", R"({"value":true})"},
      {"getKey", "{\"name\":" + Quoted(quotedName) + "}",
       "{\"value\":true,\"info\":" + Quoted(sqlInfo) + "}"},
      {"insertKey", R"({"name":"secret","info":"s3cret"})", R"({"value":true})"},
      {"getKey", R"({"name":"secret"})", R"({"value":true,"info":"s3cret"})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string uuid = "key" + std::to_string(n++);
    EXPECT_EQ(Run(uuid, c.action, c.param), c.result) << c.action << " " << c.param;
  }
  EXPECT_EQ(CLocalKeyDBManager::GetInstance()->SelectKey(quotedName), sqlInfo);
}

TEST_F(RemoteCommandTest, KeyCommandsOfAStoreThatCannotOpenSayWhy) {
  CLocalKeyDBManager::ReleaseInstance();
  const auto keys = CLocalKeyDBManager::GetInstance();
  // The root is a plain file: no "key" folder can be made below it.
  velo::test::WriteFile(data_ / "not-a-folder", "x");
  keys->rootFolder = (data_ / "not-a-folder").string();
  ASSERT_FALSE(keys->OpenKeyDB());
  ASSERT_NO_FATAL_FAILURE(Pair());
  EXPECT_EQ(Run("u1", "insertKey", R"({"name":"a","info":"b"})"),
            R"({"value":false,"errorMessage":"insert db error"})");
  EXPECT_EQ(Run("u2", "removeKey", R"({"name":"a"})"), R"({"value":false,"errorMessage":"delete db error"})");
  EXPECT_EQ(Run("u3", "getKey", R"({"name":"a"})"), R"({"value":false,"errorMessage":"not found name"})");
}

// Many commands at once: each answers once, and each leaves the map when
// its thread is done (the sanitizers watch the objects go).
TEST_F(RemoteCommandTest, FortyCommandsAtOnceAllAnswer) {
  ASSERT_NO_FATAL_FAILURE(Pair());
  constexpr int kCommands = 40;
  for (int i = 0; i < kCommands; ++i) {
    const std::string name = "k" + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(Send(R"({"uuid":"m)" + std::to_string(i) + R"(","deviceId":"D1","action":"insertKey",)"
                                 R"("param":{"name":")" + name + R"(","info":"v"}})"));
  }
  ASSERT_TRUE(WaitFor([&] { return peer_->Lines("reply").size() >= kCommands; }, 30000))
      << peer_->Lines("reply").size();
  for (int i = 0; i < kCommands; ++i) {
    const std::string uuid = "m" + std::to_string(i);
    EXPECT_NE(Reply(uuid).find(R"("result":"{\"value\":true}")"), std::string::npos) << uuid << Reply(uuid);
    EXPECT_EQ(CLocalKeyDBManager::GetInstance()->SelectKey("k" + std::to_string(i)), "v");
  }
  EXPECT_TRUE(WaitNoCommands());
  EXPECT_EQ(peer_->Lines("reply").size(), static_cast<size_t>(kCommands));
}

TEST(ExecuteCommandTable, HoldsTheFortyThreeActionsAndRegistersOnlyThose) {
  const std::vector<std::wstring>& names = CExecuteCommandThread::ActionNames();
  EXPECT_EQ(names.size(), 43u);
  EXPECT_EQ(names.front(), L"register");
  EXPECT_EQ(names.back(), L"removeSchedule");
  EXPECT_FALSE(CExecuteCommandThread::RegisterAction(L"Upload", [](CExecuteCommandThread&, const RemoteCommandArgs&) {}));
  EXPECT_FALSE(CExecuteCommandThread::RegisterAction(L"", [](CExecuteCommandThread&, const RemoteCommandArgs&) {}));
}

}  // namespace
