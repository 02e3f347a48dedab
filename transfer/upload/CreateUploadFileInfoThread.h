#pragma once
// CCreateUploadFileInfoThread: the upload file-list thread. It takes the
// records that the page threads push into the job's addition queue (one per
// chosen file or folder, then an end-of-list record), hands a record's
// ready-made file record (listedFile) to the job as it is, examines each chosen
// path, walks chosen folders depth first without following links to
// folders, and hands every file record (and one record per empty folder) to
// the job manager, which passes it on to the schedule thread. System files
// are left out and, with "checkAnotherProcess", files another process holds;
// the record's file check (CAdditionFileInfo::CallFileCheck) may leave out
// any entry. The listing holds while the schedule has more than
// kMaxPendingFiles files pending (CCreateFileInfoBaseThread).
//
// A folder a page chose is walked within its account's walk budget
// (CAccountWalkBudget): the tree is counted first, and one past the
// account's bound, or not counted in time, ends the list as a list past
// its file count; the job's share is given back when the thread goes.
//
// Life: made and started (Run) by the upload managers' CreateFileInfoThread,
// stopped and joined by the manager. A record being listed when the stop
// flag is seen goes back to the front of the addition queue, so no chosen
// path is lost. The in-work flag is set from the moment a record is taken
// until it is listed; the manager's completion wait reads it.
#include <boost/shared_ptr.hpp>
#include <map>
#include <memory>
#include <string>

#include "transfer/job/CreateFileInfoBaseThread.h"
#include "transfer/upload/AccountWalkBudget.h"

class CAdditionFileInfo;
class CAdditionUploadFileInfo;
class CFileInfoList;

class CCreateUploadFileInfoThread : public CCreateFileInfoBaseThread {
 public:
  // job: the upload job (not owned; its manager joins the thread).
  CCreateUploadFileInfoThread(CJobContext* job, boost::shared_ptr<CPropertyDataBase> options);
  ~CCreateUploadFileInfoThread() override;

 protected:
  // Where a derived file-list thread (the document server's) lists
  // differently from the plain upload; the walk itself is shared.
  struct ListingRules {
    const wchar_t* linePrefix = L"CreateUploadFileInfoThread - ";
    bool chooseCompression = true;  // compressExtensions may make a file compressed
    bool skipEmptyFiles = false;    // a 0-byte file is left out without a line
    // A limit seen inside a walk ends the list (else the thread only returns
    // and the list stays open).
    bool endListOnLimitInWalk = true;
  };
  CCreateUploadFileInfoThread(CJobContext* job, boost::shared_ptr<CPropertyDataBase> options,
                              const ListingRules& rules);

  void Entry() override;

 private:
  const ListingRules rules;
  class Lister;
  // Ends the list: complete, one more completion item, listeners woken when
  // notify is set.
  void EndList(bool notify);
  // The file list passed one of its limits: the list ends and the queue is
  // emptied.
  void EndOnLimit();
  // Puts the record back at the front of the queue for a stopped job.
  void PutBack(const boost::shared_ptr<CAdditionFileInfo>& record);
  bool LimitExceeded() const;
  // The job's share of the owner's walk budget (CAccountWalkBudget::OwnerOf);
  // the body's only.
  CAccountWalkBudget::Share& WalkShare(const std::string& owner);

  // The job's shares, one per owner whose records it walked (its
  // requester's alone, in practice); the body's only.
  std::map<std::string, std::unique_ptr<CAccountWalkBudget::Share>> walkShares;
};
