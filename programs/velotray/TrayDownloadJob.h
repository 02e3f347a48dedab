#pragma once
// One download the velotray stand-in runs for the service: the agent's
// download job, kept in this process. It never hands itself to a tray (it
// runs in the tray), asks no proxies and no retry scheduler, and tells its
// runner when it starts and when it asks to be erased; it keeps how its
// run ended. The runner owns it and releases it on its I/O thread once
// the worker has asked for the erase; the destructor stops a running
// manager and joins the worker before the members go.
//
// Its file and slice rows go to the store on a thread of their own (a
// CDownloadStoreQueue): the file writer only hands them over after each
// slice, and the rows are written in batches, one transaction per batch,
// without holding the file's slice list. The store thus lags what is on
// disk by at most the batch on its way, and a run ended by kill -9 fetches
// those slices again. The queue is drained before rows are read, replaced
// or removed (FlushStoreWrites), before the end handlers and at the end of
// the manager's run.
//
// A row that cannot be written stops the run (the runner is told on the
// queue's thread and stops the job on its own), and the stop ends as an
// error, not a cancel: the download must not go on unrecorded.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "page/download/ActivateDownloadTransferThread.h"
#include "store/DownloadStoreQueue.h"

namespace velotray {

class DownloadRunner;

class TrayDownloadJob : public CActivateDownloadTransferThread {
 public:
  // The request is parsed and names the folder the download goes to.
  TrayDownloadJob(boost::shared_ptr<CTransferBaseInfo> info, DownloadRunner& runner);
  ~TrayDownloadJob() override;

  // The run's end as a page state number (2 Complete, 3 Cancel, 5 Error),
  // 0 while none came; whether the manager has started its transfers.
  int Outcome() const { return outcome; }
  bool HasStarted() const { return started; }
  // Before a new run of the same job (a resume).
  void ClearOutcome() {
    outcome = 0;
    started = false;
  }
  // The end of a job that no run will end (a paused job cancelled).
  void SetOutcome(int state) { outcome = state; }

  // The job's logs follow the "logLevel" the service hands over with the
  // job (the tray cannot read property.conf), into the user's own log
  // folder. The page's request opens the BASIC log, cut and held to the
  // account's budget as the service's own logs hold a page's text.
  void UseLogLevel(uint64_t level);
  void LogRequest(const std::wstring& param);

  bool CheckDownloadPath() override { return false; }
  std::vector<std::wstring> GetProxyUrlList(const std::wstring&) override { return {}; }
  void AddRetryTransfer() override {}
  void EraseTransferThread() override;
  // The job's own end notices (a completion, a cancel and an error each
  // ask for a cancel here): the run is over already, nothing to stop.
  void CancelTransfer() override {}
  // Whether a row of this job could not be written.
  bool StoreFailed() const { return storeFailed_; }
  bool CallbackTransferStart() override;
  void CallbackTransferCompleted(boost::shared_ptr<CFileInfoList> list) override;
  void CallbackTransferCancel(boost::shared_ptr<CFileInfoList> list) override;
  void CallbackTransferError(boost::shared_ptr<CFileInfoList> list) override;
  bool SaveTransferFileInfo(boost::shared_ptr<CFileInfo> file) override;
  bool SaveTransferFileSlice(boost::shared_ptr<CFileInfo> file, boost::shared_ptr<CFileSlice> slice) override;

 protected:
  void FlushStoreWrites() override { storeQueue_.Drain(); }

 private:
  // The first failed write tells the runner (the queue's thread).
  void OnWriteResult(bool written);

  DownloadRunner& runner_;
  std::atomic<bool> storeFailed_{false};
  CDownloadStoreQueue storeQueue_;
  std::atomic<int> outcome{0};
  std::atomic<bool> started{false};
};

}  // namespace velotray
