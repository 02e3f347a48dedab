/*
 * Settles what one slice attempt leaves behind. A sent slice frees its place with the schedule
 * thread, and the one that completes its file also sends the file's key there. A failed slice goes
 * through the job's shared outcome rule, and a retry puts the same item back in the session queue.
 * File, slice and job each count bytes, so a rollback has to touch all three.
 */
#include "transfer/upload/UploadSliceOutcome.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "transfer/job/JobLog.h"
#include "transfer/job/JobOutcome.h"
#include "transfer/job/ScheduleBaseThread.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferErrorInfo.h"
#include "transfer/model/TransferFileInfo.h"
#include "transfer/model/TransferItem.h"
#include "transfer/model/TransferItemQueue.h"
#include "transfer/upload/UploadJobContext.h"

void ReportSliceSent(CUploadJobContext& job, CTransferItemQueue& queue,
                     const boost::shared_ptr<CTransferFileInfo>& file, const std::string& key) {
  job.GetJobLog().Debug([&] { return key + " - transfer Thread End\r\n"; });
  job.RequestNextSchedule();
  job.DecreaseScheduledSliceCount();
  if (job.GetAttachCompletedCount() > 0 && queue.GetCount() == 0 && job.GetSessionCount() == 1)
    job.NotifyTransferPhase(3);
  if (file->TrySignalAttachFileCompleted()) {
    boost::posix_time::time_duration took =
        boost::posix_time::microsec_clock::universal_time() - file->GetTransferStartTime();
    // The duration is cut to whole milliseconds for this test, so 0.4 ms reads as 0 and is kept as
    // 1 ms.
    if (took.total_milliseconds() == 0) took = boost::posix_time::milliseconds(1);
    file->SetFileTransferTime(took);
    job.NotifyFileStatus(file);
    if (const auto schedule = job.GetScheduleThread()) schedule->PushNamedItem(key);
  }
}

void DecideFailedSlice(CJobContext& job, CTransferItemQueue& queue,
                       const boost::shared_ptr<CTransferFileInfo>& file, const boost::shared_ptr<CFileSlice>& slice,
                       const boost::shared_ptr<CTransferItem>& item, TransferErrorInfo& error,
                       const std::function<void()>& rewind, const std::function<void()>& beforeRetry) {
  // A slice given up or failing the job no longer counts as handed out.
  const auto handBack = [&job] {
    job.RequestNextSchedule();
    job.DecreaseScheduledSliceCount();
  };
  const ExchangeOutcome outcome =
      DecideFailedExchange(job, file, slice, error, ExchangeOutcome::kRetryFront, false, handBack);
  if (outcome == ExchangeOutcome::kRetryFront) {
    // Read before the reset below. With 1000 bytes on the slice in total and 300 from this
    // attempt, the slice goes back to 700 while file and job lose 300 each; otherwise the resent
    // bytes would count twice.
    const int64_t attempt = slice->GetTransferBytes();
    if (attempt > 0) {
      file->SubtractTransferBytes(static_cast<uint64_t>(attempt));
      slice->SubtractTotalTransferBytes(attempt);
      if (rewind) rewind();
      job.SubtractTransferredBytes(static_cast<uint64_t>(attempt));
      slice->SetTransferBytes(0);
    }
    if (beforeRetry) beforeRetry();
    queue.PushFront(item);
  }
  job.NotifyFileStatus(file);
}
