#pragma once
// CCreateKarmoECMUploadFileInfoThread: the file-list thread of an ECM upload
// job. It is the plain upload file-list thread (the same loop over the
// page's records and the same walk) with the ECM's own rules: its log lines
// carry its own prefix, no file is made compressed, 0-byte files are left
// out without a line (the document server takes no empty documents), and a
// file-list limit met inside a walk only ends the thread, leaving the list
// open. The folderName of each record ties it to the folder the manager
// mirrored on the server.
//
// Life, stop and flags as in CCreateUploadFileInfoThread.
#include <boost/shared_ptr.hpp>

#include "transfer/upload/CreateUploadFileInfoThread.h"

class CCreateKarmoECMUploadFileInfoThread : public CCreateUploadFileInfoThread {
 public:
  CCreateKarmoECMUploadFileInfoThread(CJobContext* job,
                                      boost::shared_ptr<CPropertyDataBase> options);
  ~CCreateKarmoECMUploadFileInfoThread() override;

  static ListingRules EcmListingRules();
};
