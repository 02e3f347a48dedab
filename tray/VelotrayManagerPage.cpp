// The page dialogs and page-facing tray requests of CVelotrayManager (see
// VelotrayManager.h). Each builds one request for the user's tray and hands
// it to the tray client: on the user's session with the page's parked
// request or WebSocket session recorded under the page's id (the tray's
// answer reaches it later), or as a one-shot exchange whose answer is the
// result. No tray exchange waits longer than the client's bound, so the
// request lock held across one is never held for good.
#include <boost/thread/locks.hpp>

#include "common/StringConvert.h"
#include "common/UuidHelper.h"
#include "tray/TrayIdentity.h"
#include "tray/TrayRequestText.h"
#include "tray/VelotrayManager.h"
#include "tray/WebsocketTrayClient.h"

namespace {

// Page calls come in pairs, one for a parked request and one for a WebSocket session, and both use
// the same text builder with a different isWebsocket flag. HandOver carries most of them: it takes
// the user's request lock, makes sure there is a tray port and then runs the send. Methods that
// need the answer as their result take the same lock themselves, except ExistDropZone. Two maps
// are shared between calls, resumeQuestions under waitingMutex and tempDirectoryPaths under
// tempPathMutex. Where both kinds of lock are needed, the request lock is taken first, and new
// code should keep that order.
boost::shared_ptr<CWebsocketTrayClient> Client() { return CWebsocketTrayClient::GetInstance(); }

// The uuid in the text must be the one given to the client with the waiter, because that id ties
// the tray's later answer to the page. The websocket flag must likewise match the client call
// used: false with SendHttpRequest, true with SendSessionRequest.
std::string FileDialogText(const std::wstring& uuid, const TrayFileDialogRequest& dialog, bool websocket) {
  return CTrayRequestText("openFileDialog")
      .Text("uuid", uuid)
      .Text("path", dialog.path)
      .Text("resource", dialog.resource)
      .Text("allowExtension", dialog.allowExtension)
      .Flag("isAddOneFile", dialog.isAddOneFile)
      .Flag("addEmptyFile", dialog.addEmptyFile)
      .Flag("useSignature", dialog.useSignature)
      .Flag("isWebsocket", websocket)
      .Done();
}

// The size limit goes through Int64 because file sizes outgrow 32 bits: 5 GB is 5368709120, while
// a 32-bit int ends at 2147483647.
std::string DirectoryDialogText(const std::wstring& uuid, const TrayDirectoryDialogRequest& dialog,
                                bool websocket) {
  return CTrayRequestText("dirDialog")
      .Text("uuid", uuid)
      .Text("resource", dialog.resource)
      .Text("defaultPath", dialog.defaultPath)
      .Flag("addEmptyDirectory", dialog.addEmptyDirectory)
      .Flag("addEmptyFile", dialog.addEmptyFile)
      .Flag("useSignature", dialog.useSignature)
      .Int("largeModeCount", dialog.largeModeCount)
      .Flag("isGetFolderSize", dialog.isGetFolderSize)
      .Int64("maxFileSize", dialog.maxFileSize)
      .Flag("isWebsocket", websocket)
      .Done();
}

std::string DownloadPathDialogText(const std::wstring& uuid, const std::wstring& resource,
                                   const std::wstring& defaultPath, bool websocket) {
  return CTrayRequestText("downloadPathDialog")
      .Text("uuid", uuid)
      .Text("resource", resource)
      .Text("defaultPath", defaultPath)
      .Flag("isWebsocket", websocket)
      .Done();
}

// The request id is sent as "uuid", the same field that IdText fills for the hide and exist
// requests, so all three can name the same zone. Zoom is the one measure sent through Number
// instead of Int: as an integer, a factor such as 1.25 would be cut to 1.
std::string DropZoneText(const std::wstring& requestId, const TrayDropZoneRequest& zone, bool websocket) {
  return CTrayRequestText("showDropZone")
      .Text("uuid", requestId)
      .Text("dropId", zone.dropId)
      .Int("x", zone.x)
      .Int("y", zone.y)
      .Int("width", zone.width)
      .Int("height", zone.height)
      .Int("newLeft", zone.newLeft)
      .Int("newTop", zone.newTop)
      .Int("newWidth", zone.newWidth)
      .Int("newHeight", zone.newHeight)
      .Int("availLeft", zone.availLeft)
      .Int("availTop", zone.availTop)
      .Int("screenX", zone.screenX)
      .Int("screenY", zone.screenY)
      .Int("screenWidth", zone.screenWidth)
      .Int("screenHeight", zone.screenHeight)
      .Int("mouseClientX", zone.mouseClientX)
      .Int("mouseClientY", zone.mouseClientY)
      .Int("mouseScreenX", zone.mouseScreenX)
      .Int("mouseScreenY", zone.mouseScreenY)
      .Number("zoom", zone.zoom)
      .Flag("chrome", zone.chrome)
      .Flag("addEmptyDirectory", zone.addEmptyDirectory)
      .Flag("addEmptyFile", zone.addEmptyFile)
      .Flag("debug", zone.debug)
      .Flag("useSignature", zone.useSignature)
      .Int("largeModeCount", zone.largeModeCount)
      .Flag("isGetFolderSize", zone.isGetFolderSize)
      .Int64("maxFileSize", zone.maxFileSize)
      .Flag("isWebsocket", websocket)
      .Done();
}

std::string LocalFilesText(const std::wstring& requestId, const std::wstring& filePath, bool useSignature,
                           bool websocket) {
  return CTrayRequestText("addLocalFiles")
      .Text("uuid", requestId)
      .Text("filePath", filePath)
      .Flag("useSignature", useSignature)
      .Flag("isWebsocket", websocket)
      .Done();
}

// Serves the requests that need nothing but an action and an id. Since the id is part of the text,
// the tray can name it in its answer, which ExistDropZone has to allow for.
std::string IdText(const char* action, const std::wstring& requestId) {
  return CTrayRequestText(action).Text("uuid", requestId).Done();
}

}  // namespace

