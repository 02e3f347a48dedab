// Whole upload jobs against the fake transfer server: a folder sent and
// closed with the end-of-job notice, encrypted files, the verify key of a
// job that is not sliced, an encrypted source cut short mid-job, the
// file-list limit, an empty list, the per-session speed cap, and an error
// the owner lets stand.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "tests/transfer/job/JobStory.h"
#include "tests/transfer/job/JobTestManager.h"
#include "tests/transfer/upload/UploadJobHarness.h"
#include "transfer/model/AdditionFileInfo.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/upload/UploadManagerThread.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kMiB = 1024 * 1024;

// The manager with its settings step reachable.
class OpenUploadManager : public CUploadManagerThread {
 public:
  using CUploadManagerThread::CUploadManagerThread;
  using CUploadManagerThread::DecideJobSettings;
};

class UploadManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogRoot("C:\\Logs\\");
    options->transferId = "upload-job";
    options->basicLog = true;
    options->attachFileSize = -1;
    options->resumeInfoPath = Utf8ToWide((dir.path() / "resume").string());
  }
  void TearDown() override { SetLogRoot("C:\\Logs\\"); }

  boost::shared_ptr<OpenUploadManager> Job(const std::string& serverUrl, const std::vector<fs::path>& paths,
                                           int fileType = 0) {
    options->SetTransferServers(Utf8ToWide(serverUrl));
    QueueFiles(*queue, serverUrl, paths, fileType);
    auto manager = boost::make_shared<OpenUploadManager>(options, fileList, queue, nullptr);
    manager->SetTransferCompleteCallback([this] { story.Add("complete"); });
    manager->SetTransferErrorCallback([this] { story.Add("error"); });
    manager->SetTransferCancelCallback([this] { story.Add("cancel"); });
    manager->transferEndCallback = [this] { story.Add("end"); };
    return manager;
  }

  // The files the server keeps for the job, by name.
  std::map<std::string, std::string> ServerFiles(const ServerUnderTest& server) {
    return ServerFilesOf(server, options->transferId);
  }

  std::vector<std::string> LinesOf(ServerUnderTest& server, const std::string& action) {
    return LogLinesOf(server, action);
  }

  ScopedVeloRoot root_;
  TempDir dir;
  boost::shared_ptr<CPropertyDataBase> options = boost::make_shared<CPropertyDataBase>();
  boost::shared_ptr<CFileInfoList> fileList = boost::make_shared<CFileInfoList>();
  boost::shared_ptr<CAdditionFileInfoQueue> queue = boost::make_shared<CAdditionFileInfoQueue>();
  JobStory story;
};

