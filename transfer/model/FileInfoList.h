#pragma once
// What one transfer job moves: its file records, in the order they were
// accepted and by uniqueId, accepted under the job's limits on file count and
// total size, plus the few job-wide values the job's threads read.
//
// Ownership: the list is held through boost::shared_ptr by the job builder,
// the job manager and the job's threads; the records in it are shared
// pointers too, so a record taken out stays valid after RemoveFileInfo.
//
// Locks: mapLock guards fileInfoMap, listLock guards uniqueIdList; when both
// are needed they are taken in that order. stateLock guards
// isFileListCompleted. The hooks, removeFinishedFiles, presetTotalFileSize,
// downloadPath and the two limits are written by their owners before the list
// is shared and only read afterwards. The counters and exceeded flags change
// only under both locks and may be read at any time (they are atomic).
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "transfer/model/FileInfoListBuild.h"

class CFileInfo;
class CFileSlice;

class CFileInfoList {
 public:
  // Asked before a record is made for a file or folder: URL text, full path,
  // name, folder name (relative to the job's root), size in bytes, last-write
  // time (seconds since 1970-01-01 UTC), whether it is a folder, and a text
  // the hook may fill. True leaves the entry out; on false the text becomes
  // the record's integrity value (upload side).
  using FileCheckCallback =
      boost::function<bool(const std::wstring& url, const std::wstring& fullPath,
                           const std::wstring& fileName, const std::wstring& folderName,
                           uint64_t fileSize, int64_t lastWriteTime, bool isFolder,
                           std::wstring& integrity)>;
  // Called with every record that passes the limits in AddFileInfo, while
  // both list locks are held: it must not call back into this list.
  using FileAddedCallback = boost::function<void(const boost::shared_ptr<CFileInfo>& fileInfo)>;

  CFileInfoList() = default;
  ~CFileInfoList();
  CFileInfoList(const CFileInfoList&) = delete;
  CFileInfoList& operator=(const CFileInfoList&) = delete;

  // Record factories; they do not touch a list. Type 1 makes an encrypting
  // (upload) or decrypting (download) record, 2 a compressed one, 3 (download
  // only) a NAS download record, anything else a plain record. key (32 bytes)
  // and iv (16 bytes) are copied into an encrypting or decrypting record when
  // not null; an encrypting record given none (or all zero bytes) gets a
  // random key and IV from the system's generator.
  static boost::shared_ptr<CFileInfo> CreateUploadFileInfo(int type, const unsigned char* key,
                                                           const unsigned char* iv);
  static boost::shared_ptr<CFileInfo> CreateDownloadFileInfo(int type, const unsigned char* key,
                                                             const unsigned char* iv);

  // Accepts one record: false when a limit refuses it (the exceeded flags
  // are then set), when its uniqueId is already listed (the added hook has
  // run for it all the same) or when the pointer is empty. The counters
  // count every record ever accepted.
  bool AddFileInfo(const boost::shared_ptr<CFileInfo>& fileInfo);
  // Drops the record of that uniqueId; absent ids are ignored. The counters
  // stay, so a removal never makes room under a limit.
  void RemoveFileInfo(const std::string& uniqueId);
  // Hands the slice to the transfer record of that uniqueId (its own
  // AddFileSlice), holding mapLock exclusively meanwhile; nothing happens
  // for an absent uniqueId or a record that takes no slices.
  void AddFileSlice(const std::string& uniqueId, const boost::shared_ptr<CFileSlice>& slice);

  boost::shared_ptr<CFileInfo> FindFileInfo(const std::string& uniqueId) const;
  bool HasFileInfo(const std::string& uniqueId) const;
  // The record at that position of the acceptance order; empty for a
  // position outside the list or one whose record is gone.
  boost::shared_ptr<CFileInfo> GetFileInfoAt(int position) const;
  // The records at positions start .. start + count - 1 that still exist,
  // stopping at the end of the list; empty for a start outside the list or a
  // count below 1.
  std::vector<boost::shared_ptr<CFileInfo>> GetFileInfoRange(int start, int count) const;
  std::deque<std::string> GetUniqueIdList() const;
  // Records in the map, and length of the acceptance order.
  size_t GetFileInfoCount() const;
  size_t GetListCount() const;
  bool IsFileListCompleted() const;
  // Written by the job manager once its file-info thread has listed every
  // file.
  void SetFileListCompleted(bool value);

