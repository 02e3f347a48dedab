#pragma once
// CDownloadManagerThread: runs one download job. The job body is the base's
// run skeleton (RunJob) with the download's steps: the first-file wait and
// the end of a job without files, the sizes and the per-session speed cap,
// and the download's support threads, started between the sessions and the
// status thread: the file writers (one per session, at most
// kMostFileWriters, the job's files split among them so that each file has
// exactly one), the decrypt workers and the download-action workers. When the job ends every file still open is
// closed and, when its start notice was sent, told it was cancelled or
// failed.
//
// It is the download pipeline's job context (CDownloadJobContext): the count
// of partial files open for writing (a schedule opens a further file only
// while at most 50 are open), the memory held by received blocks on their
// way to the writer (sessions pause above "limiteWriteBufferSize"), the
// write requests, the recreation of a file's slices, the addition of a file
// a relay answer names and the per-file download notices. The workers it
// makes are given the context, never the manager.
//
// Life and locks as in CTransferManagerBaseThread; the destructor joins the
// job thread and the writers. supportLock guards the creation and closing of
// the support threads and is taken after the stop flag's lock and after the
// thread-list and session locks (StopTransferThreads). bufferLock guards
// the bytes held in memory and is a leaf; a session held for room, or for
// the writer to take a slice's blocks, waits on the job's stop event, whose
// waits read the room or the slice under the event's lock (bufferLock is
// never held while the event is set or notified). The writer's release
// wakes them. The open-file count is an atomic.
#include <array>
#include <atomic>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "transfer/download/DownloadJobContext.h"
#include "transfer/download/ReceiveBlockPool.h"
#include "transfer/job/TransferManagerBaseThread.h"
#include "transfer/model/FileInfoListBuild.h"

class CDecryptThread;
class CDownloadActionThread;
class CDownloadFileInfo;
class CDownloadFileSlice;
class CFileWriteThread;
struct RelaySliceEntry;

class CDownloadManagerThread : public CTransferManagerBaseThread, public CDownloadJobContext {
 public:
  // The job without an addition queue (a fetch of known files) and the
  // page-driven job. An empty message table gets the built-in English one.
  CDownloadManagerThread(boost::shared_ptr<CPropertyDataBase> options, boost::shared_ptr<CFileInfoList> fileList,
                         boost::shared_ptr<CStringTable> messageTable);
  CDownloadManagerThread(boost::shared_ptr<CPropertyDataBase> options, boost::shared_ptr<CFileInfoList> fileList,
                         boost::shared_ptr<CAdditionFileInfoQueue> additionQueue,
                         boost::shared_ptr<CStringTable> messageTable);
  // The base's forms, with the MFT reporter's direction.
  using CTransferManagerBaseThread::CTransferManagerBaseThread;
  ~CDownloadManagerThread() override;

  // ---- the job ----
  void Run(bool continued, bool notifyEnd) override;
  bool CreateFileInfoThread() override;
  bool CreateScheduleThread() override;
  bool CreateTransferThread(int count) override;
  bool AddTransferThread(int count) override;
  bool WaitTransferCompleted() override;
  // The base's stop, then the support threads' queues are closed and the
  // sessions waiting for buffer space are woken.
  void StopTransferThreads() override;
  // The download form of the end-of-job notice; its failure is only logged.
  void SendTransferCompleted(const std::wstring& status, const TransferErrorInfo& error) override;

  // The support threads, created once per job. Each is true when the
  // threads run or are not needed.
  bool CreateFileWriteThread();
  virtual bool RunDownloadActionThread(int count);
  virtual bool RunDecryptThread(int count);
  // The workers, then the support threads, then FinishDownloadFiles.
  void JoinDownloadThreads();
  // Drops the blocks still waiting to be written, closes every partial
  // file, and for each file that did not complete reports its state and,
  // when its start notice was sent, sends its error or cancel notice; what
  // the job created for it and left without a byte (an empty partial file,
  // an empty file at the final name that was not there before) is removed.
  void FinishDownloadFiles();
  // The schedule is about to create the empty file at a final path where
  // none was: the job's own, to be removed when the file does not complete.
  void NoteCreatedTarget(const std::wstring& finalPath) override;
  void ForgetFinishedFile(const boost::shared_ptr<CDownloadFileInfo>& file) override;
  // A file that does not complete (given up while the job goes on, or left
  // at the job's end): its empty partial file, and the empty file at its
  // final name when this job made it, are removed. A partial file with
  // bytes stays for a later resume.
  void RemoveEmptyLeftovers(const boost::shared_ptr<CDownloadFileInfo>& file) override;

