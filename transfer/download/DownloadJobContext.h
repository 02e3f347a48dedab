#pragma once
// CDownloadJobContext: what the download pipeline's workers need of their
// job beyond what every job offers (CJobContext): the partial files open for
// writing, the received bytes held in memory for the writer, the hand-off of
// written and decrypted data between the sessions, the writer, the decrypt
// and the download-action workers, the per-file download actions, the files
// and slices a relay answer names, and the session's local interface.
//
// CDownloadManagerThread implements it; the sessions, the schedules, the
// slice-list thread, the file writer, the decrypt and the action workers
// hold a CDownloadJobContext and reach nothing else of the manager. The
// common members come from the same CJobContext the manager implements
// (a virtual base), so a worker holds one reference for both.
//
// Threads and locks: every member may be called from any worker thread.
// The open-file count is one atomic; the held bytes and the waits for room
// and for a slice's blocks are guarded by the manager's buffer lock, a leaf
// lock never held while the job's stop event is set or notified. The
// hand-offs only queue (the writer's, the decrypt pool's and the action
// pool's queues lock themselves); none of them waits on a worker. The
// download actions and the relay additions run on the caller's thread.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "transfer/job/JobContext.h"

class CDownloadFileInfo;
class CDownloadFileSlice;
class CReceiveBlockPool;
class TransferErrorInfo;
struct DownloadFileEntry;
struct RelaySliceEntry;

class CDownloadJobContext : public virtual CJobContext {
 public:
  // Partial files open at once above which a schedule takes no file whose
  // partial file is not open yet.
  static constexpr int32_t kMaxOpenFiles = 50;

  // ---- partial files ----
  virtual int32_t GetOpenFileCount() const = 0;
  virtual void IncreaseOpenFileCount() = 0;
  virtual void DecreaseOpenFileCount() = 0;
  // Closes the file's partial file when it is open and then lowers the
  // open-file count, once per open. True when it closed one.
  virtual bool ReleaseOpenFile(const boost::shared_ptr<CDownloadFileInfo>& file) = 0;
  // A file that does not complete: its empty partial file, and the empty
  // file at its final name when this job made it, are removed; a partial
  // file with bytes stays for a later resume.
  virtual void RemoveEmptyLeftovers(const boost::shared_ptr<CDownloadFileInfo>& file) = 0;
  // The schedule is about to create the empty file at a final path where
  // none was: the job's own, to be removed when the file does not complete.
  virtual void NoteCreatedTarget(const std::wstring& finalPath) = 0;
  // A file completed: nothing the job kept for it while it ran stays (its
  // created target), and when the job's list lets finished files go, the
  // file leaves it. A job of any number of files holds only those not yet
  // finished.
  virtual void ForgetFinishedFile(const boost::shared_ptr<CDownloadFileInfo>& file) = 0;

  // ---- received bytes on their way to the writer ----
  // The blocks the sessions receive into; their bytes count as held.
  virtual CReceiveBlockPool& GetReceiveBlockPool() = 0;
  // Announces one received block (count bytes of the file) to the writer
  // and counts its bytes as held; a job without a writer drops the notice.
  virtual void PostWriteRequest(const std::string& uniqueId, uint64_t count) = 0;
  // The same for a decrypted chunk a decrypt worker queued on the file.
  virtual void PostDecryptedWriteRequest(const std::string& uniqueId, uint64_t count) = 0;
  // Written (or dropped) bytes leave the count; waiting sessions are woken.
  virtual void ReleaseBufferedBytes(uint64_t count) = 0;
  // Blocks while the bytes held exceed the job's limit, until enough are
  // released or the job stops, is cancelled or fails.
  virtual void WaitForBufferSpace() = 0;
  // Blocks until the writer has taken every block queued on the slice;
  // false when the job stops, is cancelled or fails, or stopped() holds,
  // first. stopped() runs under the stop event's lock.
  virtual bool WaitForSliceBlocks(const CDownloadFileSlice& slice, const std::function<bool()>& stopped) = 0;

  // ---- hand-offs between the download's threads ----
  // An encrypted file with a slice ready for decryption; dropped by a job
  // without decrypt workers.
  virtual void PushDecryptBuffer(const FileInfoPtr& fileInfo) = 0;
  // A written slice for the download-action workers; dropped by a job
  // without them.
  virtual void PostSliceCompletedAction(const FileInfoPtr& fileInfo, const SlicePtr& slice) = 0;
  // Asks the schedule to make the file's slices again (fetched again from
  // its first byte); nothing without a schedule.
  virtual void PushRecreateSliceRequest(const std::string& uniqueId) = 0;

  // ---- per-file download actions (run on the caller's thread) ----
  // True at once for a job that sends none; on false the record holds the
  // failure. The start may correct the file's size and the job's total.
  virtual bool SendStartDownloadFile(const FileInfoPtr& fileInfo, TransferErrorInfo& error) = 0;
  virtual bool SendCompleteDownloadFile(const FileInfoPtr& fileInfo, TransferErrorInfo& error) = 0;

  // ---- a relay's files and slices ----
  // Whether the job's files and slices come from a slice list.
  virtual bool IsSliceListMode() const = 0;
  // Adds a file a relay answer names to the job (see the manager); empty
  // when the entry is refused or the list did not take it.
  virtual boost::shared_ptr<CDownloadFileInfo> AddDownloadFileInfo(const DownloadFileEntry& entry) = 0;
  // Queues the slices a server named for the file that are not done or
  // handed out yet.
  virtual void QueueServerSlices(const boost::shared_ptr<CDownloadFileInfo>& file,
                                 const std::vector<RelaySliceEntry>& slices, const std::wstring& logPrefix) = 0;

  // ---- sessions ----
  // The local interface of a session's requests (empty: any).
  virtual std::wstring GetServerUrl(int32_t sessionIndex) const = 0;
};
