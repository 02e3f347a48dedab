// Whole jobs through the real manager base with test workers: the log on
// disk, the owner's callbacks in order, MFT reports, stops at each stage and
// the first-error rule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/StringConvert.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "tests/transfer/job/JobTestManager.h"
#include "transfer/job/MFTTransferInfo.h"
#include "transfer/model/FileInfoList.h"

namespace {

using namespace velo::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A test builds a manager with Make, starts it, steers it from the test thread where needed, and
// joins it before reading Events and the log. Reading before the join would race with the job
// thread, which still adds to both.
class TransferManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogRoot("C:\\Logs\\"); }
  void TearDown() override { SetLogRoot("C:\\Logs\\"); }

  // A log that was not written reads as an empty string, so a test that expects text fails on its
  // own message. Checks that text is absent would pass on it, and need a positive check beside
  // them.
  std::string JobLog(const std::string& id, const char* kind) const {
    const fs::path file = root_.path() / "Logs" / "VELOTRA" / id / TodayLogName(kind);
    return fs::exists(file) ? ReadFile(file) : std::string();
  }
  // The search moves on by one character after a hit, so overlapping hits count: "aa" is found
  // twice in "aaa".
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // Events are hooked before the manager is handed out, so nothing from Start onward is missed.
  // The tests that stop or fail a running job pass a plan whose second value is true; the job that
  // must complete by itself passes false.
  boost::shared_ptr<TestManager> Make(const std::string& id, FileListPlan plan) {
    auto manager = boost::make_shared<TestManager>(JobOptions(id), boost::make_shared<CFileInfoList>(), plan);
    manager->HookEvents();
    return manager;
  }

  ScopedVeloRoot root_;
};

TEST_F(TransferManagerTest, ThreeListedFilesCompleteTheJob) {
  auto manager = Make("job-complete", {3, false});
  ASSERT_TRUE(manager->Start(false, true));
  manager->Join();

  const std::string log = JobLog("job-complete", "BASIC");
  EXPECT_NE(log.find("WaitTransferCompleted : 3 - 3 - true"), std::string::npos) << log;
  EXPECT_NE(log.find("Upload Transfer Completed"), std::string::npos);
  EXPECT_NE(log.find("Upload End"), std::string::npos);
  // The whole list is compared, so an extra, repeated or swapped event fails as well as a missing
  // one. The number after MFT is the transfer status reported: 2 for a completed job, 3 cancelled,
  // 4 paused, 5 in error.
  const std::vector<std::wstring> expected = {L"GetServerInfo", L"MFT 2", L"TransferComplete", L"TransferEnd",
                                              L"SendTransferCompleted complete"};
  EXPECT_EQ(manager->Events(), expected);
  EXPECT_EQ(manager->GetSessionCount(), 0);
}

TEST_F(TransferManagerTest, PauseDuringTheWaitReportsPauseAfterTheEnd) {
  auto manager = Make("job-pause", {1, true});
  ASSERT_TRUE(manager->Start(false, true));
  // The file is counted and both sessions are up before the pause, so it lands in the wait for
  // completion. An earlier stop takes another path and leaves a different event list.
  ASSERT_TRUE(WaitFor([&] { return manager->GetTotalFileCount() == 1 && manager->GetSessionCount() == 2; }));
  manager->Stop(true);
  manager->Join();

  EXPECT_TRUE(manager->IsPause());
  // A pause sets the cancel mark too, so code that tells a pause from a cancel has to ask IsPause.
  EXPECT_TRUE(manager->IsCancel());
  const std::vector<std::wstring> expected = {L"GetServerInfo", L"MFT 4", L"TransferEnd", L"TransferPause",
                                              L"SendTransferCompleted pause"};
  EXPECT_EQ(manager->Events(), expected);
  EXPECT_NE(JobLog("job-pause", "BASIC").find("Upload Pause"), std::string::npos);
}

TEST_F(TransferManagerTest, StopBeforeStartEndsCancelledWithoutWorkers) {
  auto manager = Make("job-early-stop", {2, false});
  // The manager has to remember this stop. Start still returns true, and the job thread then ends
  // by itself with a single event, without handshake, MFT report or TransferEnd.
  manager->Stop(false);
  ASSERT_TRUE(manager->Start(false, true));
  manager->Join();

  const std::vector<std::wstring> expected = {L"TransferCancel"};
  EXPECT_EQ(manager->Events(), expected);
  EXPECT_FALSE(manager->GetScheduleThread());
  EXPECT_FALSE(manager->GetFileInfoThread());
}

