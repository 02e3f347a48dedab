/*
 * Ties the plain download run to the ECM file-list thread: the run calls CreateFileInfoThread,
 * which stores one thread per job and starts it, and the destructor ends both in turn.
 */
#include "ecm/KarmoECMDownloadManagerThread.h"

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "ecm/CreateKarmoECMDownloadFileInfoThread.h"

CKarmoECMDownloadManagerThread::CKarmoECMDownloadManagerThread(boost::shared_ptr<CPropertyDataBase> options,
                                                               boost::shared_ptr<CFileInfoList> fileList,
                                                               boost::shared_ptr<CAdditionFileInfoQueue> additionQueue,
                                                               boost::shared_ptr<CStringTable> messageTable)
    : CDownloadManagerThread(std::move(options), std::move(fileList), std::move(additionQueue),
                             std::move(messageTable)) {}

CKarmoECMDownloadManagerThread::~CKarmoECMDownloadManagerThread() {
  // The run calls this object's slot, and the file-list thread its
  // notices: both end before the object does, also for a job never run.
  Join();
  // After Join the run can create no further file-list thread, so this call meets the last one.
  StopFileInfoThread();
}

bool CKarmoECMDownloadManagerThread::CreateFileInfoThread() {
  boost::shared_ptr<CCreateKarmoECMDownloadFileInfoThread> thread;
  {
    // One lock covers test and store, so two callers cannot both make a thread.
    boost::lock_guard<boost::mutex> lock(threadListLock);
    if (fileInfoThread) return false;
    thread = boost::make_shared<CCreateKarmoECMDownloadFileInfoThread>(this, options);
    fileInfoThread = thread;
  }
  return thread->Run();
}
