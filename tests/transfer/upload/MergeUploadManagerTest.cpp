// Whole merged uploads against the fake transfer server: many small files
// packed into one merged stream, each rebuilt by the server from the
// slices' manifests and completed once, the stream announced and closed
// once, and the job's start-up differences (no merged record, no readable
// file, no verify key, added sessions).
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/locks.hpp>
#include <chrono>
#include <filesystem>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "tests/support/TestSupport.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "tests/transfer/job/JobTestManager.h"
#include "tests/transfer/upload/UploadJobHarness.h"
#include "transfer/job/ScheduleBaseThread.h"
#include "transfer/model/AdditionFileInfo.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/FileInfo.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/MergeUploadFileInfo.h"
#include "transfer/upload/MergeUploadManagerThread.h"
#include "transfer/upload/MergeUploadTransferThread.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The manager with its sessions in view.
class OpenMergeManager : public CMergeUploadManagerThread {
 public:
  using CMergeUploadManagerThread::CMergeUploadManagerThread;
  int MergedSessionCount() {
    boost::lock_guard<boost::mutex> lock(sessionLock);
    int merged = 0;
    for (const auto& session : transferThreads)
      if (boost::dynamic_pointer_cast<CMergeUploadTransferThread>(session)) ++merged;
    return merged;
  }
};

class MergeUploadManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogRoot("C:\\Logs\\");
    options->transferId = "merge-job";
    options->basicLog = true;
    options->attachFileSize = -1;
    options->integritySlice = L"";
    options->isHighSpeed = true;
    options->usc = 3;
    options->uss = 16 * 1024;
    options->resumeInfoPath = Utf8ToWide((dir.path() / "resume").string());
  }
  void TearDown() override { SetLogRoot("C:\\Logs\\"); }

  // The stream's record as the job's creator makes it.
  boost::shared_ptr<CMergeUploadFileInfo> Stream(const std::string& serverUrl) {
    auto stream = boost::make_shared<CMergeUploadFileInfo>();
    stream->SetUniqueId("merge-stream");
    stream->SetUrl(Utf8ToWide(serverUrl));
    stream->SetFileName(L"merged.stream");
    stream->SetFilePath(Utf8ToWide((dir.path() / "merged.stream").string()));
    stream->SetFileSize(0);
    return stream;
  }

  boost::shared_ptr<OpenMergeManager> Job(const std::string& serverUrl, const std::vector<fs::path>& paths,
                                                   boost::shared_ptr<CMergeUploadFileInfo> stream) {
    options->SetTransferServers(Utf8ToWide(serverUrl));
    for (const auto& path : paths) {
      auto record = boost::make_shared<CAdditionUploadFileInfo>();
      record->url = Utf8ToWide(serverUrl);
      record->path = Utf8ToWide(path.string());
      queue->Push(record);
    }
    auto end = boost::make_shared<CAdditionUploadFileInfo>();
    end->isEndOfList = true;
    queue->Push(end);
    auto manager = boost::make_shared<OpenMergeManager>(std::move(stream), options, fileList, queue, nullptr);
    // The page lets a failed slice go again.
    manager->errorReportCallback = [](TransferErrorInfo&) { return true; };
    manager->SetErrorStop(true);
    manager->SetTransferCompleteCallback([this] { Add("complete"); });
    manager->SetTransferErrorCallback([this] { Add("error"); });
    manager->SetFileCompleteCallback([this](const boost::shared_ptr<CFileInfo>& file) {
      std::lock_guard<std::mutex> lock(mutex);
      ++completed[WideToUtf8(file->GetFileName())];
    });
    return manager;
  }

  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }

  // The server's copy of a file of the job, by name.
  std::string ServerFile(const std::string& name) {
    const fs::path folder = server.root() / options->transferId / "files";
    if (fs::exists(folder))
      for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().filename() == name) return ReadFile(entry.path());
    return "<absent>";
  }

  ScopedVeloRoot root_;
  TempDir dir;
  ServerUnderTest server;
  boost::shared_ptr<CPropertyDataBase> options = boost::make_shared<CPropertyDataBase>();
  boost::shared_ptr<CFileInfoList> fileList = boost::make_shared<CFileInfoList>();
  boost::shared_ptr<CAdditionFileInfoQueue> queue = boost::make_shared<CAdditionFileInfoQueue>();
  std::mutex mutex;
  std::vector<std::string> events;
  std::map<std::string, int> completed;
};

