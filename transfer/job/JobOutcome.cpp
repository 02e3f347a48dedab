/*
 * Turns a failed exchange's error record into the worker's next step. DecideFailedExchange tells
 * the owner first, then tests for a stop, a pass or retry, and a job error, in that order.
 * PassFileIfAsked and GiveUpFile carry out the pass.
 */
#include "transfer/job/JobOutcome.h"

#include "transfer/model/TransferErrorInfo.h"
#include "transfer/model/TransferFileInfo.h"

void GiveUpFile(CJobContext& job) {
  job.SetTransferFail();
  job.PostTransferCompletedItem(true);
}

bool PassFileIfAsked(CJobContext& job, const CJobContext::FileInfoPtr& file, const TransferErrorInfo& error,
                     const std::function<void()>& releaseWork) {
  if (!file || !file->SetTransferPass(error.GetFlag3())) return false;
  if (releaseWork) releaseWork();
  GiveUpFile(job);
  return true;
}

ExchangeOutcome DecideFailedExchange(CJobContext& job, const CJobContext::FileInfoPtr& file,
                                     const CJobContext::SlicePtr& slice, TransferErrorInfo& error,
                                     ExchangeOutcome retry, bool stopAsPause,
                                     const std::function<void()>& releaseWork) {
  const bool goOn = job.NotifyFileError(file, slice, error);
  // This test outranks goOn. releaseWork does not run on this path, so the caller still holds what
  // it had.
  if (error.flag2) {
    if (!job.IsCancel()) job.Stop(stopAsPause);
    return ExchangeOutcome::kStopJob;
  }
  if (goOn) {
    return PassFileIfAsked(job, file, error, releaseWork) ? ExchangeOutcome::kPassFile : retry;
  }
  if (releaseWork) releaseWork();
  job.SetErrorInfo(error);
  return ExchangeOutcome::kFailJob;
}
