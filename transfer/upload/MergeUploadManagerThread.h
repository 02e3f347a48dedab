#pragma once
// CMergeUploadManagerThread: runs a merged upload. The small files of one
// list travel as the slices of one merged stream, described by the merged
// record the job's creator builds. Everything else is the upload job's
// (CUploadManagerThread): the merged schedule keeps a single worker, the
// sessions are merged sessions, the merged stream counts as one more file
// of the job, and no verify key is asked for.
//
// Life and locks as CUploadManagerThread's. The merged record's slice size
// is written once by the run before the schedule and sessions are made.
#include <boost/shared_ptr.hpp>

#include "transfer/upload/UploadManagerThread.h"

class CMergeUploadFileInfo;

class CMergeUploadManagerThread : public CUploadManagerThread {
 public:
  CMergeUploadManagerThread(boost::shared_ptr<CMergeUploadFileInfo> mergeFileInfo,
                            boost::shared_ptr<CPropertyDataBase> options, boost::shared_ptr<CFileInfoList> fileList,
                            boost::shared_ptr<CAdditionFileInfoQueue> additionQueue,
                            boost::shared_ptr<CStringTable> messageTable);
  ~CMergeUploadManagerThread() override;

  boost::shared_ptr<CMergeUploadFileInfo> GetMergeFileInfo() const override { return mergeFileInfo; }

  bool CreateScheduleThread() override;

 protected:
  boost::shared_ptr<CTransferBaseThread> MakeSession(int32_t index) override;
  bool SessionsAddScheduleWorkers() const override { return false; }
  bool CanStartRun() override;
  bool EndsBeforeTransfer() override;
  void DecideJobSettings() override;
  bool AfterTransferStart(TransferErrorInfo& error) override;

 private:
  const boost::shared_ptr<CMergeUploadFileInfo> mergeFileInfo;
};
