#pragma once
// CWebpageDownloadTransferThread: the job thread of a download started by a
// web page, as the activation manager and the page state answers drive it.
// A stand-in until the web-page downloads are built: its worker runs no
// download; it waits until it is stopped, a pause leaving the thread to be
// resumed and a cancel asking for its erase. Besides that stop handshake it
// keeps the page-visible state with its word, the final-state/erase
// handshake with the page, and the answer of the tray's resume dialog.
//
// Ownership and threads as its base's. pageLock guards the page state, the
// two handshake flags and the resume answer; resumeAnswered wakes a waiter
// for the answer.
#include <string>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "page/download/ActivateDownloadTransferThread.h"

class CWebpageDownloadTransferThread : public CActivateDownloadTransferThread {
 public:
  // Page-visible states.
  enum : int { kReady = 0, kTransferring = 1, kComplete = 2, kCancel = 3, kPause = 4, kError = 5 };

  explicit CWebpageDownloadTransferThread(boost::shared_ptr<CTransferBaseInfo> info);
  ~CWebpageDownloadTransferThread() override;

  int GetWebpageTransferState() const;
  void SetWebpageTransferState(int state);
  void SetStateComplete() { SetWebpageTransferState(kComplete); }
  void SetStateCancel() { SetWebpageTransferState(kCancel); }
  void SetStateError() { SetWebpageTransferState(kError); }
  // The word of a page state ("Ready" ... "Error"); empty for another value.
  static std::wstring StateWord(int state);
  // Writes the "downloadState" answer (transferId, state and its word) and
  // returns the state.
  int MakeStateJson(std::wstring& stateText) const;

  // The two sides of the final-state handshake: each marks its side and
  // tells whether the other side came first (the entry may then go).
  bool SetFinalStateReported();
  bool SetEraseRequested();

  // Deletes the resume-list row and per-transfer state of a finished
  // persistent download: nothing is kept by the stand-in.
  void ClearResumeInfo() {}
  // Reports the cancel of a persistent transfer to the MFT server.
  void SendMFTCancelInfo();

  // The tray's answer to the resume dialog: stored, then the waiter woken.
  void SetResumeAnswer(const std::wstring& answer);
  void SignalResumeDialogResult();
  // Waits at most milliseconds for a signalled answer; empty when none came.
  std::wstring WaitResumeDialogResult(int milliseconds);

 protected:
  void Entry() override;

 private:
  mutable boost::mutex pageLock;
  boost::condition_variable resumeAnswered;  // waited on with pageLock
  int webpageTransferState = kReady;         // pageLock
  bool finalStateReported = false;           // pageLock
  bool eraseRequested = false;               // pageLock
  std::wstring resumeAnswer;                 // pageLock
  bool resumeSignalled = false;              // pageLock
};
