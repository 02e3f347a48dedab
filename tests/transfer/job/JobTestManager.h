#pragma once
// A job manager made of the real base and small test workers: a file-list
// thread that lists a given number of files (or holds until stopped), a
// schedule that takes files into the list, and sessions that take work items
// until their stop marker. Every event the owner can see is recorded in
// order, so a test reads as: build, run, check the story.
#include <atomic>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "tests/common/LogTestSupport.h"
#include "tests/support/TestSupport.h"
#include "transfer/job/CreateFileInfoBaseThread.h"
#include "transfer/job/ScheduleBaseThread.h"
#include "transfer/job/TransferBaseThread.h"
#include "transfer/job/TransferManagerBaseThread.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/TransferItemQueue.h"
#include "transfer/model/UploadFileInfo.h"

namespace velo::test {

// The shared bounded wait, with the limit these tests use.
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  return WaitUntil(pred, limit);
}

// What the test file-list thread does.
struct FileListPlan {
  int files = 0;               // files to list and report finished
  bool holdUntilStop = false;  // then wait for the stop instead of ending the list
};

class TestFileListThread : public CCreateFileInfoBaseThread {
 public:
  TestFileListThread(CJobContext* job, boost::shared_ptr<CPropertyDataBase> options, FileListPlan plan)
      : CCreateFileInfoBaseThread(job, std::move(options)), plan(plan) {}
  ~TestFileListThread() override { StopAndJoin(); }

 protected:
  void Entry() override {
    SetInWork(true);
    for (int i = 0; i < plan.files; ++i) {
      auto file = boost::make_shared<CUploadFileInfo>();
      file->SetUniqueId("file-" + std::to_string(i));
      file->SetFileSize(10);
      job->AddFileToSchedule(file);
    }
    if (plan.holdUntilStop) {
      // Bounded: a stop that never comes ends the hold, and the test's own
      // checks on the story then fail.
      WaitFor([this] { return IsStop(); }, std::chrono::seconds(60));
      SetInWork(false);
      return;
    }
    job->SetFileListCompleted(true);
    for (int i = 0; i < plan.files; ++i) job->PostTransferCompletedItem(true);
    SetInWork(false);
  }

 private:
  FileListPlan plan;
};

class TestSchedule : public CScheduleBaseThread {
 public:
  using CScheduleBaseThread::CScheduleBaseThread;
  ~TestSchedule() override { JoinWorkers(); }
  bool AddFile(const boost::shared_ptr<CFileInfo>& fileInfo) override {
    AddPendingFile(fileInfo->GetUniqueId());
    return fileList->AddFileInfo(fileInfo);
  }
  boost::shared_ptr<CTransferFileInfo> GetNextPendingFile() override { return {}; }
  void RestorePendingFiles() override {}
  bool RestoreResumeInfo(const boost::shared_ptr<CTransferFileInfo>&, std::string) override { return true; }
  std::atomic<int> nextRequestsTaken{0};

 protected:
  void Entry() override {
    for (;;) {
      auto item = itemQueue.WaitPop();
      if (item->GetType() == CScheduleItem::kEnd) return;
      if (item->GetType() == CScheduleItem::kNext) ++nextRequestsTaken;
    }
  }
};

class TestSession : public CTransferBaseThread {
 public:
  TestSession(int index, CJobContext& job, boost::shared_ptr<CPropertyDataBase> options,
              boost::shared_ptr<CFileInfoList> fileList, CTransferItemQueue* queue)
      : CTransferBaseThread(index, job, std::move(options), std::move(fileList), queue) {
    StartThread();
  }
  ~TestSession() override { Join(); }

 protected:
  void Entry() override {
    while (!IsStop()) {
      auto item = workQueue->WaitPop();
      if (item->GetType() == 0) return;
    }
  }
};

class TestManager : public CTransferManagerBaseThread {
 public:
  TestManager(boost::shared_ptr<CPropertyDataBase> options, boost::shared_ptr<CFileInfoList> fileList,
              FileListPlan plan)
      : CTransferManagerBaseThread(std::move(options), std::move(fileList), 1, nullptr), plan(plan) {}
  ~TestManager() override { Join(); }

