#pragma once
// The base record of one file or folder of a transfer job: what identifies
// it, where it is, where it goes or comes from and how it is treated, plus
// two maps of form fields that travel with every request for the file.
//
// A record is shared through boost::shared_ptr by the file list, the
// schedule, transfer and page threads at once. Every property has its own
// reader-writer lock (uniqueId and tempFileName share one): getters take it
// shared and return a copy, setters take it exclusive. No operation holds
// two of these locks, so there is no lock order.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/JsonValue.h"
#include "common/Utf16Less.h"
#include "platform/FileAccount.h"
#include "transfer/model/RecordValue.h"

class CFileInfo {
 public:
  using UrlSet = std::set<std::wstring, Utf16Less>;
  using FieldMap = std::map<std::wstring, std::wstring>;

  CFileInfo() = default;
  virtual ~CFileInfo() = default;
  CFileInfo(const CFileInfo&) = delete;
  CFileInfo& operator=(const CFileInfo&) = delete;

  // Sets one property from its stored text form (key and value UTF-8; a null
  // value reads as empty; an empty "url" adds no URL). Unknown keys are ignored. A number or flag that
  // does not convert throws boost::bad_lexical_cast; properties set before
  // keep their values. Derived records handle their own keys after this one.
  virtual void SetValue(const char* key, const char* value);

  // Also derives tempFileName: the id with ".vtx0" added and every "-" removed.
  void SetUniqueId(std::string value);
  std::string GetUniqueId() const;
  void SetTempFileName(std::string value);
  std::string GetTempFileName() const;
  void SetControlId(std::string value);
  std::string GetControlId() const;
  void SetRowId(std::string value);
  std::string GetRowId() const;

  // Adds the URLs of text to the set (never clears it): a JSON array adds
  // each non-empty element's text, other JSON its text when not empty, and
  // text that is not JSON (or nested more than 128 levels deep) is added as
  // it is (the empty text included).
  void SetUrl(const std::wstring& text);
  // The URL at index modulo the number of URLs, in set order; empty when
  // there is none.
  std::wstring GetUrl(int index) const;
  size_t GetUrlCount() const;
  // Empty for no URL, the URL itself for one, else a compact JSON array.
  std::wstring GetUrlText() const;

  void SetFileName(std::wstring value);
  std::wstring GetFileName() const;
  void SetFilePath(std::wstring value);
  std::wstring GetFilePath() const;
  void SetIntegrity(std::wstring value);
  std::wstring GetIntegrity() const;
  void SetViaUrl(std::wstring value);
  std::wstring GetViaUrl() const;
  void SetRedirectPort(std::wstring value);
  std::wstring GetRedirectPort() const;

  void SetFileSize(int64_t value);
  int64_t GetFileSize() const;
  void SetFolder(bool value);
  bool IsFolder() const;
  void SetCompress(bool value);
  bool IsCompress() const;
  void SetCrypt(bool value);
  bool IsCrypt() const;
  void SetUsePresignedUrl(bool value);
  bool IsUsePresignedUrl() const;

  // Whose rights the local file at filePath is opened with: the account of
  // the page or local program that named it, or (null, the default) the
  // service's own, for a file the service made or a command of the
  // dispatch server named. Shared by the records of one entry.
  void SetSourceAccount(std::shared_ptr<const velo::platform::FileAccount> account);
  std::shared_ptr<const velo::platform::FileAccount> GetSourceAccountRef() const;
  // A copy of it (the service's rights when none is set).
  velo::platform::FileAccount GetSourceAccount() const;

  // Adds the members of a JSON object text (values as text); anything but a
  // non-empty object (nested at most 128 levels deep) leaves the map as it was.
  void SetPostData(const std::wstring& json);
  // The same from a parsed value; nothing when it is not an object.
  void AddPostDataMembers(const WJsonValue& object);
  void SetPostDataMap(FieldMap map);
  FieldMap GetPostData() const;
  // Compact JSON object of string members in name order (UTF-8); empty text
  // for an empty map.
  std::string GetPostDataJson() const;
  void ClearPostData();

  void SetMrtInfo(const std::wstring& json);
  void AddMrtInfoMembers(const WJsonValue& object);
  void SetMrtInfoMap(FieldMap map);
  std::string GetMrtInfoJson() const;
  void ClearMrtInfo();

 private:
  mutable record_value::RecordMutex uniqueIdLock;
  mutable record_value::RecordMutex controlIdLock;
  mutable record_value::RecordMutex rowIdLock;
  mutable record_value::RecordMutex urlLock;
  mutable record_value::RecordMutex fileNameLock;
  mutable record_value::RecordMutex filePathLock;
  mutable record_value::RecordMutex fileSizeLock;
  mutable record_value::RecordMutex isFolderLock;
  mutable record_value::RecordMutex isCompressLock;
  mutable record_value::RecordMutex isCryptLock;
  mutable record_value::RecordMutex integrityLock;
  mutable record_value::RecordMutex postDataLock;
  mutable record_value::RecordMutex mrtInfoLock;
  mutable record_value::RecordMutex redirectPortLock;
  mutable record_value::RecordMutex usePresignedUrlLock;
  mutable record_value::RecordMutex viaUrlLock;
  mutable record_value::RecordMutex sourceAccountLock;

  std::string uniqueId;      // uniqueIdLock
  std::string tempFileName;  // uniqueIdLock
  std::string controlId;     // controlIdLock
  std::string rowId;         // rowIdLock
  UrlSet urls;               // urlLock
  std::wstring fileName;     // fileNameLock
  std::wstring filePath;     // filePathLock
  std::wstring integrity;    // integrityLock
  std::wstring redirectPort;  // redirectPortLock
  std::wstring viaUrl;       // viaUrlLock
  int64_t fileSize = 0;      // fileSizeLock
  bool isFolder = false;     // isFolderLock
  bool isCompress = false;   // isCompressLock
  bool isCrypt = false;      // isCryptLock
  bool usePresignedUrl = false;  // usePresignedUrlLock
  FieldMap postData;         // postDataLock
  FieldMap mrtInfo;          // mrtInfoLock
  std::shared_ptr<const velo::platform::FileAccount> sourceAccount;  // sourceAccountLock
};
