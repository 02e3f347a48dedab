#include "server/PageQueries.h"

#include <sys/stat.h>

#include <cstdint>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>

#include "common/BoundedJson.h"
#include "common/StringConvert.h"
#include "common/SystemFileHelper.h"
#include "common/VeloJsonWriter.h"
#include "page/upload/PageJobOwner.h"
#include "server/MongooseServer.h"
#include "store/TransferInfoDBManager.h"
#include "transfer/model/ResumeListDomain.h"
#include "tray/VelotrayManager.h"

namespace page_queries {
namespace {

bool ServerStopping() {
  const boost::shared_ptr<CMongooseServer> server = CMongooseServer::CurrentInstance();
  return server && server->stopping;
}

boost::shared_ptr<CVelotrayManager> Tray() { return CVelotrayManager::GetInstance(); }

void WriteString(CVeloJsonWriter<rapidjson::StringBuffer>& writer, const char* key, const std::string& text) {
  writer.Key(key);
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// Whether a stored file is still as it was: a folder always is; a file the
// account sees is when its size is the stored one; one it cannot see is
// asked of the user's tray. Every look here is the account's and reaches
// the path as opening does (StatAsAccount): a path through the kernel's
// links of /proc is one the account does not see.
bool IsSameFile(const std::wstring& userName, const velo::platform::FileAccount& account,
                const std::wstring& filePath, std::uint64_t fileSize) {
  struct stat status {};
  const bool looked = !filePath.empty() && velo::platform::StatAsAccount(account, WideToUtf8(filePath), &status);
  if (looked) return S_ISDIR(status.st_mode) || (S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) == fileSize);
  return Tray()->IsSameFile(userName, filePath, static_cast<long long>(fileSize), L"", L"");
}

// The stored resume row of the domain text for the account: only a row
// whose transfer is the account's own counts (a row of a transfer without
// an owner record, from an earlier version, is the service's).
bool SelectOwnRow(CTransferInfoDBManager& store, const std::string& domain, const ResumeQuery& query,
                  const std::wstring& userName, const velo::platform::FileAccount& account, std::string& transferId,
                  std::wstring& fileList) {
  if (domain.empty() || !store.SelectDomainInfo(domain, transferId, fileList, query.resumeId, userName, query.isUpload))
    return false;
  return page_job_owner::MayAct(page_job_owner::FromStored(store.SelectTransferOwner(transferId)), account);
}

}  // namespace

ResumeQuery ReadResumeQuery(const WJsonValue& request, const std::string& origin) {
  ResumeQuery query;
  query.origin = origin;
  query.domain = WJsonValueToString(WJsonMember(request, L"domain"), "");
  query.resumeId = WJsonValueToString(WJsonMember(request, L"resumeId"), "");
  query.isUpload = WJsonValueToBool(WJsonMember(request, L"isUpload"), false);
  return query;
}

bool MayUseDomain(const ResumeQuery& query) { return PageMayUseResumeDomain(query.origin, query.domain); }

ResumeAnswer BuildResumeAnswer(const ResumeQuery& query, const std::wstring& userName,
                               const velo::platform::FileAccount& account, std::string& param) {
  const auto store = CTransferInfoDBManager::GetInstance();
  const std::string site = ResumeListDomain(query.origin, query.domain);
  std::string transferId;
  std::wstring fileList;
  bool found = SelectOwnRow(*store, site, query, userName, account, transferId, fileList);
  if (!found && !site.empty() && site != query.domain)
    found = SelectOwnRow(*store, query.domain, query, userName, account, transferId, fileList);
  if (!found || transferId.empty() || fileList.empty()) return ResumeAnswer::kNone;

  rapidjson::StringBuffer buffer;
  CVeloJsonWriter<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  WriteString(writer, "transferId", transferId);
  if (!query.resumeId.empty()) WriteString(writer, "resumeId", query.resumeId);
  if (!query.isUpload) {
    WriteString(writer, "files", WideToUtf8(fileList));
  } else {
    bool changed = false;
    WJsonDocument list;
    if (ParseBoundedWJson(fileList, list) && list.IsArray()) {
      for (auto& file : list.GetArray()) {
        if (!file.IsObject()) continue;
        // A file check may wait for the tray: a stopping service ends it.
        if (ServerStopping()) return ResumeAnswer::kStopped;
        const bool same = IsSameFile(userName, account, WJsonValueToWString(WJsonMember(file, L"filePath"), L""),
                                     WJsonValueToUint64(WJsonMember(file, L"fileSize"), 0));
        file.AddMember(WJsonValue(L"isRemove", list.GetAllocator()), WJsonValue(!same), list.GetAllocator());
        if (!same) changed = true;
      }
      WriteString(writer, "files", WideToUtf8(WJsonToText(list)));
    }
    writer.Key("isChangeFile");
    writer.Bool(changed);
  }
  writer.EndObject();
  param.assign(buffer.GetString(), buffer.GetSize());
  return ResumeAnswer::kAnswer;
}

bool RemoveResume(const ResumeQuery& query, const std::wstring& userName,
                  const velo::platform::FileAccount& account) {
  const auto store = CTransferInfoDBManager::GetInstance();
  const std::string site = ResumeListDomain(query.origin, query.domain);
  if (site.empty()) return false;
  // A row that is there but not the account's is left, and the removal
  // answers as for a row that is not there.
  const auto remove = [&](const std::string& domain) {
    std::string transferId;
    std::wstring fileList;
    if (store->SelectDomainInfo(domain, transferId, fileList, query.resumeId, userName, query.isUpload) &&
        !SelectOwnRow(*store, domain, query, userName, account, transferId, fileList))
      return false;
    return store->DeleteDomainInfo(domain, query.resumeId, userName, query.isUpload);
  };
  bool removed = remove(site);
  if (site != query.domain) removed = remove(query.domain) && removed;
  return removed;
}

bool OpenFolder(const std::wstring& userName, const velo::platform::FileAccount& account,
                const std::wstring& folderPath) {
  if (folderPath.empty()) return false;
  // A relative path resolves against the service's current folder.
  struct stat status {};
  const bool folder = velo::platform::StatAsAccount(account, WideToUtf8(folderPath), &status) &&
                      S_ISDIR(status.st_mode);
  return folder && Tray()->OpenFolder(userName, folderPath);
}

bool ExistPath(const std::wstring& userName, const velo::platform::FileAccount& account, const std::wstring& path) {
  struct stat status {};
  const bool exists = !path.empty() && velo::platform::StatAsAccount(account, WideToUtf8(path), &status);
  if (exists) return true;
  // It may exist in the user's session only (a drive the user mounted), or
  // be hidden from the service in the user's name.
  return Tray()->ExistFile(userName, path, L"", L"");
}

bool CheckImageFile(const std::wstring& userName, const velo::platform::FileAccount& account,
                    const std::wstring& path) {
  if (!path.empty() && IsImageFileW(path, account)) return true;
  return Tray()->CheckImageFile(userName, path);
}

}  // namespace page_queries
