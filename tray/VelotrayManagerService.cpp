// The service's queries and notices through the tray (see VelotrayManager.h):
// one-shot exchanges under the request lock whose answers become results.
#include <algorithm>
#include <boost/chrono.hpp>
#include <boost/format.hpp>
#include <boost/thread/locks.hpp>

#include "common/JsonValue.h"
#include "common/StringConvert.h"
#include "service/ComponentLog.h"
#include "service/VelosvcConfig.h"
#include "tray/TrayAnswerForms.h"
#include "tray/TrayRequestText.h"
#include "tray/VelotrayManager.h"
#include "tray/WebsocketTrayClient.h"

// Sends one request to a user's tray and turns the answer into a flag, number, text or list.
// AskTray is the common step: it may start the tray, does one exchange and returns empty text when
// there was no port, with the optional reached flag telling that case from an empty answer. It
// takes no lock, so the queries here take the user's request lock first and then call it. That
// lock is not recursive, so a method holding it must not call another that takes it. TerminateTray
// stands apart, with a known port and a bounded wait.
std::string CVelotrayManager::AskTray(const std::wstring& userName, const std::string& request, bool* reached) {
  const bool port = ReachTray(userName) != 0;
  if (reached != nullptr) *reached = port;
  std::string answer;
  if (port) CWebsocketTrayClient::GetInstance()->SendAndWait(userName, request, answer);
  return answer;
}

// The not-connected text is returned only when there was no port. A tray that was reached but gave
// nothing back yields empty text, so callers can tell the two apart.
std::wstring CVelotrayManager::AskTrayForText(const std::wstring& userName, const std::string& request) {
  bool reached = false;
  const std::string answer = AskTray(userName, request, &reached);
  return reached ? Utf8ToWide(answer) : std::wstring(kTrayNotConnectedText);
}

// The port comes from the caller and is not looked up through ReachTray, which might start a tray
// only to end it. Port 0 returns at once, with neither a lock nor a log line.
bool CVelotrayManager::TerminateTray(const std::wstring& userName, int port) {
  if (port == 0) return false;
  // At service stop: a page request that holds the request lock across its
  // own exchange is waited for only as long as the terminate exchange may
  // take, then the tray is asked anyway. A tray that does not answer is
  // given no longer than kTerminateTrayWaitMs either, so no tray holds the
  // stop.
  const int bound = std::min<int>(kTerminateTrayWaitMs, CVelosvcConfig::GetInstance()->trayExchangeTimeoutMs);
  const auto locks = LocksOf(userName);
  // Built unlocked so that the wait below can be bounded. It releases the mutex at the end only if
  // it was obtained, so going on without it is allowed.
  boost::unique_lock<boost::timed_mutex> lock(locks->request, boost::defer_lock);
  // The bound applies twice, once to this wait and once to the exchange. If the two limits were
  // 5000 and 2000 ms, the bound would be 2000, and a busy lock followed by a silent tray would
  // take about 4000 ms.
  const bool locked = lock.try_lock_for(boost::chrono::milliseconds(bound));
  std::string answer;
  CWebsocketTrayClient::GetInstance()->SendAndWaitKnownPort(userName, port, "{\"action\":\"terminate\"}",
                                                            answer, std::chrono::milliseconds(bound));
  const bool accepted = TrayAnswerIsTrue(answer);
  WriteComponentLogWith([&] {
    return (boost::wformat(L"CVelotrayManager::TerminateTray %ls %d %ls%ls\r\n") % userName % port %
            (accepted ? L"accepted" : L"not accepted") % (locked ? L"" : L" (request lock busy)"))
        .str();
  });
  return accepted;
}

// Empty text has two meanings, told apart by error. If the tray was not reached, error is left as
// it was. If it was reached but the answer is no JSON object, or its value is missing or empty,
// error is set to kTrayInfoParsingFailed.
std::wstring CVelotrayManager::GetTrayVersion(const std::wstring& userName, std::wstring& error) {
  const auto locks = LocksOf(userName);
  boost::lock_guard<boost::timed_mutex> lock(locks->request);
  bool reached = false;
  const std::string answer = AskTray(userName, "{\"action\":\"version\"}", &reached);
  if (!reached) return {};
  rapidjson::Document document;
  std::wstring version;
  if (ParseTrayAnswerObject(answer, document)) version = JsonValueToWString(JsonMember(document, "value"), L"");
  if (version.empty()) error = kTrayInfoParsingFailed;
  return version;
}

// True means that the tray answered with a JSON object, not that the path lies on a network drive;
// members it left out come back as empty text. On false, which includes an unreached tray, the
// three outputs are not touched.
bool CVelotrayManager::GetNetworkDriveInfo(const std::wstring& userName, const std::wstring& filePath,
                                           std::wstring& networkPath, std::wstring& connectionName,
                                           std::wstring& remainingPath) {
  const auto locks = LocksOf(userName);
  boost::lock_guard<boost::timed_mutex> lock(locks->request);
  const std::string answer =
      AskTray(userName, CTrayRequestText("networkDrive").Text("filePath", filePath).Done());
  rapidjson::Document document;
  if (!ParseTrayAnswerObject(answer, document)) return false;
  networkPath = JsonValueToWString(JsonMember(document, "_networkPath"), L"");
  connectionName = JsonValueToWString(JsonMember(document, "_connectionName"), L"");
  remainingPath = JsonValueToWString(JsonMember(document, "_remainingPath"), L"");
  return true;
}