TEST_F(MergeUploadManagerTest, ThirtySmallFilesAreRebuiltCompletedOnceAndTheJobIsAnnouncedDone) {
  // Sizes from 0 to about 9 KiB in slices of 16 KiB: several files share a
  // slice and some cross into the next one. The second slice is cut
  // part-way and goes again, its pieces read again from their starts.
  const fs::path data = dir.path() / "data";
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) {
    names.push_back("f" + std::to_string(i) + ".txt");
    WriteBytes(data / names.back(), static_cast<size_t>(i == 0 ? 0 : 1000 + (i * 2711) % 8200));
  }
  std::string why;
  ASSERT_TRUE(server.server->SetFaults(
      R"({"rules":[{"action":"attachFile","nth":[2],"closeAfterRequestBytes":9000}]})", why))
      << why;
  options->useSendTransferCompleted = true;
  options->transferCompletedUrl = Utf8ToWide(server.server->url());
  auto stream = Stream(server.server->url());
  auto manager = Job(server.server->url(), {data}, stream);

  ASSERT_TRUE(manager->Start(false, true));
  manager->Join();
  ASSERT_EQ(Events(), std::vector<std::string>{"complete"}) << WholeJobLog(*manager);
  EXPECT_EQ(manager->GetTotalFileCount(), 31) << "the files and the stream";

  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ServerFile(name), ReadFile(data / name));
    EXPECT_EQ(completed[name], 1);
  }
  EXPECT_EQ(completed["merged.stream"], 1);
  const auto announcements = LogLinesOf(server, "getFileInfo");
  ASSERT_EQ(announcements.size(), 1u) << "only the stream is announced";
  EXPECT_EQ(LoggedFieldValue(announcements[0], "_merge"), "1");
  EXPECT_EQ(LoggedFieldValue(announcements[0], "_filesize"), "0");
  const auto closes = LogLinesOf(server, "attachFileCompleted");
  ASSERT_EQ(closes.size(), 1u) << "only the stream is closed";
  EXPECT_EQ(LoggedFieldValue(closes[0], "_filesize"), std::to_string(stream->GetFileSize()));
  EXPECT_EQ(LoggedFieldValue(closes[0], "_isfolder"), "<absent>");
  const auto sends = LogLinesOf(server, "attachFile");
  // Full slices of 16 KiB and the last, partly filled one; one went twice.
  const size_t slices = static_cast<size_t>((stream->GetFileSize() + 16 * 1024 - 1) / (16 * 1024));
  EXPECT_EQ(sends.size(), slices + 1) << "one slice went twice";
  EXPECT_EQ(manager->GetTransferredBytes(), manager->GetTotalBytes());
  const auto notices = LogLinesOf(server, "uploadCompleted");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(LoggedFieldValue(notices[0], "_transferStatus"), "complete");
  EXPECT_TRUE(LogLinesOf(server, "getVerifyKey").empty());
}

