// The outcome rule every worker's failed exchange goes through: what the
// owner's decision and the error record make of it, and the order in which
// a given-up file reaches the job (failed first, then finished).
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <string>
#include <vector>

#include "transfer/job/JobContext.h"
#include "transfer/job/JobLog.h"
#include "transfer/job/JobOutcome.h"
#include "transfer/job/JobSettings.h"
#include "transfer/job/JobStopEvent.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferErrorInfo.h"
#include "transfer/model/UploadFileInfo.h"

namespace {

// A job that records, in order, what the rule did to it.
class RecordingJob : public CJobContext {
 public:
  const JobSettings& GetJobSettings() const override { return settings; }
  const CJobLog& GetJobLog() const override { return log; }
  const CJobStopEvent& GetStopEvent() const override { return stop; }
  // Answers what the test set up beforehand; Stop does not change it.
  bool IsCancel() const override { return cancelled; }
  bool IsError() const override { return false; }
  // Only records which kind of stop was asked for. Because cancelled stays as it was, a repeated
  // stop would show up as a second event.
  void Stop(bool pause) override { events.push_back(pause ? "stop pause" : "stop cancel"); }
  // The owner answers in two ways: the return value says whether the job goes on, and flag3,
  // written into the caller's error record, says whether the file is passed over. The other fields
  // stay as the test set them, so a server cancel in flag2 survives the question.
  bool NotifyFileError(const FileInfoPtr&, const SlicePtr&, TransferErrorInfo& error) override {
    events.push_back("ask");
    error.flag3 = pagePasses;
    return goOn;
  }
  void SetErrorInfo(const TransferErrorInfo&) override { events.push_back("job error"); }
  void SetTransferFail() override { events.push_back("failed"); }
  // No expected list holds a wake, so posting false where a finished file is due fails the
  // comparison.
  void PostTransferCompletedItem(bool completed) override {
    events.push_back(completed ? "finished" : "wake");
  }
  // Recorded although no case expects it: a status notice sent by the rule would make the event
  // lists differ.
  bool NotifyFileStatus(const FileInfoPtr&) override {
    events.push_back("status");
    return true;
  }
  // The rule moves no bytes and no counters.
  void AddTransferredBytes(uint64_t) override {}
  void SubtractTransferredBytes(uint64_t) override {}
  uint64_t GetTransferredBytes() const override { return 0; }
  void AddTotalBytes(uint64_t) override {}
  uint64_t GetTotalBytes() const override { return 0; }
  void AddCompletedBytes(uint64_t) override {}
  void SubtractCompletedBytes(uint64_t) override {}
  void AddTransferringFile(const std::wstring&) override {}
  void MoveToCompletedFiles(const std::wstring&) override {}
  void IncreaseCompletedFileCount() override {}
  void IncreaseActiveTransferCount() override {}
  void DecreaseActiveTransferCount() override {}
  int GetActiveTransferCount() const override { return 0; }
  void IncreaseScheduledSliceCount() override {}
  void DecreaseScheduledSliceCount() override {}
  int GetScheduledSliceCount() const override { return 0; }
  int GetSessionCount() const override { return 0; }
  int GetRunCountedFileCount() const override { return 0; }
  uint64_t GetFinishedFilePostCount() const override { return 0; }
  // Nor does it ask the owner anything but the file's error and status.
  boost::shared_ptr<CPropertyDataBase> GetOptions() const override { return nullptr; }
  // Returned by reference, so it has to come from a member that lives as long as the job.
  const ProxyLookup& GetProxyLookup() const override { return proxyLookup; }
  std::wstring GetAdapterAddress(int) const override { return {}; }
  std::wstring GetMessageText(const std::wstring& id) const override { return id; }
  void NotifyFileComplete(const FileInfoPtr&) override {}
  void NotifySliceCompleted(const FileInfoPtr&, const SlicePtr&) override {}
  bool NotifyUploadFileInfo(const FileInfoPtr&) override { return false; }
  bool NotifyFileProgress(const FileInfoPtr&) override { return false; }
  SlicePtr AskSaveFile(const FileInfoPtr&, uint64_t) override { return {}; }
  bool NotifySliceTransferred(const FileInfoPtr&, const SlicePtr&) override { return false; }
  bool NotifyUploadSliceCompleted(const FileInfoPtr&, const SlicePtr&) override { return false; }
  void NotifySliceRecreated(const std::string&) override {}
  int NotifyTransferPhase(int) override { return 0; }
  bool AskDuplicateFile(const FileInfoPtr&, int&, int&) override { return true; }
  void PostFileNotice(const FileInfoPtr&, const std::wstring&, const std::wstring&, const std::wstring&,
                      const std::wstring&, const std::wstring&, bool) override {}
  // Nor does it hand files or work on.
  boost::shared_ptr<CFileInfoList> GetFileList() const override { return nullptr; }
  boost::shared_ptr<CFileInfo> FindFileInfo(const std::string&) const override { return nullptr; }
  boost::shared_ptr<CAdditionFileInfoQueue> GetAdditionQueue() const override { return nullptr; }
  void PushFrontAdditionFileInfo(const boost::shared_ptr<CAdditionFileInfo>&) override {}
  void SetFileListCompleted(bool) override {}
  void NotifyFileInfoAdded() override {}
  bool IsFileInfoFinished() override { return true; }
  boost::shared_ptr<CScheduleBaseThread> GetScheduleThread() override { return nullptr; }
  boost::shared_ptr<CCreateFileInfoBaseThread> GetFileInfoThread() override { return nullptr; }
  void AddFileToSchedule(const boost::shared_ptr<CFileInfo>&) override {}
  bool PushScheduleFileName(const std::string&) override { return false; }
  bool RequestNextSchedule() override { return false; }
  int GetPendingFileCount() override { return 0; }
  void WaitPendingFileCountAtMost(int, int, const std::function<bool()>&) override {}
  void WakePendingFileWaits() override {}
  void PushTransferItemFront(const boost::shared_ptr<CTransferItem>&) override {}

