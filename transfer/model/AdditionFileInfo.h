#pragma once
// Records of files and folders that a page adds to a running job. A page
// thread fills one record, pushes it once onto the job's
// CAdditionFileInfoQueue, and the job's file-info thread pops it and builds
// file records from it. CAdditionFileInfo is the common part; the upload,
// download and ECM download records add what their flows need.
//
// Ownership: held through boost::shared_ptr.
// Concurrency: no lock. A record is filled before it is pushed and only read
// after it is popped; the queue's mutex hands it over.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "common/JsonValue.h"
#include "platform/FileAccount.h"

class CFileInfo;

class CAdditionFileInfo {
 public:
  using FieldMap = std::map<std::wstring, std::wstring>;
  // Offered each entry met while an added folder is walked: URL text, full
  // path, name (last path component) and folder (four wide texts), size in
  // bytes, last-write time (seconds since 1970-01-01 UTC), flag (1 for a
  // folder) and an output text. True means the callback has dealt with the
  // entry (it is left out); on false the output text becomes the file
  // record's integrity.
  using FolderCallback =
      boost::function<bool(const std::wstring& url, const std::wstring& path, const std::wstring& name,
                           const std::wstring& folder, uint64_t size, int64_t time, int flag,
                           std::wstring& output)>;

  // All fields empty, zero or false.
  CAdditionFileInfo() = default;
  CAdditionFileInfo(std::wstring url, std::wstring path, int32_t fileType, bool usePresignedUrl);
  virtual ~CAdditionFileInfo() = default;

  const std::wstring& GetText1() const { return path; }
  void SetText2(std::wstring value) { baseFolder = std::move(value); }
  const std::wstring& GetText2() const { return baseFolder; }
  void SetText3(std::wstring value) { rootFolderName = std::move(value); }
  const std::wstring& GetText3() const { return rootFolderName; }

  // When value is a JSON object, sets map[name] = value for each member, both
  // as text (a null or array value gives an empty text); anything else
  // changes nothing.
  void SetPostData(const WJsonValue& value);
  void SetMrtInfo(const WJsonValue& value);
  FieldMap GetPostData() const { return postData; }
  FieldMap GetMrtInfo() const { return mrtInfo; }

  void SetFolderCallback(FolderCallback callback) { folderCallback = std::move(callback); }
  // Calls the stored callback and returns its answer; false, leaving output
  // untouched, when none is stored.
  bool CallFolderCallback(const std::wstring& url, const std::wstring& path, const std::wstring& name,
                          const std::wstring& folder, uint64_t size, int64_t time, int flag,
                          std::wstring& output) const;
  // The same operations under the names the upload file-list thread uses.
  void SetFileCheckCallback(FolderCallback callback) { SetFolderCallback(std::move(callback)); }
  bool CallFileCheck(const std::wstring& url, const std::wstring& path, const std::wstring& name,
                     const std::wstring& folder, uint64_t size, int64_t time, int flag,
                     std::wstring& output) const {
    return CallFolderCallback(url, path, name, folder, size, time, flag, output);
  }

  // Uploads: where the added file goes (the page's "uploadUrl"; one URL or a
  // JSON array of URLs). Downloads: where it comes from ("downloadUrl").
  std::wstring url;
  // The local file or folder (uploads: "filePath"; downloads: the folder to
  // download into).
  std::wstring path;
  // The file list factories' kind: 1 encrypted, 2 compressed, other plain.
  int32_t fileType = 0;
  std::wstring baseFolder;      // the page's "basePath"
  std::wstring rootFolderName;  // the page's "rootName" (downloads: sub-folder)
  // A job-option flag copied in by the page thread and handed on to every
  // file record made from this one.
  bool usePresignedUrl = false;
  // Set on a record that only tells the file-info thread that the page adds
  // no more files; it carries nothing else.
  bool isEndOfList = false;
  FolderCallback folderCallback;
  std::string rowId;      // the page's "rowID"
  std::string controlId;  // the page's "boxId"
  std::array<uint8_t, 16> fileIv{};   // the job's meta-data IV
  std::array<uint8_t, 32> fileKey{};  // the job's meta-data key
  FieldMap postData;  // form fields for the added file's requests
  FieldMap mrtInfo;   // further form fields
};

