// The resume list and file questions of CVeloWebsocketModule (see
// VeloWebsocketModule.h). The work is the one "/webpage" does
// (PageQueries.h); what differs is the waiting: the answer to
// "getResumeListInfo" is this message's own reply, and nothing is parked
// with the tray link, which would answer the page a second time when it
// forgets a waiter.
#include "server/PageQueries.h"
#include "server/PageRequestParams.h"
#include "server/VeloWebsocketModule.h"
#include "common/StringConvert.h"
#include "tray/VelotrayManager.h"

using page_params::Text;

namespace {

bool Names(const WJsonDocument& document, const wchar_t* action) { return Text(document, L"action") == action; }

}  // namespace

bool CVeloWebsocketModule::GetResumeListInfo(const WJsonDocument& document) {
  if (!Names(document, L"getResumeListInfo")) return false;
  const std::wstring uuid = Text(document, L"uuid");
  if (uuid.empty()) return false;
  // A "/webpage" request of the id is at work: that one is answered, this
  // one fails now instead of waiting beside it.
  if (CVelotrayManager::GetInstance()->ExistWaitingRequest(UserName(), uuid)) return false;
  const page_queries::ResumeQuery query = page_queries::ReadResumeQuery(document, origin);
  if (!page_queries::MayUseDomain(query)) return false;
  std::string answer;
  if (page_queries::BuildResumeAnswer(query, UserName(), Account(), answer) != page_queries::ResumeAnswer::kAnswer)
    return false;
  reply = MakeObjectValueAnswer(uuid, L"getResumeListInfo", true, L"param", Utf8ToWide(answer));
  return true;
}

bool CVeloWebsocketModule::RemoveResumeListInfo(const WJsonDocument& document) {
  if (!Names(document, L"removeResumeListInfo")) return false;
  const page_queries::ResumeQuery query = page_queries::ReadResumeQuery(document, origin);
  return page_queries::MayUseDomain(query) && page_queries::RemoveResume(query, UserName(), Account());
}

bool CVeloWebsocketModule::OpenFolder(const WJsonDocument& document) {
  return Names(document, L"openFolder") &&
         page_queries::OpenFolder(UserName(), Account(), Text(document, L"folderPath"));
}

bool CVeloWebsocketModule::ExistPath(const WJsonDocument& document) {
  return Names(document, L"existPath") && page_queries::ExistPath(UserName(), Account(), Text(document, L"path"));
}

bool CVeloWebsocketModule::CheckImageFile(const WJsonDocument& document) {
  return Names(document, L"checkImageFile") &&
         page_queries::CheckImageFile(UserName(), Account(), Text(document, L"path"));
}
