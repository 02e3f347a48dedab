// The resume list actions of CVeloWebpageModule (see VeloWebpageModule.h):
// a page that comes back asks whether its site's last persistent transfer
// can be resumed and whether its files are still as they were, and drops
// the record. The answer to "getResumeListInfo" goes through the tray
// link's waiting table under the page's "uuid", so a page that asks again
// with the same id while the files are being checked takes over the wait.
#include <boost/make_shared.hpp>

#include "common/JsonValue.h"
#include "common/StringConvert.h"
#include "server/PageQueries.h"
#include "server/PageRequestParams.h"
#include "server/ServerParkedRequest.h"
#include "server/VeloWebpageModule.h"
#include "tray/VelotrayManager.h"

namespace {

bool ReadQuery(const std::wstring& param, const wchar_t* action, const std::string& origin, WJsonDocument& d,
               page_queries::ResumeQuery& query) {
  if (!page_params::Parse(param, d)) return false;
  if (WJsonValueToWString(WJsonMember(d, L"action"), L"") != action) return false;
  query = page_queries::ReadResumeQuery(d, origin);
  return true;
}

}  // namespace

bool CVeloWebpageModule::GetResumeListInfo(CHttpConnection& connection, const std::wstring& param, bool& reply) {
  WJsonDocument request;
  page_queries::ResumeQuery query;
  if (!ReadQuery(param, L"getResumeListInfo", origin, request, query)) return false;
  const std::wstring uuid = WJsonValueToWString(WJsonMember(request, L"uuid"), L"");
  if (uuid.empty() || !page_queries::MayUseDomain(query)) return false;

  const boost::shared_ptr<CVelotrayManager> tray = CVelotrayManager::GetInstance();
  // Every failure of this request is answered {"value":false}: a stop while
  // the files are checked, or a later request that takes the id over.
  const auto parked = boost::make_shared<CServerParkedRequest>(connection, corsOrigin, MakeResultAnswer(false, 0));
  // Parked with the server from the start, so a stop, or the page going
  // away, answers it before the connection goes; no thread waits for it.
  if (!ParkWith(server, connection, parked)) return false;
  reply = false;
  if (tray->TakeOverWaitingHttpRequest(UserName(), uuid, parked)) {
    // The earlier request of this id, still at work, answers this one.
    WaitAnswered(parked);
    return false;
  }
  tray->AddWaitingHttpRequest(UserName(), uuid, parked);

  std::string answer;
  const page_queries::ResumeAnswer outcome = page_queries::BuildResumeAnswer(query, UserName(), Account(), answer);
  // Answered through the table, so whichever connection waits under the id
  // now gets it, and the id is forgotten with the answer.
  tray->ReplyWaitingRequest(UserName(), uuid,
                            outcome == page_queries::ResumeAnswer::kAnswer
                                ? MakeValueAnswer(L"param", Utf8ToWide(answer))
                                : MakeResultAnswer(false, 0));
  WaitAnswered(parked);
  return outcome != page_queries::ResumeAnswer::kStopped;
}

bool CVeloWebpageModule::RemoveResumeListInfo(const std::wstring& param) {
  WJsonDocument request;
  page_queries::ResumeQuery query;
  if (!ReadQuery(param, L"removeResumeListInfo", origin, request, query) || !page_queries::MayUseDomain(query))
    return false;
  return page_queries::RemoveResume(query, UserName(), Account());
}
