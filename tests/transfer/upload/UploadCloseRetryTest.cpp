// Whole upload jobs, plain and merged, against a transfer server that
// refuses every close (attachFileCompleted): without an error handler the
// job fails at the first refusal and asks nothing more; with a handler that
// lets the file go on, the close goes again once per retry delay; a stop or
// a failure elsewhere in the job ends the pause at once.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "tests/support/TestSupport.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "tests/transfer/job/JobStory.h"
#include "tests/transfer/job/JobTestManager.h"
#include "tests/transfer/upload/UploadJobHarness.h"
#include "transfer/model/AdditionFileInfo.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/MergeUploadFileInfo.h"
#include "transfer/upload/MergeUploadManagerThread.h"
#include "transfer/upload/UploadManagerThread.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Kind { kPlain, kMerged };

const char* KindName(Kind kind) { return kind == Kind::kPlain ? "plain" : "merged"; }

class UploadCloseRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogRoot("C:\\Logs\\");
    SmallSliceJobOptions(*options, 16 * 1024, 2);
    std::string why;
    ASSERT_TRUE(server.server->SetFaults(R"({"rules":[{"action":"attachFileCompleted","code":6}]})", why)) << why;
  }
  void TearDown() override { SetLogRoot("C:\\Logs\\"); }

  // A job of two small files; handler: whether the page has an error
  // handler, which then lets every failed file go on.
  boost::shared_ptr<CTransferManagerBaseThread> Job(Kind kind, bool handler) {
    // Each job its own transfer on the server, its own list and queue.
    const std::string job = "close-retry-" + std::to_string(++jobs);
    options->transferId = job;
    options->resumeInfoPath = Utf8ToWide((dir.path() / job / "resume").string());
    fileList = boost::make_shared<CFileInfoList>();
    queue = boost::make_shared<CAdditionFileInfoQueue>();
    const std::string url = server.server->url();
    options->SetTransferServers(Utf8ToWide(url));
    const fs::path data = dir.path() / job;
    for (const char* name : {"one.bin", "two.bin"}) {
      WriteBytes(data / name, 20000);
      auto record = boost::make_shared<CAdditionUploadFileInfo>();
      record->url = Utf8ToWide(url);
      record->path = Utf8ToWide((data / name).string());
      queue->Push(record);
    }
    auto end = boost::make_shared<CAdditionUploadFileInfo>();
    end->isEndOfList = true;
    queue->Push(end);

    boost::shared_ptr<CTransferManagerBaseThread> manager;
    if (kind == Kind::kPlain) {
      manager = boost::make_shared<CUploadManagerThread>(options, fileList, queue, nullptr);
    } else {
      auto stream = boost::make_shared<CMergeUploadFileInfo>();
      stream->SetUniqueId("merge-stream");
      stream->SetUrl(Utf8ToWide(url));
      stream->SetFileName(L"merged.stream");
      stream->SetFilePath(Utf8ToWide((data / "merged.stream").string()));
      stream->SetFileSize(0);
      manager = boost::make_shared<CMergeUploadManagerThread>(stream, options, fileList, queue, nullptr);
    }
    if (handler) {
      manager->errorReportCallback = [this](TransferErrorInfo& error) {
        story.AddError(error);
        ++reports;
        return true;
      };
      manager->SetErrorStop(true);
    }
    manager->SetTransferCompleteCallback([this] { story.Add("complete"); });
    manager->SetTransferErrorCallback([this] { story.Add("error"); });
    manager->SetTransferCancelCallback([this] { story.Add("cancel"); });
    return manager;
  }

  std::vector<std::string> Closes() { return LogLinesOf(server, "attachFileCompleted"); }

  // No file (or stream) of the closes from the first'th on was asked twice.
  void ExpectEachClosedOnce(size_t first) {
    const auto lines = Closes();
    std::vector<std::string> keys;
    for (size_t i = first; i < lines.size(); ++i) {
      const std::string key = LoggedFieldValue(lines[i], "_fileId");
      EXPECT_EQ(std::count(keys.begin(), keys.end(), key), 0) << key << " was closed twice";
      keys.push_back(key);
    }
    EXPECT_FALSE(keys.empty());
  }

  // When the server logged the request (milliseconds).
  static int64_t LoggedTime(const std::string& line) {
    const std::string key = "\"time\":";
    const size_t at = line.find(key);
    return at == std::string::npos ? -1 : std::stoll(line.substr(at + key.size()));
  }

  ScopedVeloRoot root_;
  TempDir dir;
  ServerUnderTest server;
  boost::shared_ptr<CPropertyDataBase> options = boost::make_shared<CPropertyDataBase>();
  boost::shared_ptr<CFileInfoList> fileList = boost::make_shared<CFileInfoList>();
  boost::shared_ptr<CAdditionFileInfoQueue> queue = boost::make_shared<CAdditionFileInfoQueue>();
  JobStory story;
  std::atomic<int> reports{0};
  int jobs = 0;
};

