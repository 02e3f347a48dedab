#pragma once
// CDownloadManagerThread: the job manager of a download job. It holds what
// the download pipeline's threads ask of their manager beyond the common
// base: the count of partial files open for writing (a schedule opens a
// further file only while at most 50 are open), the addition of a file that
// a relay answer names, the per-file download-start notice and the hand-off
// of a resumed encrypted file to the decrypt workers.
//
// The job run itself (the creation of the pipeline's threads, the writer,
// the decrypt workers and the end of the job) is supplied by the derived
// manager; until the writer exists a file's partial file is closed, and the
// count lowered, by whoever gives the file up.
//
// The open-file count is an atomic: read, raised and lowered in one step
// from any thread.
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdint>

#include "transfer/job/TransferManagerBaseThread.h"
#include "transfer/model/FileInfoListBuild.h"

class CDownloadFileInfo;

class CDownloadManagerThread : public CTransferManagerBaseThread {
 public:
  // Partial files open at once above which a schedule takes no file whose
  // partial file is not open yet.
  static constexpr int32_t kMaxOpenFiles = 50;

  using CTransferManagerBaseThread::CTransferManagerBaseThread;

  int32_t GetOpenFileCount() const { return openFileCount; }
  void IncreaseOpenFileCount() { ++openFileCount; }
  void DecreaseOpenFileCount() { --openFileCount; }
  // Closes the file's partial file when it is open and then lowers the
  // open-file count, once per open: for a file given up, cancelled or
  // removed while its partial file is open. True when it closed one.
  bool ReleaseOpenFile(const boost::shared_ptr<CDownloadFileInfo>& file);

  // Counts one more file, adds the entry to the job's file list (a target
  // that would leave the download folder is listed flagged to be passed
  // over) and hands the new record to the schedule thread when one runs.
  // Empty when the list did not take the entry (the count stays raised).
  boost::shared_ptr<CDownloadFileInfo> AddDownloadFileInfo(const DownloadFileEntry& entry);

  // The per-file download-start notice to the file's own URL. Only jobs
  // with "isDownloadAction" set and a "downloadType" other than "direct"
  // send one; for the others it is true at once. On false the error record
  // holds the failure.
  virtual bool SendStartDownloadFile(const FileInfoPtr& fileInfo, TransferErrorInfo& error);
  // Hands a resumed encrypted file to the decrypt workers; a job without
  // decrypt workers drops it.
  virtual void PushDecryptBuffer(const FileInfoPtr& fileInfo);

 protected:
  // Whether the job sends the per-file download actions.
  bool SendsDownloadActions() const;

 private:
  std::atomic<int32_t> openFileCount{0};
};
