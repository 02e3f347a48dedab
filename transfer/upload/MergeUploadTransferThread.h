#pragma once
// CMergeUploadTransferThread: one session of a merged upload. Every item is
// a slice of the job's merged record; its attachFile carries the slice's
// manifest and streams the pieces from their source files, and a slice the
// server took also completes the source files' slices (each source file is
// completed once, by whichever session sends its last piece).
//
// Life and locking as CUploadTransferThread's; the slices are those of the
// job's merged record (CUploadJobContext::GetMergeFileInfo).
#include <cstddef>

#include "transfer/upload/UploadTransferThread.h"

class CMergeUploadTransferThread : public CUploadTransferThread {
 public:
  // Throws boost::thread_resource_error when the thread cannot be made.
  CMergeUploadTransferThread(int32_t sessionIndex, CUploadJobContext& job,
                             boost::shared_ptr<CPropertyDataBase> options, boost::shared_ptr<CFileInfoList> fileList,
                             CTransferItemQueue* workQueue);
  ~CMergeUploadTransferThread() override;

  void ExecuteSendMergeAttachFile(const boost::shared_ptr<CTransferItem>& item) { ExecuteSendAttachFile(item); }
  bool SendMergeAttachFile(const boost::shared_ptr<CUploadTransferItem>& item, TransferErrorInfo& error) {
    return SendAttachFile(item, error);
  }

 protected:
  void Entry() override;
};

// libcurl's read callback of a merged slice (args: SliceEventArgs): the
// rest of the slice from its pieces' source files, counted on the merged
// record and slice. CURL_READFUNC_ABORT when the job is ending or a source
// cannot be read (nothing of that chunk is counted).
size_t ReadMergeSliceData(char* buffer, size_t size, size_t count, void* args);
