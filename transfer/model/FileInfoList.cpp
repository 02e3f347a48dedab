/*
 * Makes the file records of a transfer job and stores them twice, by id in a map and as ids in
 * acceptance order in a deque. A builder takes a record from a factory, fills it in, may ask the
 * file-check hook, and then offers it for acceptance, where limits, map, order and counters are
 * handled as one step under both locks. Lookups by position go through the order to the map, so
 * adding and removing must change both together. Lookups hand out shared pointers, which remain
 * usable after the locks are released.
 */
#include "transfer/model/FileInfoList.h"

#include <algorithm>

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "common/SecureRandom.h"
#include "transfer/model/DecompressFileInfo.h"
#include "transfer/model/DecryptFileInfo.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/EncryptFileInfo.h"
#include "transfer/model/FileInfo.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/NasDownloadFileInfo.h"
#include "transfer/model/TransferFileInfo.h"
#include "transfer/model/UploadFileInfo.h"

using ExclusiveLock = boost::unique_lock<boost::shared_mutex>;
using SharedLock = boost::shared_lock<boost::shared_mutex>;

namespace {

// Key material that was given and is not all zero.
bool UsableBytes(const unsigned char* bytes, size_t size) {
  // One non-zero byte is enough; a null pointer is rejected before any byte is read.
  return bytes != nullptr && std::any_of(bytes, bytes + size, [](unsigned char b) { return b != 0; });
}

}  // namespace

CFileInfoList::~CFileInfoList() {
  // Same order as elsewhere, mapLock before listLock; the reverse could deadlock with a thread in
  // AddFileInfo.
  ExclusiveLock map(mapLock);
  ExclusiveLock list(listLock);
  fileInfoMap.clear();
  uniqueIdList.clear();
}

// The list builder downcasts the result to CUploadFileInfo and uses it without a null test, so a
// type added here must derive from that class.
boost::shared_ptr<CFileInfo> CFileInfoList::CreateUploadFileInfo(int type, const unsigned char* key,
                                                                 const unsigned char* iv) {
  switch (type) {
    case 1: {
      auto info = boost::make_shared<CEncryptFileInfo>();
      // Without a usable key or IV the record gets fresh ones from the
      // system's random generator, as a parsed request does; an all-zero key
      // would encrypt in name only. When the generator fails the record
      // keeps zeros, which the encryption refuses.
      uint8_t freshKey[32] = {};
      uint8_t freshIv[16] = {};
      // Key and IV are judged separately: a caller's good key is kept even when its IV has to be
      // generated.
      if (!UsableBytes(key, sizeof freshKey) && SecureRandomBytes(freshKey, sizeof freshKey)) key = freshKey;
      if (!UsableBytes(iv, sizeof freshIv) && SecureRandomBytes(freshIv, sizeof freshIv)) iv = freshIv;
      // Tested again because a failed generator leaves the pointer null or on zero bytes; the
      // setter is then skipped.
      if (UsableBytes(key, sizeof freshKey)) info->SetKey(key);
      if (UsableBytes(iv, sizeof freshIv)) info->SetIv(iv);
      info->SetCrypt(true);
      return info;
    }
    case 2: {
      auto info = boost::make_shared<CCompressFileInfo>();
      info->SetCompress(true);
      return info;
    }
    default:
      return boost::make_shared<CUploadFileInfo>();
  }
}

// Results must derive from CDownloadFileInfo, which the list builder casts them to.
boost::shared_ptr<CFileInfo> CFileInfoList::CreateDownloadFileInfo(int type, const unsigned char* key,
                                                                   const unsigned char* iv) {
  switch (type) {
    case 1: {
      auto info = boost::make_shared<CDecryptFileInfo>();
      info->SetCrypt(true);
      // No random replacement here, unlike for uploads: data can only be decrypted with the key it
      // was encrypted with.
      if (key) info->SetKey(key);
      if (iv) info->SetIv(iv);
      return info;
    }
    case 2: {
      auto info = boost::make_shared<CDecompressFileInfo>();
      info->SetCompress(true);
      return info;
    }
    case 3:
      return boost::make_shared<CNasDownloadFileInfo>();
    default:
      return boost::make_shared<CDownloadFileInfo>();
  }
}

