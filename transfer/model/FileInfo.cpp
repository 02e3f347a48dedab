/*
 * Keeps the properties a transfer file record is described by, and converts them from and to the
 * text in which they are stored or received. SetValue takes one key with its text, converts the
 * text and passes it to the matching setter, so loading goes through the same locks as direct
 * calls. JSON texts are parsed into local containers first, and the lock is held just for the
 * merge or swap. Properties are locked separately, so two getters called in a row may see the
 * record before and after another thread's change.
 */
#include "transfer/model/FileInfo.h"

#include <algorithm>
#include <iterator>
#include <cstring>
#include <vector>

#include "common/StringConvert.h"
#include "common/BoundedJson.h"
#include "transfer/model/FileRecordKeys.h"
#include "transfer/model/RecordValue.h"

namespace {

using namespace record_value;

// Page texts are outside input: nesting is bounded so that neither the
// parser nor the writers that turn member values into text run out of stack.
bool ParseWide(WJsonDocument& document, const std::wstring& text) {
  return ParseBoundedWJson(text, document);
}

// Merges the members into the map: a name already there gets the new value, other names stay. A
// caller passing a shared field must hold that field's write lock.
void AddMembers(CFileInfo::FieldMap& map, const WJsonValue& object) {
  if (!object.IsObject()) return;
  for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
    map[WJsonValueToWString(it->name, std::wstring())] = WJsonValueToWString(it->value, std::wstring());
  }
}

// Text that does not parse, or is not an object with members, leaves the map as it was.
void AddMembersFromText(CFileInfo::FieldMap& map, const std::wstring& json) {
  WJsonDocument document;
  if (!ParseWide(document, json) || !document.IsObject() || document.MemberCount() == 0) return;
  AddMembers(map, document);
}

// An empty map gives an empty string, not "{}". Values are written as JSON strings whatever type
// they were read from. The map is read by reference, so the caller holds its lock throughout.
std::string MapJson(const CFileInfo::FieldMap& map) {
  if (map.empty()) return std::string();
  WJsonDocument document;
  document.SetObject();
  auto& allocator = document.GetAllocator();
  for (const auto& [name, value] : map) {
    // With the allocator given, the document gets its own copy of the characters.
    WJsonValue n(name.data(), static_cast<rapidjson::SizeType>(name.size()), allocator);
    WJsonValue v(value.data(), static_cast<rapidjson::SizeType>(value.size()), allocator);
    document.AddMember(n, v, allocator);
  }
  return WideToUtf8(WJsonToText(document));
}

}  // namespace

// A null or unknown key is ignored, and a null value counts as empty text. The URL key adds to the
// URLs already held, while the two map keys replace the whole map, so text that is no JSON object
// empties it.
void CFileInfo::SetValue(const char* key, const char* value) {
  if (!key) return;
  const std::string text = value ? value : "";
  if (Is(key, KEY_UNIQUE_ID)) {
    SetUniqueId(text);
  } else if (Is(key, KEY_CONTROL_ID)) {
    SetControlId(text);
  } else if (Is(key, KEY_ROW_ID)) {
    SetRowId(text);
  } else if (Is(key, KEY_URL)) {
    // An empty stored text is a record without URLs; SetUrl would turn it
    // into one empty URL, which later URLs would then share sessions with.
    if (!text.empty()) SetUrl(Utf8ToWide(text));
  } else if (Is(key, KEY_FILE_NAME)) {
    SetFileName(Utf8ToWide(text));
  } else if (Is(key, KEY_FILE_PATH)) {
    SetFilePath(Utf8ToWide(text));
  } else if (Is(key, KEY_INTEGRITY)) {
    SetIntegrity(Utf8ToWide(text));
  } else if (Is(key, KEY_FILE_SIZE)) {
    SetFileSize(ToInt64(text));
  } else if (Is(key, KEY_IS_FOLDER)) {
    SetFolder(ToFlag(text));
  } else if (Is(key, KEY_IS_CRYPT)) {
    SetCrypt(ToFlag(text));
  } else if (Is(key, KEY_POST_DATA)) {
    // Clear and refill under one lock, so that no reader sees the map empty.
    FieldMap map;
    AddMembersFromText(map, Utf8ToWide(text));
    SetPostDataMap(std::move(map));
  } else if (Is(key, KEY_MRT_INFO)) {
    FieldMap map;
    AddMembersFromText(map, Utf8ToWide(text));
    SetMrtInfoMap(std::move(map));
  }
}

