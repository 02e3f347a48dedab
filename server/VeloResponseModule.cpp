#include "server/VeloResponseModule.h"

#include <boost/make_shared.hpp>

#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "remote/DirectoryMonitorManager.h"
#include "remote/WebsocketSailsClient.h"
#include "server/HttpConnection.h"
#include "server/ReplyTexts.h"
#include "server/ServerParkedRequest.h"
#include "service/VelosvcConfig.h"
#include "tray/TrayIdentity.h"
#include "tray/TrayLinkPeers.h"
#include "tray/VelotrayManager.h"

namespace {

using DispatchNotice = bool (CWebsocketSailsClient::*)(boost::shared_ptr<CTrayParkedRequest>, bool&);

// A dispatch notice that may keep the tray's request for the server's
// acknowledgement. True when it did: the request is then parked, and is
// answered by the acknowledgement, or as failed at the wait's bound, when
// the tray goes away or at the server's stop.
bool SendNotice(DispatchNotice notice, CHttpConnection& connection, CServerContext* server, std::string& answer) {
  // A tray is no page: the acknowledgement carries no origin.
  const auto parked = boost::make_shared<CServerParkedRequest>(connection, std::string());
  bool reply = true;
  answer = (CWebsocketSailsClient::GetInstance().get()->*notice)(parked, reply) ? "true" : "false";
  if (reply) return false;
  // Once answered it waits no more for the acknowledgement.
  parked->WhenAnswered([weak = boost::weak_ptr<CServerParkedRequest>(parked)] {
    const auto answered = weak.lock();
    if (answered && CWebsocketSailsClient::HasInstance())
      CWebsocketSailsClient::GetInstance()->ForgetPendingReply(answered);
  });
  // The link holds it already: a request the server will not park is
  // failed now, so that no later answer meets the connection.
  if (!ParkWith(server, connection, parked)) parked->Fail();
  WaitUnparked(server, parked);
  return true;
}

}  // namespace

std::wstring TrayPosterAccount(bool fromPage, const PortOwner& owner) {
  return fromPage ? std::wstring() : velo::tray::TrayAccountOfConnection(owner);
}

bool CVeloResponseModule::Parse(CHttpConnection& connection) {
  if (!CVeloParser::Parse(connection)) return false;
  std::lock_guard<std::mutex> lock(bodyLock);
  for (const auto& [name, value] : formValues)
    if (value.size() > kMaxFieldBytes) return false;
  return true;
}

bool CVeloResponseModule::Process(CHttpConnection& connection) {
  const std::wstring action = GetFormValue(L"_action");
  const boost::shared_ptr<CVelotrayManager> tray = CVelotrayManager::GetInstance();
  const std::wstring userName = GetFormValue(L"_userName");
  // The dispatch server's notices come from the machine's own tray (the one
  // that shows its pairing number), never from another account's.
  const bool dispatchNotice = action == L"disconnectDevice" || action == L"cancelRegister" || action == L"newfile";
  if (posterUserName.empty() || (action == L"port" && userName != posterUserName) ||
      (dispatchNotice && velo::tray::MachineTrayAccount() != posterUserName)) {
    connection.Write(kPlainFailureReplyText);
    return true;
  }
  if (action == L"port") {
    const std::wstring inputUserName = GetFormValue(L"_inputUserName");
    const std::wstring port = GetFormValue(L"_port");
    tray->SetTrayPort(userName, port);
    // The tray was started for a name other than its own account: the port
    // is known under both.
    if (inputUserName != userName) tray->SetTrayPort(inputUserName, port);
    tray->NotifyTrayStarted();
    CDirectoryMonitorManager::GetInstance()->RestoreDirectoryMonitors();
  } else if (action == L"resultResumeDialog") {
    // The download thread that asked the resume question takes the answer,
    // when the question went to this account's tray.
    if (const auto receiver = GetTrayResumeReceiver();
        receiver && tray->TakeResumeQuestion(posterUserName, WideToUtf8(GetFormValue(L"_transferId"))))
      receiver->SetResumeDialogResult(WideToUtf8(GetFormValue(L"_transferId")), GetFormValue(L"_param"));
  } else if (action == L"disconnectDevice") {
    if (SendNotice(&CWebsocketSailsClient::SendDisconnect, connection, server, answer)) return true;
  } else if (action == L"cancelRegister") {
    if (SendNotice(&CWebsocketSailsClient::SendCancelRegister, connection, server, answer)) return true;
  } else if (action == L"newfile") {
    answer = CWebsocketSailsClient::GetInstance()->SendNewFile(WideToUtf8(GetFormValue(L"_scheduleId"))) ? "true"
                                                                                                        : "false";
  } else {
    // Results the tray posts for a page request parked under "_id".
    static const std::pair<const wchar_t*, const wchar_t*> kResults[] = {
        {L"fileinfo", L"_fileinfo"},
        {L"dirPath", L"_dirPath"},
        {L"downloadPath", L"_result"},
        {L"selectFolderPath", L"_selectFolderPath"},
    };
    for (const auto& [name, field] : kResults) {
      if (action != name) continue;
      tray->ReplyTrayResult(posterUserName, GetFormValue(L"_id"), WideToUtf8(GetFormValue(field)));
      break;
    }
  }
  connection.Write(PlainReplyText(answer));
  return true;
}
