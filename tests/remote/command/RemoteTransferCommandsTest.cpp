// The remote transfer commands through the command thread's gate and table,
// run on the test's thread, with the activation manager, the transfer state
// store and the retry scheduler of a fresh agent root, and the fake transfer
// server as the uploads' peer. The reply each command builds is read
// through the command's reply observer.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/BoundedJson.h"
#include "common/StringConvert.h"
#include "remote/ExecuteCommandThread.h"
#include "remote/WebsocketSailsClient.h"
#include "remote/command/RemoteTransferCommands.h"
#include "testkit/transfer/PeerCipher.h"
#include "tests/page/ActivateTestSupport.h"
#include "tests/remote/CommandResult.h"

namespace {

using namespace velo::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RemoteTransferCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterRemoteTransferCommands();
    env.config->UpdateSettings([](VelosvcSettings& s) { s.uniqueId = "D1"; });
  }
  void TearDown() override { CWebsocketSailsClient::ReleaseInstance(); }

  std::string Run(const std::string& action, const std::string& param) {
    return velo::test::RunPairedCommand(action, param);
  }

  ActivateEnvironment env;
  ServerUnderTest server{VerifyingServer()};
};

TEST_F(RemoteTransferCommandsTest, UploadToTwoServersQueuesOneUploadEach) {
  const fs::path source = env.root.path() / "two.bin";
  WriteFile(source, RandomText(600000, 7));
  const std::string url = server.server->url();
  EXPECT_EQ(Run("upload", R"({"transferServer":)" + JsonQuote(url + "||" + url) + R"(,"ServerId":"1","files":)" +
                              FilesOf(source) + R"(,"sliceSize":262144,"sessionCount":2,"attachFileSize":-1})"),
            "true");
  // Two transfers, each with an id of its own, each whole.
  std::set<std::string> ids;
  ASSERT_TRUE(WaitUntil(
      [&] {
        ids.clear();
        rapidjson::Document counters;
        counters.Parse(server.server->CountersJson().c_str());
        if (counters.HasParseError() || !counters.IsObject() || !counters.HasMember("files")) return false;
        for (const auto& file : counters["files"].GetArray())
          if (file.HasMember("transferId") && file["transferId"].IsString())
            ids.insert(file["transferId"].GetString());
        if (ids.size() != 2) return false;
        for (const std::string& id : ids) {
          const auto report = server.server->FileReportOf(id, "", "two.bin");
          if (!report || !report->completed) return false;
        }
        return true;
      },
      120s))
      << ids.size();
  for (const std::string& id : ids)
    EXPECT_EQ(velo::testkit::Sha256Hex(ReadFile(server.server->FilePath(id, "", "two.bin"))),
              velo::testkit::Sha256Hex(ReadFile(source)))
        << id;
}

TEST_F(RemoteTransferCommandsTest, CommandsWithoutARunningJobAnswerByTheirTests) {
  const std::string url = server.server->url();
  struct Case {
    const char* action;
    std::string param;
    const char* result;
  };
  const Case cases[] = {
      {"upload", R"({"transferServer":")" + url + R"(","files":{"a":"b"}})", "false"},
      {"upload", R"({"files":[]})", "false"},
      {"uploadPause", R"({"transferID":"none"})", "false"},
      {"downloadPause", R"({"transferID":"none"})", "false"},
      {"uploadResume", R"({"transferID":"none"})", "false"},
      {"downloadResume", R"({"transferID":"none"})", "false"},
      {"uploadCancel", R"({"transferID":"none","stopRetryTransfer":true})", "true"},
      {"downloadCancel", R"({"transferID":"none"})", "true"},
      {"addDownloadFiles", R"({"transferID":"none","fileInfoList":[]})",
       R"({"value":false,"errorMessage":"not have transfer Id"})"},
      {"retryTransfer", R"({"transferID":"none"})", "false"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.action, c.param), c.result) << c.action << " " << c.param;
}

}  // namespace