TEST_F(TransferManagerTest, StopWhileTheRunWaitsForItsFirstFile) {
  // The plan lists no file, so the job stays at the point where it waits for the first one.
  auto manager = Make("job-first-file", {0, true});
  ASSERT_TRUE(manager->Start(false, false));
  // The file-list thread exists once the run is past its first stop check. Stopping sooner could
  // give the shorter event list of a job stopped before its start.
  ASSERT_TRUE(WaitFor([&] { return manager->GetFileInfoThread() != nullptr; }));
  // Stop is called on another thread because it could itself block on the waiting run; the test
  // thread keeps the time limit.
  auto stopped = std::async(std::launch::async, [&] { manager->Stop(false); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  manager->Join();
  // No handshake on a job stopped before its first file.
  const std::vector<std::wstring> expected = {L"MFT 3", L"TransferCancel", L"SendTransferCompleted cancel"};
  EXPECT_EQ(manager->Events(), expected);
}

// A manager whose handshake is the real one, to the fake transfer server.
class HandshakeManager : public TestManager {
 public:
  using TestManager::TestManager;
  // The qualified call skips TestManager's own handshake and sends the real request. The event is
  // recorded first, so it stands ahead of whatever a stop during the handshake brings about.
  bool GetServerInfo(TransferErrorInfo& error) override {
    Record(L"GetServerInfo");
    return CTransferManagerBaseThread::GetServerInfo(error);
  }
};

// Both handlers call Stop on the job thread itself. If Stop waited for that thread, or took a lock
// its caller holds, the call would not return, and the limited join below would report it.
TEST_F(TransferManagerTest, AHandlerThatStopsTheJobDuringItsStartDoesNotDeadlock) {
  // The owner's proxy look-up (asked by the handshake) and its MFT handler
  // (given the start report) run on the job thread before the workers
  // start; either may stop the job. The job then ends cancelled without
  // starting a worker.
  struct Case {
    const char* where;
    bool fromProxyLookup;
  };
  for (const Case c : {Case{"proxy look-up", true}, Case{"MFT start report", false}}) {
    SCOPED_TRACE(c.where);
    // A new server for each case starts its request count at zero, so the check for exactly one
    // handshake needs no difference.
    ServerUnderTest peer;
    const std::string id = std::string("job-stop-in-start-") + (c.fromProxyLookup ? "proxy" : "mft");
    auto options = JobOptions(id);
    options->SetTransferServers(Utf8ToWide(peer.server->url()));
    // With useProxy set the handshake asks proxyLookupCallback before it sends, which is what
    // brings the first case's handler into play.
    options->useProxy = c.fromProxyLookup;
    auto manager = boost::make_shared<HandshakeManager>(options, boost::make_shared<CFileInfoList>(),
                                                        FileListPlan{1, true});
    manager->HookEvents();
    std::atomic<int> stops{0};
    if (c.fromProxyLookup) {
      manager->proxyLookupCallback = [&](const std::wstring&) {
        ++stops;
        manager->Stop(false);
        // An empty proxy list, together with the stop, still lets the handshake under way go out;
        // the server's count of 1 shows it.
        return std::vector<std::wstring>{};
      };
    } else {
      // This handler stands in for the one HookEvents set, so it has to record the status reports
      // itself, or "MFT 3" would be missing from the events.
      manager->SetMFTReportCallback([&](boost::shared_ptr<CMFTTransferInfo> message) {
        // The start report alone triggers the stop. Stopping on the later status report as well
        // would raise the count above 1.
        if (boost::dynamic_pointer_cast<CMFTStartTransferInfo>(message)) {
          ++stops;
          manager->Stop(false);
        } else if (auto status = boost::dynamic_pointer_cast<CMFTTransferStatusInfo>(message)) {
          manager->Record(L"MFT " + std::to_wstring(status->transferStatus));
        }
        return true;
      });
    }
    ASSERT_TRUE(manager->Start(false, true));
    // The lambda holds the manager by shared pointer, so the object outlives a join that runs past
    // the 20 s.
    ASSERT_TRUE(FinishesWithin([manager] { manager->Join(); }, 20s)) << "the job deadlocked in its start";

    // Proves that the handler under test ran and that the cancel came from it.
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(peer.server->CountersOf("getServerInfo").requests, 1u) << "the handshake went out";
    const std::vector<std::wstring> expected = {L"GetServerInfo", L"MFT 3", L"TransferEnd", L"TransferCancel",
                                                L"SendTransferCompleted cancel"};
    EXPECT_EQ(manager->Events(), expected);
    EXPECT_FALSE(manager->GetScheduleThread()) << "no worker starts after the stop";
  }
}

TEST_F(TransferManagerTest, FailedHandshakeStopsTheFileListThreadItStarted) {
  auto manager = Make("job-no-server", {1, true});
  // The file-list thread is already running when the handshake fails, so the failure path has to
  // stop it before the job can end.
  manager->serverInfoFails = true;
  ASSERT_TRUE(manager->Start(false, true));
  manager->Join();

  auto fileList = manager->GetFileInfoThread();
  ASSERT_TRUE(fileList);
  EXPECT_TRUE(fileList->IsStop());
  EXPECT_FALSE(fileList->Run()) << "a stopped file-list thread starts no second body";
  // A failed handshake ends the job with TransferError alone: no MFT report, no TransferEnd and no
  // SendTransferCompleted follow. The log still gets its closing "Upload End".
  const std::vector<std::wstring> expected = {L"GetServerInfo", L"TransferError"};
  EXPECT_EQ(manager->Events(), expected);
  const std::string log = JobLog("job-no-server", "BASIC");
  EXPECT_NE(log.find("Upload Error - GetServerInfo Failed"), std::string::npos);
  EXPECT_NE(log.find("Upload End"), std::string::npos);
}

TEST_F(TransferManagerTest, OnlyTheFirstErrorIsKeptAndLogged) {
  auto manager = Make("job-errors", {0, false});
  TransferErrorInfo first(10, 5);
  first.SetUrl(L"http://server/one");
  first.SetMessage(L"first message");
  first.SetStep(L"stepOne");
  TransferErrorInfo second(10, 5);
  second.SetMessage(L"second message");
  second.SetStep(L"stepTwo");
  // The job is not started; SetError keeps the record and writes the log line by itself.
  manager->SetError(first);
  manager->SetError(second);

  EXPECT_TRUE(manager->IsError());
  EXPECT_EQ(manager->GetErrorInfo().step, L"stepOne");
  const std::string log = JobLog("job-errors", "TRANSFERERROR");
  // An error line ends in "Failed" and a line break, so counting that ending counts the errors
  // logged. One means the second call wrote nothing.
  EXPECT_EQ(Count(log, " Failed\r\n"), 1u) << log;
  EXPECT_NE(log.find("http://server/one\tfirst message\tstepOne Failed\r\n"), std::string::npos) << log;
}

TEST_F(TransferManagerTest, ErrorDuringTheWaitEndsTheJobInError) {
  auto manager = Make("job-error-wait", {1, true});
  ASSERT_TRUE(manager->Start(false, true));
  // The workers are up before the error is set, so it has to wake a job that is already waiting
  // for completion.
  ASSERT_TRUE(WaitFor([&] { return manager->GetSessionCount() == 2; }));
  TransferErrorInfo error(10, 5);
  error.SetStep(L"worker");
  manager->SetError(error);
  manager->Join();
  // The same order as after a pause: the status report, TransferEnd, then the event that names the
  // outcome.
  const std::vector<std::wstring> expected = {L"GetServerInfo", L"MFT 5", L"TransferEnd", L"TransferError",
                                              L"SendTransferCompleted error"};
  EXPECT_EQ(manager->Events(), expected);
}

TEST_F(TransferManagerTest, OptionsLineMasksSecrets) {
  auto options = JobOptions("job-options");
  options->cookie = "cookie-secret-1";
  options->JSessionId = "session-secret-2";
  options->proxyPassword = "proxy-secret-3";
  auto manager =
      boost::make_shared<TestManager>(options, boost::make_shared<CFileInfoList>(), FileListPlan{});
  manager->WriteOptionsLog();
  const std::string log = JobLog("job-options", "BASIC");
  // Shows that the options line was written at all. Without it the three checks below would also
  // pass on an empty log.
  EXPECT_NE(log.find("\"transferId\""), std::string::npos) << log;
  for (const char* secret : {"cookie-secret-1", "session-secret-2", "proxy-secret-3"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// The schedule is filled up to two requests per session, less what is already queued. With 3
// sessions and 5 queued, 6 - 5 = 1 is pushed; with 7 queued the difference would be negative and
// nothing is pushed.
TEST_F(TransferManagerTest, ScheduleIsPrefilledToTwiceTheSessions) {
  struct Case {
    int sessions, queued, pushed;
  };
  for (const Case& c : {Case{3, 5, 1}, Case{3, 6, 0}, Case{3, 7, 0}, Case{4, 0, 8}}) {
    auto manager = Make("job-prefill", {});
    manager->sessions = c.sessions;
    ASSERT_TRUE(manager->CreateTransferThread(c.sessions));
    // The order matters: create the threads, queue the requests, then run. Requests pushed after
    // the run could be taken before the prefill counts the queue.
    ASSERT_TRUE(manager->CreateScheduleThread());
    auto schedule = manager->GetScheduleThread();
    // Queued before the workers run: nothing takes them yet.
    for (int i = 0; i < c.queued; ++i) schedule->PushNextRequest("");
    ASSERT_TRUE(manager->RunScheduleThread());
    EXPECT_EQ(schedule->GetWorkerThreadCount(), c.sessions);
    // The cast relies on TestManager creating a TestSchedule. The raw pointer stays good because
    // the shared pointer beside it lives to the end of the loop body.
    auto* test = static_cast<TestSchedule*>(schedule.get());
    EXPECT_TRUE(WaitFor([&] { return test->nextRequestsTaken == c.queued + c.pushed; }))
        << c.sessions << " sessions, " << c.queued << " queued";
    manager->StopTransferThreads();
    manager->JoinWorkerThreads();
    // Counted again after the join, when no worker can take more. The wait above ends as soon as
    // the number is reached and would miss a request pushed too many.
    EXPECT_EQ(test->nextRequestsTaken, c.queued + c.pushed);
  }
}

}  // namespace
