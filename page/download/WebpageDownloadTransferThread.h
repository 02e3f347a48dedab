#pragma once
// CWebpageDownloadTransferThread: the job of a download that a web page asks
// for. The service never runs such a download itself: the worker prepares
// the job options, has the user's tray program check the download folder
// in the user's context, and then either refuses the job with a state the
// page can read or hands it to the tray program with "transferStart". From
// then on the tray program runs it; the activation manager answers the
// page from the tray's state answers and moves this object's page state on
// from the tray's results. The object goes once the page has been given a
// final state and an erase was asked for, in either order.
//
// Ownership and life cycle as its base's: the activation manager's page
// table holds it; Start may run again on a paused object.
//
// Threads: the activation manager's thread (construction, Start,
// StopTransfer, the hand-shake, destruction), the worker (Entry), and the
// page servers' and the tray result route's threads (state, results,
// resume answer; through the activation manager).
//
// Locks, each taken only for the read or write of its members and never
// while another of this class is held: handshakeLock, resourceLock,
// stateLock, resumeLock. ResetTransfer writes them without locks: it runs
// before the worker exists.
#include <atomic>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "page/download/ActivateDownloadTransferThread.h"

class CWebpageDownloadTransferInfo;

class CWebpageDownloadTransferThread : public CActivateDownloadTransferThread {
 public:
  // Page-visible states; any other number reads as Ready.
  enum : int { kReady = 0, kTransferring = 1, kComplete = 2, kCancel = 3, kPause = 4, kError = 5 };

  explicit CWebpageDownloadTransferThread(boost::shared_ptr<CTransferBaseInfo> info);
  ~CWebpageDownloadTransferThread() override;

  // The texts the page reads as "resourceID", "resourceCode" and
  // "customError", replaced together.
  void SetResourceInfo(const std::wstring& resourceID, const std::wstring& resourceCode,
                       const std::wstring& customError);

  int GetWebpageTransferState() const;
  void SetWebpageTransferState(int state);
  // The tray program's results.
  void SetStateComplete() { SetWebpageTransferState(kComplete); }
  void SetStateCancel() { SetWebpageTransferState(kCancel); }
  void SetStateError() { SetWebpageTransferState(kError); }
  // The "transferState" word of a page state ("Ready" for an unknown one).
  static std::wstring StateWord(int state);
  // The "downloadState" answer while the service holds the job, as UTF-8
  // JSON; returns the page state it reports.
  int MakeStateJson(std::string& answer) const;

  // The two sides of the erase hand-shake: each marks its side and answers
  // whether the other side came first (the object may then go).
  bool SetFinalStateReported();
  bool SetEraseRequested();

  // After a completed download: removes the transfer's stored state and the
  // page's resume entry (only for a request that keeps them).
  void ClearResumeInfo();
  // The page cancelled a paused download: the service ran no part of it, so
  // there is no MFT report to send.
  void SendMFTCancelInfo() {}

  // The tray's answer to the resume dialog, written before the waiters are
  // woken; it stays until the object goes.
  void SetResumeAnswer(const std::wstring& answer);
  std::wstring GetResumeAnswer() const;
  bool SignalResumeDialogResult();

  // The tray that ran the download was replaced by a newer tray program:
  // MarkHandOver before the old tray is ended, HandOverAgain once the new
  // one runs. Meanwhile the job reads as being handed over (running), so a
  // state question that finds no tray keeps it. HandOverAgain hands the same
  // request to the user's tray, which goes on from the slices its store
  // kept; false, with the job ended as a refusal the page reads as
  // "Error", when no tray takes it. A job whose end the page has been given,
  // a paused one (the page starts it again) and one no longer the tray's
  // are left alone (false).
  // MarkHandOver is false (and marks nothing) for a job that does not move.
  bool MarkHandOver();
  bool HandOverAgain();

  // ---- replaced virtual operations ----
  void ResetTransfer() override;
  // True when the tray program reaches the download folder for the user.
  bool CheckDownloadPath() override;
  void MakePropertyData() override;

 protected:
  void Entry() override;
  // A page's download is planned: the worker that hands it to the tray.
  std::optional<CJobResourcePlan::Cost> RunCost() const override { return CJobResourcePlan::DownloadRun(); }

 private:
  // The request's download folder; empty without a page request.
  std::wstring DownloadPath() const;
  // The end of a worker whose job was stopped before the hand-over.
  void EndStopped();
  // "transferStart" to the user's tray; true when it took the job.
  bool SendToTray();
  // A hand-over the tray refused: the page reads "Error" once, then the
  // job goes.
  void EndRefused(const wchar_t* logLine);
  // Whether the page state is one the page keeps (Complete, Cancel, Error).
  bool HasEnded() const;
  // Whether a replaced tray's run of this job goes to the new tray: handed
  // over, not ended, not paused.
  bool IsMovedWithTray() const;

  // The request as a page download request; empty for another class.
  const boost::shared_ptr<CWebpageDownloadTransferInfo> pageInfo;

  mutable boost::mutex handshakeLock;
  bool finalStateReported = false;  // handshakeLock
  bool eraseRequested = false;      // handshakeLock

  mutable boost::mutex resourceLock;
  std::wstring resourceCode;  // resourceLock
  std::wstring resourceID;    // resourceLock
  std::wstring customError;   // resourceLock

  // Reported to the page; this job never sets it.
  std::atomic<bool> stopRetrying{false};

  mutable boost::mutex stateLock;
  int pageState = kReady;  // stateLock

  mutable boost::mutex resumeLock;
  boost::condition_variable resumeCondition;  // signalled under resumeLock
  std::wstring resumeAnswer;                  // resumeLock
};