// The port is looked up after the start, not before, so that a tray that has just come up is
// found. A result of 0 means that there is no tray to talk to. It takes no request lock itself,
// which lets callers that already hold the lock use it.
int CVelotrayManager::ReachTray(const std::wstring& userName) {
  EnsureTrayRunning(userName);
  return GetTrayPort(false, userName);
}

// The lock covers both reaching the tray and sending, so two such requests for one user do not
// mix. The send runs at most once and before this returns, which is why the callers' lambdas may
// capture their parameters by reference. With port 0 it is not run at all. The mutex is not
// recursive, so a send must not call a method that takes the same user's request lock, or the
// thread would wait for itself.
bool CVelotrayManager::HandOver(const std::wstring& userName, const std::function<bool()>& send) {
  const auto locks = LocksOf(userName);
  boost::lock_guard<boost::timed_mutex> lock(locks->request);
  return ReachTray(userName) != 0 && send();
}

// True says that the request went out, not that the user chose a file. The connection is moved
// only inside the lambda, so when no tray is reached it was never handed to the client and goes
// away with this call's parameter.
bool CVelotrayManager::OpenFileDialog(const std::wstring& userName,
                                      boost::shared_ptr<CTrayParkedRequest> connection,
                                      const std::wstring& uuid, const TrayFileDialogRequest& dialog) {
  return HandOver(userName, [&] {
    // The order in which these arguments are evaluated does not matter: the text is built from
    // uuid and dialog and does not touch the moved connection.
    return Client()->SendHttpRequest(userName, uuid, "openFileDialog", std::move(connection),
                                     FileDialogText(uuid, dialog, false));
  });
}