// Without a handler the refusal is the job's error: no close follows it.
TEST_F(UploadCloseRetryTest, AJobWithoutErrorHandlerFailsAtTheFirstRefusedClose) {
  for (const Kind kind : {Kind::kPlain, Kind::kMerged}) {
    SCOPED_TRACE(KindName(kind));
    const size_t before = Closes().size();
    auto manager = Job(kind, false);
    ASSERT_TRUE(manager->Start(false, true));
    ASSERT_TRUE(FinishesWithin([&] { manager->Join(); }, 60s)) << WholeJobLog(*manager);
    EXPECT_TRUE(story.Has("error")) << WholeJobLog(*manager);
    EXPECT_EQ(manager->GetErrorInfo().code, 60006);
    ExpectEachClosedOnce(before);
    story.Reset();
  }
}

// With a handler that lets the file go on, each refused close is asked
// again only after the job's retry delay.
TEST_F(UploadCloseRetryTest, ARefusedCloseGoesAgainOncePerRetryDelay) {
  options->retryTransferDelay = 1;
  for (const Kind kind : {Kind::kPlain, Kind::kMerged}) {
    SCOPED_TRACE(KindName(kind));
    const size_t before = Closes().size();
    auto manager = Job(kind, true);
    ASSERT_TRUE(manager->Start(false, true));
    // Three closes of one file: the plain job's first file, or the stream.
    const std::string firstKey = [&] {
      if (!WaitUntil([&] { return Closes().size() >= before + 1; }, 60s)) return std::string();
      return LoggedFieldValue(Closes()[before], "_fileId");
    }();
    ASSERT_FALSE(firstKey.empty()) << WholeJobLog(*manager);
    const auto closesOfFirst = [&] {
      std::vector<std::string> lines;
      for (const auto& line : Closes())
        if (LoggedFieldValue(line, "_fileId") == firstKey) lines.push_back(line);
      return lines;
    };
    ASSERT_TRUE(WaitUntil([&] { return closesOfFirst().size() >= 3; }, 60s)) << WholeJobLog(*manager);
    manager->Stop(false);
    ASSERT_TRUE(FinishesWithin([&] { manager->Join(); }, 60s));
    EXPECT_TRUE(story.Has("cancel"));
    EXPECT_FALSE(story.Has("complete"));

    const auto lines = closesOfFirst();
    for (size_t i = 1; i < lines.size(); ++i)
      EXPECT_GE(LoggedTime(lines[i]) - LoggedTime(lines[i - 1]), 900) << "close " << i << " came without a pause";
    for (const auto& error : story.Errors()) EXPECT_EQ(error.code, 60006);
    story.Reset();
  }
}

struct EndCase {
  const char* name;
  Kind kind;
  bool fail;  // the job fails elsewhere; else it is stopped
};

// A pause far longer than the test may take ends with the job.
TEST_F(UploadCloseRetryTest, TheEndOfTheJobEndsThePauseAtOnce) {
  options->retryTransferDelay = 3600;
  const EndCase cases[] = {
      {"plain, stopped", Kind::kPlain, false},
      {"plain, failed elsewhere", Kind::kPlain, true},
      {"merged, stopped", Kind::kMerged, false},
      {"merged, failed elsewhere", Kind::kMerged, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports = 0;
    const size_t before = Closes().size();
    auto manager = Job(c.kind, true);
    ASSERT_TRUE(manager->Start(false, true));
    // The refusal was reported: its pause follows.
    ASSERT_TRUE(WaitUntil([&] { return reports.load() >= 1; }, 60s)) << WholeJobLog(*manager);
    if (c.fail) {
      TransferErrorInfo failure(options->retryTransferCount, options->retryTransferDelay);
      failure.SetType(L"Runtime");
      failure.SetCode(12345);
      manager->SetErrorInfo(failure);
    } else {
      manager->Stop(false);
    }
    ASSERT_TRUE(FinishesWithin([&] { manager->Join(); }, 60s)) << "the pause outlived the job";
    EXPECT_TRUE(story.Has(c.fail ? "error" : "cancel"));
    if (c.fail) {
      EXPECT_EQ(manager->GetErrorInfo().code, 12345);
    }
    ExpectEachClosedOnce(before);
    story.Reset();
  }
}

}  // namespace
