#pragma once
// CMergeUploadScheduleThread: the schedule of a merged upload. Its single
// worker announces the merged stream once (getFileInfo), appends the source
// files to it one after the other, hands each full stream slice to the
// merged sessions, sends the last, partly filled slice once no more files
// can come, and closes the stream (attachFileCompleted) when every slice
// is sent. Source files are completed by the sessions that send their
// pieces (MergeUploadTransferThread.h).
//
// Life and locks as CUploadScheduleThread's; the job's merged record
// (CUploadJobContext::GetMergeFileInfo) is the stream. Only this worker
// packs the merged record.
#include "transfer/upload/UploadScheduleThread.h"

class CMergeUploadFileInfo;

class CMergeUploadScheduleThread : public CUploadScheduleThread {
 public:
  CMergeUploadScheduleThread(CUploadJobContext* job, boost::shared_ptr<CPropertyDataBase> options,
                             boost::shared_ptr<CFileInfoList> fileList, CTransferItemQueue* transferItemQueue);
  ~CMergeUploadScheduleThread() override;

  // Starts exactly one worker, whatever the session count.
  void Run(uint64_t maxSliceSize, const std::atomic<int32_t>* sessionCount) override;

 protected:
  // No more files can come: the stream's last slice goes, or the stream
  // is closed (FinishStream).
  void AfterLastFile(const boost::shared_ptr<CScheduleItem>& item) override;
  // The job's merged record; false when it has none.
  bool TakeStream(SchedulingHold& hold) const override;
  // The stream announced once, then the source file packed into it.
  void ScheduleHeldFile(const boost::shared_ptr<CVeloCURL>& client, const SchedulingHold& hold) override;
  // A close request always closes the merged stream.
  boost::shared_ptr<CUploadFileInfo> FindCloseRecord(const std::string& key) const override;
  // The stream's slices are never made again: a recreate request is
  // dropped.
  void RecreateRequest(const std::string&) override {}
  // A source file the page skipped: it is not sent, and it is finished
  // here (closing the stream would end it for the files still to come).
  void SkipRequest(const boost::shared_ptr<CVeloCURL>& client, const std::string& key) override;

 private:
  boost::shared_ptr<CMergeUploadFileInfo> MergeRecord() const;
  // The merged slice as a work item for the sessions, handed out and
  // counted; fires the slice-transferred notice for owner.
  void HandOutSlice(const boost::shared_ptr<CMergeUploadFileInfo>& stream, const boost::shared_ptr<CFileSlice>& slice,
                    const boost::shared_ptr<CTransferFileInfo>& owner);
  // Appends the whole file to the stream and hands out every slice it
  // sealed; true when one was handed out.
  bool PackFile(const boost::shared_ptr<CMergeUploadFileInfo>& stream, const boost::shared_ptr<CUploadFileInfo>& file);
  // No file is pending and none can come: the stream's last slice goes, or
  // the stream is closed once all its slices are sent.
  void FinishStream(const boost::shared_ptr<CScheduleItem>& item);
};