// Two action names are in play. The pageAction goes to the client along with the session, while
// the text for the tray keeps the fixed "openFileDialog", so a page may use a name of its own
// without the tray having to know it.
bool CVelotrayManager::OpenFileDialogWithSession(const std::wstring& userName,
                                                 boost::shared_ptr<CTrayPageSession> session,
                                                 const std::wstring& uuid, const std::string& pageAction,
                                                 const TrayFileDialogRequest& dialog) {
  return HandOver(userName, [&] {
    return Client()->SendSessionRequest(userName, uuid, pageAction, std::move(session),
                                        FileDialogText(uuid, dialog, true));
  });
}

// The tray knows this dialog as "dirDialog", and the client is given the same name as the text
// carries. The two are separate literals and have to be changed together.
bool CVelotrayManager::DirectoryDialog(const std::wstring& userName,
                                       boost::shared_ptr<CTrayParkedRequest> connection,
                                       const std::wstring& uuid, const TrayDirectoryDialogRequest& dialog) {
  return HandOver(userName, [&] {
    return Client()->SendHttpRequest(userName, uuid, "dirDialog", std::move(connection),
                                     DirectoryDialogText(uuid, dialog, false));
  });
}

bool CVelotrayManager::DirectoryDialogWithSession(const std::wstring& userName,
                                                  boost::shared_ptr<CTrayPageSession> session,
                                                  const std::wstring& uuid, const std::string& pageAction,
                                                  const TrayDirectoryDialogRequest& dialog) {
  return HandOver(userName, [&] {
    return Client()->SendSessionRequest(userName, uuid, pageAction, std::move(session),
                                        DirectoryDialogText(uuid, dialog, true));
  });
}

bool CVelotrayManager::DownloadPathDialog(const std::wstring& userName,
                                          boost::shared_ptr<CTrayParkedRequest> connection,
                                          const std::wstring& uuid, const std::wstring& resource,
                                          const std::wstring& defaultPath) {
  return HandOver(userName, [&] {
    return Client()->SendHttpRequest(userName, uuid, "downloadPathDialog", std::move(connection),
                                     DownloadPathDialogText(uuid, resource, defaultPath, false));
  });
}

// The session counterpart differs from the parked form in three places that belong together: the
// client call, the page's own action name and the true passed for isWebsocket.
bool CVelotrayManager::DownloadPathDialogWithSession(const std::wstring& userName,
                                                     boost::shared_ptr<CTrayPageSession> session,
                                                     const std::wstring& uuid, const std::string& pageAction,
                                                     const std::wstring& resource,
                                                     const std::wstring& defaultPath) {
  return HandOver(userName, [&] {
    return Client()->SendSessionRequest(userName, uuid, pageAction, std::move(session),
                                        DownloadPathDialogText(uuid, resource, defaultPath, true));
  });
}

// The caller should keep the requestId, since hiding the zone or asking whether it exists names it
// by the same id.
bool CVelotrayManager::ShowDropZone(const std::wstring& userName,
                                    boost::shared_ptr<CTrayParkedRequest> connection,
                                    const std::wstring& requestId, const TrayDropZoneRequest& dropZone) {
  // Recording under the id replaces an earlier waiter, which gets its
  // failure reply: the tray's next answer goes to this connection.
  return HandOver(userName, [&] {
    return Client()->SendHttpRequest(userName, requestId, "showDropZone", std::move(connection),
                                     DropZoneText(requestId, dropZone, false));
  });
}

bool CVelotrayManager::ShowDropZoneWithSession(const std::wstring& userName,
                                               boost::shared_ptr<CTrayPageSession> session,
                                               const std::wstring& requestId, const std::string& action,
                                               const TrayDropZoneRequest& dropZone) {
  return HandOver(userName, [&] {
    return Client()->SendSessionRequest(userName, requestId, action, std::move(session),
                                        DropZoneText(requestId, dropZone, true));
  });
}

