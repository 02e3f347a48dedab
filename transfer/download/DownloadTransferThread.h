#pragma once
// CDownloadTransferThread: one download session. It takes slice items from
// the job's transfer-item queue, fetches each byte range of its file (a
// "Range" header, or the range in the query for stream downloads), queues
// the received blocks on the slice for the file writer, and decides what
// happens to a slice that failed: queued again at the head or at the tail,
// the file given up, or the job failed.
//
// Life: the constructor starts the thread; it runs until it takes a stop
// marker and is joined by the manager (or the destructor). The session's
// request object and each round's answer object belong to its thread.
//
// A slice is fetched again only once the blocks an earlier attempt queued
// have left its queue, so a retry never asks for bytes that are still on
// their way to the file. Redirects follow the rule of every request of the
// job (http and https only, the cookie and custom headers only to the first
// origin), at most 5 per slice.
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "transfer/job/TransferBaseThread.h"

class CDownloadFileInfo;
class CDownloadFileSlice;
class CDownloadManagerThread;
class CTransferItem;
class TransferErrorInfo;

class CDownloadTransferThread : public CTransferBaseThread {
 public:
  // Redirects followed per slice at most.
  static constexpr int kMaxRedirects = 5;
  // Slice-missing answers between which the job received nothing, after
  // which the slice fails.
  static constexpr int kMaxSliceMissing = 10;

  // Throws boost::thread_resource_error when the thread cannot be made.
  CDownloadTransferThread(int32_t sessionIndex, CDownloadManagerThread* manager,
                          boost::shared_ptr<CPropertyDataBase> options, boost::shared_ptr<CFileInfoList> fileList,
                          CTransferItemQueue* workQueue);
  ~CDownloadTransferThread() override;

  // One attempt at one slice. True: done, or nothing more to do (the job is
  // ending). False: failed; retry asks for the item to be queued again
  // (front: at the head), else the record describes the failure.
  bool ExecuteGetFileSlice(const boost::shared_ptr<CTransferItem>& item, TransferErrorInfo& error, bool& retry,
                           bool& front);
  // The plain fetch.
  bool GetFileSlice(const boost::shared_ptr<CTransferItem>& item, TransferErrorInfo& error, bool& retry,
                    bool& front);
  // The pre-signed URL of the slice; empty: the job uses none.
  std::wstring GetPreSignedUrl(const boost::shared_ptr<CDownloadFileInfo>& file, int64_t requestStart,
                               int64_t endOffset, bool presigned, int64_t sliceStart, TransferErrorInfo& error);

  // How long a slice-missing answer holds the session before the slice is
  // asked for again (5 s; tests shorten it before the first item).
  std::atomic<int> sliceMissingPauseMs{5000};

 protected:
  void Entry() override;

 private:
  // The slice-missing retry: retry at the head after the pause.
  bool SliceMissingRetry(const boost::shared_ptr<CDownloadFileSlice>& slice, bool& retry, bool& front);
  // Waits until the slice's queued blocks have left its queue; false when
  // the job ends meanwhile.
  bool WaitForQueuedBlocks(const boost::shared_ptr<CDownloadFileSlice>& slice);
  void Log(const std::wstring& text);

  CDownloadManagerThread* const downloadManager;
};
