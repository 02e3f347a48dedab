#pragma once
// The download request of a web page (class code 4). The page module passes
// the request's "transferID" to the constructor, sets requestParams, origin,
// referer, userName and useExecute, and calls ParseWebpageRequest. Page
// records are not recreated from the store.
#include <cstdint>
#include <string>

#include "transfer/model/TransferDownloadInfo.h"

class CWebpageDownloadTransferInfo : public CTransferDownloadInfo {
 public:
  explicit CWebpageDownloadTransferInfo(const std::string& transferId);
  ~CWebpageDownloadTransferInfo() override;

  // As the base, except that a word other than the five known ones gives 4
  // (confirm): a page that names an unknown handling is asked, not numbered.
  void SetDuplicationFile(const std::wstring& word) override;

  // ParseDownloadRequest, then the page download keys. "isStream" replaces
  // the value "stream" gave. False when ParseDownloadRequest fails.
  bool ParseWebpageRequest();

  std::wstring downloadPath;
  // The page's name of its download control, given back in the job's state
  // answers.
  std::wstring controlID;
  bool useExecute = false;  // set by the page module from "useExecute"
  std::wstring language = L"en";
  std::wstring resource;
  bool virtualTransfer = false;
  bool downloadIntegrity = false;
  bool downloadIntegrityFile = false;
  bool useOpenFolder = false;
  bool massFileTransfer = false;
  int32_t browserCheckTime = 30;
  uint64_t totalFileSize = 0;
  bool karmoECM = false;
  // The request's "useDb". Page downloads honour it: it is also written to
  // the record's useDb, which the download job reads.
  bool downloadUseDb = true;
};
