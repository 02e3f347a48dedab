// The job's handshake with its transfer server: getServerInfo.

#include "common/CryptoHelper.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "transfer/job/TransferManagerBaseThread.h"
#include "transfer/job/TransferRequest.h"

namespace {

// Server refusals of getServerInfo carry this plus the server's code.
constexpr int32_t kServerInfoCodeBase = 30000;

}  // namespace

bool CTransferManagerBaseThread::GetServerInfo(TransferErrorInfo& error) {
  const std::wstring server = options->GetTransferServer();
  if (server.empty()) return true;

  TransferRequestPlan plan;
  plan.action = L"getServerInfo";
  plan.logName = L"sendGetServerInfo";
  plan.url = server;
  plan.errorCategory = L"GetServerInfo";
  plan.publicKeyAnswer = (options->isEncryptMetaData && options->isEncryptMetaDataV2) || options->nonSliceTransfer;
  plan.sendPostData = true;

  WriteTransferLog(1, 1, L"getServerInfo\t" + server + L"\r\n");
  CTransferRequest request(*this);
  TransferAnswer answer;
  if (!request.Send(plan, answer, error)) return false;
  if (!answer.parsed) {
    request.FillScriptError(plan, answer, error, L"GetServerInfo", kServerInfoCodeBase);
    return false;
  }

  // The meta key comes before the code is judged: an error answer may bring
  // it too.
  if (plan.publicKeyAnswer) {
    const std::string key = WideToUtf8(GetAnswerTag(answer.tags, L"meta_key"));
    const std::string iv = WideToUtf8(GetAnswerTag(answer.tags, L"meta_iv"));
    if (!key.empty() && !iv.empty()) {
      unsigned char keyBytes[32] = {};
      unsigned char ivBytes[16] = {};
      Base64DecodeToBuffer(key, keyBytes, sizeof keyBytes);
      Base64DecodeToBuffer(iv, ivBytes, sizeof ivBytes);
      options->SetMetaKey(keyBytes);
      options->SetMetaIv(ivBytes);
    }
  }
  const std::wstring receiverId = GetAnswerTag(answer.tags, L"receiver_id");
  if (!receiverId.empty() && !options->GetParamValue(L"senderId").empty())
    options->paramMap[L"receiverId"] = receiverId;

  // A code that is not a number is the server's script error.
  if (!answer.codeRead) {
    request.FillScriptError(plan, answer, error, L"GetServerInfo", kServerInfoCodeBase);
    return false;
  }
  if (answer.code == 0) return true;

  if (CTransferRequest::IsCustomCode(answer.code)) {
    request.FillCustomError(plan, answer, error);
  } else {
    request.FillScriptError(plan, answer, error, L"GetServerInfo", CTransferRequest::AddCodeBase(kServerInfoCodeBase, answer.code));
  }
  return false;
}
