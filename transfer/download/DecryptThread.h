#pragma once
// CDecryptThread: the decrypt workers of one download job. The file writer
// stores the cipher bytes of an encrypted file's slices in its partial file;
// when a slice is all there it hands the file to this pool, and a worker
// reads the slice back, decrypts it (AES-256-CBC under the file's key, 1 MiB
// at a time, each chunk chained from the last cipher block of the chunk
// before it) and queues the plain chunks on the slice for the writer, which
// writes them over the cipher bytes (code-2 write requests).
//
// The CBC chain runs through the whole file, so a file is held by one
// worker at a time (its taken flag, under the claim lock) and its slices are
// decrypted in file order, one slice per claim; different files go to
// different workers at once. The padding of the file's last block is
// checked and removed here, which sets the size the writer cuts the file to.
//
// A slice that cannot be read (the partial file gone, unreadable or short)
// is a "FileAccess" failure of its file, reported through the job's error
// decision: passed over, retried after the job's retry delay, or the job
// fails. A cipher text that does not decrypt (bad padding, a length that is
// not whole blocks, no block to chain from) is recorded on the file, whose
// completion then fails instead of renaming garbage to the final name.
//
// Life: the job manager creates it once, Run starts the workers, Push hands
// files over from any thread, Stop sets the stop flag and wakes every worker
// (queue, buffer-space and retry waits), Join joins them; the destructor
// stops and joins whatever still runs. Locks: the claim lock, then a file's
// slice locks, then the queue's own lock; the stop lock is a leaf except in
// Stop, which closes the queue under it.
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "transfer/model/BlockingQueue.h"
#include "transfer/model/FileSlice.h"

class CDownloadJobContext;
class CDecryptFileInfo;
class CDecryptFileSlice;
class CVeloLogFile;

class CDecryptThread {
 public:
  // Plain bytes per decrypted chunk: bounds a worker's memory per step.
  static constexpr int64_t kChunkBytes = 1048576;

  // job: the download job (not owned); it outlives the workers: its
  // manager joins them before it goes away.
  explicit CDecryptThread(CDownloadJobContext& job);
  ~CDecryptThread();
  CDecryptThread(const CDecryptThread&) = delete;
  CDecryptThread& operator=(const CDecryptThread&) = delete;

  // Starts count workers with the job-thread stack; a worker whose thread
  // cannot be started is skipped.
  void Run(int count);
  // Workers that were started.
  int GetWorkerCount() const;
  // Hands the file to the workers (appended at the back).
  void Push(const boost::shared_ptr<CDecryptFileInfo>& file);
  // Sets the stop flag and, under the stop lock, closes the queue with one
  // wake-up item per worker; also ends the retry pauses at once.
  void Stop();
  // Joins every worker; a worker never joins itself.
  void Join();
  bool IsStop() const;

  // The body of one worker.
  void Entry();

 private:
  enum class SliceEnd { kDone, kAbandoned, kStopped };

  // Decrypts one slice of the file in one pass; kStopped when the worker
  // must end at once (the job stops).
  SliceEnd DecryptSlice(const boost::shared_ptr<CDecryptFileInfo>& file,
                        const boost::shared_ptr<CDecryptFileSlice>& slice);
  // Where one pass over a slice stands (DecryptThread.cpp).
  struct SlicePass;
  // Reads the pass's next chunk into its cipher buffer (n bytes): kDone, or
  // how the slice ends when it cannot be read (a failed read is reported
  // and tried again after the pause until the job gives the slice up).
  SliceEnd ReadNextChunk(SlicePass& pass, int64_t& n);
  // Whether the chunk just read is the padding left in cipher form when the
  // file was cut at a resumed final chunk.
  static bool EndsInResumedPadding(const SlicePass& pass);
  // Decrypts the n bytes just read, strips the file's padding after its last
  // block, queues the plain chunk on the slice and posts it to the writer.
  void DecryptAndQueueChunk(SlicePass& pass, int64_t n);
  // The block decryption at start + decryptWriteSize chains from; false when
  // there is none.
  static bool ChainBlockOf(const CDecryptFileInfo& file, const CDecryptFileSlice& slice, CipherBlock& block);
  // Reads up to count bytes at the file's position; fewer only at the end of
  // the file or on an error (-1 when nothing could be read).
  static int64_t ReadFully(CVeloLogFile& source, char* buffer, int64_t count);
  // A read of the partial file failed: the job's error decision. True when
  // the read should be tried again (after a pause), false when the slice is
  // given up (the file was passed over or the job fails).
  bool ReportReadFailure(const boost::shared_ptr<CDecryptFileInfo>& file, const std::wstring& path);
  // Waits for the job's retry delay or until the stop flag is set.
  void PauseBeforeRetry();
  // Queues the slice's last, empty chunk and posts it: the file writer then
  // completes the slice.
  void FinishWithoutData(const boost::shared_ptr<CDecryptFileInfo>& file,
                         const boost::shared_ptr<CDecryptFileSlice>& slice, const CipherBlock& chain);

  CDownloadJobContext& job;

  mutable boost::shared_mutex stopLock;
  bool stopFlag = false;  // stopLock

  boost::mutex claimLock;  // guards the files' taken flags and the re-queueing

  mutable boost::mutex workersLock;
  std::vector<boost::shared_ptr<boost::thread>> workers;  // workersLock; start order

  CBlockingQueue<boost::shared_ptr<CDecryptFileInfo>> queue;  // empty item: wake-up after Stop

  boost::mutex pauseLock;
  boost::condition_variable pauseCondition;  // waited on with pauseLock; woken by Stop
};