// A merged slice travels only in attachFile: an answer that asks for its
// bytes by PUT instead cannot be met, so the job ends in error with a merge
// failure rather than waiting for a slice that never goes.
TEST_F(MergeUploadManagerTest, APreSignedAnswerToAMergedSliceEndsTheJobWithAMergeFailure) {
  const fs::path data = dir.path() / "data";
  for (int i = 0; i < 3; ++i) WriteBytes(data / ("p" + std::to_string(i) + ".txt"), 3000);
  std::string why;
  ASSERT_TRUE(server.server->SetFaults(
      R"({"rules":[{"action":"attachFile","tags":{"file_presignedurl":"http://127.0.0.1:9/put/x","file_blockid":"b1"}}]})",
      why))
      << why;
  options->retryTransferDelay = 0;
  auto manager = Job(server.server->url(), {data}, Stream(server.server->url()));
  // The page gives a failed file up.
  manager->errorReportCallback = [](TransferErrorInfo&) { return true; };
  manager->SetErrorStop(false);
  ASSERT_TRUE(manager->Start(false, true));
  ASSERT_TRUE(FinishesWithin([&] { manager->Join(); }, std::chrono::seconds(60))) << WholeJobLog(*manager);
  EXPECT_EQ(Events(), std::vector<std::string>{"error"}) << WholeJobLog(*manager);
  const TransferErrorInfo error = manager->GetErrorInfo();
  EXPECT_EQ(error.code, 50011);
  EXPECT_EQ(error.type, L"AttachFile");
  EXPECT_EQ(error.step, L"attachFile");
  EXPECT_TRUE(completed.empty()) << "no source file is reported done";
  EXPECT_TRUE(LogLinesOf(server, "attachFileCompleted").empty()) << "the stream is not closed";
}

