#pragma once
// What one server exchange of a job's worker ends with, and the one rule
// that decides what follows a failed one, shared by every worker of the
// uploads and the download.
//
// An exchange (an attachFile, a storage PUT, a getFileInfo, a slice fetch,
// a close) returns kDone, or the retry it would make when the job goes on
// with the file. DecideFailedExchange then asks the owner and gives the
// final outcome. A file given up marks the job failed before it is counted
// as finished: the job's completion wait ends on the finished count, so in
// the other order a job could end "complete" with a file given up.
#include <boost/shared_ptr.hpp>
#include <functional>

#include "transfer/job/JobContext.h"

enum class ExchangeOutcome {
  kDone,        // the exchange did its work
  kRetryFront,  // do it again before the work already queued
  kRetryBack,   // do it again after the work already queued
  kPassFile,    // the file is given up; the job goes on and ends in error
  kFailJob,     // the error is the job's: it ends in error
  kStopJob,     // the server asked to end the job
};

// After a failed exchange about file (and slice, for a session's slice):
// the owner decides through NotifyFileError.
// - The server asked to end the job (the record's second flag): the job is
//   stopped (stopAsPause marks it paused) unless a stop came first;
//   kStopJob.
// - The job goes on and the record newly passes the file: releaseWork runs
//   (a session hands back its slice), the job is marked failed, then one
//   finished file is posted; kPassFile.
// - The job goes on with the file: retry, as the caller asked.
// - Otherwise releaseWork runs and the record becomes the job's error;
//   kFailJob.
// The file-status notice is the caller's (it may first put work back).
ExchangeOutcome DecideFailedExchange(CJobContext& job, const CJobContext::FileInfoPtr& file,
                                     const CJobContext::SlicePtr& slice, TransferErrorInfo& error,
                                     ExchangeOutcome retry, bool stopAsPause = false,
                                     const std::function<void()>& releaseWork = {});

// A file given up: marked failed first, then counted as finished.
void GiveUpFile(CJobContext& job);

// The pass rule, after the owner let the job go on: when the record's third
// flag asks to pass the file over and the file was not passed before
// (SetTransferPass reports the change), releaseWork runs (what the worker
// held of the file goes back or is removed) and the file is given up; true
// then. False: the worker retries its step. Workers whose exchanges the
// server cannot use to end the job (the download's) decide through this
// after their own NotifyFileError, in the order their step keeps.
bool PassFileIfAsked(CJobContext& job, const CJobContext::FileInfoPtr& file, const TransferErrorInfo& error,
                     const std::function<void()>& releaseWork = {});
