// Command uploads run by the activation manager against the fake transfer
// server: a whole job, a second start of a running one, a pause kept in the
// transfer state store and resumed by a new process or in this one, and
// failed slice posts that the thread's error handler lets the job retry.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/PropertyDataBase.h"
#include "page/upload/ActivateTransferThread.h"
#include "testkit/transfer/PeerCipher.h"
#include "tests/page/ActivateTestSupport.h"
#include "transfer/job/TransferManagerBaseThread.h"

namespace {

using namespace velo::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint64_t kSliceSize = 262144;
constexpr int kSessions = 2;

class ActivateUploadJobTest : public ::testing::Test {
 protected:
  std::optional<velo::testkit::FileReport> Report(const std::string& transferId, const std::string& name) {
    return server.server->FileReportOf(transferId, "", name);
  }
  uint64_t Held(const std::string& transferId, const std::string& name) {
    const auto report = Report(transferId, name);
    return report ? report->heldBytes : 0;
  }
  void ExpectArrivedWhole(const std::string& transferId, const fs::path& source) {
    const std::string name = source.filename().string();
    const auto report = Report(transferId, name);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->completed);
    EXPECT_EQ(velo::testkit::Sha256Hex(ReadFile(server.server->FilePath(transferId, "", name))),
              velo::testkit::Sha256Hex(ReadFile(source)));
  }
  // Every slice from the middle of the file on is read at 16 KiB/s, so a
  // run reaches a third of the file quickly and cannot end soon after.
  void SlowSecondHalf(uint64_t size) {
    std::string rules;
    for (uint64_t offset = size / 2; offset < size; offset += kSliceSize)
      rules += std::string(rules.empty() ? "" : ",") + R"({"action":"attachFile","offset":)" +
               std::to_string(offset) + R"(,"rateBytesPerSecond":16384})";
    std::string why;
    ASSERT_TRUE(server.server->SetFaults(R"({"rules":[)" + rules + "]}", why)) << why;
  }
  void ClearFaults() {
    std::string why;
    ASSERT_TRUE(server.server->SetFaults(R"({"rules":[]})", why)) << why;
  }
  // Starts the upload and pauses it once the server holds a third of it;
  // the thread stays registered, not running, its request stored with
  // isStopRetry.
  boost::shared_ptr<CActivateTransferThread> RunAndPause(const std::string& transferId, const fs::path& source,
                                                         uint64_t size) {
    SlowSecondHalf(size);
    const auto info = UploadRequest(transferId, server.server->url(), FilesOf(source), kSliceSize);
    EXPECT_TRUE(info);
    if (!info) return {};
    env.manager->PushUpload(info);
    const std::string name = source.filename().string();
    EXPECT_TRUE(WaitUntil([&] { return Held(transferId, name) >= size / 3; }, 120s));
    env.manager->PushUploadPause(info);
    const auto thread = env.manager->FindUploadThread(transferId);
    EXPECT_TRUE(thread);
    if (!thread) return {};
    EXPECT_TRUE(WaitUntil([&] { return thread->IsPauseRequested() && !thread->IsRunning(); }, 30s));
    EXPECT_TRUE(env.Drain());
    EXPECT_TRUE(env.manager->HasUploadThread(transferId));
    const auto stored = env.store->SelectTransferInfo(transferId);
    EXPECT_TRUE(stored);
    if (stored) {
      EXPECT_EQ(stored->transferInfoType, TRANSFER_INFO_UPLOAD);
      EXPECT_TRUE(stored->isStopRetry);
    }
    EXPECT_LT(Held(transferId, name), size);
    return thread;
  }
  // Only slices the server held in part at the pause came twice.
  void ExpectOnlyTheMissingSlicesSent(const std::string& transferId, const std::string& name, uint64_t size) {
    const auto report = Report(transferId, name);
    ASSERT_TRUE(report);
    EXPECT_LT(report->counters.bytesReceivedTwice, kSessions * kSliceSize);
    EXPECT_LT(report->counters.bytesReceived, size + kSessions * kSliceSize);
  }

  ActivateEnvironment env;
  ServerUnderTest server{VerifyingServer()};
};

