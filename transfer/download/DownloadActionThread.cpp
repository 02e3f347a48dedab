/*
 * Sends a server notice for each written slice through one shared queue: pushing wraps the file
 * and slice in an item, and workers take items and send them. Shutdown uses the same queue: a
 * worker returns only on an end item, so one per worker must be queued before joining.
 */
#include "transfer/download/DownloadActionThread.h"

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "transfer/download/DownloadFileRequests.h"
#include "transfer/job/JobThread.h"

using Lock = boost::lock_guard<boost::mutex>;

boost::shared_ptr<CDownloadActionInfo> CDownloadActionThread::EndNotice::MakeEndItem() {
  return boost::make_shared<CDownloadActionInfo>(CDownloadActionInfo::kEnd, nullptr, nullptr);
}

CDownloadActionThread::CDownloadActionThread(boost::shared_ptr<CPropertyDataBase> options,
                                             CJobContext& job)
    : options(std::move(options)), job(job) {}

CDownloadActionThread::~CDownloadActionThread() {
  // The count is read before Close takes the non-recursive threadListLock; with 3 workers started,
  // 3 end items are queued and each worker takes one.
  Close(GetThreadCount());
  JoinThreads();
}

void CDownloadActionThread::Run(int count) {
  Lock lock(threadListLock);
  for (int i = 0; i < count; ++i) {
    if (auto worker = StartJobThread([this] { Entry(); })) workers.push_back(std::move(worker));
  }
}

int CDownloadActionThread::GetThreadCount() {
  Lock lock(threadListLock);
  return static_cast<int>(workers.size());
}

void CDownloadActionThread::PushActionInfo(const boost::shared_ptr<CDownloadFileInfo>& file,
                                           const boost::shared_ptr<CFileSlice>& slice) {
  queue.Push(boost::make_shared<CDownloadActionInfo>(CDownloadActionInfo::kSliceCompleted, file, slice));
}

void CDownloadActionThread::Close(int count) {
  Lock lock(threadListLock);
  queue.Close(count);
}

void CDownloadActionThread::JoinThreads() {
  Lock lock(threadListLock);
  for (const auto& worker : workers) JoinJobThread(worker);
}

void CDownloadActionThread::Entry() {
  // Each worker has its own request object, reused for all its notices.
  CDownloadFileRequests requests(job, options);
  for (;;) {
    const boost::shared_ptr<CDownloadActionInfo> notice = queue.WaitPop();
    // Tested before the null check below, which would skip an end item, since it carries no file
    // or slice.
    if (notice->type == CDownloadActionInfo::kEnd) return;
    if (notice->type != CDownloadActionInfo::kSliceCompleted || !notice->file || !notice->slice) continue;
    // Fire and forget: the request logs its own failure.
    requests.SendDownloadFileSliceCompleted(notice->file, notice->slice);
  }
}
