#pragma once
// CKarmoECMUploadJobContext: what an ECM upload's sessions need of their job
// beyond the upload job context: the authority setting of a folder a
// session created on the document server.
//
// CKarmoECMUploadManagerThread implements it; its sessions hold a
// CKarmoECMUploadJobContext and reach nothing else of the manager. The
// upload members come from the same CUploadJobContext the manager
// implements (a virtual base).
//
// Threads and locks: called on a session's thread; the call sends one
// request and takes no lock of the job's.
#include <string>

#include "transfer/upload/UploadJobContext.h"

class CKarmoECMUploadJobContext : public virtual CUploadJobContext {
 public:
  // Sends the authority setting (action, folder ID and the ECM user) for a
  // folder. True on a "SUCCESS" answer or a transport failure while the
  // job was stopped or in error.
  virtual bool GetAuthSetting(const std::string& action, const std::string& folderId) = 0;
};