// Through a relay the merged slice's bytes went with the request and the
// relay took them: a pre-signed URL in its answer changes nothing, the
// sources are done as with a plain answer.
TEST_F(MergeUploadManagerTest, APreSignedAnswerToAMergedSliceThroughARelayCompletesItsSources) {
  const fs::path data = dir.path() / "data";
  for (int i = 0; i < 3; ++i) WriteBytes(data / ("p" + std::to_string(i) + ".txt"), 3000);
  std::string why;
  ASSERT_TRUE(server.server->SetFaults(
      R"({"rules":[{"action":"attachFile","tags":{"file_presignedurl":"http://127.0.0.1:9/put/x"}}]})", why))
      << why;
  auto stream = Stream(server.server->url());
  stream->SetViaUrl(Utf8ToWide(server.server->url()));
  auto manager = Job(server.server->url(), {data}, stream);
  ASSERT_TRUE(manager->Start(false, true));
  ASSERT_TRUE(FinishesWithin([&] { manager->Join(); }, std::chrono::seconds(60))) << WholeJobLog(*manager);
  EXPECT_EQ(Events(), std::vector<std::string>{"complete"}) << WholeJobLog(*manager);
  for (int i = 0; i < 3; ++i) {
    const std::string name = "p" + std::to_string(i) + ".txt";
    SCOPED_TRACE(name);
    EXPECT_EQ(ServerFile(name), ReadFile(data / name));
    EXPECT_EQ(completed[name], 1);
  }
  EXPECT_EQ(completed["merged.stream"], 1);
  EXPECT_EQ(manager->GetTransferredBytes(), manager->GetTotalBytes());
}

TEST_F(MergeUploadManagerTest, AJobWithoutAStreamRecordEndsBeforeItStarts) {
  WriteBytes(dir.path() / "a.txt", 10);
  auto manager = Job(server.server->url(), {dir.path() / "a.txt"}, nullptr);
  ASSERT_TRUE(manager->Start(false, true));
  manager->Join();
  EXPECT_EQ(Events(), std::vector<std::string>{"error"});
  const std::string log = WholeJobLog(*manager);
  EXPECT_NE(log.find("Upload Error\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Upload End\r\n"), std::string::npos) << log;
  EXPECT_TRUE(LogLinesOf(server, "getServerInfo").empty());
}

TEST_F(MergeUploadManagerTest, AJobWithoutAReadableFileFailsAndStillSendsTheEndNotice) {
  options->useSendTransferCompleted = true;
  options->transferCompletedUrl = Utf8ToWide(server.server->url());
  auto manager = Job(server.server->url(), {dir.path() / "missing.txt"}, Stream(server.server->url()));
  ASSERT_TRUE(manager->Start(false, true));
  manager->Join();
  EXPECT_EQ(Events(), std::vector<std::string>{"error"}) << WholeJobLog(*manager);
  const TransferErrorInfo error = manager->GetErrorInfo();
  EXPECT_EQ(error.code, 20001);
  EXPECT_EQ(error.type, L"FileAccess");
  EXPECT_EQ(error.step, L"open_files");
  const auto notices = LogLinesOf(server, "uploadCompleted");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(LoggedFieldValue(notices[0], "_transferStatus"), "error");
}

TEST_F(MergeUploadManagerTest, AnUnslicedRequestAsksForNoVerifyKeyAndAddedSessionsBringNoScheduleWorker) {
  const fs::path data = dir.path() / "data";
  for (int i = 0; i < 5; ++i) WriteBytes(data / ("g" + std::to_string(i)), 3000);
  options->nonSliceTransfer = true;
  options->verifyKey.clear();
  options->usc = 1;
  auto manager = Job(server.server->url(), {data}, Stream(server.server->url()));
  std::atomic<bool> added{false};
  std::atomic<int> sessionsSeen{0}, workersSeen{0};
  manager->transfersRunningCallback = [&] {
    added = manager->AddTransferThread(2);
    sessionsSeen = manager->MergedSessionCount();
    if (const auto schedule = manager->GetScheduleThread()) workersSeen = schedule->GetWorkerThreadCount();
  };
  ASSERT_TRUE(manager->Start(false, true));
  manager->Join();
  EXPECT_TRUE(added);
  EXPECT_EQ(Events(), std::vector<std::string>{"complete"}) << WholeJobLog(*manager);
  EXPECT_TRUE(LogLinesOf(server, "getVerifyKey").empty());
  EXPECT_EQ(sessionsSeen, 3) << "added sessions are merged sessions";
  EXPECT_EQ(workersSeen, 1) << "one schedule worker";
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(ServerFile("g" + std::to_string(i)), ReadFile(data / ("g" + std::to_string(i))));
}

}  // namespace

namespace {

// Files of 4 KiB in slices of 2 MiB: each slice is sealed by its piece
// count long before it is full. With 250 files the last slice is the open
// one that goes once no file can come; with 200 the last slice was sealed
// and handed out while packing, and its session closes the stream.
class MergeUploadPieceCountTest : public MergeUploadManagerTest, public ::testing::WithParamInterface<int> {};

TEST_P(MergeUploadPieceCountTest, SlicesSealedByTheirPieceCountGoAndTheStreamClosesOnce) {
  const int files = GetParam();
  const fs::path data = dir.path() / "many";
  for (int i = 0; i < files; ++i) WriteBytes(data / ("m" + std::to_string(i)), 4096);
  options->uss = 2 * 1024 * 1024;
  auto stream = Stream(server.server->url());
  auto manager = Job(server.server->url(), {data}, stream);
  manager->errorReportCallback = {};
  ASSERT_TRUE(manager->Start(false, true));
  manager->Join();
  ASSERT_EQ(Events(), std::vector<std::string>{"complete"}) << WholeJobLog(*manager);
  const auto sends = LogLinesOf(server, "attachFile");
  const int slices = (files + CMergeUploadFileInfo::kMaxPiecesPerSlice - 1) / CMergeUploadFileInfo::kMaxPiecesPerSlice;
  ASSERT_EQ(sends.size(), static_cast<size_t>(slices));
  // Slices shorter than the slice size still get parts of their own, and
  // the close names each with the ETag its attachFile got.
  std::set<std::string> indexes, expected;
  for (const auto& send : sends) indexes.insert(LoggedFieldValue(send, "_index"));
  for (int i = 1; i <= slices; ++i) expected.insert(std::to_string(i));
  EXPECT_EQ(indexes, expected);
  const auto closes = LogLinesOf(server, "attachFileCompleted");
  ASSERT_EQ(closes.size(), 1u);
  const std::string parts = LoggedFieldValue(closes[0], "_partETags");
  for (int i = 1; i <= slices; ++i)
    EXPECT_NE(parts.find("\"index\":" + std::to_string(i) + ","), std::string::npos) << parts;
  EXPECT_EQ(completed["merged.stream"], 1);
  for (int i = 0; i < files; ++i) {
    const std::string name = "m" + std::to_string(i);
    EXPECT_EQ(completed[name], 1) << name;
    if (i % 49 == 0) {
      EXPECT_EQ(ServerFile(name), ReadFile(data / name));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(LastSliceOpenOrSealed, MergeUploadPieceCountTest, ::testing::Values(250, 200));

}  // namespace