std::vector<std::wstring> CVelotrayManager::GetProxyUrlList(const std::wstring& userName,
                                                            const std::wstring& url) {
  const auto locks = LocksOf(userName);
  boost::lock_guard<boost::timed_mutex> lock(locks->request);
  return TrayAnswerTextList(AskTray(userName, CTrayRequestText("getProxyUrlList").Text("url", url).Done()));
}

bool CVelotrayManager::ShowNumberFrame(const std::wstring& userName, const std::wstring& url,
                                       const std::wstring& uniqueCode, bool show) {
  const auto locks = LocksOf(userName);
  boost::lock_guard<boost::timed_mutex> lock(locks->request);
  // The show flag travels as a text, as the tray reads it.
  return TrayAnswerIsTrue(AskTray(userName, CTrayRequestText("showNumberFrame")
                                                .Text("url", url)
                                                .Text("uniqueCode", uniqueCode)
                                                .Utf8("isShow", show ? "true" : "false")
                                                .Done()));
}

// The flag is fixed to true, so this method can only show. It is sent through Flag here, whereas
// ShowNumberFrame sends its isShow as text.
bool CVelotrayManager::ShowRegistered(const std::wstring& userName, const std::wstring& url) {
  const auto locks = LocksOf(userName);
  boost::lock_guard<boost::timed_mutex> lock(locks->request);
  return TrayAnswerIsTrue(
      AskTray(userName, CTrayRequestText("showRegistered").Text("url", url).Flag("isShow", true).Done()));
}

bool CVelotrayManager::ShowDisconnectServer(const std::wstring& userName) {
  const auto locks = LocksOf(userName);
  boost::lock_guard<boost::timed_mutex> lock(locks->request);
  return TrayAnswerIsTrue(AskTray(userName, "{\"action\":\"showDisconnectServer\"}"));
}

// At most one output is written. An answer of {"value":true,"freeDiskSpace":1048576} returns true
// and sets freeDiskSpace to 1048576; one with value false returns false and sets only
// errorMessage. Without a readable answer neither is set, so callers should give both a starting
// value.
bool CVelotrayManager::ExistFileWithDiskSpace(const std::wstring& userName, const std::wstring& filePath,
                                              bool isOrigin, unsigned long long& freeDiskSpace,
                                              std::wstring& errorMessage, const std::wstring& userId,
                                              const std::wstring& password) {
  const auto locks = LocksOf(userName);
  boost::lock_guard<boost::timed_mutex> lock(locks->request);
  const std::string answer = AskTray(userName, CTrayRequestText("existFile")
                                                   .Text("filePath", filePath)
                                                   .Text("userId", userId)
                                                   .Text("password", password)
                                                   .Flag("isOrigin", isOrigin)
                                                   .Done());
  rapidjson::Document document;
  if (!ParseTrayAnswerObject(answer, document)) return false;
  const bool exists = JsonValueToBool(JsonMember(document, "value"), false);
  if (exists)
    freeDiskSpace = JsonValueToUint64(JsonMember(document, "freeDiskSpace"));
  else
    errorMessage = JsonValueToWString(JsonMember(document, "errorMessage"), L"");
  return exists;
}

// Shorthand that fixes isOrigin to true; callers that need the other case use ExistFileWithOrigin.
bool CVelotrayManager::ExistFile(const std::wstring& userName, const std::wstring& filePath,
                                 const std::wstring& userId, const std::wstring& password) {
  return ExistFileWithOrigin(userName, filePath, true, userId, password);
}

// Takes no lock, because ExistFileWithDiskSpace takes the same one and a second lock by this
// thread would never be granted. The free space and the error text are dropped, so false does not
// say whether the file is missing or the tray did not answer.
bool CVelotrayManager::ExistFileWithOrigin(const std::wstring& userName, const std::wstring& filePath,
                                           bool isOrigin, const std::wstring& userId,
                                           const std::wstring& password) {
  unsigned long long freeDiskSpace = 0;
  std::wstring errorMessage;
  return ExistFileWithDiskSpace(userName, filePath, isOrigin, freeDiskSpace, errorMessage, userId, password);
}

// The path and the expected size both go to the tray, and the comparison is left to it; nothing is
// opened here. The size travels as 64 bits, so files over 2 GB keep their exact length.
bool CVelotrayManager::IsSameFile(const std::wstring& userName, const std::wstring& filePath,
                                  long long fileSize, const std::wstring& userId,
                                  const std::wstring& password) {
  const auto locks = LocksOf(userName);
  boost::lock_guard<boost::timed_mutex> lock(locks->request);
  return TrayAnswerValueFlag(AskTray(userName, CTrayRequestText("sameFile")
                                                   .Text("filePath", filePath)
                                                   .Int64("fileSize", fileSize)
                                                   .Text("userId", userId)
                                                   .Text("password", password)
                                                   .Done()));
}

// An unreached tray is not reported separately: its empty answer goes through TrayAnswerInteger
// like any other.
int CVelotrayManager::GetFileCount(const std::wstring& userName, const std::wstring& folderPath) {
  const auto locks = LocksOf(userName);
  boost::lock_guard<boost::timed_mutex> lock(locks->request);
  return TrayAnswerInteger(
      AskTray(userName, CTrayRequestText("fileCount").Text("folderPath", folderPath).Done()));
}
