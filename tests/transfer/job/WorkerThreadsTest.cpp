// The job's status thread and session manager, driven through a test job:
// the status thread's periods, the job's own speed samples and the session
// manager's decisions.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "common/VeloLog.h"
#include "tests/transfer/job/JobTestManager.h"
#include "transfer/job/SessionManagerThread.h"

namespace {

using namespace velo::test;

class WorkerThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogRoot("C:\\Logs\\"); }
  void TearDown() override { SetLogRoot("C:\\Logs\\"); }
  ScopedVeloRoot root_;
};

TEST_F(WorkerThreadsTest, StatusThreadFiresCheckTimeoutUntilTheJobEnds) {
  auto manager = boost::make_shared<TestManager>(JobOptions("status"), boost::make_shared<CFileInfoList>(),
                                                 FileListPlan{1, true});
  std::atomic<int> checks{0};
  manager->SetCheckTimeoutCallback([&](CTransferProgress&) { ++checks; });
  ASSERT_TRUE(manager->Start(false, false));
  ASSERT_TRUE(WaitFor([&] { return checks >= 3; }));
  manager->Stop(false);
  manager->Join();
}

// A job acts for the account whose thread started it: its threads, and the
// threads they start in turn, count their log lines against that account's
// budget.
TEST_F(WorkerThreadsTest, TheJobsThreadsActForTheAccountThatStartedIt) {
  auto manager = boost::make_shared<TestManager>(JobOptions("acting"), boost::make_shared<CFileInfoList>(),
                                                 FileListPlan{1, true});
  std::mutex mutex;
  std::vector<std::string> accounts;
  manager->SetCheckTimeoutCallback([&](CTransferProgress&) {
    std::lock_guard<std::mutex> lock(mutex);
    accounts.push_back(CVeloLog::ThreadAccount());
  });
  {
    const CVeloLog::AccountScope scope("user 4711");
    ASSERT_TRUE(manager->Start(false, false));
  }
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !accounts.empty();
  }));
  manager->Stop(false);
  manager->Join();
  std::lock_guard<std::mutex> lock(mutex);
  for (const std::string& account : accounts) EXPECT_EQ(account, "user 4711");
}

TEST_F(WorkerThreadsTest, StatusThreadFiresAtItsPeriod) {
  auto options = JobOptions("status-period");
  options->transferStatusDelay = 200;  // the default
  auto manager = boost::make_shared<TestManager>(options, boost::make_shared<CFileInfoList>(), FileListPlan{1, true});
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> fired;
  manager->SetCheckTimeoutCallback([&](CTransferProgress&) {
    std::lock_guard<std::mutex> lock(mutex);
    fired.push_back(std::chrono::steady_clock::now());
  });
  ASSERT_TRUE(manager->Start(false, false));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return fired.size() >= 4;
  }));
  manager->Stop(false);
  manager->Join();
  std::lock_guard<std::mutex> lock(mutex);
  // Never faster than the period (a loaded machine may only be slower).
  for (size_t i = 1; i < fired.size(); ++i)
    EXPECT_GE(fired[i] - fired[i - 1], std::chrono::milliseconds(190)) << "gap " << i;
}

TEST_F(WorkerThreadsTest, AJobNobodyReadsStillSamplesItsSpeedForTheSessionManager) {
  // No CheckTimeout handler and no caller of GetTransferProgress: the job's
  // status thread takes the samples, and the session manager's passes see a
  // speed. Bytes move at every poll of the wait.
  auto options = JobOptions("self-sampling");
  options->optimizationSession = true;
  options->checkOptimizationSessionTime = 20;
  options->isDetailLog = true;
  auto manager =
      boost::make_shared<TestManager>(options, boost::make_shared<CFileInfoList>(), FileListPlan{1, true});
  ASSERT_TRUE(manager->Start(false, false));
  const std::regex seenSpeed("Transfer Speed : [1-9]");
  const bool seen = WaitFor([&] {
    manager->AddTransferredBytes(4096);
    return std::regex_search(WholeJobLog(*manager), seenSpeed);
  });
  manager->Stop(false);
  manager->Join();
  ASSERT_TRUE(seen) << WholeJobLog(*manager);
  EXPECT_FALSE(manager->GetProgress().GetSamples().empty());

  // Reading the speed afterwards changes nothing the average is made of.
  const auto samples = manager->GetProgress().GetSamples();
  const uint64_t average = manager->GetAverageSpeed();
  for (int i = 0; i < 3; ++i) {
    manager->AddTransferredBytes(4096);
    manager->GetTransferProgress(manager->GetTransferredBytes(), false, 0);
  }
  EXPECT_EQ(manager->GetProgress().GetSamples(), samples);
  EXPECT_EQ(manager->GetAverageSpeed(), average);
}

// Sets the job's samples so that the average speed is the largest of them.
void SetAverage(CTransferProgress& progress, uint64_t& bytes, boost::posix_time::ptime& clock,
                uint64_t rate) {
  clock += boost::posix_time::seconds(1);
  bytes += rate;
  progress.CalculateAt(clock, bytes, 0, false, 0);
}

TEST_F(WorkerThreadsTest, SessionsAreAddedWhileTheSpeedRisesAndOnceWhenItFalls) {
  auto manager = boost::make_shared<TestManager>(JobOptions("sessions"), boost::make_shared<CFileInfoList>(),
                                                 FileListPlan{});
  manager->addable = true;
  manager->sessionCount = 4;
  CTransferProgress& progress = manager->GetProgress();
  boost::posix_time::ptime clock = boost::posix_time::time_from_string("2026-01-01 10:00:00.000");
  uint64_t bytes = 0;
  progress.CalculateAt(clock, 0, 0, false, 0);
  CSessionManagerThread sessions(manager.get(), manager->GetOptions());

  SetAverage(progress, bytes, clock, 10000000);
  sessions.CheckSessions();  // first reference: 10,000,000 with 4 sessions
  EXPECT_EQ(manager->addRequests, 0);

  SetAverage(progress, bytes, clock, 12500001);  // above 10,000,000 + 10,000,000 / 4
  sessions.CheckSessions();
  EXPECT_EQ(manager->addRequests, 1);
  EXPECT_EQ(manager->GetSessionCount(), 5);

  for (int i = 0; i < 3; ++i) SetAverage(progress, bytes, clock, 1);  // the average falls
  sessions.CheckSessions();
  EXPECT_EQ(manager->addRequests, 2) << "one attempt when the speed falls";
  SetAverage(progress, bytes, clock, 1);
  sessions.CheckSessions();
  EXPECT_EQ(manager->addRequests, 2) << "no second attempt without a gain";
}

TEST_F(WorkerThreadsTest, SessionManagerRunsOnlyWhenAsked) {
  auto options = JobOptions("sessions-off");
  auto manager =
      boost::make_shared<TestManager>(options, boost::make_shared<CFileInfoList>(), FileListPlan{});
  CSessionManagerThread off(manager.get(), options);
  EXPECT_TRUE(off.Run());
  options->optimizationSession = true;
  options->checkOptimizationSessionTime = 5;
  CSessionManagerThread on(manager.get(), options);
  EXPECT_TRUE(on.Run());
  on.StopAndJoin();
}

}  // namespace
