#pragma once
// CKarmoECMUploadTransferThread: one session of an upload to the KARMO
// document server (ECM). The loop and the bookkeeping around a send are
// the plain upload session's (the item's file and slice looked up, the
// slice reported sent and its file handed to the schedule for closing, a
// failure retried, passed over or failing the job as the page decides);
// the send itself is one multipart document upload per file (the ECM user,
// the document's folder on the server, its title, the multi and zip flags
// and the whole file as one part streamed from disk), or for an empty
// folder one folder creation followed by its authority setting.
//
// Answers: "status" "SUCCESS" (and for a document array a first "docId",
// for a folder a "folderId" whose authority setting succeeds) takes the
// item; another status or an empty document array is refused (20007), a
// body that is no JSON is a script error (50000), a status that is not 2xx
// and no followed redirect carries that status, a transport failure is
// "Curl" with libcurl's code (or a file-access error 20003 when the local
// file could not be read). A failure while the job is cancelled or already
// failed records nothing. Redirects follow the ECM requests' rules; each
// followed one takes the attempt's counted bytes back first.
//
// Life and threads as in CUploadTransferThread; its thread starts once the
// object is complete and is joined before this class's part goes.
#include <boost/shared_ptr.hpp>
#include <cstdint>

#include "transfer/upload/UploadTransferThread.h"

class CKarmoECMUploadTransferThread : public CUploadTransferThread {
 public:
  // Throws boost::thread_resource_error when the thread cannot be made.
  CKarmoECMUploadTransferThread(int32_t sessionIndex, CTransferManagerBaseThread* manager,
                                boost::shared_ptr<CPropertyDataBase> options, boost::shared_ptr<CFileInfoList> fileList,
                                CTransferItemQueue* workQueue);
  ~CKarmoECMUploadTransferThread() override;

  // The document upload (or folder creation) of the item: true when the
  // server took it, or when the exchange broke off because the job is
  // cancelled or failed; false with the record filled otherwise.
  bool SendAttachFile(const boost::shared_ptr<CUploadTransferItem>& item, TransferErrorInfo& error) override;
};
