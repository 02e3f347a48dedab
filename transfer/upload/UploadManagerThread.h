#pragma once
// CUploadManagerThread: runs one upload job. The files of one list go to
// one transfer server over several parallel sessions: the upload file-list
// thread finds them, the upload schedule announces and slices them, the
// upload sessions send the slices. The job body is the base's run skeleton
// (RunJob) with the upload's steps: the sizes and the per-session speed
// cap, the verify key of a job that is not sliced, the file-list limits as
// an end state and the end-of-job notice.
//
// Life and locks as in CTransferManagerBaseThread. The owner keeps the
// manager until Join has returned; the destructor joins the job thread
// first, so the run never outlives the derived object. Sessions are added
// (AddTransferThread, on the session manager's thread) under the stop flag's
// shared lock, the thread-list lock and the session lock, in that order.
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "transfer/job/TransferManagerBaseThread.h"
#include "transfer/upload/UploadJobContext.h"

class CUploadManagerThread : public CTransferManagerBaseThread, public virtual CUploadJobContext {
 public:
  // An empty message table gets the built-in English one.
  CUploadManagerThread(boost::shared_ptr<CPropertyDataBase> options, boost::shared_ptr<CFileInfoList> fileList,
                       boost::shared_ptr<CAdditionFileInfoQueue> additionQueue,
                       boost::shared_ptr<CStringTable> messageTable);
  ~CUploadManagerThread() override;

  bool AddTransferThread(int count) override;
  bool CreateFileInfoThread() override;
  bool CreateScheduleThread() override;
  bool CreateTransferThread(int count) override;
  void Run(bool continued, bool notifyEnd) override;
  // The upload form of the end-of-job notice; its failure is only logged.
  void SendTransferCompleted(const std::wstring& status, const TransferErrorInfo& error) override;

  // getVerifyKey: true when the server accepted the options' verify key;
  // false with error filled otherwise (untouched when the job has no
  // transfer server). The key is neither logged nor kept in the record.
  bool GetVerifyKey(TransferErrorInfo& error);

  // The upload workers' view of the job (CUploadJobContext).
  void IncreaseAttachCompletedCount() override { ++attachCompletedCount; }
  void DecreaseAttachCompletedCount() override { --attachCompletedCount; }
  int32_t GetAttachCompletedCount() const override { return attachCompletedCount; }
  // None: only a merged upload has a merged record.
  boost::shared_ptr<CMergeUploadFileInfo> GetMergeFileInfo() const override { return nullptr; }

 protected:
  // One session of this job with the given index; throws
  // boost::thread_resource_error when its thread cannot be made.
  virtual boost::shared_ptr<CTransferBaseThread> MakeSession(int32_t index);
  // Whether a session added while the job runs brings a schedule worker.
  virtual bool SessionsAddScheduleWorkers() const { return true; }
  void DecideJobSettings() override;
  bool AfterTransferStart(TransferErrorInfo& error) override;
  bool CheckFileListEndState() override;
  void OnWorkersRunning() override;
  // Once the workers are joined, the work no session will take is dropped:
  // an encrypted slice still queued takes its temporary file with it, so a
  // joined job leaves none behind.
  void JoinJobThreads() override {
    CTransferManagerBaseThread::JoinJobThreads();
    transferItemQueue.Clear();
  }

 private:
  std::atomic<int32_t> attachCompletedCount{0};
};
