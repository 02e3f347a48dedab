// The resume list actions of CVeloWebpageModule (see VeloWebpageModule.h):
// a page that comes back asks whether its site's last persistent transfer
// can be resumed and whether its files are still as they were, and drops
// the record. The answer to "getResumeListInfo" goes through the tray
// link's waiting table under the page's "uuid", so a page that asks again
// with the same id while the files are being checked takes over the wait.
#include <filesystem>
#include <system_error>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>

#include "common/BoundedJson.h"
#include "common/JsonValue.h"
#include "common/StringConvert.h"
#include "common/VeloJsonWriter.h"
#include <boost/make_shared.hpp>

#include "server/MongooseServer.h"
#include "server/ServerContext.h"
#include "server/ServerParkedRequest.h"
#include "server/VeloWebpageModule.h"
#include "store/TransferInfoDBManager.h"
#include "tray/VelotrayManager.h"

namespace fs = std::filesystem;

namespace {

struct ResumeQuery {
  std::string domain;
  std::string resumeId;
  bool isUpload = false;
};

bool ReadQuery(const std::wstring& param, const wchar_t* action, WJsonDocument& d, ResumeQuery& query) {
  if (!ParseBoundedWJson(param, d)) return false;
  if (WJsonValueToWString(WJsonMember(d, L"action"), L"") != action) return false;
  query.domain = WJsonValueToString(WJsonMember(d, L"domain"), "");
  query.resumeId = WJsonValueToString(WJsonMember(d, L"resumeId"), "");
  query.isUpload = WJsonValueToBool(WJsonMember(d, L"isUpload"), false);
  return true;
}

// The host (with its port) of "scheme://host[:port][/...]"; empty without
// "://".
std::string HostOf(const std::string& text) {
  const std::size_t scheme = text.find("://");
  if (scheme == std::string::npos) return {};
  const std::string rest = text.substr(scheme + 3);
  return rest.substr(0, rest.find('/'));
}

bool ServerStopping() {
  const boost::shared_ptr<CMongooseServer> server = CMongooseServer::CurrentInstance();
  return server && server->stopping;
}

}  // namespace

bool CVeloWebpageModule::MayUseDomain(const std::string& domain) const {
  // A local program (no page origin) may use every site's list.
  if (origin.empty()) return true;
  const std::string host = HostOf(origin);
  return !host.empty() && host == HostOf(domain);
}

bool CVeloWebpageModule::GetResumeListInfo(CHttpConnection& connection, const std::wstring& param, bool& reply) {
  WJsonDocument request;
  ResumeQuery query;
  if (!ReadQuery(param, L"getResumeListInfo", request, query)) return false;
  const std::wstring uuid = WJsonValueToWString(WJsonMember(request, L"uuid"), L"");
  if (uuid.empty() || !MayUseDomain(query.domain)) return false;

  const boost::shared_ptr<CVelotrayManager> tray = CVelotrayManager::GetInstance();
  // Every failure of this request is answered {"value":false}: a stop while
  // the files are checked, or a later request that takes the id over.
  const auto parked = boost::make_shared<CServerParkedRequest>(connection, corsOrigin, MakeResultAnswer(false, 0));
  // Parked with the server from the start, so a stop answers it before the
  // connection goes.
  if (server != nullptr && !server->AddParked(parked)) return false;
  reply = false;
  if (tray->TakeOverWaitingHttpRequest(uuid, parked)) {
    // The earlier request of this id, still at work, answers this one.
    WaitAnswered(parked);
    return false;
  }
  tray->AddWaitingHttpRequest(uuid, parked);

  std::string transferId;
  std::wstring fileList;
  const bool found = CTransferInfoDBManager::GetInstance()->SelectDomainInfo(query.domain, transferId, fileList,
                                                                            query.resumeId, UserName(),
                                                                            query.isUpload);
  if (!found || transferId.empty() || fileList.empty()) {
    // Answered through the table, so whichever connection waits under the
    // id now gets it, and the id is forgotten with the answer.
    tray->ReplyWaitingRequest(uuid, MakeResultAnswer(false, 0));
    WaitAnswered(parked);
    return true;
  }

  rapidjson::StringBuffer buffer;
  CVeloJsonWriter<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("transferId");
  writer.String(transferId.data(), static_cast<rapidjson::SizeType>(transferId.size()));
  if (!query.resumeId.empty()) {
    writer.Key("resumeId");
    writer.String(query.resumeId.data(), static_cast<rapidjson::SizeType>(query.resumeId.size()));
  }
  if (!query.isUpload) {
    const std::string files = WideToUtf8(fileList);
    writer.Key("files");
    writer.String(files.data(), static_cast<rapidjson::SizeType>(files.size()));
  } else {
    bool changed = false;
    WJsonDocument list;
    if (ParseBoundedWJson(fileList, list) && list.IsArray()) {
      for (auto& file : list.GetArray()) {
        if (!file.IsObject()) continue;
        if (ServerStopping()) {
          tray->ReplyWaitingRequest(uuid, MakeResultAnswer(false, 0));
          WaitAnswered(parked);
          return false;
        }
        const std::wstring filePath = WJsonValueToWString(WJsonMember(file, L"filePath"), L"");
        const std::uint64_t fileSize = WJsonValueToUint64(WJsonMember(file, L"fileSize"), 0);
        std::error_code ec;
        const fs::path path(WideToUtf8(filePath));
        bool same = false;
        const fs::file_status status = filePath.empty() ? fs::file_status() : fs::status(path, ec);
        if (!ec && fs::exists(status)) {
          same = fs::is_directory(status) || fs::file_size(path, ec) == fileSize;
          if (ec) same = false;
        } else {
          // Not there for the service: it may be there in the user's
          // session (a drive the user mounted).
          same = tray->IsSameFile(UserName(), filePath, static_cast<long long>(fileSize), L"", L"");
        }
        file.AddMember(WJsonValue(L"isRemove", list.GetAllocator()), WJsonValue(!same), list.GetAllocator());
        if (!same) changed = true;
      }
      const std::string files = WideToUtf8(WJsonToText(list));
      writer.Key("files");
      writer.String(files.data(), static_cast<rapidjson::SizeType>(files.size()));
    }
    writer.Key("isChangeFile");
    writer.Bool(changed);
  }
  writer.EndObject();
  tray->ReplyWaitingRequest(
      uuid, MakeValueAnswer(L"param", Utf8ToWide(std::string(buffer.GetString(), buffer.GetSize()))));
  WaitAnswered(parked);
  return true;
}

bool CVeloWebpageModule::RemoveResumeListInfo(const std::wstring& param) {
  WJsonDocument request;
  ResumeQuery query;
  if (!ReadQuery(param, L"removeResumeListInfo", request, query) || !MayUseDomain(query.domain)) return false;
  return CTransferInfoDBManager::GetInstance()->DeleteDomainInfo(query.domain, query.resumeId, UserName(),
                                                                 query.isUpload);
}
