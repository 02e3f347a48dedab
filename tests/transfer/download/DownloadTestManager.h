#pragma once
// A download job manager for the download pipeline's tests: the real
// download manager with an addition queue, workers created and installed by
// the tests themselves, a start notice the test scripts, and the whole job
// log readable as one text.
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "tests/common/LogTestSupport.h"
#include "tests/support/TestSupport.h"
#include "transfer/download/DownloadManagerThread.h"
#include "transfer/job/CreateFileInfoBaseThread.h"
#include "transfer/job/ScheduleBaseThread.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/FileInfoList.h"

namespace velo::test {

inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  return WaitUntil(pred, limit);
}

class DownloadTestManager : public CDownloadManagerThread {
 public:
  DownloadTestManager(boost::shared_ptr<CPropertyDataBase> options, boost::shared_ptr<CFileInfoList> fileList,
                      boost::shared_ptr<CAdditionFileInfoQueue> additions)
      : CDownloadManagerThread(std::move(options), std::move(fileList), std::move(additions), 0, nullptr) {}
  ~DownloadTestManager() override {
    Join();
    StopSchedule();
  }

  // Installs the schedule and starts its workers, one per session.
  void RunSchedule(const boost::shared_ptr<CScheduleBaseThread>& schedule, int sessions, uint64_t maxSliceSize) {
    {
      boost::lock_guard<boost::mutex> lock(threadListLock);
      scheduleThread = schedule;
    }
    sessionCount = sessions;
    schedule->Run(maxSliceSize, &sessionCount);
  }
  // Installs a file-list thread (not started).
  void UseFileInfoThread(const boost::shared_ptr<CCreateFileInfoBaseThread>& thread) {
    boost::lock_guard<boost::mutex> lock(threadListLock);
    fileInfoThread = thread;
  }
  // Ends the schedule's workers and joins them.
  void StopSchedule() {
    if (auto schedule = GetScheduleThread()) {
      schedule->CloseQueue();
      schedule->JoinWorkers();
    }
  }

  // The start notice: the scripted answer (true when none is set).
  std::function<bool(const FileInfoPtr&, TransferErrorInfo&)> startNotice;
  bool SendStartDownloadFile(const FileInfoPtr& fileInfo, TransferErrorInfo& error) override {
    if (startNotice) return startNotice(fileInfo, error);
    return CDownloadManagerThread::SendStartDownloadFile(fileInfo, error);
  }

  void Run(bool, bool) override {}
  bool AddTransferThread(int) override { return false; }
  bool CreateFileInfoThread() override { return false; }
  bool CreateScheduleThread() override { return false; }
  bool CreateTransferThread(int) override { return false; }
  void SendTransferCompleted(const std::wstring&, const TransferErrorInfo&) override {}

  // Every file of the job's log folder, joined.
  std::string WholeJobLog() const {
    std::string all;
    const std::filesystem::path folder = WideToUtf8(GetTransferLogPath());
    if (!std::filesystem::exists(folder)) return all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
      if (entry.is_regular_file()) all += ReadFile(entry.path());
    return all;
  }
};

// Options of a test job whose basic and HTTP lines reach the job log.
inline boost::shared_ptr<CPropertyDataBase> DownloadJobOptions(const std::string& transferId) {
  auto options = boost::make_shared<CPropertyDataBase>();
  options->transferId = transferId;
  options->basicLog = true;
  options->httpLog = true;
  return options;
}

}  // namespace velo::test
