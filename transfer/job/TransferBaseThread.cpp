#include "transfer/job/TransferBaseThread.h"

#include <boost/thread/exceptions.hpp>

#include "transfer/job/JobThread.h"

CTransferBaseThread::CTransferBaseThread(int32_t sessionIndex, CTransferManagerBaseThread* manager,
                                         boost::shared_ptr<CPropertyDataBase> options,
                                         boost::shared_ptr<CFileInfoList> fileList,
                                         CTransferItemQueue* workQueue)
    : workQueue(workQueue),
      options(std::move(options)),
      fileList(std::move(fileList)),
      sessionIndex(sessionIndex),
      manager(manager) {}

CTransferBaseThread::~CTransferBaseThread() { Join(); }

void CTransferBaseThread::StartThread() {
  thread = StartJobThread([this] { Entry(); });
  if (!thread) throw boost::thread_resource_error();
}

void CTransferBaseThread::Join() { JoinJobThread(thread); }
