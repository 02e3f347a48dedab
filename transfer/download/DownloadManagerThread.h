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
// from any thread. bufferLock guards the bytes held in memory and is a leaf
// (no other lock is taken while it is held); bufferCondition is waited on
// with it.
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <string>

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

  // Received bytes held in memory until the file writer has written them.
  void AddBufferedBytes(uint64_t count);
  // Written bytes leave the count; a waiting session is woken.
  void ReleaseBufferedBytes(uint64_t count);
  uint64_t GetBufferedBytes();
  // Blocks while the bytes held exceed "limiteWriteBufferSize", until
  // enough are released or the job stops, is cancelled or fails.
  void WaitForBufferSpace();
  // Announces one received block (count bytes of the file) to the file
  // writer, which then counts the bytes as held in memory. A job without a
  // writer drops the notice.
  virtual void PostWriteRequest(const std::string& uniqueId, uint64_t count);
  // The local interface of a session's requests; empty (any interface):
  // the job has no list of local server addresses.
  std::wstring GetServerUrl(int32_t sessionIndex) const;
  // Also wakes the sessions waiting for buffer space.
  void StopTransferThreads() override;

 protected:
  // Whether the job sends the per-file download actions.
  bool SendsDownloadActions() const;

 private:
  std::atomic<int32_t> openFileCount{0};
  boost::mutex bufferLock;
  boost::condition_variable bufferCondition;  // waited on with bufferLock
  uint64_t bufferedBytes = 0;                 // bufferLock
  bool buffersReleased = false;               // bufferLock; set by StopTransferThreads
};