// Takes the lock itself instead of using HandOver, which would start a tray just to hide
// something. Holding the lock over both the removal and the notice keeps a ShowDropZone of the
// same user from recording a new waiter between the two steps and having its zone hidden at once.
bool CVelotrayManager::HideDropZone(const std::wstring& userName, const std::wstring& requestId) {
  const auto locks = LocksOf(userName);
  boost::lock_guard<boost::timed_mutex> lock(locks->request);
  if (GetTrayPort(false, userName) == 0) return false;
  // The page that waited for the drop gets its failure before the tray
  // hears of the hide: the tray's answer to the hide names the same uuid
  // and must not reach that page as the drop's answer.
  Client()->RemovePendingRequest(userName, requestId);
  return Client()->SendNotice(userName, IdText("hideDropZone", requestId));
}

// Takes no request lock and starts no tray, so the question does not wait behind a page request
// that holds the lock. The comparison is exact: for the id "ab12" both "true" and "ab12#true"
// count, while "cd34#true", other text and an empty answer give false.
bool CVelotrayManager::ExistDropZone(const std::wstring& userName, const std::wstring& requestId) {
  if (GetTrayPort(false, userName) == 0) return false;
  std::string answer;
  Client()->SendAndWait(userName, IdText("existDropZone", requestId), answer);
  // A tray may answer a request that names its uuid in the session's form,
  // "<uuid>#<payload>".
  return answer == "true" || answer == WideToUtf8(requestId) + "#true";
}

// Here the return value only says whether the question was sent. Whether the zone exists is told
// to the session, so a caller must not read true as "it exists".
bool CVelotrayManager::ExistDropZoneWithSession(const std::wstring& userName, const std::wstring& requestId,
                                                boost::shared_ptr<CTrayPageSession> session) {
  if (GetTrayPort(false, userName) == 0) return false;
  return Client()->SendSessionRequest(userName, requestId, "existDropZone", std::move(session),
                                      IdText("existDropZone", requestId));
}

// A true result means that the request was sent. The tray's answer about the files goes to the
// parked connection under requestId.
bool CVelotrayManager::AddLocalFiles(const std::wstring& userName,
                                     boost::shared_ptr<CTrayParkedRequest> connection,
                                     const std::wstring& requestId, const std::wstring& filePath,
                                     bool useSignature) {
  return HandOver(userName, [&] {
    return Client()->SendHttpRequest(userName, requestId, "addLocalFiles", std::move(connection),
                                     LocalFilesText(requestId, filePath, useSignature, false));
  });
}

bool CVelotrayManager::AddLocalFilesWithSession(const std::wstring& userName,
                                                boost::shared_ptr<CTrayPageSession> session,
                                                const std::wstring& requestId, const std::string& action,
                                                const std::wstring& filePath, bool useSignature) {
  return HandOver(userName, [&] {
    return Client()->SendSessionRequest(userName, requestId, action, std::move(session),
                                        LocalFilesText(requestId, filePath, useSignature, true));
  });
}

// Empty text stands for both an unreached tray and a failed exchange. The result of the exchange
// is checked here, so nothing it may have left in answer is returned after a failure.
std::wstring CVelotrayManager::GetDownloadPath(const std::wstring& userName) {
  const auto locks = LocksOf(userName);
  boost::lock_guard<boost::timed_mutex> lock(locks->request);
  if (ReachTray(userName) == 0) return {};
  std::wstring answer;
  if (!Client()->SendWideAndWaitWide(userName, L"{\"action\":\"getDownloadPath\"}", answer)) return {};
  return answer;
}

// Unlike the one-shot form, this request carries a uuid: the answer does not come back on the call
// itself and has to find the recorded session by that id.
bool CVelotrayManager::GetDownloadPathWithSession(const std::wstring& userName,
                                                  boost::shared_ptr<CTrayPageSession> session,
                                                  const std::wstring& requestId, const std::string& action) {
  return HandOver(userName, [&] {
    return Client()->SendSessionRequest(userName, requestId, action, std::move(session),
                                        IdText("getDownloadPath", requestId));
  });
}

