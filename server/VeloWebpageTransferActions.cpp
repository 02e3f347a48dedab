// The transfer actions of CVeloWebpageModule (see VeloWebpageModule.h): a
// page starts, follows, pauses and cancels its uploads and downloads, and
// adds files to a running upload. The requests themselves are the page
// transfer requests that the WebSocket module serves too
// (PageTransferRequests.h); this file reads "_param" and writes the
// "/webpage" answers. Every answer goes back at once.
#include <string>

#include "common/JsonValue.h"
#include "common/StringConvert.h"
#include "common/VeloLog.h"
#include "server/HttpConnection.h"
#include "server/PageRequestParams.h"
#include "server/PageTransferRequests.h"
#include "server/ReplyTexts.h"
#include "server/VeloWebpageModule.h"

namespace {

// The parameters as a JSON document; false when they are no request.
bool ParseParam(const std::wstring& param, WJsonDocument& document) { return page_params::Parse(param, document); }

std::wstring ActionOf(const WJsonDocument& document) {
  return WJsonValueToWString(WJsonMember(document, L"action"), L"");
}

// The "/webpage" error number of a refused start; 0 when none is sent.
int ErrorOf(page_transfer::Refusal refusal) {
  using page_transfer::Refusal;
  switch (refusal) {
    case Refusal::kNoFolder:
    case Refusal::kProtectedFolder:
      return CVeloWebpageModule::kErrorProtectedFolder;
    case Refusal::kBadTransferId:
    case Refusal::kTransferIdTaken:
    case Refusal::kRequestNotRead:
      return CVeloWebpageModule::kErrorRequestNotRead;
    case Refusal::kNone:
    case Refusal::kNoManager:
    case Refusal::kJobBound:
      break;
  }
  return 0;
}

}  // namespace

// ---- uploads ----

bool CVeloWebpageModule::Upload(const std::wstring& param, int& error) {
  WJsonDocument request;
  if (!ParseParam(param, request)) {
    error = kErrorParamNotJson;
    return false;
  }
  if (ActionOf(request) != L"upload") return true;
  const page_transfer::Page page{origin, referer, UserName(), Account()};
  const page_transfer::Refusal refusal = page_transfer::QueueUpload(page, request, param);
  error = ErrorOf(refusal);
  return page_transfer::AnsweredAsQueued(refusal);
}

bool CVeloWebpageModule::WriteStateAnswer(CHttpConnection& connection, const std::wstring& param,
                                          const wchar_t* action, bool upload) {
  WJsonDocument request;
  if (!ParseParam(param, request) || ActionOf(request) != action) return false;
  std::wstring state;
  switch (page_transfer::ReadState(page_transfer::TransferIdOf(request), upload, Account(), state)) {
    case page_transfer::StateAnswer::kUnknown:
      return false;
    case page_transfer::StateAnswer::kQueued:
      connection.Write(SuccessReplyText(corsOrigin, MakeValueAnswer(L"transferState", L"Ready")));
      return true;
    case page_transfer::StateAnswer::kKnown:
      connection.Write(SuccessReplyText(corsOrigin, WideToUtf8(state)));
      return true;
  }
  return false;
}

bool CVeloWebpageModule::SteerTransfer(CHttpConnection& connection, const std::wstring& param, const wchar_t* action,
                                       Steer steer) {
  WJsonDocument request;
  // Another action's parameters fail too: the page gets the failure reply
  // instead of no answer at all.
  if (!ParseParam(param, request) || ActionOf(request) != action) return false;
  const bool registered = page_transfer::SteerTransfer(page_transfer::TransferIdOf(request),
                                                       WJsonValueToWString(WJsonMember(request, L"controlID"), L""),
                                                       steer, Account());
  connection.Write(SuccessReplyText(corsOrigin, MakeValueAnswer(L"hasTransferID", registered ? L"true" : L"false")));
  return true;
}

bool CVeloWebpageModule::UploadState(CHttpConnection& connection, const std::wstring& param) {
  return WriteStateAnswer(connection, param, L"uploadState", true);
}

bool CVeloWebpageModule::UploadCancel(CHttpConnection& connection, const std::wstring& param) {
  return SteerTransfer(connection, param, L"uploadCancel", Steer::kUploadCancel);
}

bool CVeloWebpageModule::UploadPause(CHttpConnection& connection, const std::wstring& param) {
  return SteerTransfer(connection, param, L"uploadPause", Steer::kUploadPause);
}

bool CVeloWebpageModule::AddUploadFiles(std::string param) {
  // Only the members the request is judged by become a document; the batch
  // goes to the job as the text it is.
  WJsonDocument request;
  if (!page_params::PickMembers(param, {L"action", L"transferID"}, request) || ActionOf(request) != L"addUploadFiles")
    return false;
  // A batch a job of the account took can be found in the ERROR log. Only
  // such a batch is written, and only its start: a page's text must not
  // fill root's log.
  const std::wstring logged = CVeloLog::CutRequestText(param);
  if (!page_transfer::AddUploadFiles(page_transfer::TransferIdOf(request), std::move(param), Account())) return false;
  CVeloLog().WriteForAccount(CVeloLog::kError, CVeloLog::kStamp, logged + L"\r\n", CVeloLog::BudgetName(Account()));
  return true;
}

// ---- downloads ----

bool CVeloWebpageModule::Download(const std::wstring& param, int& error) {
  WJsonDocument request;
  if (!ParseParam(param, request)) {
    error = kErrorParamNotJson;
    return false;
  }
  if (ActionOf(request) != L"download") return true;
  const page_transfer::Page page{origin, referer, UserName(), Account()};
  const page_transfer::Refusal refusal = page_transfer::QueueDownload(page, request, param);
  error = ErrorOf(refusal);
  return page_transfer::AnsweredAsQueued(refusal);
}

bool CVeloWebpageModule::ImmediateOpen(const std::wstring& param, int& error) {
  WJsonDocument request;
  if (!ParseParam(param, request) || !request.IsObject() || ActionOf(request) != L"immediateOpen") return false;
  const page_transfer::Page page{origin, referer, UserName(), Account()};
  const page_transfer::Refusal refusal = page_transfer::QueueImmediateOpen(page, request);
  // A request the download cannot read is refused without a number.
  if (refusal != page_transfer::Refusal::kRequestNotRead) error = ErrorOf(refusal);
  return page_transfer::AnsweredAsQueued(refusal);
}

bool CVeloWebpageModule::DownloadState(CHttpConnection& connection, const std::wstring& param) {
  return WriteStateAnswer(connection, param, L"downloadState", false);
}

bool CVeloWebpageModule::DownloadCancel(CHttpConnection& connection, const std::wstring& param) {
  return SteerTransfer(connection, param, L"downloadCancel", Steer::kDownloadCancel);
}

bool CVeloWebpageModule::DownloadPause(CHttpConnection& connection, const std::wstring& param) {
  return SteerTransfer(connection, param, L"downloadPause", Steer::kDownloadPause);
}
