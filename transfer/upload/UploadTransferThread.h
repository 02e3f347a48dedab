#pragma once
// CUploadTransferThread: one upload session. It takes slices from the job's
// transfer-item queue and sends each with attachFile, reports it to the
// manager, hands a file whose last slice went out to the schedule for
// closing, and on a failure retries the slice, gives up the file or fails
// the job as the manager's error decision says.
//
// Life: the constructor starts the thread; it runs until it takes a stop
// marker (the manager's CTransferItemQueue::Stop) and is joined by the
// manager (or the destructor). Between two items it holds nothing; the
// session's request object belongs to its thread.
#include <boost/shared_ptr.hpp>
#include <cstdint>

#include "transfer/job/TransferBaseThread.h"

class CTransferItem;
class CUploadTransferItem;
class TransferErrorInfo;

class CUploadTransferThread : public CTransferBaseThread {
 public:
  // Throws boost::thread_resource_error when the thread cannot be made.
  CUploadTransferThread(int32_t sessionIndex, CTransferManagerBaseThread* manager,
                        boost::shared_ptr<CPropertyDataBase> options, boost::shared_ptr<CFileInfoList> fileList,
                        CTransferItemQueue* workQueue);
  ~CUploadTransferThread() override;

  // One slice item: sent, then counted, retried or given up.
  void ExecuteSendAttachFile(const boost::shared_ptr<CTransferItem>& item);
  // attachFile for the item's slice. True when the server took the slice,
  // and when the transport failed because the job is ending; false with
  // the record filled otherwise.
  bool SendAttachFile(const boost::shared_ptr<CUploadTransferItem>& item, TransferErrorInfo& error);

 protected:
  void Entry() override;
};