// Two ids are used: a fresh uuid names this one exchange, while resumeQuestions is keyed by
// transferId. A second question for the same transfer therefore overwrites the account stored by
// the first. True means that the question was sent and its entry left in place; the user's choice
// is not known yet.
bool CVelotrayManager::OpenAskResumeDialog(const std::wstring& userName, const std::string& transferId,
                                           const std::wstring& filePath, const std::wstring& autoFileName,
                                           long long fileSize, bool isResumeDownload,
                                           const std::wstring& language, const std::wstring& resource) {
  const auto locks = LocksOf(userName);
  boost::lock_guard<boost::timed_mutex> lock(locks->request);
  if (ReachTray(userName) == 0) return false;
  const std::wstring requestId = CreateUuidW();
  const std::string request = CTrayRequestText("openAskResumeDialog")
                                  .Text("uuid", requestId)
                                  .Utf8("transferId", transferId)
                                  .Text("filePath", filePath)
                                  .Text("autoFileName", autoFileName)
                                  .Int64("fileSize", fileSize)
                                  .Flag("isResumeDownload", isResumeDownload)
                                  .Text("language", language)
                                  .Text("resource", resource)
                                  .Done();
  // Recorded before it is sent: the answer may come before the send returns.
  // Only the asked account's tray may answer it through "/response".
  {
    // The inner block matters: it frees waitingMutex before the send, so the mutex is not held
    // during the exchange. The failure path below locks it again, which the same thread must not
    // do while still holding it.
    std::lock_guard<std::mutex> waiting(waitingMutex);
    resumeQuestions[transferId] = velo::tray::TrayAccountFor(userName);
  }
  if (Client()->SendServiceRequest(userName, requestId, L"openAskResumeDialog", Utf8ToWide(request))) return true;
  // A question that could not be sent will get no answer, so its entry is taken back and no
  // account stays entitled to answer it.
  std::lock_guard<std::mutex> waiting(waitingMutex);
  resumeQuestions.erase(transferId);
  return false;
}

// The tray is started even when the path is already known, so a call has that effect either way. A
// known path is returned before the port is checked, and so is available even while the tray has
// no port. The request lock stays held to the end, so two calls for one user do not both ask: the
// second finds what the first stored.
std::wstring CVelotrayManager::GetTempDirectoryPath(const std::wstring& userName) {
  const auto locks = LocksOf(userName);
  boost::lock_guard<boost::timed_mutex> lock(locks->request);
  EnsureTrayRunning(userName);
  // Kept per user: one user's temporary folder is never another's.
  {
    // This mutex is shared by all users, so it is held only for the lookup and not across the
    // exchange; otherwise one slow tray would hold up the lookups of other users.
    std::lock_guard<std::mutex> cache(tempPathMutex);
    const auto found = tempDirectoryPaths.find(userName);
    if (found != tempDirectoryPaths.end()) return found->second;
  }
  if (GetTrayPort(false, userName) == 0) return {};
  std::string answer;
  Client()->SendAndWait(userName, kTempDirectoryPathRequest, answer);
  // An empty answer is not stored. Kept in the map, it would be returned as the path from then on;
  // this way the next call asks again.
  if (answer.empty()) return {};
  const std::wstring path = Utf8ToWide(answer);
  std::lock_guard<std::mutex> cache(tempPathMutex);
  tempDirectoryPaths[userName] = path;
  return path;
}

// Only the bare text "true" counts as success. The request names no uuid, so the "<uuid>#" form
// that ExistDropZone accepts is not looked for here.
bool CVelotrayManager::OpenFolder(const std::wstring& userName, const std::wstring& folderPath) {
  const auto locks = LocksOf(userName);
  boost::lock_guard<boost::timed_mutex> lock(locks->request);
  if (ReachTray(userName) == 0) return false;
  std::string answer;
  Client()->SendWideAndWait(userName, Utf8ToWide(CTrayRequestText("openFolder").Text("folderPath", folderPath).Done()),
                            answer);
  return answer == "true";
}
