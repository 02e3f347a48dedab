#pragma once
// The upload request of a web page (class code 3). The page module passes the
// request's "transferID" to the constructor, sets requestParams, origin,
// referer and userName, and calls ParseWebpageRequest; the record then goes to
// the activation manager. Page records are not recreated from the store.
//
// Locks: watermarkLock guards watermark and thumbnailLock guards thumbnails
// while ParseWebpageRequest replaces or appends to them; the page upload job
// takes both, watermarkLock first, to copy them. Nothing else is locked: the
// record is complete before it is shared.
#include <cstdint>
#include <list>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "common/KarmoECMUploadInfo.h"
#include "transfer/model/ThumbnailInfo.h"
#include "transfer/model/TransferInfo.h"
#include "transfer/model/WaterMarkInfo.h"

class CWebpageTransferInfo : public CTransferInfo {
 public:
  explicit CWebpageTransferInfo(const std::string& transferId);
  ~CWebpageTransferInfo() override;

  // ParseRequest, then the page upload keys ("useCrypt" also asks for
  // encryption, which then gets a random key when the request gives none).
  // False when ParseRequest fails, or when that random key cannot be made.
  bool ParseWebpageRequest();

  std::wstring boxId;
  std::wstring language = L"en";
  std::wstring resource;
  bool virtualTransfer = false;
  bool useSmoothGraph = true;
  bool massFileTransfer = false;
  bool hideClientPath = false;
  uint64_t totalFileSize = 0;
  int32_t browserCheckTime = 30;
  bool karmoECM = false;
  boost::shared_ptr<CKarmoECMUploadInfo> karmoECMUpload;  // never null

  boost::mutex watermarkLock;
  boost::shared_ptr<CWaterMarkInfo> watermark;  // guarded by watermarkLock; null when none
  boost::mutex thumbnailLock;
  std::list<ThumbnailInfo> thumbnails;  // guarded by thumbnailLock
};
