// The owner's error decision, per-file errors and the callbacks' defaults.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/transfer/job/JobTestManager.h"
#include "transfer/model/FileSlice.h"

namespace {

using namespace velo::test;
using namespace std::chrono_literals;

// The tests call the manager's Notify and Ask methods directly, without Start, so no job thread
// runs. A call that may block on the owner's answer therefore blocks the thread the test picked
// for it.
class TransferManagerDecisionTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogRoot("C:\\Logs\\"); }
  void TearDown() override { SetLogRoot("C:\\Logs\\"); }

  boost::shared_ptr<TestManager> Make() {
    return boost::make_shared<TestManager>(JobOptions("decisions"), boost::make_shared<CFileInfoList>(),
                                           FileListPlan{});
  }
  static boost::shared_ptr<CTransferFileInfo> File() {
    auto file = boost::make_shared<CUploadFileInfo>();
    file->SetUniqueId("f1");
    return file;
  }

  ScopedVeloRoot root_;
};

TEST_F(TransferManagerDecisionTest, ADecisionGivenBeforeTheWaitIsNotLost) {
  auto manager = Make();
  // The owner decides on another thread while the handler is still
  // returning "later".
  manager->SetErrorReportCallback([&](TransferErrorInfo&) {
    std::thread owner([&] { manager->SetErrorStop(true); });
    // The join puts SetErrorStop before the handler's return, so the decision exists before
    // NotifyError can begin to wait. A wait that cleared earlier decisions on entry would never
    // see this one.
    owner.join();
    return false;
  });
  TransferErrorInfo error(10, 5);
  // NotifyError runs on a second thread so the test can put a limit of 10 s on it.
  auto answer = std::async(std::launch::async, [&] { return manager->NotifyError(error); });
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(answer.get());
}

TEST_F(TransferManagerDecisionTest, ADecisionInsideTheHandlerNeedsNoWait) {
  auto manager = Make();
  manager->SetErrorReportCallback([&](TransferErrorInfo&) {
    manager->SetErrorStop(true);
    // Returning true says the decision is already made. The call below can therefore run on the
    // test's own thread, with no other thread to wake it.
    return true;
  });
  TransferErrorInfo error(10, 5);
  EXPECT_TRUE(manager->NotifyError(error));
}

TEST_F(TransferManagerDecisionTest, AStopEndsADecisionWait) {
  auto manager = Make();
  // Set inside the handler, so the stop is sent after the question was put and not before
  // NotifyError reached the owner.
  std::atomic<bool> asked{false};
  manager->SetErrorReportCallback([&](TransferErrorInfo&) {
    asked = true;
    return false;
  });
  TransferErrorInfo error(10, 5);
  auto answer = std::async(std::launch::async, [&] { return manager->NotifyError(error); });
  ASSERT_TRUE(WaitFor([&] { return asked.load(); }));
  manager->Stop(false);
  ASSERT_EQ(answer.wait_for(1s), std::future_status::ready) << "the wait outlived the stop";
  // No decision was given here, so false is the answer that comes from the stop itself.
  EXPECT_FALSE(answer.get());
}