  // With these defaults the owner goes on and does not pass the file over, which leads to the
  // retry the caller asked for.
  bool goOn = true;
  bool pagePasses = false;
  bool cancelled = false;
  // Kept in call order and compared whole, so a missing, extra or swapped call fails the test.
  std::vector<std::string> events;

 private:
  JobSettings settings;
  CJobLog log{nullptr};
  CJobStopEvent stop;
  ProxyLookup proxyLookup;
};

// The cases fill this by position, so the order of the fields, above all the five adjacent bools,
// must match the rows in the test.
struct OutcomeCase {
  const char* name;
  // The first two are the owner's answers, the third is set in the error record, and the last two
  // are the state of the file and of the job before the exchange fails.
  bool goOn, pagePasses, serverCancels, alreadyPassed, alreadyCancelled;
  ExchangeOutcome expected;
  std::vector<std::string> events;
};

// Walks the rule through its branches. A server cancel outranks the owner's answer: with goOn and
// pagePasses both true the outcome is still kStopJob, and nothing is handed back. Without a
// cancel, goOn false fails the job; goOn true passes the file over if the page wants that and the
// file was not passed before, and otherwise gives the caller's retry.
TEST(JobOutcomeTest, AFailedExchangeEndsAsTheOwnerAndTheRecordDecide) {
  const OutcomeCase cases[] = {
      {"the job goes on with the file", true, false, false, false, false, ExchangeOutcome::kRetryBack, {"ask"}},
      {"the file is given up: failed before finished", true, true, false, false, false, ExchangeOutcome::kPassFile,
       {"ask", "hand back", "failed", "finished"}},
      {"a file passed before is not counted twice", true, true, false, true, false, ExchangeOutcome::kRetryBack,
       {"ask"}},
      {"the owner lets the error stand", false, false, false, false, false, ExchangeOutcome::kFailJob,
       {"ask", "hand back", "job error"}},
      {"the server ends the job", true, true, true, false, false, ExchangeOutcome::kStopJob,
       {"ask", "stop cancel"}},
      {"the server ends a job already stopped", true, false, true, false, true, ExchangeOutcome::kStopJob, {"ask"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingJob job;
    job.goOn = c.goOn;
    job.pagePasses = c.pagePasses;
    job.cancelled = c.alreadyCancelled;
    auto file = boost::make_shared<CUploadFileInfo>();
    // Marks the file as given up earlier. The page passes it again in that case, yet the rule must
    // return the retry and not post failed and finished a second time.
    if (c.alreadyPassed) file->SetTransferPass(true);
    // Made anew for every case, because the owner's answer is written into it.
    TransferErrorInfo error(0, 0);
    error.flag2 = c.serverCancels;
    // The last argument runs only when the file is passed over or the job fails, after the owner
    // was asked and before the job hears of it. The false before it makes a server cancel a plain
    // stop, recorded as "stop cancel", not a pause.
    const ExchangeOutcome outcome =
        DecideFailedExchange(job, file, boost::make_shared<CFileSlice>(), error, ExchangeOutcome::kRetryBack, false,
                             [&job] { job.events.push_back("hand back"); });
    EXPECT_EQ(outcome, c.expected);
    EXPECT_EQ(job.events, c.events);
    // The pass mark must be set by the rule when it gives the file up, must stay where it was set
    // before, and must not appear for the other outcomes.
    EXPECT_EQ(file->IsTransferPass(), c.alreadyPassed || c.expected == ExchangeOutcome::kPassFile);
  }
}

// Both calls differ only in the retry they hand in, so a rule that always answered with one fixed
// kind would fail one of them. They also show that an empty slice and a left-out hand-back
// callback are accepted on this path.
TEST(JobOutcomeTest, TheRetryTheCallerAskedForIsTheOneReturned) {
  RecordingJob job;
  TransferErrorInfo error(0, 0);
  auto file = boost::make_shared<CUploadFileInfo>();
  EXPECT_EQ(DecideFailedExchange(job, file, {}, error, ExchangeOutcome::kRetryFront), ExchangeOutcome::kRetryFront);
  EXPECT_EQ(DecideFailedExchange(job, file, {}, error, ExchangeOutcome::kRetryBack), ExchangeOutcome::kRetryBack);
}

// The job is not cancelled beforehand, since the rule asks for no stop on a job already stopped.
// The final true is what turns the stop into a pause; the retry kind handed in plays no part in
// the events checked.
TEST(JobOutcomeTest, AServerCancelAsPauseStopsTheJobPaused) {
  RecordingJob job;
  TransferErrorInfo error(0, 0);
  error.flag2 = true;
  DecideFailedExchange(job, boost::make_shared<CUploadFileInfo>(), {}, error, ExchangeOutcome::kRetryBack, true);
  EXPECT_EQ(job.events, (std::vector<std::string>{"ask", "stop pause"}));
}

}  // namespace
