#pragma once
// What the upload pipeline's tests stand on: the page side of a running
// upload (addition records pushed into the job's queue, an end marker, a
// bound file check) and a job manager whose schedule only collects the
// records it is handed and counts them as pending until a test releases
// them.
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "tests/common/LogTestSupport.h"
#include "tests/support/TestSupport.h"
#include "transfer/job/ScheduleBaseThread.h"
#include "transfer/job/TransferManagerBaseThread.h"
#include "transfer/model/AdditionFileInfo.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/TransferFileInfo.h"
#include "transfer/model/UploadFileInfo.h"
#include "transfer/upload/UploadJobContext.h"
#include "transfer/upload/UploadScheduleThread.h"

namespace velo::test {

// A file of size bytes "abc...zabc...", its folders made first.
inline void WriteBytes(const std::filesystem::path& path, size_t size) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string chunk(64 * 1024, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + i % 26);
  for (size_t left = size; left > 0;) {
    const size_t n = std::min(left, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// Whole-job options of the tests that send small files in many slices:
// the job log on, no whole-file attach, no slice integrity check.
inline void SmallSliceJobOptions(CPropertyDataBase& options, int64_t sliceSize, int sessions) {
  options.basicLog = true;
  options.attachFileSize = -1;
  options.integritySlice = L"";
  options.uss = sliceSize;
  options.usc = sessions;
}

// An upload record of the file at path for the server at url, keyed
// "u-<name>"; type 1 makes an encrypting record.
inline boost::shared_ptr<CUploadFileInfo> UploadRecord(const std::filesystem::path& path, const std::string& url,
                                                       int type = 0) {
  auto file = boost::dynamic_pointer_cast<CUploadFileInfo>(CFileInfoList::CreateUploadFileInfo(type, nullptr, nullptr));
  file->SetUniqueId("u-" + path.filename().string());
  file->SetUrl(Utf8ToWide(url));
  file->SetFileName(Utf8ToWide(path.filename().string()));
  file->SetFilePath(Utf8ToWide(path.string()));
  file->SetFileSize(static_cast<int64_t>(std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0));
  return file;
}

// The page side of a whole job: one record per path for the server at url
// (of the given file type), then the end marker.
inline void QueueFiles(CAdditionFileInfoQueue& queue, const std::string& url,
                       const std::vector<std::filesystem::path>& paths, int fileType = 0) {
  for (const auto& path : paths) {
    auto record = boost::make_shared<CAdditionUploadFileInfo>();
    record->url = Utf8ToWide(url);
    record->path = Utf8ToWide(path.string());
    record->fileType = fileType;
    queue.Push(record);
  }
  auto end = boost::make_shared<CAdditionUploadFileInfo>();
  end->isEndOfList = true;
  queue.Push(end);
}

// The fake transfer server's request-log lines of one action, in order.
template <typename Server>
std::vector<std::string> LogLinesOf(Server& server, const std::string& action) {
  std::vector<std::string> lines;
  for (const auto& line : server.LogLines())
    if (line.find("\"action\":\"" + action + "\"") != std::string::npos) lines.push_back(line);
  return lines;
}

// A schedule that keeps every record it is handed, pending until released.
class CollectingSchedule : public CScheduleBaseThread {
 public:
  using CScheduleBaseThread::CScheduleBaseThread;
  ~CollectingSchedule() override { JoinWorkers(); }
  bool AddFile(const boost::shared_ptr<CFileInfo>& fileInfo) override {
    std::lock_guard<std::mutex> lock(mutex);
    records.push_back(fileInfo);
    AddPendingFile(fileInfo->GetUniqueId());
    return fileList->AddFileInfo(fileInfo);
  }
  boost::shared_ptr<CTransferFileInfo> GetNextPendingFile() override { return {}; }
  void RestorePendingFiles() override {}
  bool RestoreResumeInfo(const boost::shared_ptr<CTransferFileInfo>&, std::string) override { return true; }

  std::vector<boost::shared_ptr<CFileInfo>> Records() {
    std::lock_guard<std::mutex> lock(mutex);
    return records;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return records.size();
  }
  // Finishes every pending file.
  void ReleasePending() {
    for (const auto& record : Records()) RemovePendingFile(record->GetUniqueId());
  }

 protected:
  void Entry() override {}

 private:
  std::mutex mutex;
  std::vector<boost::shared_ptr<CFileInfo>> records;
};

class UploadTestManager : public CTransferManagerBaseThread, public virtual CUploadJobContext {
 public:
  UploadTestManager(boost::shared_ptr<CPropertyDataBase> options, boost::shared_ptr<CAdditionFileInfoQueue> queue)
      : CTransferManagerBaseThread(std::move(options), boost::make_shared<CFileInfoList>(), std::move(queue), 1,
                                   nullptr) {}
  ~UploadTestManager() override { Join(); }

  bool AddTransferThread(int) override { return false; }
  bool CreateFileInfoThread() override { return false; }
  bool CreateScheduleThread() override {
    boost::lock_guard<boost::mutex> lock(threadListLock);
    schedule = boost::make_shared<CollectingSchedule>(options, fileInfoList, &transferItemQueue);
    scheduleThread = schedule;
    return true;
  }
  // The real upload schedule in place of the collecting one.
  boost::shared_ptr<CUploadScheduleThread> UseUploadSchedule() {
    boost::lock_guard<boost::mutex> lock(threadListLock);
    upload = boost::make_shared<CUploadScheduleThread>(this, options, fileInfoList, &transferItemQueue);
    scheduleThread = upload;
    return upload;
  }
  // Starts the schedule's workers for the given number of sessions.
  void RunSchedule(int sessions) {
    sessionCount = sessions;
    upload->Run(static_cast<uint64_t>(std::max<int64_t>(options->uss, 0)), &sessionCount);
  }
  bool CreateTransferThread(int) override { return false; }
  void Run(bool, bool) override {}
  void SendTransferCompleted(const std::wstring&, const TransferErrorInfo&) override {}
  // As a job's run that counted the sizes of the files listed so far.
  void SetRunCountedFileCount(int files) { runCountedFileCount = files; }
  uint64_t GetCompletedBytes() const { return progress.GetCompletedBytes(); }

  // The upload job's own members, as an upload manager keeps them.
  void IncreaseAttachCompletedCount() override { ++attachCompletedCount; }
  void DecreaseAttachCompletedCount() override { --attachCompletedCount; }
  int32_t GetAttachCompletedCount() const override { return attachCompletedCount; }
  boost::shared_ptr<CMergeUploadFileInfo> GetMergeFileInfo() const override { return nullptr; }

  boost::shared_ptr<CollectingSchedule> schedule;
  boost::shared_ptr<CUploadScheduleThread> upload;

 private:
  std::atomic<int32_t> attachCompletedCount{0};
};

// The page side: one addition record per chosen path, then the end marker.
class UploadPageHarness {
 public:
  explicit UploadPageHarness(boost::shared_ptr<CAdditionFileInfoQueue> queue) : queue(std::move(queue)) {}

  // A record for the path with the job's defaults; change it before Push.
  boost::shared_ptr<CAdditionUploadFileInfo> Record(const std::string& path) const {
    auto record = boost::make_shared<CAdditionUploadFileInfo>();
    record->url = L"http://127.0.0.1:9/transfer";
    record->path = Utf8ToWide(path);
    record->rowId = "row-1";
    record->controlId = "box-1";
    record->checkAnotherProcess = checkAnotherProcess;
    if (fileCheck) record->SetFileCheckCallback(fileCheck);
    return record;
  }
  void Push(const boost::shared_ptr<CAdditionUploadFileInfo>& record) { queue->Push(record); }
  void PushPath(const std::string& path) { Push(Record(path)); }
  void PushEnd() {
    auto end = boost::make_shared<CAdditionUploadFileInfo>();
    end->isEndOfList = true;
    queue->Push(end);
  }

  const boost::shared_ptr<CAdditionFileInfoQueue> queue;
  bool checkAnotherProcess = false;
  CAdditionFileInfo::FolderCallback fileCheck;
};

}  // namespace velo::test
