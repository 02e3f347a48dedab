// CActivateDownloadTransferThread: the job options built from the request,
// the check whether the service can write into the download folder itself,
// and the callback address.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include <boost/make_shared.hpp>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/SystemFileHelper.h"
#include "page/download/ActivateDownloadTransferThread.h"
#include "service/VelosvcConfig.h"
#include "service/VelosvcConstants.h"
#include "transfer/model/TransferDownloadInfo.h"
#include "tray/VelotrayManager.h"

namespace {

// Members of a JSON object as wide name/value pairs, in the object's order;
// nothing for another kind of value.
template <class Add>
void ForEachMember(const WJsonValue& object, Add add) {
  if (!object.IsObject()) return;
  for (const auto& member : object.GetObject()) {
    // The length is passed along with the pointer, so a name with an embedded null is kept whole
    // instead of being cut there.
    const std::wstring name(member.name.GetString(), member.name.GetStringLength());
    add(name, WJsonValueToWString(member.value, std::wstring()));
  }
}

// With start position 0, rfind can match only at the very beginning and does not scan the rest of
// the text. A prefix found further in gives npos and so false.
bool StartsWith(const std::wstring& text, const wchar_t* prefix) { return text.rfind(prefix, 0) == 0; }

bool IsAbsoluteHttpUrl(const std::wstring& url) {
  return StartsWith(url, L"http://") || StartsWith(url, L"https://");
}

}  // namespace

// Lays the request's values over the job options. Options that already exist are kept and updated
// rather than loaded again, and without a transferInfo they stay as loaded. transferId and
// downloadInfo are read here, so they must be set before the call.
void CActivateDownloadTransferThread::MakePropertyData() {
  if (!propertyData) propertyData = CVelosvcConfig::GetInstance()->LoadJobOptions();
  if (!transferInfo) return;
  CPropertyDataBase& options = *propertyData;
  const CTransferBaseInfo& request = *transferInfo;
  const auto config = CVelosvcConfig::GetInstance();

  // The request may change these two values only when autoSetting is on, and only with a positive
  // number. A sliceSize of 0 with a sessionCount of 4 leaves dss alone and sets dsc to 4.
  if (options.autoSetting) {
    if (request.sliceSize > 0) options.dss = request.sliceSize;
    if (request.sessionCount > 0) options.dsc = request.sessionCount;
  }
  options.agentVersion = kVelosvcVersion;
  options.optimizationSession = request.optimizationSession;
  options.checkOptimizationSessionTime = request.checkOptimizationSessionTime;
  options.optimizationSessionCount = request.optimizationSessionCount;
  options.product = request.product;
  options.transferId = transferId;
  options.requestParams = request.GetRequestParams();
  options.responseServer = request.responseServer;
  options.MFTServerURL = request.monitorServer;
  options.userId = request.userId;
  options.serverHost = request.serverHost;
  options.serverId = request.serverId;
  options.serverGroupId = request.serverGroupId;
  options.isCrypt = request.security;
  // Only full-length keys replace the job's; other lengths keep what it has.
  if (request.key.size() == sizeof(options.fileKey))
    std::copy(request.key.begin(), request.key.end(), options.fileKey);
  // sizeof gives the length in bytes, so this check and the one for fileKey hold only while both
  // members are arrays of one-byte elements. With a pointer it would compare against the pointer's
  // own size.
  if (request.iv.size() == sizeof(options.fileIv)) std::copy(request.iv.begin(), request.iv.end(), options.fileIv);
  options.integritySlice = request.integritySlice;
  options.integrityFile = request.integrityFile;
  options.isResume = request.resume;
  options.limitRate = request.limitRate;
  options.isHighSpeed = request.isHighSpeed;
  options.origin = request.origin;
  options.referer = request.referer;
  options.cookie = request.cookie;
  options.retryTransferCount = request.retryCount;
  options.retryTransferDelay = request.retryDelay;
  // "property.conf" may force the proxy on; the request cannot turn it off.
  if (!options.useProxy) options.useProxy = request.isProxy;
  options.resumeInfoPath = Utf8ToWide(config->GetLogPath());
  // Set before AddCustomParams runs, so a custom member named UserPart replaces this value.
  options.paramMap[L"UserPart"] = request.userPart;
  options.charset = request.charset;
  options.viaTransfer = request.isViaTransfer;
  options.preSignedUrl = request.isPresignedUrl;
  // Without the stream flag, downloadType keeps the value it already had.
  if (request.isStream) options.downloadType = "stream";
  // A job may have no downloadInfo; the options taken from it, here and further down, then keep
  // their earlier values.
  if (downloadInfo) {
    options.isDownloadAction = downloadInfo->useDownloadAction;
    options.isDownloadFileSliceCompleted = downloadInfo->useDownloadFileSliceCompleted;
  }
  options.SetTransferServers(request.serverInfoUrl);
  options.isMrtVersion2 = request.mrtVersion2;
  options.useSendTransferCompleted = request.useSendTransferCompleted;
  options.transferCompletedUrl = request.transferCompletedUrl;
  if (downloadInfo) {
    options.downloadSliceInfoUrl = downloadInfo->downloadSliceInfoUrl;
    options.relayTransferId = downloadInfo->relayTransferId;
  }
  options.host = config->GetHost();
  // A download job's reporter only records the server values on the file.
  options.reportServerInfo = false;
  if (downloadInfo) options.newRelayTransfer = downloadInfo->newRelayTransfer;

  // These steps add to the options and do not clear the maps or the white list first, so loaded
  // entries stay unless the request names the same key.
  AddCustomHeaders();
  AddPostData();
  AddCustomParams();
  AddWhiteList();
}

