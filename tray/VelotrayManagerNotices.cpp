// Monitor and transfer notices to the tray (see VelotrayManager.h). No
// request lock: each exchange has a connection of its own.
#include "common/JsonValue.h"
#include "common/StringConvert.h"
#include "service/VelosvcConfig.h"
#include "tray/TrayAnswerForms.h"
#include "tray/TrayRequestText.h"
#include "tray/VelotrayManager.h"
#include "tray/WebsocketTrayClient.h"

namespace {

// Turns monitor and transfer calls into JSON requests for one user's tray, and reads its answer
// back as text, a flag or a state. Methods that go through ReachTray or AskTray first try to get
// the tray running. Those that ask only GetTrayPort give up at once when the port is 0. An answer
// starts as empty text, so an exchange that brings nothing back leaves its reader with an empty
// string. SendTransferAllCancel alone addresses more than one user, and it reads no answer.
boost::shared_ptr<CWebsocketTrayClient> Client() { return CWebsocketTrayClient::GetInstance(); }

std::string TransferIdText(const char* action, const std::string& transferId) {
  return CTrayRequestText(action).Utf8("transferId", transferId).Done();
}

}  // namespace

// The monitorId is also the id under which the client sends the request, so one value names both
// the monitor and the exchange. The returned text reflects whether the send succeeded. A failed
// send gives the same not-connected text as a tray without a port, so callers cannot tell the two
// apart.
std::wstring CVelotrayManager::InsertDirectoryMonitor(const std::wstring& userName, const std::wstring& monitorId,
                                                      const std::wstring& monitoringPath, bool isSendFileInfo) {
  if (ReachTray(userName) == 0) return kTrayNotConnectedText;
  const std::string request = CTrayRequestText("insertDirectoryMonitor")
                                  .Text("monitorId", monitorId)
                                  .Utf8("uniqueId", CVelosvcConfig::GetInstance()->Settings()->uniqueId)
                                  .Text("monitoringPath", monitoringPath)
                                  .Flag("isSendFileInfo", isSendFileInfo)
                                  .Done();
  return Client()->SendServiceRequest(userName, monitorId, L"insertDirectoryMonitor", Utf8ToWide(request))
             ? kTrayValueTrueText
             : kTrayNotConnectedText;
}

// Asks only for a known port and does not start a tray for a removal. The caller can get three
// things: the not-connected text for port 0, the tray's own text unchanged, or empty text when the
// exchange left the answer unfilled.
std::wstring CVelotrayManager::RemoveDirectoryMonitor(const std::wstring& userName,
                                                      const std::wstring& monitorId) {
  if (GetTrayPort(false, userName) == 0) return kTrayNotConnectedText;
  std::wstring answer;
  Client()->SendWideAndWaitWide(
      userName, Utf8ToWide(CTrayRequestText("removeDirectoryMonitor").Text("monitorId", monitorId).Done()),
      answer);
  return answer;
}

// The request carries no value that would need escaping, so a fixed literal replaces the builder.
// Outcomes are the same as for removing a single monitor.
std::wstring CVelotrayManager::RemoveAllDirectoryMonitor(const std::wstring& userName) {
  if (GetTrayPort(false, userName) == 0) return kTrayNotConnectedText;
  std::wstring answer;
  Client()->SendWideAndWaitWide(userName, L"{\"action\":\"removeAllDirectoryMonitor\"}", answer);
  return answer;
}

// An unreached tray has no path of its own here: AskTray then returns empty text, and the flag is
// read from that.
bool CVelotrayManager::InsertLastFolderMonitor(const std::wstring& userName, const std::string& transferId) {
  return TrayAnswerValueFlag(AskTray(userName, TransferIdText("insertLastFolderMonitor", transferId)));
}

bool CVelotrayManager::RemoveRealTimeSchedule(const std::wstring& userName, const std::string& scheduleId) {
  return TrayAnswerValueFlag(
      AskTray(userName, CTrayRequestText("removeRealTimeSchedule").Utf8("scheduleId", scheduleId).Done()));
}

// Shared body of the upload and download queries; only the action name and the ensure flag differ.
// True means that the answer was a JSON object, not that the transfer is in a particular state. On
// false, state and stateText keep the values the caller gave them.
bool CVelotrayManager::SendTransferState(const char* action, bool ensure, const std::wstring& userName,
                                         const std::string& transferId, int& state, std::string& stateText) {
  // The outcome of the start is not looked at here; the port check that follows decides whether
  // there is a tray to ask.
  if (ensure) EnsureTrayRunning(userName);
  if (GetTrayPort(false, userName) == 0) return false;
  std::string answer;
  // The result of the exchange can be ignored because answer begins empty, and empty text is no
  // JSON object, so the parse below turns a silent tray into false.
  Client()->SendAndWait(userName, TransferIdText(action, transferId), answer);
  rapidjson::Document document;
  if (!ParseTrayAnswerObject(answer, document)) return false;
  // The 6 is passed as the default for an answer without a usable webpageTransferState, so such an
  // answer still counts as read and the method goes on to return true.
  state = JsonValueToInt(JsonMember(document, "webpageTransferState"), 6);
  stateText = WideToUtf8(JsonValueToWString(JsonMember(document, "transferStateString"), L""));
  return true;
}

