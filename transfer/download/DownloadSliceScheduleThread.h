#pragma once
// CDownloadSliceScheduleThread: the schedule of a download job whose slices
// the server names (relay jobs and files added with their slice lists).
// The manager queues one request per slice (file key, first and last byte);
// a worker prepares the file on its first request (start notice, target
// folder, partial file, duplicate question, downloadFileInfo), looks the
// named slice up and hands it to the sessions. It cuts nothing itself. A
// file to be fetched again is reset and its slice list asked for again
// through the relay file-list thread.
//
// A request that a failure the job lets pass ends (or the duplicate
// question) is queued again as it was, with its key and offsets, so the
// slice it names is not lost and the file can complete.
//
// Locks: as the download schedule (scheduleLock, then pendingFileLock).
#include <boost/shared_ptr.hpp>

#include "transfer/download/DownloadScheduleThread.h"

class CDownloadSliceScheduleThread : public CDownloadScheduleThread {
 public:
  // Takes the list's files as pending and queues one request per slice
  // each already has, in ascending start order.
  CDownloadSliceScheduleThread(CDownloadJobContext* job, boost::shared_ptr<CPropertyDataBase> options,
                               boost::shared_ptr<CFileInfoList> fileList, CTransferItemQueue* transferItemQueue);
  ~CDownloadSliceScheduleThread() override;

  // Appends the file's key to the pending files; queues nothing (the
  // job queues the slice requests).
  bool AddFile(const boost::shared_ptr<CFileInfo>& fileInfo) override;
  // Only cleans the pending files: drops the keys of finished files (and
  // the files from the list when it removes finished files); always empty.
  boost::shared_ptr<CTransferFileInfo> GetNextPendingFile() override;
  // When not set yet: the smaller of the maximum slice size and the file
  // size, rounded up to a multiple of 16 for an encrypted file.
  void GetSliceSize(const boost::shared_ptr<CTransferFileInfo>& fileInfo) override;
  // One slice request.
  void ScheduleFile(const boost::shared_ptr<CScheduleItem>& item) override;
  // The named file starts again and its slice list is asked for again.
  void RecreateFileSlice(const boost::shared_ptr<CScheduleItem>& item) override;

 protected:
  // The request being handled, queued again unchanged.
  void PushFollowUpRequest(const boost::shared_ptr<CDownloadFileInfo>& file) override;

 private:
  // Steps after the file is prepared: the slice lookup and hand-out.
  void HandOutRequestedSlice(const boost::shared_ptr<CDownloadFileInfo>& file, int64_t requestStart);
  // The slice that starts at or covers the offset.
  static boost::shared_ptr<CFileSlice> FindCoveringSlice(const CDownloadFileInfo& file, int64_t offset);
};
