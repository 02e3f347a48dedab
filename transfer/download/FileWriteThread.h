#pragma once
// CFileWriteThread: a thread of a download job that writes received data
// into the job's partial ".vtx0" files; the job splits its files among its
// writers, so every file has exactly one. Sessions queue each received
// block on its slice and post a write request naming the file; the writer
// takes the requests in order and writes one block per request (the
// blocks of a slice whose requests follow one another in one call),
// lengthens the partial file one slice ahead of the slices written into it,
// decides when a slice is complete, checks its integrity (the server's MD5
// for stream downloads that ask for it, else the slice's own digest), and
// once every slice of a file is complete closes the partial file and moves
// it to its final name.
//
// Encrypted files: the cipher bytes of a complete slice are handed to the
// job's decrypt workers, which read them back and queue the plain chunks
// on the slice; each chunk comes back as a decrypted-write request and is
// written over the slice's cipher bytes from the slice's start. When the
// last slice is written the file is cut to its decrypted size and moved to
// its final name, unless the workers found it does not decrypt.
//
// The writer never creates or opens a partial file (the schedule does); it
// writes received blocks with positioned writes at the slice's next byte
// (adjacent ones of a slice together), lengthens the file and finally
// closes it. It alone writes its files' partial files, so writes to one
// file never overlap.
//
// Life: the constructor starts the thread (it throws
// boost::thread_resource_error when it cannot). Close queues the stop
// request at the head, so pending requests are dropped; Join waits for the
// thread. The manager joins its writers before it goes away.
//
// Per-path locks: one process-wide table shared by the writers of every
// job; a path's mutex is held only while the partial file is lengthened and
// while a finished file is moved to its final name.
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/FileChecksum.h"
#include "transfer/download/DownloadFileRequests.h"
#include "transfer/job/JobLog.h"
#include "transfer/model/BlockingQueue.h"
#include "transfer/model/TransferErrorInfo.h"

class CDownloadJobContext;
class CDecryptBuffer;
class CDecryptFileInfo;
class CDecryptFileSlice;
class CDownloadFileInfo;
class CDownloadFileSlice;
class CFileInfoList;
class CNamedMutexManager;
class CPropertyDataBase;

// One write request: what happened (code) to which file (key, its
// uniqueId), and the bytes the announcing block added to the job's memory
// count (0 for a block of the receive pool, which counts its own blocks
// until their last reference goes). The writer gives exactly these bytes
// back once it is done with the request (written, dropped, or the file left
// the job), never the size of the block it happened to take: sessions of one
// file queue blocks on different slices, and a request may take another
// session's block before that block's bytes were counted.
struct FileWriteRequest {
  int32_t code = 0;
  std::string key;
  uint64_t bytes = 0;
};

class CFileWriteThread {
 public:
  // The request codes.
  static constexpr int32_t kStop = 0;
  static constexpr int32_t kWrite = 1;           // a received block waits
  static constexpr int32_t kDecryptedWrite = 2;  // a decrypted block waits

  CFileWriteThread(CDownloadJobContext& job, boost::shared_ptr<CPropertyDataBase> options,
                   boost::shared_ptr<CFileInfoList> fileList);
  // Joins the thread when nobody did (the stop request must be queued).
  ~CFileWriteThread();
  CFileWriteThread(const CFileWriteThread&) = delete;
  CFileWriteThread& operator=(const CFileWriteThread&) = delete;

  // Appends the request and wakes the loop.
  void PushRequest(const FileWriteRequest& request);
  // Queues the stop request at the head: the loop ends at once and the
  // requests still queued stay unprocessed.
  void Close();
  void Join();

  // The process-wide per-path lock table of the writers.
  static boost::shared_ptr<CNamedMutexManager> AcquireNamedMutex(const std::wstring& path);
  static void ReleaseNamedMutex(const std::wstring& path);
  static size_t GetNamedMutexCount();

  // The requests to the transfer server about what the writer wrote.
  bool SendIntegrity(const boost::shared_ptr<CDownloadFileInfo>& file,
                     const boost::shared_ptr<CDownloadFileSlice>& slice);
  // The digest the slice's integrity check compares, if it has one.
  std::optional<CRunningDigest::Kind> CheckedDigestKind(const CDownloadFileSlice& slice) const;
  bool SendFileIntegrity(const boost::shared_ptr<CDownloadFileInfo>& file);
  bool SendDownloadFileCompleted(const boost::shared_ptr<CDownloadFileInfo>& file);

  // The write step of a file of provisional size.
  void WriteTempSizeSlice(const FileWriteRequest& request, const boost::shared_ptr<CDownloadFileInfo>& file);

  // The most blocks of one slice written with one call.
  static constexpr size_t kMostBlocksPerWrite = 8;

  // Attempts of the move to the final name before it counts as failed.
  static constexpr int kRenameAttempts = 5;

