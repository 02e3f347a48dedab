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
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "tests/common/LogTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/transfer/job/JobTestManager.h"
#include "transfer/download/DownloadManagerThread.h"
#include "transfer/job/CreateFileInfoBaseThread.h"
#include "transfer/job/ScheduleBaseThread.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/FileInfoList.h"

namespace velo::test {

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
  // The local addresses the sessions spread over, in place of the
  // machine's adapters.
  void UseAdapters(std::set<std::wstring> addresses) { adapterAddresses = AdapterAddressSet(std::move(addresses)); }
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

  // A test file writer: each announced block is taken from its file's
  // write-waiting slices at once and written into that file's image at the
  // slice's start plus the bytes it already counts, as the file writer
  // does; its bytes are held and released like the writer's.
  void PostWriteRequest(const std::string& uniqueId, uint64_t count) override {
    AddBufferedBytes(count);
    boost::lock_guard<boost::mutex> lock(writerLock);
    ++writeRequests;
    auto file = boost::dynamic_pointer_cast<CDownloadFileInfo>(FindFileInfo(uniqueId));
    if (!file) return;
    while (auto slice = boost::dynamic_pointer_cast<CDownloadFileSlice>(file->GetNextWriteSlice())) {
      auto buffer = slice->PopBuffer();
      if (!buffer) break;
      const int64_t at = slice->GetTransferStartOffset() + slice->GetTotalTransferBytes();
      std::string& image = images[uniqueId];
      if (image.size() < static_cast<size_t>(at + buffer->GetSize())) image.resize(at + buffer->GetSize());
      if (buffer->GetSize() > 0) image.replace(at, buffer->GetSize(), buffer->GetData().get(), buffer->GetSize());
      slice->AddTotalTransferBytes(buffer->GetSize());
      ReleaseBufferedBytes(static_cast<uint64_t>(buffer->GetSize()));
    }
  }
  std::string Image(const std::string& uniqueId) {
    boost::lock_guard<boost::mutex> lock(writerLock);
    return images[uniqueId];
  }
  int WriteRequests() {
    boost::lock_guard<boost::mutex> lock(writerLock);
    return writeRequests;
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
  // As a job's run that counted the sizes of the files listed so far.
  void SetRunCountedFileCount(int files) { runCountedFileCount = files; }
  uint64_t GetCompletedBytes() const { return progress.GetCompletedBytes(); }

  boost::mutex writerLock;
  std::map<std::string, std::string> images;  // writerLock
  int writeRequests = 0;                      // writerLock

  // Every file of the job's log folder, joined.
  std::string WholeJobLog() const { return velo::test::WholeJobLog(*this); }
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
