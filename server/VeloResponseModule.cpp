#include "server/VeloResponseModule.h"

#include "common/StringConvert.h"
#include "server/HttpConnection.h"
#include "server/ReplyTexts.h"
#include "tray/VelotrayManager.h"

bool CVeloResponseModule::Parse(CHttpConnection& connection) {
  if (!CVeloParser::Parse(connection)) return false;
  std::lock_guard<std::mutex> lock(bodyLock);
  for (const auto& [name, value] : formValues)
    if (WideToUtf8(value).size() > kMaxFieldBytes) return false;
  return true;
}

bool CVeloResponseModule::Process(CHttpConnection& connection) {
  const std::wstring action = GetFormValue(L"_action");
  const boost::shared_ptr<CVelotrayManager> tray = CVelotrayManager::GetInstance();
  const bool fromTray = !fromPage && !posterUserName.empty() && tray->IsExistProcess(posterUserName);
  const std::wstring userName = GetFormValue(L"_userName");
  if (!fromTray || (action == L"port" && userName != posterUserName)) {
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
      tray->ReplyWaitingRequest(GetFormValue(L"_id"), WideToUtf8(GetFormValue(field)));
      break;
    }
  }
  connection.Write(PlainReplyText(answer));
  return true;
}
