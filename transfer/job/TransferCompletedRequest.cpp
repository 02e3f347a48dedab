#include "transfer/job/TransferCompletedRequest.h"

#include "common/PropertyDataBase.h"
#include "request/VeloCURL.h"
#include "transfer/job/TransferManagerBaseThread.h"
#include "transfer/job/TransferRequest.h"

bool SendTransferCompletedRequest(CTransferManagerBaseThread& manager, TransferCompletedForm form,
                                  const std::wstring& status, TransferErrorInfo& error) {
  const auto options = manager.GetOptions();
  if (options->transferCompletedUrl.empty() || !options->useSendTransferCompleted) return true;
  const bool upload = form == TransferCompletedForm::kUpload;

  TransferRequestPlan plan;
  plan.action = upload ? L"uploadCompleted" : L"downloadCompleted";
  plan.requestName = L"sendTransferCompleted";
  plan.logName = L"sendTransferCompleted";
  plan.url = options->transferCompletedUrl;
  // The download form keeps the URL's escapes as given, and its transport
  // failure line has no tab before "sendTransferCompleted Failed".
  if (!upload) {
    plan.prepare = [](CVeloCURL& client) { client.SetUrl(true, client.url, L""); };
    plan.transportFailureSeparator.clear();
  }
  plan.errorCategory = L"GetServerInfo";
  plan.sendVelotra = false;
  plan.fields = {{L"_transferStatus", status}, {L"_fileInfoList", manager.GetTransferResult()}};
  plan.publicKeyAnswer = options->isEncryptMetaData && options->isEncryptMetaDataV2;
  plan.sendPostData = true;

  // The line names the job's transfer server, not the URL requested.
  manager.WriteTransferLog(1, 1, L"sendTransferCompleted\t" + options->GetTransferServer() + L"\r\n");
  CTransferRequest request(manager);
  TransferAnswer answer;
  if (request.Send(plan, answer, error)) return true;
  error.SetStep(L"transferCompleted");
  return false;
}