  // Whether the job's files and slices come from a slice list (a relay).
  bool IsSliceListMode() const override;

  // ---- offered to the pipeline ----
  int32_t GetOpenFileCount() const override { return openFileCount; }
  void IncreaseOpenFileCount() override { ++openFileCount; }
  void DecreaseOpenFileCount() override { --openFileCount; }
  // Closes the file's partial file when it is open and then lowers the
  // open-file count, once per open. True when it closed one.
  bool ReleaseOpenFile(const boost::shared_ptr<CDownloadFileInfo>& file) override;

  // Adds the entry to the job's file list (a target that would leave the
  // download folder is listed flagged to be passed over), counts one more
  // file and hands the new record to the schedule thread when one runs. An
  // entry without an id gets a fresh one. Empty, with a job-log line and
  // nothing counted, when the id is not one plain name (letters, digits,
  // "-", "_", "."; it names the file's keys) or the list did not take it.
  boost::shared_ptr<CDownloadFileInfo> AddDownloadFileInfo(const DownloadFileEntry& entry) override;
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
                         const std::wstring& logPrefix) override;

  // The per-file download actions to the file's own URL
  // (transfer/download/DownloadFileActions.h). Only jobs with
  // "isDownloadAction" set and "downloadType" "direct" send them; for the
  // others start and complete are true at once. On false the error record
  // holds the failure. The start may correct the file's size and the job's
  // total; cancel and error only log.
  bool SendStartDownloadFile(const FileInfoPtr& fileInfo, TransferErrorInfo& error) override;
  bool SendCompleteDownloadFile(const FileInfoPtr& fileInfo, TransferErrorInfo& error) override;
  void SendCancelDownloadFile(const FileInfoPtr& fileInfo);
  void SendErrorDownloadFile(const FileInfoPtr& fileInfo);
  // Hands an encrypted file with a slice ready for decryption (written by
  // the file writer, or resumed) to the decrypt workers; a job without
  // decrypt workers drops it.
  void PushDecryptBuffer(const FileInfoPtr& fileInfo) override;
  // Hands a written slice to the download-action workers; a job without
  // them drops it.
  void PostSliceCompletedAction(const FileInfoPtr& fileInfo, const SlicePtr& slice) override;
  // Asks the schedule to make the file's slices again (the file is fetched
  // again from its first byte); nothing without a schedule.
  void PushRecreateSliceRequest(const std::string& uniqueId) override;

  // Received bytes held in memory until the file writer has written them.
  void AddBufferedBytes(uint64_t count);
  // Written (or dropped) bytes leave the count; waiting sessions are woken.
  void ReleaseBufferedBytes(uint64_t count) override;
  // The bytes held: those counted with AddBufferedBytes and the receive
  // blocks in use (being filled or queued for the writer).
  uint64_t GetBufferedBytes();
  CReceiveBlockPool& GetReceiveBlockPool() override { return *receiveBlocks; }
  // Blocks while the bytes held exceed BufferLimit, until
  // enough are released or the job stops, is cancelled or fails.
  void WaitForBufferSpace() override;
  // Blocks until the writer has taken every block queued on the slice;
  // false when the job stops, is cancelled or fails, or stopped() holds,
  // first. stopped() runs under the stop event's lock (see CJobStopEvent).
  bool WaitForSliceBlocks(const CDownloadFileSlice& slice, const std::function<bool()>& stopped) override;
  // Received bytes held for the writer at most before a session waits:
  // "limiteWriteBufferSize" in bytes (0 for a negative value), at most
  // kMaxHeldWriteBytes.
  uint64_t BufferLimit() const { return BufferLimitOf(*options); }
  static uint64_t BufferLimitOf(const CPropertyDataBase& options);
  static constexpr uint64_t kMaxHeldWriteBytes = 16 * 1024 * 1024;
  // The most file writers of a job.
  static constexpr size_t kMostFileWriters = 4;
  // The writer, among `count`, of the file with that key: the same for the
  // file's every request, so its writes never overlap and keep their order.
  static size_t WriterIndexOf(const std::string& uniqueId, size_t count);
  // The writers that run (0 before CreateFileWriteThread).
  size_t GetFileWriterCount() const { return activeWriterCount.load(std::memory_order_acquire); }
  // Announces one received block (count bytes of the file) to the file's
  // writer and counts its bytes as held in memory. A job without a writer
  // drops the notice.
  void PostWriteRequest(const std::string& uniqueId, uint64_t count) override;
  // The same for a decrypted chunk (count plain bytes) that a decrypt
  // worker queued on a slice of the file.
  void PostDecryptedWriteRequest(const std::string& uniqueId, uint64_t count) override;
  // The local interface of a session's requests: the job's adapter address
  // for the session index (those the job kept after probing the first
  // file's server with "multiAdapter" on); empty (any interface) without.
  std::wstring GetServerUrl(int32_t sessionIndex) const override;
  // Ends the download-action workers once the notices queued are sent and
  // joins them (after the file writer was joined).
  void JoinDownloadActionThread();
  // The decrypt workers that were started (0 before RunDecryptThread).
  int GetDecryptWorkerCount();

 protected:
  bool ShouldWaitForFirstFile() override;
  bool EndsBeforeTransfer() override;
  void DecideJobSettings() override;
  void StartJobWorkers(TransferErrorInfo& error) override;
  void JoinJobThreads() override { JoinDownloadThreads(); }

 private:
  boost::mutex supportLock;
  std::vector<boost::shared_ptr<CFileWriteThread>> fileWriters;  // supportLock; made once
  // The writers for the sessions' hot path, published once they run: the
  // count is stored after the slots.
  std::array<std::atomic<CFileWriteThread*>, kMostFileWriters> activeWriters{};
  std::atomic<size_t> activeWriterCount{0};
  CFileWriteThread* WriterOf(const std::string& uniqueId) const;
  std::vector<boost::shared_ptr<CFileWriteThread>> GetFileWriters();

  std::atomic<int32_t> openFileCount{0};
  // The sessions' receive blocks; they count in the held bytes.
  // At most the write-buffer limit in blocks and one block per session.
  const boost::shared_ptr<CReceiveBlockPool> receiveBlocks =
      boost::make_shared<CReceiveBlockPool>(CReceiveBlockPool::kBlockSize, [this] {
        return static_cast<size_t>(BufferLimit() / CReceiveBlockPool::kBlockSize) +
               static_cast<size_t>(std::max(GetSessionCount(), 1));
      });
  boost::mutex bufferLock;
  uint64_t bufferedBytes = 0;                 // bufferLock
  bool buffersReleased = false;               // bufferLock; set by StopTransferThreads
  int bufferWaiters = 0;                      // bufferLock; sessions in WaitForBufferSpace
  int blockWaiters = 0;                       // bufferLock; sessions in WaitForSliceBlocks
  // bufferedBytes and the pool's blocks in use; bufferLock held.
  uint64_t HeldBytes() const { return bufferedBytes + receiveBlocks->GetBusyBytes(); }
  // Created once, kept until the manager ends; a leaf lock.
  boost::mutex downloadActionLock;
  boost::shared_ptr<CDownloadActionThread> downloadActionThread;  // downloadActionLock
  // Created once, kept until the manager ends; a leaf lock (the pool's own
  // locks come after it).
  boost::mutex decryptLock;
  boost::shared_ptr<CDecryptThread> decryptThread;  // decryptLock

  // The pool, or empty before RunDecryptThread.
  boost::shared_ptr<CDecryptThread> GetDecryptThread();
  void RemoveEmptyTargets(const CDownloadFileInfo& file);

  // Final paths whose empty file this job created; a leaf lock.
  boost::mutex createdTargetsLock;
  std::set<std::wstring> createdTargets;  // createdTargetsLock
};
