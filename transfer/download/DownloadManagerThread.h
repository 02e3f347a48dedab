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
#include <vector>

#include "transfer/job/TransferManagerBaseThread.h"
#include "transfer/model/FileInfoListBuild.h"

class CDownloadActionThread;
class CDownloadFileInfo;
struct RelaySliceEntry;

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

  // Adds the entry to the job's file list (a target that would leave the
  // download folder is listed flagged to be passed over), counts one more
  // file and hands the new record to the schedule thread when one runs. An
  // entry without an id gets a fresh one. Empty, with a job-log line and
  // nothing counted, when the id is not one plain name (letters, digits,
  // "-", "_", "."; it names the file's keys) or the list did not take it.
  boost::shared_ptr<CDownloadFileInfo> AddDownloadFileInfo(const DownloadFileEntry& entry);
  // One file-info record of a file to add ("fileId", "downloadUrl",
  // "printFileName", "fileSize", "subFolder", "isFolder", "encrypt",
  // "compress", "boxId", "mrtInfo" and its "slice" list): adds the file
  // unless the job has it, then queues the slices it does not hold yet.
  // False only when a new file could not be added.
  bool ParseFileInfo(const WJsonValue& record) override;
  // Queues the slices a server named for the file that are not done or
  // handed out yet (refused ones are logged with the prefix); a slice the
  // file knows keeps its offsets and takes the new integrity values.
  void QueueServerSlices(const boost::shared_ptr<CDownloadFileInfo>& file, const std::vector<RelaySliceEntry>& slices,
                         const std::wstring& logPrefix);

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
  // Also wakes the sessions waiting for buffer space and ends the
  // download-action workers once the notices queued before are sent.
  void StopTransferThreads() override;

  // The slice notices of a job with "isDownloadFileSliceCompleted": starts
  // count workers once. True when the job does not ask for them, they run
  // already, or at least one started, and when the job is stopped; false
  // for a job in error.
  bool RunDownloadActionThread(int count);
  // A written slice whose notice is due (the writer decides which); dropped
  // when the job has no download-action workers.
  void PostSliceCompletedAction(const boost::shared_ptr<CDownloadFileInfo>& file, const SlicePtr& slice);
  // Joins the download-action workers (after StopTransferThreads).
  void JoinDownloadActionThread();

 protected:
  // Whether the job sends the per-file download actions.
  bool SendsDownloadActions() const;

 private:
  std::atomic<int32_t> openFileCount{0};
  boost::mutex bufferLock;
  boost::condition_variable bufferCondition;  // waited on with bufferLock
  uint64_t bufferedBytes = 0;                 // bufferLock
  bool buffersReleased = false;               // bufferLock; set by StopTransferThreads
  // Created once, kept until the manager ends; a leaf lock.
  boost::mutex downloadActionLock;
  boost::shared_ptr<CDownloadActionThread> downloadActionThread;  // downloadActionLock
};
