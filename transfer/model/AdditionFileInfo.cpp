/*
 * Fills the records that describe files added to a job and forwards questions about folder entries
 * to a stored callback. The constructors form a chain: each derived record passes the common
 * values down to its base and keeps only its own. Fields that are not constructor parameters keep
 * their defaults until the code that creates the record sets them.
 */
#include "transfer/model/AdditionFileInfo.h"

namespace {

// Merges into the map instead of replacing it: after {"a":"1"}, a call with {"a":"2","b":"3"}
// leaves a=2 and b=3. When a name occurs twice in one object, the later value wins.
void AddMembers(const WJsonValue& value, CAdditionFileInfo::FieldMap& map) {
  if (!value.IsObject()) return;
  for (auto member = value.MemberBegin(); member != value.MemberEnd(); ++member) {
    map[WJsonValueToWString(member->name, L"")] = WJsonValueToWString(member->value, L"");
  }
}

}  // namespace

CAdditionFileInfo::CAdditionFileInfo(std::wstring url, std::wstring path, int32_t fileType,
                                     bool usePresignedUrl)
    : url(std::move(url)), path(std::move(path)), fileType(fileType), usePresignedUrl(usePresignedUrl) {}

void CAdditionFileInfo::SetPostData(const WJsonValue& value) { AddMembers(value, postData); }

void CAdditionFileInfo::SetMrtInfo(const WJsonValue& value) { AddMembers(value, mrtInfo); }

// A false result does not tell the caller whether a callback was stored and declined the entry, or
// none was stored.
bool CAdditionFileInfo::CallFolderCallback(const std::wstring& url, const std::wstring& path,
                                           const std::wstring& name, const std::wstring& folder,
                                           uint64_t size, int64_t time, int flag,
                                           std::wstring& output) const {
  // Calling an empty boost::function throws, so the test has to come first.
  if (!folderCallback) return false;
  return folderCallback(url, path, name, folder, size, time, flag, output);
}

CAdditionUploadFileInfo::CAdditionUploadFileInfo(std::wstring url, std::wstring path, int32_t fileType,
                                                 bool useParentOfBase, bool usePresignedUrl,
                                                 std::string rowId, std::string controlId)
    : CAdditionFileInfo(std::move(url), std::move(path), fileType, usePresignedUrl),
      useParentOfBase(useParentOfBase) {
  // These two fields belong to the base class, so they cannot stand in the initialiser list above.
  // The parameters hide them, and without this-> the assignments would reach only the parameters.
  this->rowId = std::move(rowId);
  this->controlId = std::move(controlId);
}

// The four flags of this record are not parameters; they stay false until set on the finished
// object.
CAdditionDownloadFileInfo::CAdditionDownloadFileInfo(std::wstring url, std::wstring path, int32_t fileType,
                                                     bool usePresignedUrl, std::wstring printFileName,
                                                     int64_t fileSize, std::wstring serverHost,
                                                     std::wstring serverId, std::wstring serverGroupId,
                                                     std::wstring serverLatitude,
                                                     std::wstring serverLongitude)
    : CAdditionFileInfo(std::move(url), std::move(path), fileType, usePresignedUrl),
      printFileName(std::move(printFileName)),
      fileSize(fileSize),
      serverHost(std::move(serverHost)),
      serverId(std::move(serverId)),
      serverGroupId(std::move(serverGroupId)),
      serverLatitude(std::move(serverLatitude)),
      serverLongitude(std::move(serverLongitude)) {}

// Each text is moved from parameter to parameter down to the class that stores it. A moved
// parameter must not be read again here, so code added to the body should use the fields.
CAdditionKarmoECMDownloadFileInfo::CAdditionKarmoECMDownloadFileInfo(
    std::wstring url, std::wstring path, int32_t fileType, bool usePresignedUrl, std::wstring printFileName,
    int64_t fileSize, std::wstring serverHost, std::wstring serverId, std::wstring serverGroupId,
    std::wstring serverLatitude, std::wstring serverLongitude, std::wstring ecmText, std::wstring ecmUser,
    bool isOrigin)
    : CAdditionDownloadFileInfo(std::move(url), std::move(path), fileType, usePresignedUrl,
                                std::move(printFileName), fileSize, std::move(serverHost), std::move(serverId),
                                std::move(serverGroupId), std::move(serverLatitude),
                                std::move(serverLongitude)),
      ecmText(std::move(ecmText)),
      ecmUser(std::move(ecmUser)),
      isOrigin(isOrigin) {}