TEST_F(TransferManagerDecisionTest, FileErrorWaitsForTheOwnerAndKeepsThePassMark) {
  // The owner's answer true means "go on": the file is retried (its error
  // mark cleared) or passed over (the mark kept); false lets the error stand.
  struct Case {
    // goOn is what the owner passes to SetErrorStop, passFlag what the handler writes into the
    // record. With goOn true the flag picks the mark: false clears it, true keeps it.
    bool goOn, passFlag;
    bool expectGoOn, expectErrorMark;
  };
  for (const Case& c :
       {Case{true, false, true, false}, Case{true, true, true, true}, Case{false, false, false, true}}) {
    auto manager = Make();
    int statusCalls = 0;
    manager->fileStatusCallback = [&](boost::shared_ptr<CTransferFileInfo>) { return ++statusCalls > 0; };
    manager->SetErrorReportCallback([&](TransferErrorInfo& record) {
      // The record comes by reference, so the choice written here is still there for
      // NotifyFileError once the decision arrives.
      record.flag3 = c.passFlag;
      std::thread owner([&] { manager->SetErrorStop(c.goOn); });
      owner.join();
      return false;
    });
    auto file = File();
    TransferErrorInfo error(10, 5);
    error.SetType(L"Runtime");
    error.SetCode(7);
    error.SetMessage(L"broken");
    EXPECT_EQ(manager->NotifyFileError(file, nullptr, error), c.expectGoOn) << c.goOn << c.passFlag;
    EXPECT_EQ(file->IsTransferError(), c.expectErrorMark) << c.goOn << c.passFlag;
    // Type "Runtime" with code 7 becomes "A007". Code and message stay on the file in the first
    // case too, where the error mark is cleared.
    EXPECT_EQ(file->GetErrorCode(), L"A007");
    EXPECT_EQ(file->GetErrorMessage(), L"broken");
    // The status callback hears of the file when the error stands: one call for goOn false, none
    // when the owner goes on.
    EXPECT_EQ(statusCalls, c.expectGoOn ? 0 : 1);
  }
}

TEST_F(TransferManagerDecisionTest, WithoutCallbacksEveryQuestionHasItsDefault) {
  auto manager = Make();
  auto file = File();
  auto slice = boost::make_shared<CFileSlice>();
  TransferErrorInfo error(10, 5);
  int first = 0, second = 0;
  EXPECT_EQ(manager->GetTransferResult(), L"[]");
  EXPECT_TRUE(manager->AskDuplicateFile(file, first, second));
  EXPECT_FALSE(manager->AskSaveFile(file, 0));
  EXPECT_FALSE(manager->NotifyUploadFileInfo(file));
  EXPECT_FALSE(manager->NotifyFileStatus(file));
  EXPECT_FALSE(manager->NotifyFileProgress(file));
  EXPECT_FALSE(manager->NotifySliceTransferred(file, slice));
  EXPECT_FALSE(manager->NotifyUploadSliceCompleted(file, slice));
  EXPECT_EQ(manager->NotifyTransferPhase(2), 0);
  // With no handler set nobody could answer, so NotifyError has to return false at once; a wait
  // here would hang the test.
  EXPECT_FALSE(manager->NotifyError(error));
  EXPECT_FALSE(manager->NotifyFileError(file, slice, error));
  // The file gets its error mark even though nobody was there to be told.
  EXPECT_TRUE(file->IsTransferError());
}

TEST_F(TransferManagerDecisionTest, DisableDbSilencesPageEventsOnly) {
  auto manager = Make();
  // Set after the manager was built, so the option has to be looked at when an event is raised,
  // not when the manager is made.
  manager->GetOptions()->disableDB = true;
  int pageEvents = 0, otherEvents = 0;
  manager->fileStatusCallback = [&](boost::shared_ptr<CTransferFileInfo>) { return ++pageEvents > 0; };
  // Both callbacks count into the same pageEvents, because the lambda holds it by reference.
  manager->fileProgressCallback = manager->fileStatusCallback;
  manager->SetSaveFileCallback([&](boost::shared_ptr<CTransferFileInfo>, uint64_t) {
    ++pageEvents;
    return boost::make_shared<CFileSlice>();
  });
  manager->SetFileCompleteCallback([&](boost::shared_ptr<CTransferFileInfo>) { ++otherEvents; });
  manager->transferEndCallback = [&] { ++otherEvents; };
  auto file = File();
  // False is also the answer when no callback is set, so these three results alone prove little.
  // The zero in pageEvents is what shows that the callbacks were not reached.
  EXPECT_FALSE(manager->NotifyFileStatus(file));
  EXPECT_FALSE(manager->NotifyFileProgress(file));
  EXPECT_FALSE(manager->AskSaveFile(file, 0));
  manager->NotifyFileComplete(file);
  manager->NotifyTransferEnd();
  EXPECT_EQ(pageEvents, 0);
  // One from the completed file and one from the transfer end; the option must not hold these
  // back.
  EXPECT_EQ(otherEvents, 2);
}

}  // namespace
