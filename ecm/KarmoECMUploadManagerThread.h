#pragma once
// CKarmoECMUploadManagerThread: the job manager of an upload to the KARMO
// document server (ECM). It is the plain upload manager's run with the ECM
// server's steps:
//   - before the file-list thread starts, the run mirrors the upload's
//     folders on the server (CreateFolders): the folder of every file
//     already listed, then the folder tree of every entry the page chose,
//     taken from the folder queue (only when it holds a record at the
//     moment of looking) up to its end mark. Each folder is asked for at
//     most once per job (CreateFolder, followed by its authority setting).
//     A failed folder ends the job in error ("FileAccess" 20007) before any
//     worker starts;
//   - no transfer-server handshake: no getServerInfo, no verify key; the
//     closing transferCompleted is the plain upload manager's;
//   - its workers are the ECM ones: the ECM file-list walk
//     (CCreateKarmoECMUploadFileInfoThread), the ECM schedule (one slice per
//     file, no announcement or close request) and the ECM sessions (one
//     document upload per file).
// A stop (cancel or pause) also stops the folder queue, so a run waiting
// there for the page's end mark ends at once; a stopped queue ends the
// mirroring as the end mark does.
//
// Locks: folderLock is held by CreateFolder for its whole call (requests
// included) and guards createdFolders. It is a leaf: CreateFolder takes no
// manager lock while holding it, and no manager lock is held when it is
// taken, except runLock by the run's CreateFolders. GetAuthSetting takes no
// lock.
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <set>
#include <string>

#include "ecm/KarmoECMUploadJobContext.h"
#include "transfer/upload/UploadManagerThread.h"

class CKarmoECMUploadManagerThread : public CUploadManagerThread, public CKarmoECMUploadJobContext {
 public:
  // The plain upload manager's arguments with the folder queue fourth: the
  // page's copies of the chosen-entry records, from which the run mirrors
  // the folders; it may be empty.
  CKarmoECMUploadManagerThread(boost::shared_ptr<CPropertyDataBase> options, boost::shared_ptr<CFileInfoList> fileList,
                               boost::shared_ptr<CAdditionFileInfoQueue> additionQueue,
                               boost::shared_ptr<CAdditionFileInfoQueue> folderQueue,
                               boost::shared_ptr<CStringTable> messageTable);
  ~CKarmoECMUploadManagerThread() override;

  // Makes and starts the ECM file-list thread; false when the job has one.
  bool CreateFileInfoThread() override;
  // The ECM schedule; false when stopped or when the job has one.
  bool CreateScheduleThread() override;
  // Also stops the folder queue.
  void Stop(bool pause) override;

  // Mirrors the upload's folders on the server (see above). True when every
  // needed folder exists there or the job was cancelled; false at the
  // first folder that could not be made.
  bool CreateFolders();

  // Creates the folder path (relative to the upload's root, backslashes)
  // on the server below the job's root path and sub-folder, then its
  // authority setting. True when the folder exists on the server (now or
  // earlier in this job), for an empty path, and when the request failed
  // in transport while the job was stopped or in error; false otherwise.
  // Only a folder whose authority setting succeeded is remembered.
  bool CreateFolder(const std::wstring& path);
  // Sends the authority setting (action, folder ID and the ECM user) for a
  // folder. True on a "SUCCESS" answer or a transport failure while the
  // job was stopped or in error.
  bool GetAuthSetting(const std::string& action, const std::string& folderId) override;

  boost::shared_ptr<CAdditionFileInfoQueue> GetFolderQueue() const { return folderQueue; }
  // Whether the full server path (slash form) was created in this job.
  bool IsFolderCreated(const std::wstring& serverPath);

 protected:
  // CreateFolders; its failure is the job's error.
  bool BeforeFileInfoThread(TransferErrorInfo& error) override;
  // No transfer-server handshake and no verify key.
  bool GetServerInfo(TransferErrorInfo& error) override;
  bool AfterTransferStart(TransferErrorInfo& error) override;
  boost::shared_ptr<CTransferBaseThread> MakeSession(int32_t index) override;

 private:
  // Creates each level of a folder name in the server's backslash form
  // ("a\b" asks for "a", then "a\b"); false at the first that fails.
  bool CreateFolderLevels(const std::wstring& folderName);
  // The folders of one chosen entry; false when one could not be made.
  bool CreateEntryFolders(const CAdditionFileInfo& record);

  const boost::shared_ptr<CAdditionFileInfoQueue> folderQueue;  // may be empty
  boost::mutex folderLock;
  std::set<std::wstring> createdFolders;  // folderLock; full server paths, compared exactly
};