TEST_F(UploadManagerTest, FolderIsSentWholeAndTheEndNoticeFollows) {
  ServerUnderTest server;
  const fs::path data = dir.path() / "data";
  WriteBytes(data / "big.bin", 5 * kMiB + 17);
  WriteBytes(data / "sub" / "small.txt", 1000);
  WriteBytes(data / "sub" / "empty.txt", 0);
  options->uss = kMiB;
  options->usc = 3;
  options->useSendTransferCompleted = true;
  options->transferCompletedUrl = Utf8ToWide(server.server->url());
  auto manager = Job(server.server->url(), {data});
  manager->SetTransferResultCallback([] { return std::wstring(L"[{\"fileName\":\"big.bin\"}]"); });

  ASSERT_TRUE(manager->Start(false, true));
  manager->Join();
  EXPECT_TRUE(story.Has("complete")) << WholeJobLog(*manager);
  EXPECT_TRUE(story.Has("end"));

  const auto files = ServerFiles(server);
  EXPECT_EQ(files.size(), 3u);
  for (const char* name : {"big.bin", "small.txt", "empty.txt"}) {
    const fs::path source = name == std::string("big.bin") ? data / name : data / "sub" / name;
    ASSERT_TRUE(files.count(name)) << name;
    EXPECT_EQ(files.at(name), ReadFile(source)) << name;
  }
  const auto notices = LinesOf(server, "uploadCompleted");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(LoggedFieldValue(notices[0], "_transferStatus"), "complete");
  EXPECT_TRUE(notices[0].find(R"("name":"_fileInfoList","raw":"[{\"fileName\":\"big.bin\"}]")") !=
              std::string::npos)
      << notices[0];
  // The notice went out after the last file was closed.
  const auto lines = server.LogLines();
  EXPECT_NE(lines.back().find("\"action\":\"uploadCompleted\""), std::string::npos);
  const std::string log = WholeJobLog(*manager);
  EXPECT_NE(log.find("Upload Transfer Completed\r\n"), std::string::npos);
  EXPECT_NE(log.find("Upload Completed\r\n"), std::string::npos);
  EXPECT_EQ(manager->GetSessionCount(), 0);
}

TEST_F(UploadManagerTest, EncryptedFilesArriveAsTheirSource) {
  ServerUnderTest server;
  const fs::path data = dir.path() / "secret";
  WriteBytes(data / "three.bin", 3 * kMiB + 5);
  WriteBytes(data / "tiny.txt", 100);
  options->uss = kMiB;
  options->usc = 2;
  auto manager = Job(server.server->url(), {data}, 1);
  ASSERT_TRUE(manager->Start(false, true));
  manager->Join();
  std::string requests;
  for (const auto& line : server.LogLines()) requests += line + "\n";
  EXPECT_TRUE(story.Has("complete")) << WholeJobLog(*manager) << requests;
  const auto files = ServerFiles(server);
  ASSERT_TRUE(files.count("three.bin") && files.count("tiny.txt"));
  EXPECT_EQ(files.at("three.bin"), ReadFile(data / "three.bin"));
  EXPECT_EQ(files.at("tiny.txt"), ReadFile(data / "tiny.txt"));
  // Every slice went through its own temporary file, and none is left.
  const fs::path temporary = dir.path() / "resume" / "encrypt";
  ASSERT_TRUE(fs::exists(temporary));
  EXPECT_TRUE(fs::is_empty(temporary));
}

// The source of an encrypted file is cut short while the job runs: the
// slices already made go out whole, the schedule sees the changed source
// and passes the file over; nothing short is sent, the file is never
// closed on the server and no temporary file is left. (A change that falls
// between that check and the encryption is caught by the encryptor's short
// read, in the schedule's own tests.)
TEST_F(UploadManagerTest, EncryptedSourceCutShortMidJobIsPassedOverWithNothingShortSent) {
  ServerUnderTest server;
  const fs::path data = dir.path() / "cut";
  WriteBytes(data / "shrinks.bin", 12 * kMiB);
  options->uss = kMiB;
  options->usc = 1;
  options->limitRate = 4096;  // about three seconds for the whole file
  auto manager = Job(server.server->url(), {data / "shrinks.bin"}, 1);
  ASSERT_TRUE(manager->Start(false, true));
  ASSERT_TRUE(WaitFor([&] { return LinesOf(server, "attachFile").size() >= 2; }, 30s)) << WholeJobLog(*manager);
  fs::resize_file(data / "shrinks.bin", 2 * kMiB + 7);
  manager->Join();

  EXPECT_TRUE(story.Has("end"));
  const std::string log = WholeJobLog(*manager);
  EXPECT_TRUE(log.find("shrinks.bin\topen File failed - Transfer Pass\r\n") != std::string::npos ||
              log.find("shrinks.bin\tencrypt failed\r\n") != std::string::npos)
      << log;
  const auto slices = LinesOf(server, "attachFile");
  ASSERT_FALSE(slices.empty());
  for (const auto& line : slices) {
    const uint64_t start = std::stoull(LoggedFieldValue(line, "_start_offset"));
    const uint64_t end = std::stoull(LoggedFieldValue(line, "_end_offset"));
    EXPECT_EQ(end - start + 1, kMiB) << line;
  }
  EXPECT_TRUE(LinesOf(server, "attachFileCompleted").empty());
  const fs::path temporary = dir.path() / "resume" / "encrypt";
  EXPECT_TRUE(!fs::exists(temporary) || fs::is_empty(temporary));
}

TEST_F(UploadManagerTest, VerifyKeyOfAJobThatIsNotSliced) {
  velo::testkit::FakeTransferServerOptions serverOptions;
  serverOptions.upload.verifyKey = "verify-secret-42";
  ServerUnderTest server(serverOptions);
  WriteBytes(dir.path() / "one.txt", 10);

  // No verify key: nothing is asked, the job fails.
  options->nonSliceTransfer = true;
  auto manager = Job(server.server->url(), {dir.path() / "one.txt"});
  ASSERT_TRUE(manager->Start(false, true));
  manager->Join();
  EXPECT_TRUE(story.Has("error"));
  EXPECT_TRUE(story.Has("end"));
  const std::string log = WholeJobLog(*manager);
  EXPECT_NE(log.find("Upload Error - GetVerifyKey Failed\r\n"), std::string::npos) << log;
  EXPECT_TRUE(LinesOf(server, "getVerifyKey").empty());
  EXPECT_TRUE(LinesOf(server, "attachFile").empty());

  // The right key is accepted and never logged; a refusal gives 80000 + code.
  options->verifyKey = "verify-secret-42";
  TransferErrorInfo error;
  EXPECT_TRUE(manager->GetVerifyKey(error)) << WideToUtf8(error.message);
  std::string why;
  ASSERT_TRUE(server.server->SetFaults(R"({"rules":[{"action":"getVerifyKey","code":5}]})", why)) << why;
  EXPECT_FALSE(manager->GetVerifyKey(error));
  EXPECT_EQ(error.code, 80005);
  EXPECT_EQ(error.type, L"VerifyKey");
  EXPECT_EQ(error.step, L"getVerifyKey");
  const auto asked = LinesOf(server, "getVerifyKey");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_NE(LoggedFieldValue(asked[0], "_public"), "<absent>");
  EXPECT_NE(LoggedFieldValue(asked[0], "_public"), LoggedFieldValue(asked[1], "_public"));
  EXPECT_EQ(WholeJobLog(*manager).find("verify-secret-42"), std::string::npos);
}

TEST_F(UploadManagerTest, EmptyListCompletesWithoutHandshakeAndLimitsEndInError) {
  ServerUnderTest server;
  options->useSendTransferCompleted = true;
  options->transferCompletedUrl = Utf8ToWide(server.server->url());
  auto manager = Job(server.server->url(), {});
  ASSERT_TRUE(manager->Start(false, true));
  manager->Join();
  EXPECT_TRUE(story.Has("complete"));
  EXPECT_TRUE(LinesOf(server, "getServerInfo").empty());
  ASSERT_EQ(LinesOf(server, "uploadCompleted").size(), 1u);

  // Two files where the list takes one: the job ends in error on the limit.
  WriteBytes(dir.path() / "a.txt", 5);
  WriteBytes(dir.path() / "b.txt", 5);
  fileList = boost::make_shared<CFileInfoList>();
  fileList->maxFileCount = 1;
  queue = boost::make_shared<CAdditionFileInfoQueue>();
  auto limited = Job(server.server->url(), {dir.path() / "a.txt", dir.path() / "b.txt"});
  ASSERT_TRUE(limited->Start(false, true));
  limited->Join();
  EXPECT_TRUE(story.Has("error"));
  const TransferErrorInfo error = limited->GetErrorInfo();
  EXPECT_EQ(error.type, L"License");
  EXPECT_EQ(error.code, 100013);
  EXPECT_EQ(error.message, L"Max file count error.");
  const auto notices = LinesOf(server, "uploadCompleted");
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(LoggedFieldValue(notices[1], "_transferStatus"), "error");
}

// Whatever the server does with a file's requests (no answer to
// getFileInfo, a slice body read at a crawl, no answer to a slice), a stop
// ends the job within a second.
TEST_F(UploadManagerTest, AStopEndsTheJobWithinASecondWhateverTheServerDoes) {
  ServerUnderTest server;
  WriteBytes(dir.path() / "slow.bin", 3 * kMiB);
  options->uss = kMiB;
  options->usc = 2;
  // The job's log line written just before the request goes out.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\tgetFileInfo\t", R"({"action":"getFileInfo","stall":true})"},
      {"Upload Start", R"({"action":"attachFile","rateBytesPerSecond":2000})"},
      {"Upload Start", R"({"action":"attachFile","stall":true})"},
  };
  int round = 0;
  for (const auto& entry : cases) {
    const std::string& sent = entry.first;
    const std::string& rules = entry.second;
    SCOPED_TRACE(rules);
    // A job log of its own, which the wait below reads.
    options->transferId = "upload-stop-" + std::to_string(++round);
    std::string why;
    ASSERT_TRUE(server.server->SetFaults(R"({"rules":[)" + rules + "]}", why)) << why;
    queue = boost::make_shared<CAdditionFileInfoQueue>();
    fileList = boost::make_shared<CFileInfoList>();
    auto manager = Job(server.server->url(), {dir.path() / "slow.bin"});
    ASSERT_TRUE(manager->Start(false, true));
    ASSERT_TRUE(WaitUntil([&] { return WholeJobLog(*manager).find(sent) != std::string::npos; }, 10s))
        << WholeJobLog(*manager);
    manager->Stop(false);
    auto joined = std::async(std::launch::async, [&] { manager->Join(); });
    EXPECT_EQ(joined.wait_for(1s), std::future_status::ready);
    joined.wait();
    EXPECT_TRUE(story.Has("cancel"));
    EXPECT_FALSE(story.Has("complete"));
    story.Reset();
  }
}

// A getFileInfo answer past its bound (it carries the resume record) is
// refused with a record that names the bound, not held.
TEST_F(UploadManagerTest, AHugeFileInfoAnswerIsRefused) {
  ServerUnderTest server;
  WriteBytes(dir.path() / "a.bin", 1000);
  std::string why;
  ASSERT_TRUE(server.server->SetFaults(
      R"({"rules":[{"action":"getFileInfo","status":200,"fillerBodyBytes":67108864}]})", why))
      << why;
  auto manager = Job(server.server->url(), {dir.path() / "a.bin"});
  ASSERT_TRUE(manager->Start(false, true));
  ASSERT_TRUE(FinishesWithin([&] { manager->Join(); }, 60s));
  EXPECT_TRUE(story.Has("error"));
  EXPECT_FALSE(story.Has("complete"));
  EXPECT_EQ(manager->GetErrorInfo().message, L"the answer is larger than 4194304 bytes") << WholeJobLog(*manager);
}

// The owner's handler answers "stop" to a slice the server refuses: the
// refusal becomes the job's error, the job ends in error at once (nothing
// is sent again, the file is never closed) and the end notice says so.
TEST_F(UploadManagerTest, AHandlerThatAnswersStopEndsTheJobWithTheReportedError) {
  ServerUnderTest server;
  WriteBytes(dir.path() / "refused.bin", 3 * kMiB);
  std::string why;
  ASSERT_TRUE(server.server->SetFaults(R"({"rules":[{"action":"attachFile","status":503,"body":"busy"}]})", why))
      << why;
  options->uss = kMiB;
  options->usc = 1;
  options->useSendTransferCompleted = true;
  options->transferCompletedUrl = Utf8ToWide(server.server->url());
  auto manager = Job(server.server->url(), {dir.path() / "refused.bin"});
  manager->SetErrorReportCallback([&](TransferErrorInfo& error) {
    story.AddError(error);
    manager->SetErrorStop(false);
    return true;
  });
  ASSERT_TRUE(manager->Start(false, true));
  manager->Join();

  EXPECT_TRUE(story.Has("error")) << WholeJobLog(*manager);
  EXPECT_TRUE(story.Has("end"));
  EXPECT_FALSE(story.Has("complete"));
  const auto reported = story.Errors();
  ASSERT_EQ(reported.size(), 1u) << WholeJobLog(*manager);
  const TransferErrorInfo jobError = manager->GetErrorInfo();
  EXPECT_EQ(jobError.code, 503);
  EXPECT_EQ(jobError.code, reported[0].code);
  EXPECT_EQ(jobError.type, reported[0].type);
  EXPECT_EQ(jobError.step, reported[0].step);
  EXPECT_EQ(LinesOf(server, "attachFile").size(), 1u) << "the refused slice is not sent again";
  EXPECT_TRUE(LinesOf(server, "attachFileCompleted").empty());
  const auto notices = LinesOf(server, "uploadCompleted");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(LoggedFieldValue(notices[0], "_transferStatus"), "error");
}

TEST_F(UploadManagerTest, AJobWithAFileGivenUpNeverEndsComplete) {
  ServerUnderTest server;
  const fs::path data = dir.path() / "given-up";
  WriteBytes(data / "kept.bin", 3 * kMiB + 11);
  WriteBytes(data / "refused.bin", 3 * kMiB + 7);
  options->uss = kMiB;
  options->usc = 3;
  std::string why;
  ASSERT_TRUE(server.server->SetFaults(
      R"({"rules":[{"action":"attachFile","fileName":"refused.bin","offset":1048576,"code":2}]})", why))
      << why;
  auto manager = Job(server.server->url(), {data});
  // The owner goes on and gives the refused file up.
  manager->SetErrorStop(true);
  manager->SetErrorReportCallback([this](TransferErrorInfo& error) {
    story.AddError(error);
    error.flag3 = true;
    return true;
  });

  ASSERT_TRUE(manager->Start(false, true));
  manager->Join();
  EXPECT_TRUE(story.Has("error")) << WholeJobLog(*manager);
  EXPECT_FALSE(story.Has("complete"));
  EXPECT_TRUE(manager->IsTransferFail());
  EXPECT_FALSE(manager->IsError()) << "a given-up file is not the job's error";
  const auto reported = story.Errors();
  ASSERT_FALSE(reported.empty());
  for (const auto& error : reported) EXPECT_EQ(error.code, 50002) << WideToUtf8(error.step) << WholeJobLog(*manager);
  const auto files = ServerFiles(server);
  ASSERT_TRUE(files.count("kept.bin"));
  EXPECT_EQ(files.at("kept.bin"), ReadFile(data / "kept.bin"));
  const auto closes = LinesOf(server, "attachFileCompleted");
  ASSERT_EQ(closes.size(), 1u) << "the given-up file is never closed";
  EXPECT_EQ(LoggedFieldValue(closes[0], "_orig_filename"), "kept.bin");
  EXPECT_NE(WholeJobLog(*manager).find("Upload Error\r\n"), std::string::npos);
}

TEST_F(UploadManagerTest, SessionsShareTheSpeedLimit) {
  struct Case {
    bool highSpeed;
    bool preSigned;
    int64_t uss;
    uint64_t slice;
    int32_t rate;
  };
  const Case cases[] = {
      {true, false, 1 * kMiB, 1 * kMiB, 25600},
      {false, false, 8 * kMiB, 2 * kMiB, 102400},  // one session, 2 MiB slices
      {true, true, 1 * kMiB, 5 * kMiB, 25600},     // a pre-signed part is at least 5 MiB
      {true, true, 8 * kMiB, 8 * kMiB, 25600},
  };
  for (const Case& c : cases) {
    options->limitRate = 100;
    options->usc = 4;
    options->uss = c.uss;
    options->isHighSpeed = c.highSpeed;
    options->preSignedUrl = c.preSigned;
    OpenUploadManager manager(options, fileList, queue, nullptr);
    manager.DecideJobSettings();
    EXPECT_EQ(manager.GetMaxSliceSize(), c.slice);
    EXPECT_EQ(options->GetSessionLimitRate(), c.rate);
  }

  // A fifth session lowers each one's share.
  options->preSignedUrl = false;
  options->isHighSpeed = true;
  OpenUploadManager manager(options, fileList, queue, nullptr);
  manager.DecideJobSettings();
  ASSERT_TRUE(manager.CreateScheduleThread());
  ASSERT_TRUE(manager.CreateTransferThread(4));
  EXPECT_EQ(manager.GetSessionCount(), 4);
  ASSERT_TRUE(manager.AddTransferThread(1));
  EXPECT_EQ(manager.GetSessionCount(), 5);
  EXPECT_EQ(options->GetSessionLimitRate(), 20480);
  manager.StopTransferThreads();
  manager.JoinWorkerThreads();
  // A stopped job takes no more sessions.
  manager.Stop(false);
  EXPECT_FALSE(manager.AddTransferThread(1));
}

}  // namespace
