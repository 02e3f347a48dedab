#pragma once
// CKarmoECMUploadManagerThread: the job manager of an upload to the KARMO
// document server (ECM). It is the plain upload manager with the ECM
// server's requests: before the files are listed it mirrors the upload's
// folders on the server (CreateFolder, each folder asked for at most once
// per job, followed by its authority setting), and its file-list thread is
// the ECM walk (CCreateKarmoECMUploadFileInfoThread).
//
// This is the manager's first part: the folder requests, the created-folder
// set and the file-list thread. The job run, the schedule and the sessions
// are still the plain upload manager's; the ECM run replaces them.
//
// Locks: folderLock is held by CreateFolder for its whole call (requests
// included) and guards createdFolders. It is a leaf: CreateFolder takes no
// manager lock while holding it, and no manager lock is held when it is
// taken. GetAuthSetting takes no lock.
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <set>
#include <string>

#include "transfer/upload/UploadManagerThread.h"

class CKarmoECMUploadManagerThread : public CUploadManagerThread {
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
  bool GetAuthSetting(const std::string& action, const std::string& folderId);

  boost::shared_ptr<CAdditionFileInfoQueue> GetFolderQueue() const { return folderQueue; }
  // Whether the full server path (slash form) was created in this job.
  bool IsFolderCreated(const std::wstring& serverPath);

 private:
  const boost::shared_ptr<CAdditionFileInfoQueue> folderQueue;  // may be empty
  boost::mutex folderLock;
  std::set<std::wstring> createdFolders;  // folderLock; full server paths, compared exactly
};