class CAdditionUploadFileInfo : public CAdditionFileInfo {
 public:
  CAdditionUploadFileInfo() = default;
  CAdditionUploadFileInfo(std::wstring url, std::wstring path, int32_t fileType, bool useParentOfBase,
                          bool usePresignedUrl, std::string rowId, std::string controlId);

  // The entries chosen under the folder; empty for a single file. Which
  // entries were chosen says nothing about how they travel.
  std::set<std::wstring> entries;
  // Lower-case file extensions, without their dot, whose files are sent
  // compressed; empty: none is.
  std::set<std::string> compressExtensions;
  // Relative names start with the top folder's own name (the page's
  // "createRootFolder").
  bool useParentOfBase = false;
  // The job option "checkAnotherProcess".
  bool checkAnotherProcess = false;
  // Whose rights the path is walked and its files read with (null: the
  // service's own); the records made from it carry it.
  std::shared_ptr<const velo::platform::FileAccount> account;
  // A file record made already from the page's entry (a file of a batch the
  // page adds to a running job): the file-list thread hands it to the job as
  // it is, with no look at the disk. Empty for a chosen path to list.
  boost::shared_ptr<CFileInfo> listedFile;
};

class CAdditionDownloadFileInfo : public CAdditionFileInfo {
 public:
  CAdditionDownloadFileInfo() = default;
  CAdditionDownloadFileInfo(std::wstring url, std::wstring path, int32_t fileType, bool usePresignedUrl,
                            std::wstring printFileName, int64_t fileSize, std::wstring serverHost,
                            std::wstring serverId, std::wstring serverGroupId, std::wstring serverLatitude,
                            std::wstring serverLongitude);

  const std::wstring& GetEntryText() const { return printFileName; }
  const std::wstring& GetText5() const { return serverHost; }
  const std::wstring& GetText6() const { return serverId; }
  const std::wstring& GetText7() const { return serverGroupId; }
  const std::wstring& GetText8() const { return serverLatitude; }
  const std::wstring& GetText9() const { return serverLongitude; }

  std::wstring printFileName;  // the page's "printFileName"
  int64_t fileSize = 0;        // "fileSize"
  bool isFolder = false;
  bool isTempFileSize = false;
  // Tested by the file-info thread before the other flags; its meaning
  // belongs to the flows that fill and read it.
  bool isVirtual = false;
  bool isCompress = false;
  std::wstring serverHost;       // "serverHost"
  std::wstring serverId;         // "serverID"
  std::wstring serverGroupId;    // "serverGroupID"
  std::wstring serverLatitude;   // "serverLatitude"
  std::wstring serverLongitude;  // "serverLongitude"
};

// A folder chosen on the customer's document server.
class CAdditionKarmoECMDownloadFileInfo : public CAdditionDownloadFileInfo {
 public:
  CAdditionKarmoECMDownloadFileInfo() = default;
  CAdditionKarmoECMDownloadFileInfo(std::wstring url, std::wstring path, int32_t fileType,
                                    bool usePresignedUrl, std::wstring printFileName, int64_t fileSize,
                                    std::wstring serverHost, std::wstring serverId,
                                    std::wstring serverGroupId, std::wstring serverLatitude,
                                    std::wstring serverLongitude, std::wstring ecmText,
                                    std::wstring ecmUser, bool isOrigin);

  const std::wstring& GetEcmText() const { return ecmText; }

  std::wstring ecmText;  // read by the ECM download flow (its file-list URL)
  std::wstring ecmUser;
  bool isOrigin = false;
};
