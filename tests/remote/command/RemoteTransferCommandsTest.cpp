// The remote transfer commands through the command thread's gate and table,
// run on the test's thread, with the activation manager, the transfer state
// store and the retry scheduler of a fresh agent root, the fake transfer
// server as the uploads' peer and the downloads' source, and the fake MFT
// server as the monitor. The reply each command builds is read through the
// command's reply observer.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "common/BoundedJson.h"
#include "common/StringConvert.h"
#include "remote/ExecuteCommandThread.h"
#include "remote/WebsocketSailsClient.h"
#include "notify/RetryTransferManagerThread.h"
#include "page/download/ActivateDownloadTransferThread.h"
#include "remote/command/RemoteTransferCommands.h"
#include "testkit/transfer/FakeMftServer.h"
#include "testkit/transfer/PeerCipher.h"
#include "tests/remote/DownloadCommandScene.h"
#include "transfer/job/TransferManagerBaseThread.h"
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
    mft.Start();
  }
  void TearDown() override {
    CWebsocketSailsClient::ReleaseInstance();
    mft.Stop();
  }

  std::string Run(const std::string& action, const std::string& param) {
    return velo::test::RunPairedCommand(action, param);
  }

  ActivateEnvironment env;
  ServerUnderTest server{VerifyingServer()};
  velo::testkit::FakeMftServer mft{velo::testkit::FakeMftServerOptions{}};
  DownloadCommandScene scene{env, server, env.root.path() / "downloads"};
};

TEST_F(RemoteTransferCommandsTest, UploadToTwoServersQueuesOneUploadEach) {
  const fs::path source = env.root.path() / "two.bin";
  WriteFile(source, RandomText(600000, 7));
  const std::string url = server.server->url();
  EXPECT_EQ(Run("upload", R"({"transferServer":)" + JsonQuote(url + "||" + url) + R"(,"ServerId":"1","files":)" +
                              FilesOf(source) + R"(,"monitorServer":)" + JsonQuote(mft.Url()) +
                              R"(,"sliceSize":262144,"sessionCount":2,"attachFileSize":-1})"),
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
  // The monitor hears each upload start under its server's id: "1" for the
  // first server, none for the second, which the command gave none.
  std::map<std::string, std::string> serverIds;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& request : mft.Requests()) {
          rapidjson::Document message;
          message.Parse(request.Field("_jsonData").c_str());
          if (message.HasParseError() || !message.IsObject() || !message.HasMember("Action") ||
              !message["Action"].IsString() || std::string(message["Action"].GetString()) != "StartTransfer")
            continue;
          if (message.HasMember("TransferId") && message["TransferId"].IsString() && message.HasMember("ServerId") &&
              message["ServerId"].IsString())
            serverIds[message["TransferId"].GetString()] = message["ServerId"].GetString();
        }
        return serverIds.size() == 2;
      },
      30s));
  std::multiset<std::string> heard;
  for (const auto& [id, serverId] : serverIds) {
    EXPECT_TRUE(ids.count(id)) << id;
    heard.insert(serverId);
  }
  EXPECT_EQ(heard, (std::multiset<std::string>{"", "1"}));
}

TEST_F(RemoteTransferCommandsTest, DownloadRunsToCompletion) {
  EXPECT_EQ(Run("download", scene.DownloadParam("cmd-down", 700000)), "true");
  scene.ExpectArrivedWhole("cmd-down");
  // A completed download leaves nothing to resume.
  EXPECT_FALSE(env.store->SelectTransferInfo("cmd-down"));
}

TEST_F(RemoteTransferCommandsTest, PauseAndResumeOfARunningDownload) {
  scene.SlowRanges(300);
  EXPECT_EQ(Run("download", scene.DownloadParam("cmd-paused", 3000000)), "true");
  const auto thread = scene.WaitRunning("cmd-paused");
  ASSERT_TRUE(thread);
  EXPECT_EQ(Run("downloadPause", R"({"transferID":"cmd-paused"})"), "true");
  ASSERT_TRUE(WaitUntil([&] { return !thread->IsRunning(); }, 60s));
  const auto stored = env.store->SelectTransferInfo("cmd-paused");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->isStopRetry);
  // Kept registered for its resume, which the running test answers.
  scene.SlowRanges(0);
  EXPECT_EQ(Run("downloadResume", R"({"transferID":"cmd-paused"})"), "true");
  scene.ExpectArrivedWhole("cmd-paused");
}

TEST_F(RemoteTransferCommandsTest, ResumeOfAStoredDownloadStartsItWithoutARunningJob) {
  // As after a restart of the service: the paused request only in the store.
  ASSERT_NO_FATAL_FAILURE(scene.StoreDownload("cmd-stored", 600000, true));
  ASSERT_FALSE(env.manager->HasDownloadThread("cmd-stored"));
  EXPECT_EQ(Run("downloadResume", R"({"transferID":"cmd-stored"})"), "true");
  scene.ExpectArrivedWhole("cmd-stored");
}

TEST_F(RemoteTransferCommandsTest, RetryTransferRelaunchesAStoredFailedDownloadAtOnce) {
  // Failed just now with its retries stopped: the scheduler would not take
  // it up by itself.
  ASSERT_NO_FATAL_FAILURE(scene.StoreDownload("cmd-failed", 600000, true));
  ASSERT_TRUE(CRetryTransferManagerThread::GetInstance());
  EXPECT_EQ(Run("retryTransfer", R"({"transferID":"cmd-failed"})"), "true");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(scene.target / "got.bin"); }, 60s));
  scene.ExpectArrivedWhole("cmd-failed");
}

TEST_F(RemoteTransferCommandsTest, AddDownloadFilesReachesTheRunningDownload) {
  scene.SlowRanges(1000);
  EXPECT_EQ(Run("download", scene.DownloadParam("cmd-adding", 3000000)), "true");
  ASSERT_TRUE(scene.WaitRunning("cmd-adding"));
  // Without a file list the command answers and hands nothing on.
  EXPECT_EQ(Run("addDownloadFiles", R"({"transferID":"cmd-adding"})"), R"({"value":true})");
  EXPECT_EQ(env.store->GetVirtualFileInfoCount("cmd-adding"), 0);
  EXPECT_FALSE(env.store->IsFinishAddDownloadFiles("cmd-adding"));
  EXPECT_EQ(Run("addDownloadFiles",
                R"({"transferID":"cmd-adding","isFinish":true,"fileInfoList":[{"isVirtualFile":true,)"
                R"("printFileName":"v.txt","boxId":"box","fileSize":12}]})"),
            R"({"value":true})");
  EXPECT_EQ(env.store->GetVirtualFileInfoCount("cmd-adding"), 1);
  EXPECT_TRUE(env.store->IsFinishAddDownloadFiles("cmd-adding"));
  EXPECT_EQ(Run("downloadCancel", R"({"transferID":"cmd-adding"})"), "true");
  EXPECT_TRUE(WaitUntil([&] { return !env.manager->HasDownloadThread("cmd-adding"); }, 60s));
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