  // The file-check hook's answer; false (keep the file) when none is set.
  bool CallFileInfoCallback(const std::wstring& url, const std::wstring& fullPath,
                            const std::wstring& fileName, const std::wstring& folderName,
                            uint64_t fileSize, int64_t lastWriteTime, bool isFolder,
                            std::wstring& integrity) const;

  // Building the list (FileInfoListBuild.cpp). The upload forms add one
  // record for a file, or one per file of a walked folder (an empty folder
  // gives a folder record); each fixes some members of the entry as their
  // comments say and takes the rest from it. They do nothing once a limit
  // has been exceeded.
  // Fixes readSizeFromDisk true, isCompress false, no postData or mrtInfo.
  void AddUploadFileInfo(const UploadFileEntry& entry);
  // Fixes readSizeFromDisk true, no postData or mrtInfo.
  void AddUploadFileInfoEx(const UploadFileEntry& entry);
  // Fixes readSizeFromDisk true, isCompress false.
  void AddUploadFileInfoEx2(const UploadFileEntry& entry);
  // Fixes isCompress false.
  void AddUploadFileInfoEx3(const UploadFileEntry& entry);
  // One record for a file known only by its size: a fresh UUID as its name
  // and path; no hook is asked and no disk is touched.
  void AddLocalUploadFile(int type, const std::wstring& url, uint64_t size,
                          const unsigned char* key, const unsigned char* iv);
  // The download forms make one record and offer it to AddFileInfo; true
  // unless the file-check hook left it out (whatever AddFileInfo answered).
  // A target that would leave the entry's download folder is not given a
  // path: the record is offered flagged to be passed over, with an error.
  bool AddDownloadFileInfo(const DownloadFileEntry& entry);
  // Fixes no postData.
  bool AddDownloadFileInfoEx(const DownloadFileEntry& entry);
  // Fixes a plain download record, a new uniqueId, no postData or mrtInfo.
  bool AddDownloadFileInfoEx2(const DownloadFileEntry& entry);

  // Written by their owners before the list is filled and shared.
  FileCheckCallback fileCheckCallback;
  FileAddedCallback fileAddedCallback;

  mutable boost::shared_mutex stateLock;
  bool isFileListCompleted = false;  // stateLock

  bool removeFinishedFiles = true;
  uint64_t presetTotalFileSize = 0;  // 0 = none announced
  std::wstring downloadPath;
  uint64_t maxFileCount = 0;      // 0 = no limit
  uint64_t maxTotalFileSize = 0;  // 0 = no limit

  // Set when a source that was to be listed could not be looked at because
  // the service was out of descriptors or memory: it is not left out as a
  // missing or unreadable file would be, the job ends in error. Never
  // cleared.
  std::atomic<bool> isListingFailed{false};
  // Set when a record is refused by a limit; never cleared.
  std::atomic<bool> isLimitExceeded{false};
  std::atomic<bool> isFileCountExceeded{false};
  std::atomic<bool> isTotalFileSizeExceeded{false};
  // Every record ever accepted, and the sum of their sizes.
  std::atomic<uint64_t> fileCount{0};
  std::atomic<uint64_t> totalFileSize{0};

 private:
  void AddUploadEntry(const UploadFileEntry& entry);
  bool AddDownloadEntry(const DownloadFileEntry& entry);

  mutable boost::shared_mutex mapLock;
  std::map<std::string, boost::shared_ptr<CFileInfo>> fileInfoMap;  // mapLock
  mutable boost::shared_mutex listLock;
  std::deque<std::string> uniqueIdList;  // listLock
};
