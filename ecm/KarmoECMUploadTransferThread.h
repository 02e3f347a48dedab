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
#include <string>

#include "ecm/KarmoECMUploadJobContext.h"
#include "transfer/upload/UploadTransferThread.h"

struct EcmAnswer;
struct EcmExchange;

class CKarmoECMUploadTransferThread : public CUploadTransferThread {
 public:
  // Throws boost::thread_resource_error when the thread cannot be made.
  CKarmoECMUploadTransferThread(int32_t sessionIndex, CKarmoECMUploadJobContext& job,
                                boost::shared_ptr<CPropertyDataBase> options, boost::shared_ptr<CFileInfoList> fileList,
                                CTransferItemQueue* workQueue);
  ~CKarmoECMUploadTransferThread() override;

  // The document upload (or folder creation) of the item: true when the
  // server took it, or when the exchange broke off because the job is
  // cancelled or failed; false with the record filled otherwise.
  bool SendAttachFile(const boost::shared_ptr<CUploadTransferItem>& item, TransferErrorInfo& error) override;

 protected:
  const wchar_t* SessionLogName() const override { return L"CKarmoECMUploadTransferThread"; }

 private:
  // ---- the document upload, one step each; one send's state lives in a
  // DocumentSend on the session thread's stack ----
  struct DocumentSend;
  // The item's file and slice, the ECM settings, the URL and the
  // document's folder on the server; false (logged) when the file or its
  // slice left the job.
  bool BeginDocumentSend(DocumentSend& send);
  // The local file is open and stands where the attempt's bytes begin;
  // false with the record filled.
  bool CheckDocumentData(DocumentSend& send);
  // The exchange of the send: its texts, the redirect roll-back and the
  // fields of each attempt.
  EcmExchange MakeDocumentExchange(DocumentSend& send);
  void WriteDocumentFields(DocumentSend& send, CVeloCURL& client);
  void WriteFolderFields(const DocumentSend& send, CVeloCURL& client, const std::wstring& attemptUrl);
  // The attempt's data no longer counts as in flight.
  void EndDocumentAttempt(DocumentSend& send);
  // Before a followed redirect: the attempt's counted bytes go back from
  // the slice, the file and the job, and the file is read again from where
  // the item began.
  void RollBackDocumentAttempt(DocumentSend& send);
  // The record of an exchange that got no 2xx answer; false.
  bool FillDocumentSendFailure(DocumentSend& send, const EcmAnswer& answer);
  // The 2xx answer's verdict: the slice completed (true) or the script or
  // refusal row filled (false).
  bool KeepDocumentAnswer(DocumentSend& send, const EcmAnswer& answer);
  // A created folder counts only with its ID and the ID's authority set.
  bool FolderAuthorised(const std::string& folderId);
  // The record's fields that name the file: the URL and path always, the
  // file's name, key and step when named.
  void FillFileFields(DocumentSend& send, const std::wstring& url, bool named);
  // Reports the file and the slice, whatever the result; returns it.
  bool FinishDocumentSend(DocumentSend& send, bool result);

  CKarmoECMUploadJobContext& ecmJob;  // the same job as the base's
};
