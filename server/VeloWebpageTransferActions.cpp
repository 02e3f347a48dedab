// The transfer actions of CVeloWebpageModule (see VeloWebpageModule.h): a
// page starts, follows, pauses and cancels its uploads and downloads, and
// adds files to a running upload. Nothing here transfers data: the requests
// are queued with the activation manager, whose thread starts and steers the
// job threads, or the registry is asked for a job's state. Every answer goes
// back at once.
#include <string>

#include <boost/make_shared.hpp>

#include "common/BoundedJson.h"
#include "common/JsonValue.h"
#include "common/PathHelper.h"
#include "common/StringConvert.h"
#include "common/SystemFileHelper.h"
#include "common/UuidHelper.h"
#include "common/VeloLog.h"
#include "page/upload/ActivateTransferManagerThread.h"
#include "server/HttpConnection.h"
#include "server/ReplyTexts.h"
#include "server/VeloWebpageModule.h"
#include "transfer/model/WebpageDownloadTransferInfo.h"
#include "transfer/model/WebpageTransferInfo.h"
#include "tray/VelotrayManager.h"

namespace {

// The parameters as a JSON document; false when they are no JSON.
bool ParseParam(const std::wstring& param, WJsonDocument& document) { return ParseBoundedWJson(param, document); }

std::wstring ActionOf(const WJsonDocument& document) {
  return WJsonValueToWString(WJsonMember(document, L"action"), L"");
}

std::string TransferIdOf(const WJsonDocument& document) {
  return WJsonValueToString(WJsonMember(document, L"transferID"), "");
}

// A folder the page may have its files written to.
bool IsUsableFolder(const std::wstring& path) { return !path.empty() && !IsProtectedFolderPath(path); }

boost::shared_ptr<CActivateTransferManagerThread> Activation() {
  return CActivateTransferManagerThread::GetInstance();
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
  const std::string transferId = TransferIdOf(request);
  // The transferId names the job's log and state folders: only a plain
  // name is taken.
  if (!IsPlainFolderName(transferId)) {
    error = kErrorRequestNotRead;
    return false;
  }
  auto info = boost::make_shared<CWebpageTransferInfo>(transferId);
  info->requestParams = param;
  info->SetOrigin(origin);
  info->SetReferer(referer);
  info->SetUserName(UserName());
  if (!info->ParseWebpageRequest()) {
    error = kErrorRequestNotRead;
    return false;
  }
  const auto activation = Activation();
  if (!activation) return false;
  activation->PushWebpageUpload(info);
  return true;
}

bool CVeloWebpageModule::WriteStateAnswer(CHttpConnection& connection, const std::wstring& param,
                                          const wchar_t* action, bool upload) {
  WJsonDocument request;
  if (!ParseParam(param, request) || ActionOf(request) != action) return false;
  const std::string transferId = TransferIdOf(request);
  const auto activation = Activation();
  if (!activation) return false;
  std::wstring state;
  const bool known = upload ? activation->GetWebpageUploadState(transferId, state)
                            : activation->GetWebpageDownloadState(transferId, state);
  if (!known) return false;
  // Still queued: the job has no state of its own yet.
  const std::string text = state.empty() ? MakeValueAnswer(L"transferState", L"Ready") : WideToUtf8(state);
  connection.Write(SuccessReplyText(corsOrigin, text));
  return true;
}

bool CVeloWebpageModule::SteerTransfer(CHttpConnection& connection, const std::wstring& param, const wchar_t* action,
                                       Steer steer) {
  WJsonDocument request;
  // Another action's parameters fail too: the page gets the failure reply
  // instead of no answer at all.
  if (!ParseParam(param, request) || ActionOf(request) != action) return false;
  const std::string transferId = TransferIdOf(request);
  const auto activation = Activation();
  if (!activation) return false;
  const bool upload = steer == Steer::kUploadCancel || steer == Steer::kUploadPause;
  const bool registered =
      upload ? activation->HasWebpageUploadThread(transferId) : activation->HasWebpageDownloadThread(transferId);
  if (registered) {
    // The manager needs only the transferId of the queued request.
    boost::shared_ptr<CTransferBaseInfo> info;
    if (upload)
      info = boost::make_shared<CWebpageTransferInfo>(transferId);
    else
      info = boost::make_shared<CWebpageDownloadTransferInfo>(transferId);
    switch (steer) {
      case Steer::kUploadCancel:
        activation->PushWebpageUploadCancel(info);
        break;
      case Steer::kUploadPause:
        activation->PushWebpageUploadPause(info);
        break;
      case Steer::kDownloadCancel:
        activation->PushWebpageDownloadCancel(info);
        break;
      case Steer::kDownloadPause:
        activation->PushWebpageDownloadPause(info);
        break;
    }
  }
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

bool CVeloWebpageModule::AddUploadFiles(const std::wstring& param) {
  // Kept in the ERROR log whatever follows: a batch a page says it sent can
  // be found there.
  CVeloLog().Write(CVeloLog::kError, CVeloLog::kStamp, param + L"\r\n");
  WJsonDocument request;
  if (!ParseParam(param, request) || ActionOf(request) != L"addUploadFiles") return false;
  const std::string transferId = TransferIdOf(request);
  const auto activation = Activation();
  if (!activation || !activation->HasWebpageUploadThread(transferId)) return false;
  return activation->AddWebpageUploadFiles(transferId, param);
}

// ---- downloads ----

bool CVeloWebpageModule::QueueDownload(const std::string& transferId, const std::wstring& requestText,
                                       bool useExecute) {
  auto info = boost::make_shared<CWebpageDownloadTransferInfo>(transferId);
  info->requestParams = requestText;
  info->SetOrigin(origin);
  info->SetReferer(referer);
  info->SetUserName(UserName());
  // Only carried: whether a finished file is opened is the download's to
  // decide.
  info->useExecute = useExecute;
  if (!info->ParseWebpageRequest()) return false;
  const auto activation = Activation();
  if (!activation) return false;
  activation->PushWebpageDownload(info);
  return true;
}

bool CVeloWebpageModule::Download(const std::wstring& param, int& error) {
  WJsonDocument request;
  if (!ParseParam(param, request)) {
    error = kErrorParamNotJson;
    return false;
  }
  if (ActionOf(request) != L"download") return true;
  const std::string transferId = TransferIdOf(request);
  if (!IsUsableFolder(WJsonValueToWString(WJsonMember(request, L"downloadPath"), L""))) {
    error = kErrorProtectedFolder;
    return false;
  }
  if (!IsPlainFolderName(transferId) ||
      !QueueDownload(transferId, param, WJsonValueToBool(WJsonMember(request, L"useExecute"), false))) {
    error = kErrorRequestNotRead;
    return false;
  }
  return true;
}

bool CVeloWebpageModule::ImmediateOpen(const std::wstring& param, int& error) {
  WJsonDocument request;
  if (!ParseParam(param, request) || !request.IsObject() || ActionOf(request) != L"immediateOpen") return false;
  const std::wstring pagePath = WJsonValueToWString(WJsonMember(request, L"downloadPath"), L"");
  if (!pagePath.empty() && IsProtectedFolderPath(pagePath)) {
    error = kErrorProtectedFolder;
    return false;
  }
  const std::string transferId = TransferIdOf(request);
  if (!IsPlainFolderName(transferId)) {
    error = kErrorRequestNotRead;
    return false;
  }
  const std::wstring temporary = CVelotrayManager::GetInstance()->GetTempDirectoryPath(UserName());
  if (!IsUsableFolder(temporary)) {
    error = kErrorProtectedFolder;
    return false;
  }
  // The folder goes to the end of the request: a folder the page named
  // stays ahead of it, and the request's reading takes the first.
  const std::wstring folder = JoinPathW(temporary, CreateUuidW());
  auto& allocator = request.GetAllocator();
  request.AddMember(WJsonValue(L"downloadPath", allocator), WJsonValue(folder.c_str(), allocator), allocator);
  return QueueDownload(transferId, WJsonToText(request), true);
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
