/*
 * Prepares a download record in two steps: the constructors replace the base defaults for class
 * code and direction, then ParseDownloadRequest reads the common request keys followed by the
 * download keys.
 */
#include "transfer/model/TransferDownloadInfo.h"

CTransferDownloadInfo::CTransferDownloadInfo() {
  transferInfoType = TRANSFER_INFO_DOWNLOAD;
  isUpload = false;
}

CTransferDownloadInfo::CTransferDownloadInfo(const std::string& id) : CTransferInfo(id) {
  transferInfoType = TRANSFER_INFO_DOWNLOAD;
  isUpload = false;
}

CTransferDownloadInfo::~CTransferDownloadInfo() = default;

bool CTransferDownloadInfo::ParseDownloadRequest() {
  if (!ParseRequest()) return false;
  const WJsonValue& r = request;
  relayTransferId = WJsonValueToString(WJsonMember(r, L"relayTransferId"), "");
  // serverHost and isStream are also stored columns: the request text overrides restored values,
  // and an absent key resets them to empty and false.
  serverHost = WJsonValueToWString(WJsonMember(r, L"serverHost"), L"");
  isStream = WJsonValueToBool(WJsonMember(r, L"stream"), false);
  useDownloadAction = WJsonValueToBool(WJsonMember(r, L"useDownloadAction"), false);
  useDownloadFileSliceCompleted = WJsonValueToBool(WJsonMember(r, L"useDownloadFileSliceCompleted"), false);
  downloadSliceInfoUrl = WJsonValueToWString(WJsonMember(r, L"downloadSliceInfoUrl"), L"");
  return true;
}