bool CFileInfoList::AddFileInfo(const boost::shared_ptr<CFileInfo>& fileInfo) {
  if (!fileInfo) return false;
  ExclusiveLock map(mapLock);
  ExclusiveLock list(listLock);
  // With a limit of 3, the third record passes (2 + 1 is not above 3) and the fourth is refused.
  // Test and increment happen under the same locks, so two threads cannot both take the last
  // place.
  if (maxFileCount != 0 && fileCount + 1 > maxFileCount) {
    isFileCountExceeded = true;
    isLimitExceeded = true;
    return false;
  }
  // Sizes are compared as unsigned 64-bit numbers; the test is written so
  // that a sum beyond 2^64 cannot wrap round and slip under the limit.
  const uint64_t size = static_cast<uint64_t>(fileInfo->GetFileSize());
  const uint64_t total = totalFileSize;
  // The first test keeps the subtraction from going below zero. With a limit of 100 and a total of
  // 70, a size of 30 passes (70 is not above 70) and 40 is refused (70 is above 60).
  if (maxTotalFileSize != 0 && (size > maxTotalFileSize || total > maxTotalFileSize - size)) {
    isTotalFileSizeExceeded = true;
    isLimitExceeded = true;
    return false;
  }
  if (fileAddedCallback) fileAddedCallback(fileInfo);
  // Read after the hook, so an id the hook changes is the one listed; the size was read before it.
  const std::string uniqueId = fileInfo->GetUniqueId();
  // A duplicate id leaves the earlier record, the order and the counters untouched, and sets no
  // exceeded flag.
  if (!fileInfoMap.emplace(uniqueId, fileInfo).second) return false;
  uniqueIdList.push_back(uniqueId);
  fileCount += 1;
  totalFileSize += size;
  return true;  // listLock is released first, then mapLock
}

void CFileInfoList::RemoveFileInfo(const std::string& uniqueId) {
  ExclusiveLock map(mapLock);
  ExclusiveLock list(listLock);
  const auto it = std::find(uniqueIdList.begin(), uniqueIdList.end(), uniqueId);
  if (it != uniqueIdList.end()) uniqueIdList.erase(it);
  fileInfoMap.erase(uniqueId);
}

void CFileInfoList::AddFileSlice(const std::string& uniqueId, const boost::shared_ptr<CFileSlice>& slice) {
  ExclusiveLock map(mapLock);
  const auto it = fileInfoMap.find(uniqueId);
  if (it == fileInfoMap.end()) return;
  // The raw pointer is valid because the map keeps its reference while mapLock is held.
  if (auto* transfer = dynamic_cast<CTransferFileInfo*>(it->second.get())) transfer->AddFileSlice(slice);
}

boost::shared_ptr<CFileInfo> CFileInfoList::FindFileInfo(const std::string& uniqueId) const {
  SharedLock map(mapLock);
  const auto it = fileInfoMap.find(uniqueId);
  return it == fileInfoMap.end() ? boost::shared_ptr<CFileInfo>() : it->second;
}

bool CFileInfoList::HasFileInfo(const std::string& uniqueId) const {
  SharedLock map(mapLock);
  return fileInfoMap.count(uniqueId) != 0;
}

boost::shared_ptr<CFileInfo> CFileInfoList::GetFileInfoAt(int position) const {
  SharedLock map(mapLock);
  SharedLock list(listLock);
  if (position < 0 || static_cast<size_t>(position) >= uniqueIdList.size()) return {};
  const auto it = fileInfoMap.find(uniqueIdList[static_cast<size_t>(position)]);
  return it == fileInfoMap.end() ? boost::shared_ptr<CFileInfo>() : it->second;
}

std::vector<boost::shared_ptr<CFileInfo>> CFileInfoList::GetFileInfoRange(int start, int count) const {
  std::vector<boost::shared_ptr<CFileInfo>> records;
  SharedLock map(mapLock);
  SharedLock list(listLock);
  // A count below 1 must be ruled out before the cast, which would turn a negative one into a huge
  // number.
  if (start < 0 || count <= 0 || static_cast<size_t>(start) >= uniqueIdList.size()) return records;
  // For 5 ids, start 3 and count 10, the end is min(5, 13) = 5, giving positions 3 and 4.
  const size_t end = std::min(uniqueIdList.size(), static_cast<size_t>(start) + static_cast<size_t>(count));
  for (size_t i = static_cast<size_t>(start); i < end; ++i) {
    const auto it = fileInfoMap.find(uniqueIdList[i]);
    if (it != fileInfoMap.end()) records.push_back(it->second);
  }
  return records;
}

std::deque<std::string> CFileInfoList::GetUniqueIdList() const {
  SharedLock list(listLock);
  return uniqueIdList;
}

size_t CFileInfoList::GetFileInfoCount() const {
  SharedLock map(mapLock);
  return fileInfoMap.size();
}

size_t CFileInfoList::GetListCount() const {
  SharedLock list(listLock);
  return uniqueIdList.size();
}

bool CFileInfoList::IsFileListCompleted() const {
  SharedLock state(stateLock);
  return isFileListCompleted;
}

void CFileInfoList::SetFileListCompleted(bool value) {
  ExclusiveLock state(stateLock);
  isFileListCompleted = value;
}

bool CFileInfoList::CallFileInfoCallback(const std::wstring& url, const std::wstring& fullPath,
                                         const std::wstring& fileName, const std::wstring& folderName,
                                         uint64_t fileSize, int64_t lastWriteTime, bool isFolder,
                                         std::wstring& integrity) const {
  // Calling an empty boost::function throws, hence the test. No list lock is taken here, so
  // threads may run this hook at the same time.
  if (!fileCheckCallback) return false;
  return fileCheckCallback(url, fullPath, fileName, folderName, fileSize, lastWriteTime, isFolder, integrity);
}