// Passes false for ensure: asking about an upload does not start a tray, and without a port the
// result is false.
bool CVelotrayManager::SendUploadState(const std::wstring& userName, const std::string& transferId, int& state,
                                       std::string& stateText) {
  return SendTransferState("uploadState", false, userName, transferId, state, stateText);
}

// Passes true for ensure, so unlike the upload query this one may bring the tray up before it
// asks.
bool CVelotrayManager::SendDownloadState(const std::wstring& userName, const std::string& transferId,
                                         int& state, std::string& stateText) {
  return SendTransferState("downloadState", true, userName, transferId, state, stateText);
}

// Goes through AskTray and so may start the tray, while cancel and pause address only a tray that
// already has a port. The log level is cast to a signed 64-bit number for the builder: values up
// to 9223372036854775807 keep their size, and a larger one goes out negative, the highest as -1.
bool CVelotrayManager::SendTransferStart(const std::wstring& userName, int transferType,
                                         const std::string& transferId, const std::wstring& param,
                                         const std::string& origin, const std::string& referer,
                                         bool retryTransfer, int retryTransferCount, bool execute,
                                         uint64_t logLevel) {
  // The exchange counts once the answer is read: a tray that took the job
  // and then broke the connection has the job, so it never runs twice.
  return TrayAnswerIsTrue(AskTray(userName, CTrayRequestText("transferStart")
                                                .Int("transferType", transferType)
                                                .Utf8("transferId", transferId)
                                                .Text("param", param)
                                                .Flag("retryTransfer", retryTransfer)
                                                .Int("retryTransferCount", retryTransferCount)
                                                .Utf8("origin", origin)
                                                .Utf8("referer", referer)
                                                .Flag("execute", execute)
                                                .Int64("logLevel", static_cast<int64_t>(logLevel))
                                                .Done()));
}

// Returns false without an exchange when the user has no tray port. Otherwise the answer text
// alone decides, since the result of SendAndWait is not looked at.
bool CVelotrayManager::SendTransferCancel(int transferType, bool terminateByCommand, bool stopRetryTransfer,
                                          const std::wstring& userName, const std::string& transferId) {
  if (GetTrayPort(false, userName) == 0) return false;
  std::string answer;
  Client()->SendAndWait(userName,
                        CTrayRequestText("transferCancel")
                            .Int("transferType", transferType)
                            .Utf8("transferId", transferId)
                            .Flag("terminateByCommand", terminateByCommand)
                            .Flag("stopRetryTransfer", stopRetryTransfer)
                            .Done(),
                        answer);
  return TrayAnswerIsTrue(answer);
}

bool CVelotrayManager::SendTransferPause(int transferType, const std::wstring& userName,
                                         const std::string& transferId) {
  if (GetTrayPort(false, userName) == 0) return false;
  std::string answer;
  Client()->SendAndWait(
      userName,
      CTrayRequestText("transferPause").Int("transferType", transferType).Utf8("transferId", transferId).Done(),
      answer);
  return TrayAnswerIsTrue(answer);
}

// The request names no user, so it is built once and sent to each user with a non-zero port. The
// result of a notice is not looked at, so one failed send does not keep the rest of the users from
// being told.
void CVelotrayManager::SendTransferAllCancel(int transferType) {
  const std::string request = CTrayRequestText("transferAllCancel").Int("transferType", transferType).Done();
  for (const auto& [userName, port] : GetTrayPorts())
    if (port != 0) Client()->SendNotice(userName, request);
}

bool CVelotrayManager::AddMakeFilesInfo(const std::wstring& userName, const std::string& transferId,
                                        const std::string& fileInfo) {
  return TrayAnswerIsTrue(AskTray(
      userName,
      CTrayRequestText("addMakeFilesInfo").Utf8("transferId", transferId).Utf8("fileInfo", fileInfo).Done()));
}

bool CVelotrayManager::AddDownloadFiles(const std::wstring& userName, const std::string& transferId,
                                        const std::wstring& param) {
  return TrayAnswerIsTrue(AskTray(
      userName, CTrayRequestText("addDownloadFiles").Utf8("transferId", transferId).Text("param", param).Done()));
}

// The action is called getVerifyKey although the key travels to the tray in the request; what
// comes back is only read as true or not.
bool CVelotrayManager::SendVerifyKey(const std::wstring& userName, const std::string& verifyKey) {
  return TrayAnswerIsTrue(
      AskTray(userName, CTrayRequestText("getVerifyKey").Utf8("verifyKey", verifyKey).Done()));
}