TEST_F(ActivateUploadJobTest, CommandUploadArrivesWholeAndASecondStartIsIgnored) {
  const fs::path source = env.root.path() / "whole.bin";
  const fs::path other = env.root.path() / "other.bin";
  WriteFile(source, RandomText(3 * 1024 * 1024 + 123, 11));
  WriteFile(other, RandomText(1000, 12));
  // The first slice is answered late, so the job still runs when the second
  // start comes.
  std::string why;
  ASSERT_TRUE(server.server->SetFaults(R"({"rules":[{"action":"attachFile","nth":[1],"delayMs":1500}]})", why))
      << why;
  const auto first = UploadRequest("whole", server.server->url(), FilesOf(source));
  const auto second = UploadRequest("whole", server.server->url(), FilesOf(other));
  ASSERT_TRUE(first && second);
  env.manager->PushUpload(first);
  env.manager->PushUpload(second);
  ASSERT_TRUE(env.Drain());
  const auto thread = env.manager->FindUploadThread("whole");
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->GetTransferInfo(), first);

  ASSERT_TRUE(WaitUntil([&] { return !env.manager->HasUploadThread("whole"); }, 120s));
  ExpectArrivedWhole("whole", source);
  EXPECT_FALSE(Report("whole", "other.bin"));
  // The job's own row and options were kept while it ran.
  EXPECT_EQ(thread->GetPropertyData()->transferId, "whole");
  // The job options carry the transfer's first run, for its start report.
  EXPECT_FALSE(first->firstTransferTime.is_not_a_date_time());
  EXPECT_EQ(thread->GetPropertyData()->firstTransferTime, first->firstTransferTime);
  EXPECT_FALSE(thread->IsRunning());
}

TEST_F(ActivateUploadJobTest, PausedUploadIsResumedFromTheStoreByANewProcess) {
  constexpr uint64_t kSize = 8ull * 1024 * 1024;
  const fs::path source = env.root.path() / "paused.bin";
  WriteFile(source, RandomText(kSize, 21));
  ASSERT_TRUE(RunAndPause("paused", source, kSize));
  ClearFaults();

  // Another process of the agent on the same root resumes it by its id.
  ScopedEnvironment verifyKey("VELO_VERIFY_KEY", kVerifyKey);
  const ProcessResult resumed = RunProcess(BinDir() / "activate_resume_driver", {"paused"});
  EXPECT_EQ(resumed.exitCode, 0) << resumed.output;
  EXPECT_NE(resumed.output.find("resume 1 isRetryTransfer 1"), std::string::npos) << resumed.output;
  ExpectArrivedWhole("paused", source);
  ExpectOnlyTheMissingSlicesSent("paused", "paused.bin", kSize);
}

TEST_F(ActivateUploadJobTest, PausedUploadIsResumedInTheSameProcess) {
  constexpr uint64_t kSize = 4ull * 1024 * 1024;
  const fs::path source = env.root.path() / "again.bin";
  WriteFile(source, RandomText(kSize, 22));
  const auto thread = RunAndPause("again", source, kSize);
  ASSERT_TRUE(thread);
  ClearFaults();

  env.manager->PushUploadResume(boost::make_shared<CTransferBaseInfo>("again"));
  ASSERT_TRUE(WaitUntil([&] { return !env.manager->HasUploadThread("again"); }, 120s));
  EXPECT_TRUE(thread->GetTransferInfo()->resume);
  EXPECT_TRUE(thread->GetTransferInfo()->isRetryTransfer);
  ExpectArrivedWhole("again", source);
  ExpectOnlyTheMissingSlicesSent("again", "again.bin", kSize);
}

TEST_F(ActivateUploadJobTest, AResumeOfAnUnknownOrNonUploadTransferStartsNothing) {
  // Stored as a download: not an upload to resume.
  ASSERT_TRUE(env.store->ReplaceTransferBaseInfo(DownloadRequest("stored-download")));
  env.manager->PushUploadResume(boost::make_shared<CTransferBaseInfo>("stored-download"));
  env.manager->PushUploadResume(boost::make_shared<CTransferBaseInfo>("never-stored"));
  ASSERT_TRUE(env.Drain());
  EXPECT_FALSE(env.manager->HasUploadThread("stored-download"));
  EXPECT_FALSE(env.manager->HasUploadThread("never-stored"));
}

TEST_F(ActivateUploadJobTest, SlicePostsThatFailThreeTimesStillGiveTheWholeFile) {
  const fs::path source = env.root.path() / "flaky.bin";
  WriteFile(source, RandomText(2 * 1024 * 1024 + 7, 31));
  std::string why;
  ASSERT_TRUE(server.server->SetFaults(
      R"({"rules":[{"action":"attachFile","nth":[1,2,3],"status":503,"body":"busy"}]})", why))
      << why;
  const auto info = UploadRequest("flaky", server.server->url(), FilesOf(source), kSliceSize,
                                  R"(,"retryCount":5,"retryDelay":0)");
  ASSERT_TRUE(info);
  env.manager->PushUpload(info);
  ASSERT_TRUE(env.Drain());
  ASSERT_TRUE(WaitUntil([&] { return !env.manager->HasUploadThread("flaky"); }, 120s));
  ExpectArrivedWhole("flaky", source);
}