  void Run(bool continued, bool notifyEnd) override {
    JobRunTexts texts;
    texts.kind = L"Upload";
    texts.jobKind = 1;
    RunJob(continued, notifyEnd, texts);
  }
  // Counts the sessions asked for; adds them when addable.
  bool AddTransferThread(int count) override {
    addRequests += count;
    if (!addable) return false;
    sessionCount += count;
    return true;
  }
  bool CreateFileInfoThread() override {
    boost::shared_ptr<CCreateFileInfoBaseThread> thread =
        boost::make_shared<TestFileListThread>(this, options, plan);
    {
      boost::lock_guard<boost::mutex> lock(threadListLock);
      if (fileInfoThread) return false;
      fileInfoThread = thread;
    }
    return thread->Run();
  }
  bool CreateScheduleThread() override {
    boost::shared_lock<boost::shared_mutex> stopGuard(stopLock);
    boost::lock_guard<boost::mutex> lock(threadListLock);
    if (stopFlag || scheduleThread) return false;
    scheduleThread = boost::make_shared<TestSchedule>(options, fileInfoList, &transferItemQueue);
    return true;
  }
  bool CreateTransferThread(int count) override {
    boost::shared_lock<boost::shared_mutex> stopGuard(stopLock);
    boost::lock_guard<boost::mutex> lock(sessionLock);
    if (stopFlag) return false;
    for (int i = 0; i < count; ++i)
      transferThreads.push_back(
          boost::make_shared<TestSession>(i, *this, options, fileInfoList, &transferItemQueue));
    sessionCount = static_cast<int32_t>(transferThreads.size());
    return sessionCount > 0;
  }
  void SendTransferCompleted(const std::wstring& status, const TransferErrorInfo&) override {
    Record(L"SendTransferCompleted " + status);
  }
  bool GetServerInfo(TransferErrorInfo& error) override {
    Record(L"GetServerInfo");
    if (serverInfoFails) {
      error.SetCode(30005);
      error.SetStep(L"getServerInfo");
      return false;
    }
    return true;
  }
  void DecideJobSettings() override { plannedSessionCount = sessions; }

  void Record(const std::wstring& event) {
    std::lock_guard<std::mutex> lock(eventsMutex);
    events.push_back(event);
  }
  std::vector<std::wstring> Events() {
    std::lock_guard<std::mutex> lock(eventsMutex);
    return events;
  }
  // Records the owner-visible callbacks as events.
  void HookEvents() {
    transferEndCallback = [this] { Record(L"TransferEnd"); };
    transferPauseCallback = [this] { Record(L"TransferPause"); };
    SetTransferCancelCallback([this] { Record(L"TransferCancel"); });
    SetTransferErrorCallback([this] { Record(L"TransferError"); });
    SetTransferCompleteCallback([this] { Record(L"TransferComplete"); });
    SetMFTReportCallback([this](boost::shared_ptr<CMFTTransferInfo> message) {
      if (auto status = boost::dynamic_pointer_cast<CMFTTransferStatusInfo>(message))
        Record(L"MFT " + std::to_wstring(status->transferStatus));
      return true;
    });
  }

  using CTransferManagerBaseThread::RunScheduleThread;
  using CTransferManagerBaseThread::scheduleThread;
  using CTransferManagerBaseThread::sessionCount;

  FileListPlan plan;
  int sessions = 2;
  bool serverInfoFails = false;
  bool addable = false;
  std::atomic<int> addRequests{0};

 private:
  std::mutex eventsMutex;
  std::vector<std::wstring> events;
};

// Options of a test job whose basic and transfer-error lines reach the job
// log, with an MFT server so status reports are made.
inline boost::shared_ptr<CPropertyDataBase> JobOptions(const std::string& transferId) {
  auto options = boost::make_shared<CPropertyDataBase>();
  options->transferId = transferId;
  options->basicLog = true;
  options->MFTServerURL = L"http://127.0.0.1:9/mft";
  options->transferStatusDelay = 20;
  return options;
}

// Every file of the job's log folder, joined.
inline std::string WholeJobLog(const CTransferManagerBaseThread& manager) {
  std::string all;
  const std::filesystem::path folder = WideToUtf8(manager.GetTransferLogPath());
  if (!std::filesystem::exists(folder)) return all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) all += ReadFile(entry.path());
  return all;
}

}  // namespace velo::test