void CActivateDownloadTransferThread::AddCustomHeaders() {
  if (!propertyData || !transferInfo) return;
  ForEachMember(transferInfo->customHeader,
                [&](const std::wstring& name, const std::wstring& value) { propertyData->AddCustomHeader(name, value); });
}

void CActivateDownloadTransferThread::AddPostData() {
  if (!propertyData || !transferInfo) return;
  ForEachMember(transferInfo->postData,
                [&](const std::wstring& name, const std::wstring& value) { propertyData->postDataMap[name] = value; });
}

// Assignment by name means that the last value wins: members a=1 and a=2 in this order leave a=2.
// The same holds for AddPostData.
void CActivateDownloadTransferThread::AddCustomParams() {
  if (!propertyData || !transferInfo) return;
  ForEachMember(transferInfo->custom,
                [&](const std::wstring& name, const std::wstring& value) { propertyData->paramMap[name] = value; });
}

void CActivateDownloadTransferThread::AddWhiteList() {
  if (!propertyData || !transferInfo || !transferInfo->whiteList.IsArray()) return;
  for (const auto& entry : transferInfo->whiteList.GetArray()) {
    const std::string text = WJsonValueToString(entry, std::string());
    // An entry that yields no text becomes the empty default and is not inserted.
    if (!text.empty()) propertyData->whiteList.insert(text);
  }
}

// Decides who reaches the download folder. True means that it goes through the user's session,
// false that the service uses the folder itself or that the tray did not confirm it either.
bool CActivateDownloadTransferThread::CheckDownloadPath() {
  const std::wstring folder = transferInfo->rootPath;
  const std::wstring user = transferInfo->GetUserName();
  const auto tray = CVelotrayManager::GetInstance();
  std::wstring networkPath, connectionName, remainingPath;
  tray->GetNetworkDriveInfo(user, folder, networkPath, connectionName, remainingPath);
  // A folder on a drive the user mapped is reached in the user's session.
  if (!networkPath.empty()) return true;
  bool usable = false;
  try {
    std::error_code error;
    // The error_code overload reports a failed test as not existing instead of throwing, so a
    // folder the service may not look into goes on to the tray check.
    const bool exists = !folder.empty() && std::filesystem::exists(WideToUtf8(folder), error);
    // The order matters: the read and write tests run only on a folder that was found.
    usable = exists && IsFileReadable(folder) && IsFolderWritable(folder);
  } catch (...) {
    // An exception leaves the question open, and the folder is then treated as one for the user's
    // session.
    return true;
  }
  if (usable) return false;
  return tray->ExistFileWithOrigin(user, folder, false, transferInfo->nId, transferInfo->nPass);
}

// Returns an absolute callback unchanged and puts the configured base in front of a relative one.
// PostCallback sends nothing when the result is empty.
std::wstring CActivateDownloadTransferThread::GetCallbackUrl() const {
  const std::wstring callback = transferInfo ? transferInfo->callbackUrl : std::wstring();
  if (IsAbsoluteHttpUrl(callback)) return callback;
  std::wstring base = CVelosvcConfig::GetInstance()->GetDestCallbackUrl();
  // Without a usable base the callback is returned as the request gave it. The two empty checks
  // also protect back() and front() below, which need at least one character.
  if (base.empty() || callback.empty() || !IsAbsoluteHttpUrl(base)) return callback;
  // A slash is added only when neither side brings one: a base ending in "app" and the callback
  // "done" give "app/done".
  if (base.back() != L'/' && callback.front() != L'/') base += L'/';
  return base + callback;
}
