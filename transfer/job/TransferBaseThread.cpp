#include "transfer/job/TransferBaseThread.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>
#include <chrono>

#include "common/PropertyDataBase.h"
#include "request/VeloCURL.h"
#include "transfer/job/JobThread.h"
#include "transfer/job/JobContext.h"
#include "transfer/job/JobStopEvent.h"

namespace {

boost::shared_ptr<CVeloCURL> MakeSessionClient(const CPropertyDataBase& options, const CJobContext& job) {
  auto client = boost::make_shared<CVeloCURL>(options.browserInfo, options.connectTimeoutSecond,
                                              options.socketTimeoutSecond, options.useProxy, options.proxyUserID,
                                              options.proxyPassword, true);
  client->proxyUrlProvider = job.GetProxyLookup();
  return client;
}

}  // namespace

CTransferBaseThread::CTransferBaseThread(int32_t sessionIndex, CJobContext& job,
                                         boost::shared_ptr<CPropertyDataBase> options,
                                         boost::shared_ptr<CFileInfoList> fileList, CTransferItemQueue* workQueue)
    : workQueue(workQueue),
      options(std::move(options)),
      fileList(std::move(fileList)),
      httpClient(MakeSessionClient(*this->options, job)),
      sessionIndex(sessionIndex),
      job(job) {
  // Every request of the session ends as soon as the session or the job
  // stops, also one that waits on a silent server or a slow drip.
  httpClient->stopRequested = [this] { return IsSessionEnding(); };
}

bool CTransferBaseThread::IsSessionEnding() const { return IsStop() || job.IsCancel() || job.IsError(); }

CTransferBaseThread::~CTransferBaseThread() { Join(); }

void CTransferBaseThread::StartThread() {
  thread = StartJobThread([this] { Entry(); });
  if (!thread) throw boost::thread_resource_error();
}

void CTransferBaseThread::Join() { JoinJobThread(thread); }

void CTransferBaseThread::PauseUnlessStopped(int64_t ms) {
  // A stop or the job's error sets the event; the end of the sessions
  // notifies it, and the session's own stop flag is read under its lock.
  job.GetStopEvent().WaitUntil(std::chrono::milliseconds(std::max<int64_t>(ms, 0)), [this] { return IsStop(); });
}

void CTransferBaseThread::PauseBeforeRetry() {
  // Never tried again at once: a server that keeps failing so would
  // otherwise be hit in a tight loop.
  PauseUnlessStopped(std::max<int64_t>(options->retryTransferDelay, 1) * 1000);
}