TEST_F(ActivateUploadJobTest, AFileListThatCannotBeBuiltErasesTheThread) {
  const struct {
    const char* id;
    const char* extra;
  } cases[] = {{"no-server", ""}, {"files-not-array", ""}, {"compressed", R"(,"isCompress":true)"}};
  for (const auto& c : cases) {
    const std::string url = std::string(c.id) == "no-server" ? "" : server.server->url();
    const std::string files = std::string(c.id) == "files-not-array" ? R"({"a":1})" : "[\"/nonexistent\"]";
    const auto info = UploadRequest(c.id, url, files, kSliceSize, c.extra);
    ASSERT_TRUE(info) << c.id;
    env.manager->PushUpload(info);
  }
  for (const auto& c : cases)
    EXPECT_TRUE(WaitUntil([&] { return !env.manager->HasUploadThread(c.id); }, 30s)) << c.id;
  for (const auto& line : server.LogLines()) EXPECT_EQ(line.find(R"("action":"getFileInfo")"), std::string::npos) << line;
}

// The error handler of the job, case by case: which reports let the job go
// on, which are counted against the retry limit, and the stop-retry flag
// that keeps the transfer from the retry scheduler.
struct SocketErrorCase {
  const char* name;
  int limit;           // the record's retry limit
  int interval;        // its retry interval in seconds
  bool retryable;      // first flag
  bool stopRetry;      // fourth flag
  int countedBefore;   // errors counted just before (interval 0)
  int countAfter;
  bool storesStopRetry;
};

void PrintTo(const SocketErrorCase& c, std::ostream* out) { *out << c.name; }

class SocketError : public ::testing::TestWithParam<SocketErrorCase> {
 protected:
  ActivateEnvironment env;
};

TEST_P(SocketError, CountsAndDecides) {
  const SocketErrorCase& c = GetParam();
  const auto info = UploadRequest("socket-error", "http://127.0.0.1:9/", "[]");
  ASSERT_TRUE(info);
  CActivateTransferThread thread(info);
  for (int i = 0; i < c.countedBefore; ++i) {
    TransferErrorInfo earlier(100, 0);
    ASSERT_TRUE(thread.OnSocketError(earlier));
  }
  ASSERT_EQ(thread.GetSocketErrorCount(), c.countedBefore);

  TransferErrorInfo error(c.limit, c.interval);
  error.flag1 = c.retryable;
  error.flag4 = c.stopRetry;
  EXPECT_TRUE(thread.OnSocketError(error));
  EXPECT_EQ(thread.GetSocketErrorCount(), c.countAfter);
  EXPECT_EQ(info->isStopRetry, c.storesStopRetry);
  EXPECT_EQ(info->retryTransferCount, c.storesStopRetry ? 999999 : 0);
  const auto stored = env.store->SelectTransferInfo("socket-error");
  EXPECT_EQ(bool(stored), c.storesStopRetry);
  if (stored) {
    EXPECT_TRUE(stored->isStopRetry);
    EXPECT_EQ(stored->retryTransferCount, 999999);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SocketError,
    ::testing::Values(SocketErrorCase{"FirstErrorCounts", 10, 5, true, false, 0, 1, false},
                      SocketErrorCase{"WithinTheIntervalNotCounted", 10, 5, true, false, 1, 1, false},
                      SocketErrorCase{"AfterTheIntervalCounted", 10, 0, true, false, 1, 2, false},
                      SocketErrorCase{"LimitEqualToCountGoesOn", 2, 0, true, false, 2, 3, false},
                      SocketErrorCase{"LimitBelowCountLetsTheErrorStand", 1, 0, true, false, 2, 2, false},
                      SocketErrorCase{"NotRetryable", 10, 0, false, false, 0, 0, false},
                      SocketErrorCase{"StopRetryFlagStored", 10, 0, false, true, 0, 0, true},
                      SocketErrorCase{"StopRetryPastTheLimit", 1, 0, true, true, 2, 2, true}),
    [](const ::testing::TestParamInfo<SocketErrorCase>& info) { return std::string(info.param.name); });

TEST_F(ActivateUploadJobTest, ASecondSocketErrorDuringOneAnswersFalse) {
  const auto info = UploadRequest("during", server.server->url(), "[]");
  ASSERT_TRUE(info);
  CActivateTransferThread thread(info);
  ASSERT_TRUE(thread.SetSocketErrorRetrying(true));
  TransferErrorInfo error(10, 0);
  EXPECT_FALSE(thread.OnSocketError(error));
  EXPECT_EQ(thread.GetSocketErrorCount(), 0);
  EXPECT_FALSE(thread.SetSocketErrorRetrying(false));
  EXPECT_TRUE(thread.OnSocketError(error));
  EXPECT_EQ(thread.GetSocketErrorCount(), 1);
}

}  // namespace
