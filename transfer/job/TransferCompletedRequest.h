#pragma once
// The end-of-job notice: once a job's end state is decided, its manager
// posts the status text and the per-file results (the owner's
// TransferResult text) to the transfer-completed URL the request named.
// Nothing is sent unless "useSendTransferCompleted" is on and that URL is
// set. The answer's body is not read: any 2xx status is success.
#include <string>

class CTransferManagerBaseThread;
class TransferErrorInfo;

enum class TransferCompletedForm {
  kUpload,    // "_action" "uploadCompleted"
  kDownload,  // "_action" "downloadCompleted"
};

// True when nothing had to be sent or the answer had a 2xx status; false
// after a transport or HTTP failure, with error filled (step
// "transferCompleted") and the failure line logged.
bool SendTransferCompletedRequest(CTransferManagerBaseThread& manager, TransferCompletedForm form,
                                  const std::wstring& status, TransferErrorInfo& error);