// Also derives the temporary file name, without dashes: "a-b-1" gives "ab1.vtx0", while the id
// keeps its dashes. Both change under one lock. A name given through SetTempFileName is
// overwritten here, so it has to be set after the id.
void CFileInfo::SetUniqueId(std::string value) {
  std::string temp = value + ".vtx0";
  temp.erase(std::remove(temp.begin(), temp.end(), '-'), temp.end());
  WriteLock guard(uniqueIdLock);
  uniqueId = std::move(value);
  tempFileName = std::move(temp);
}
std::string CFileInfo::GetUniqueId() const { return Read(uniqueIdLock, uniqueId); }
void CFileInfo::SetTempFileName(std::string value) { Write(uniqueIdLock, tempFileName, std::move(value)); }
std::string CFileInfo::GetTempFileName() const { return Read(uniqueIdLock, tempFileName); }
void CFileInfo::SetControlId(std::string value) { Write(controlIdLock, controlId, std::move(value)); }
std::string CFileInfo::GetControlId() const { return Read(controlIdLock, controlId); }
void CFileInfo::SetRowId(std::string value) { Write(rowIdLock, rowId, std::move(value)); }
std::string CFileInfo::GetRowId() const { return Read(rowIdLock, rowId); }

// Accepts three forms: text that is not JSON is taken whole as one URL, an array gives one URL per
// element that is not empty, and another JSON value gives its own text.
void CFileInfo::SetUrl(const std::wstring& text) {
  // Parse before taking the lock; only the insertions need it.
  std::vector<std::wstring> found;
  WJsonDocument document;
  if (!ParseWide(document, text)) {
    found.push_back(text);
  } else if (document.IsArray()) {
    for (const auto& element : document.GetArray()) {
      std::wstring url = WJsonValueToWString(element, std::wstring());
      if (!url.empty()) found.push_back(std::move(url));
    }
  } else {
    std::wstring url = WJsonValueToWString(document, std::wstring());
    if (!url.empty()) found.push_back(std::move(url));
  }
  WriteLock guard(urlLock);
  // Inserts without clearing, so URLs from earlier calls stay.
  urls.insert(found.begin(), found.end());
}

// Sessions are spread over the URLs by index. The position follows the container's order, not the
// order of adding, so a URL added later can change which one an index picks.
std::wstring CFileInfo::GetUrl(int index) const {
  ReadLock guard(urlLock);
  if (urls.empty()) return std::wstring();
  // Callers pass session numbers; a negative one still picks a URL.
  const long long n = static_cast<long long>(urls.size());
  // With three URLs, index 4 gives 1 and index -1 gives (-1 + 3) % 3 = 2. The signed count
  // matters: an unsigned one would convert a negative index to a huge number first.
  const long long pos = ((index % n) + n) % n;
  return *std::next(urls.begin(), pos);
}

size_t CFileInfo::GetUrlCount() const {
  ReadLock guard(urlLock);
  return urls.size();
}

// Writes forms that SetUrl reads back: a single URL as it stands, several as a JSON array. No URL
// gives empty text, which SetValue skips.
std::wstring CFileInfo::GetUrlText() const {
  ReadLock guard(urlLock);
  if (urls.empty()) return std::wstring();
  if (urls.size() == 1) return *urls.begin();
  WJsonDocument document;
  document.SetArray();
  auto& allocator = document.GetAllocator();
  for (const auto& url : urls) {
    document.PushBack(WJsonValue(url.data(), static_cast<rapidjson::SizeType>(url.size()), allocator),
                      allocator);
  }
  return WJsonToText(document);
}

void CFileInfo::SetFileName(std::wstring value) { Write(fileNameLock, fileName, std::move(value)); }
std::wstring CFileInfo::GetFileName() const { return Read(fileNameLock, fileName); }
void CFileInfo::SetFilePath(std::wstring value) { Write(filePathLock, filePath, std::move(value)); }
std::wstring CFileInfo::GetFilePath() const { return Read(filePathLock, filePath); }

