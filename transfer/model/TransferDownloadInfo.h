#pragma once
// A download request (class code 2, isUpload false): the upload request's
// fields plus the download keys. The remote download commands create it; the
// state store recreates it from its stored columns and then runs
// ParseDownloadRequest on the stored requestParams. The download keys are not
// stored: they come from the request text again.
#include <string>

#include "transfer/model/TransferInfo.h"

class CTransferDownloadInfo : public CTransferInfo {
 public:
  CTransferDownloadInfo();
  explicit CTransferDownloadInfo(const std::string& transferId);
  ~CTransferDownloadInfo() override;

  // ParseRequest, then "relayTransferId", "serverHost", "stream" (to
  // isStream), "useDownloadAction", "useDownloadFileSliceCompleted" and
  // "downloadSliceInfoUrl". False when ParseRequest fails.
  bool ParseDownloadRequest();

  bool useDownloadAction = false;
  bool useDownloadFileSliceCompleted = false;
  std::wstring downloadSliceInfoUrl;
  std::string relayTransferId;
};
