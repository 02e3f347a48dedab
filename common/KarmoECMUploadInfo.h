#pragma once
// KARMO ECM upload settings of one job. The request parser fills the fields
// before the job starts; afterwards only docTitle changes, from the ECM upload
// threads, so it alone is guarded by the lock.
#include <string>

#include <boost/thread/shared_mutex.hpp>

class CKarmoECMUploadInfo {
 public:
  CKarmoECMUploadInfo() = default;
  CKarmoECMUploadInfo(const CKarmoECMUploadInfo&) = delete;
  CKarmoECMUploadInfo& operator=(const CKarmoECMUploadInfo&) = delete;

  // Set before the job starts; read without locking.
  std::string GetUser() const { return user; }
  std::wstring GetRegfolUrl() const { return regfolUrl; }

  std::wstring GetDocTitle() const;
  // The first title set wins: later titles are ignored while one is stored,
  // so every document of a job carries the first prepared file's title.
  void SetDocTitle(const std::wstring& title);

  mutable boost::shared_mutex mutex;
  std::string user;  // UTF-8
  std::wstring regfolUrl;
  std::wstring authSettingUrl;
  std::wstring docTitle;  // guarded by mutex
  bool isMulti = false;
  bool isAvailableZipUpload = false;
};