 private:
  void Entry();
  // The write step of a file of known size.
  void WriteSlice(const FileWriteRequest& request, const boost::shared_ptr<CDownloadFileInfo>& file);
  // Writes one decrypted chunk over the slice's cipher bytes; completes the
  // slice once its decryption has ended and its last chunk is written.
  void WriteDecryptedSlice(const FileWriteRequest& request, const boost::shared_ptr<CDownloadFileInfo>& file);
  // A seek or write failure of a decrypted chunk (the chunk is back at the
  // head of the slice's queue when it is to be written again).
  void HandleDecryptedWriteFailure(const FileWriteRequest& request,
                                   const boost::shared_ptr<CDecryptFileInfo>& file,
                                   const boost::shared_ptr<CDecryptFileSlice>& slice,
                                   const boost::shared_ptr<CDecryptBuffer>& block, bool seek);
  // Lengthens the partial file one slice ahead; false when the slice's start
  // is still not covered (the request was queued again).
  bool PrepareLength(const FileWriteRequest& request, const boost::shared_ptr<CDownloadFileInfo>& file,
                     int64_t sliceStart);
  // Writes the slice's oldest block at its next position, together with
  // the blocks queued behind it whose requests wait right behind this one
  // (at most kMostBlocksPerWrite, in one vectored write); false on a write
  // failure (handled, the blocks back in place or dropped).
  bool WriteBlock(const FileWriteRequest& request, const boost::shared_ptr<CDownloadFileInfo>& file,
                  const boost::shared_ptr<CDownloadFileSlice>& slice);
  // Whether the complete slice passes its integrity check.
  bool CheckSliceIntegrity(const boost::shared_ptr<CDownloadFileInfo>& file,
                           const boost::shared_ptr<CDownloadFileSlice>& slice);
  void HandleIntegrityFailure(const boost::shared_ptr<CDownloadFileInfo>& file,
                              const boost::shared_ptr<CDownloadFileSlice>& slice);
  // A complete slice: completed flag, file completion when it was the last,
  // the per-slice notice. provisional: the provisional-size form.
  void FinishSlice(const boost::shared_ptr<CDownloadFileInfo>& file,
                   const boost::shared_ptr<CDownloadFileSlice>& slice, bool provisional);
  // The slice's completion notice to the download-action workers when the
  // job sends them.
  void PostSliceNotice(const boost::shared_ptr<CDownloadFileInfo>& file,
                       const boost::shared_ptr<CDownloadFileSlice>& slice);

  // ---- file completion ----
  // True when the file was completed and reported.
  bool CompleteFile(const boost::shared_ptr<CDownloadFileInfo>& file, bool provisional);
  // The completion of an encrypted file whose plain bytes are all written:
  // fails when the cipher text did not decrypt, else cuts the partial file
  // to the decrypted size and moves it to its final name.
  bool CompleteDecryptedFile(const boost::shared_ptr<CDecryptFileInfo>& file);
  // Cuts the partial file to the file's announced size; false when it
  // holds fewer bytes or cannot be cut.
  bool CutToAnnouncedSize(const boost::shared_ptr<CDownloadFileInfo>& file, const std::wstring& partialPath);
  // The job's notices of a completed file (completed flag, status, progress,
  // the completed list, the completion callback and count).
  void ReportFileCompleted(const boost::shared_ptr<CDownloadFileInfo>& file);
  // Moves the partial file to the final name, at most kRenameAttempts
  // tries, under the final path's mutex. False when the partial file is
  // missing or every attempt failed.
  bool RenameToTarget(const boost::shared_ptr<CDownloadFileInfo>& file, const std::wstring& finalPath);
  void HandleFolderFailure(const boost::shared_ptr<CDownloadFileInfo>& file, const std::wstring& finalPath);
  // step: the failing step's name in the record ("rename", or
  // "DecryptFile rename" for an encrypted file).
  void HandleRenameFailure(const boost::shared_ptr<CDownloadFileInfo>& file, const std::wstring& partialPath,
                           const std::wstring& finalPath, const std::wstring& step = L"rename");
  void HandleCompletionFailure(const boost::shared_ptr<CDownloadFileInfo>& file, TransferErrorInfo& error);
  // The error handler stops the job: the file's bytes leave the count, its
  // download is forgotten and the job fails with the record.
  void FailJobWithFile(const boost::shared_ptr<CDownloadFileInfo>& file, const TransferErrorInfo& error);
  // Forgets the file's download so that its slices are made and fetched
  // again from the first byte.
  void RestartFile(const boost::shared_ptr<CDownloadFileInfo>& file);

  // A write failure of one block.
  void HandleWriteFailure(const FileWriteRequest& request, const boost::shared_ptr<CDownloadFileInfo>& file,
                          const boost::shared_ptr<CDownloadFileSlice>& slice);
  // Passes the file over when the record asks for it and it was not passed
  // before; true when it did (the failing step is then not retried).
  bool ApplyPassRule(const boost::shared_ptr<CDownloadFileInfo>& file, const TransferErrorInfo& error);
  TransferErrorInfo FileAccessError(const boost::shared_ptr<CDownloadFileInfo>& file, int32_t code,
                                    const std::wstring& step, const std::wstring& path) const;
  TransferErrorInfo RetryOnlyError() const;
  // A basic line of the job log; makeText runs only when that level is on.
  template <typename MakeText>
  void Log(MakeText&& makeText) const {
    JobLog().Basic(std::forward<MakeText>(makeText));
  }
  const CJobLog& JobLog() const;

  struct RequestTraits {
    static bool IsCounted(const FileWriteRequest&) { return true; }
    static FileWriteRequest MakeEndItem() { return FileWriteRequest{}; }
  };

  CDownloadJobContext& job;
  const boost::shared_ptr<CPropertyDataBase> options;
  const boost::shared_ptr<CFileInfoList> fileList;
  CDownloadFileRequests requests;
  CBlockingQueue<FileWriteRequest, RequestTraits> queue;
  boost::thread thread;
};
