// The remote commands whose work stays in this library: the key store, the
// directory monitors and unpairing.
#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "common/VeloLog.h"
#include "remote/DirectoryMonitorManager.h"
#include "remote/ExecuteCommandThread.h"
#include "remote/FileDBManager.h"
#include "remote/LocalKeyDBManager.h"
#include "service/VelosvcConfig.h"
#include "tray/VelotrayManager.h"

namespace {

// Gives the named member as UTF-8 text. The empty fallback is what the handlers below treat as a
// member that was not given.
std::string TextMember(const WJsonValue& param, const wchar_t* name) {
  return WJsonValueToString(WJsonMember(param, name), "");
}

}  // namespace

void CExecuteCommandThread::InsertKey(const WJsonValue& param) {
  const std::string name = TextMember(param, L"name");
  const std::string info = TextMember(param, L"info");
  // The store refuses an empty name or value itself, so nothing is checked beforehand and the
  // reason is worked out only after a refusal.
  if (CLocalKeyDBManager::GetInstance()->UpsertKey(name, info)) {
    SendResult(MakeResult(true));
    return;
  }
  // The name is tested first: a command lacking both members hears only of the name. The last
  // reason covers a store that is not open as well as a failed statement.
  const wchar_t* why = name.empty() ? L"not exist name" : info.empty() ? L"not exist info" : L"insert db error";
  SendResult(MakeResult(false, L"errorMessage", why));
}

void CExecuteCommandThread::RemoveKey(const WJsonValue& param) {
  const std::string name = TextMember(param, L"name");
  // Deleting a name that has no row succeeds too, so repeating the command is harmless.
  if (CLocalKeyDBManager::GetInstance()->DeleteKey(name)) {
    SendResult(MakeResult(true));
    return;
  }
  SendResult(MakeResult(false, L"errorMessage", name.empty() ? L"not exist name" : L"delete db error"));
}

void CExecuteCommandThread::GetKey(const WJsonValue& param) {
  const std::string name = TextMember(param, L"name");
  const std::string text = CLocalKeyDBManager::GetInstance()->SelectKey(name);
  // UpsertKey takes no empty value, so empty text here cannot be a stored one. It stands for no
  // row, a closed store or a failed statement, which share one answer.
  if (!text.empty()) {
    SendResult(MakeResult(true, L"info", Utf8ToWide(text)));
    return;
  }
  SendResult(MakeResult(false, L"errorMessage", name.empty() ? L"not exist name" : L"not found name"));
}

void CExecuteCommandThread::Disconnect(const WJsonValue& param) {
  const std::wstring mac = WJsonValueToWString(WJsonMember(param, L"Macaddress"), L"");
  const std::string uuid = TextMember(param, L"uuid");
  const std::wstring url = WJsonValueToWString(WJsonMember(param, L"url"), L"");
  // Only this machine's own adapter address, exactly as it prints it.
  if (mac.empty() || mac != GetMacAddressByIp(GetLocalIpAddress())) {
    SendResultBool(false);
    return;
  }
  const auto config = CVelosvcConfig::GetInstance();
  // The second condition after the adapter address: the caller must also name this installation's
  // id. A configuration that does not parse refuses the command before anything is deleted.
  if (!config->Parse() || config->GetUniqueId() != uuid) {
    SendResultBool(false);
    return;
  }
  // None of these steps reports back here, and RemoveAllFileData ends quietly on a file-system
  // error. The final true therefore means that both checks passed and the steps ran.
  config->ClearHostInfo();
  CFileDBManager::GetInstance()->RemoveAllFileData();
  CDirectoryMonitorManager::GetInstance()->RemoveAllDirectoryMonitors(true);
  CVelotrayManager::GetInstance()->ShowNumberFrame(UserName(), url, L"", false);
  SendResultBool(true);
}

void CExecuteCommandThread::SendTrayAnswer(const std::wstring& answer) {
  // An empty answer produces neither a log line nor a result.
  if (answer.empty()) return;
  {
    // The inner block ends the log object before the result is sent.
    CVeloLog log;
    log.Write(CVeloLog::kError, CVeloLog::kLine, answer + L"\r\n");
  }
  SendResult(answer);
}

void CExecuteCommandThread::InsertDirectoryMonitor(const WJsonValue& param) {
  const std::wstring monitorId = WJsonValueToWString(WJsonMember(param, L"monitorId"), L"");
  const std::wstring monitoringPath = WJsonValueToWString(WJsonMember(param, L"monitoringPath"), L"");
  const bool isSendFileInfo = WJsonValueToBool(WJsonMember(param, L"isSendFileInfo"), false);
  SendTrayAnswer(
      CDirectoryMonitorManager::GetInstance()->InsertDirectoryMonitor(monitorId, monitoringPath, isSendFileInfo, true));
}

void CExecuteCommandThread::RemoveDirectoryMonitor(const WJsonValue& param) {
  const std::wstring monitorId = WJsonValueToWString(WJsonMember(param, L"monitorId"), L"");
  SendTrayAnswer(CDirectoryMonitorManager::GetInstance()->RemoveDirectoryMonitor(monitorId));
}