void CFileInfo::SetSourceAccount(std::shared_ptr<const velo::platform::FileAccount> account) {
  Write(sourceAccountLock, sourceAccount, std::move(account));
}
std::shared_ptr<const velo::platform::FileAccount> CFileInfo::GetSourceAccountRef() const {
  return Read(sourceAccountLock, sourceAccount);
}
// Falls back to the service account when none is set. The local pointer keeps the account alive
// while it is copied, even if another thread replaces it meanwhile.
velo::platform::FileAccount CFileInfo::GetSourceAccount() const {
  const auto account = GetSourceAccountRef();
  return account ? *account : velo::platform::FileAccount::Service();
}
void CFileInfo::SetIntegrity(std::wstring value) { Write(integrityLock, integrity, std::move(value)); }
std::wstring CFileInfo::GetIntegrity() const { return Read(integrityLock, integrity); }
void CFileInfo::SetViaUrl(std::wstring value) { Write(viaUrlLock, viaUrl, std::move(value)); }
std::wstring CFileInfo::GetViaUrl() const { return Read(viaUrlLock, viaUrl); }
void CFileInfo::SetRedirectPort(std::wstring value) {
  Write(redirectPortLock, redirectPort, std::move(value));
}
std::wstring CFileInfo::GetRedirectPort() const { return Read(redirectPortLock, redirectPort); }

void CFileInfo::SetFileSize(int64_t value) { Write(fileSizeLock, fileSize, value); }
int64_t CFileInfo::GetFileSize() const { return Read(fileSizeLock, fileSize); }
void CFileInfo::SetFolder(bool value) { Write(isFolderLock, isFolder, value); }
bool CFileInfo::IsFolder() const { return Read(isFolderLock, isFolder); }
void CFileInfo::SetCompress(bool value) { Write(isCompressLock, isCompress, value); }
bool CFileInfo::IsCompress() const { return Read(isCompressLock, isCompress); }
void CFileInfo::SetCrypt(bool value) { Write(isCryptLock, isCrypt, value); }
bool CFileInfo::IsCrypt() const { return Read(isCryptLock, isCrypt); }
void CFileInfo::SetUsePresignedUrl(bool value) { Write(usePresignedUrlLock, usePresignedUrl, value); }
bool CFileInfo::IsUsePresignedUrl() const { return Read(usePresignedUrlLock, usePresignedUrl); }

// Merges instead of replacing: with a=1 and b=2 held, {"b":"3"} leaves a=1 and b=3. Text that is
// no object changes nothing.
void CFileInfo::SetPostData(const std::wstring& json) {
  FieldMap added;
  AddMembersFromText(added, json);
  WriteLock guard(postDataLock);
  for (auto& [name, value] : added) postData[name] = std::move(value);
}
// The object is already parsed, so its members go straight into the shared map under the lock.
void CFileInfo::AddPostDataMembers(const WJsonValue& object) {
  WriteLock guard(postDataLock);
  AddMembers(postData, object);
}
// Swaps the whole map in one step, so names absent from the new one are gone.
void CFileInfo::SetPostDataMap(FieldMap map) { Write(postDataLock, postData, std::move(map)); }
CFileInfo::FieldMap CFileInfo::GetPostData() const { return Read(postDataLock, postData); }
std::string CFileInfo::GetPostDataJson() const {
  ReadLock guard(postDataLock);
  return MapJson(postData);
}
void CFileInfo::ClearPostData() {
  WriteLock guard(postDataLock);
  postData.clear();
}

// Follows the same merge rules as SetPostData, on a separate map with its own lock.
void CFileInfo::SetMrtInfo(const std::wstring& json) {
  FieldMap added;
  AddMembersFromText(added, json);
  WriteLock guard(mrtInfoLock);
  for (auto& [name, value] : added) mrtInfo[name] = std::move(value);
}
void CFileInfo::AddMrtInfoMembers(const WJsonValue& object) {
  WriteLock guard(mrtInfoLock);
  AddMembers(mrtInfo, object);
}
void CFileInfo::SetMrtInfoMap(FieldMap map) { Write(mrtInfoLock, mrtInfo, std::move(map)); }
// The read lock spans the whole conversion, because MapJson walks the shared map itself and not a
// copy.
std::string CFileInfo::GetMrtInfoJson() const {
  ReadLock guard(mrtInfoLock);
  return MapJson(mrtInfo);
}
void CFileInfo::ClearMrtInfo() {
  WriteLock guard(mrtInfoLock);
  mrtInfo.clear();
}
