#pragma once
// What follows one slice attempt of an upload session, plain or merged: the
// bookkeeping after a slice the server took, and the one place that decides
// what follows a failed slice (retry it, pass the file over, stop or fail
// the job). Called on the session's thread.
#include <boost/shared_ptr.hpp>
#include <functional>
#include <string>

class CFileSlice;
class CJobContext;
class CTransferFileInfo;
class CTransferItem;
class CTransferItemQueue;
class CUploadJobContext;
class TransferErrorInfo;

// The slice no longer counts as handed out and the schedule is asked for
// more; when it was the file's last one, the file's time is kept and its key
// goes to the schedule, which closes it with attachFileCompleted.
void ReportSliceSent(CUploadJobContext& job, CTransferItemQueue& queue,
                     const boost::shared_ptr<CTransferFileInfo>& file, const std::string& key);

// After a failed slice: the job's outcome rule (DecideFailedExchange)
// decides with the page. A retried slice's counted bytes are rolled back
// (rewind runs in between, when given), beforeRetry runs (a pause) and the
// item goes to the front of the queue; a slice given up or failing the job
// is handed back first.
void DecideFailedSlice(CJobContext& job, CTransferItemQueue& queue,
                       const boost::shared_ptr<CTransferFileInfo>& file, const boost::shared_ptr<CFileSlice>& slice,
                       const boost::shared_ptr<CTransferItem>& item, TransferErrorInfo& error,
                       const std::function<void()>& rewind = {}, const std::function<void()>& beforeRetry = {});
