// Remote file operations through the tray (see VelotrayManager.h): the
// image relay to a parked page request, the image check, the searches on
// the user's session, and the file operations whose answer text goes back
// to the dispatch server as it came.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/thread/locks.hpp>

#include "common/StringConvert.h"
#include "service/VelosvcConfig.h"
#include "tray/TrayAnswerForms.h"
#include "tray/TrayRequestText.h"
#include "tray/VelotrayManager.h"
#include "tray/WebsocketTrayClient.h"

namespace {

// A content type is one header value: a line break in it would add lines
// of its own to the reply.
std::string HeaderValue(const std::string& text) {
  // Works on a copy: the caller's text stays as it is, and an empty text gives an empty value.
  std::string value;
  // Just the two line break characters are dropped and the rest closes up: "image/png\r\nX: 1"
  // becomes "image/pngX: 1", which stays one header line.
  for (const char c : text)
    if (c != '\r' && c != '\n') value += c;
  return value;
}

// Read from the settings at each call and returned as a copy, so a search carries the id in force
// when it starts.
std::string UniqueId() { return CVelosvcConfig::GetInstance()->Settings()->uniqueId; }

}  // namespace

// Blocks until the user's request lock is free and the question to the tray has returned; the flag
// is then read from the answer text.
bool CVelotrayManager::CheckImageFile(const std::wstring& userName, const std::wstring& filePath) {
  const auto locks = LocksOf(userName);
  // Held across the whole exchange. The mutex is not recursive, so nothing called under it on this
  // thread may lock it again. `locks` is declared first and therefore outlives the guard.
  boost::lock_guard<boost::timed_mutex> lock(locks->request);
  return TrayAnswerValueFlag(
      AskTray(userName, CTrayRequestText("checkImageFile").Text("filePath", filePath).Done()));
}

// Shared body of SendImage and SendPreview, which differ in the action name alone. True comes only
// from ReplyFile; an unreachable tray, a failed fetch and a null `connection` all give false.
bool CVelotrayManager::SendImageOrPreview(const char* action, const std::wstring& userName,
                                          boost::shared_ptr<CTrayParkedRequest> connection,
                                          const std::string& imageId, const std::string& contentType) {
  const auto locks = LocksOf(userName);
  boost::lock_guard<boost::timed_mutex> lock(locks->request);
  // Comes before the fetch: with no port for the user's tray there is nothing to ask.
  if (ReachTray(userName) == 0) return false;
  boost::beast::flat_buffer image;
  if (!CWebsocketTrayClient::GetInstance()->FetchBinary(
          userName, CTrayRequestText(action).Utf8("id", imageId).Done(), image)) {
    // The fetch failed, so the parked request is ended with a failure here instead of being left
    // waiting for an image.
    if (connection) connection->FailFile();
    return false;
  }
  // A null `connection` is noticed only after the fetch: the tray has been asked, and the image is
  // dropped with the local buffer. A flat_buffer keeps its bytes in one contiguous block, so the
  // single pointer and size below cover the whole image.
  if (!connection) return false;
  // The page server writes its own file reply lines (its origin rule).
  return connection->ReplyFile(HeaderValue(contentType), static_cast<const char*>(image.data().data()),
                               image.size());
}

bool CVelotrayManager::SendImage(const std::wstring& userName, boost::shared_ptr<CTrayParkedRequest> connection,
                                 const std::string& imageId, const std::string& contentType) {
  // The move hands this reference to the parked request on, leaving `connection` empty here.
  return SendImageOrPreview("sendImage", userName, std::move(connection), imageId, contentType);
}

bool CVelotrayManager::SendPreview(const std::wstring& userName,
                                   boost::shared_ptr<CTrayParkedRequest> connection,
                                   const std::string& imageId, const std::string& contentType) {
  return SendImageOrPreview("sendPreview", userName, std::move(connection), imageId, contentType);
}

bool CVelotrayManager::FileSearchV1(const std::wstring& userName, const std::wstring& requestId,
                                    const std::wstring& resultUrl, const std::wstring& pattern,
                                    const std::wstring& path, bool caseInsensitive, bool onlyFolder,
                                    const std::wstring& userId, const std::wstring& password,
                                    std::wstring& reply) {
  // The address of a by-value parameter is enough, because StartSearch reads it before it returns.
  return StartSearch(L"fileSearchV1", userName, requestId, resultUrl, pattern, path, caseInsensitive,
                     &onlyFolder, userId, password, reply);
}

bool CVelotrayManager::FileSearchV2(const std::wstring& userName, const std::wstring& requestId,
                                    const std::wstring& resultUrl, const std::wstring& pattern,
                                    const std::wstring& path, bool caseInsensitive,
                                    const std::wstring& userId, const std::wstring& password,
                                    std::wstring& reply) {
  // The null pointer leaves "onlyFolder" out of the request.
  return StartSearch(L"fileSearchV2", userName, requestId, resultUrl, pattern, path, caseInsensitive, nullptr,
                     userId, password, reply);
}

// Starts a search without waiting for its result. Unlike the image calls, it takes no request lock
// here. `reply` is empty on success and on failure alike, so only the return value tells them
// apart.
bool CVelotrayManager::StartSearch(const wchar_t* action, const std::wstring& userName,
                                   const std::wstring& requestId, const std::wstring& resultUrl,
                                   const std::wstring& pattern, const std::wstring& path, bool caseInsensitive,
                                   const bool* onlyFolder, const std::wstring& userId,
                                   const std::wstring& password, std::wstring& reply) {
  // Empty: the answer comes from the tray later, on its session.
  reply.clear();
  if (ReachTray(userName) == 0) return false;
  CTrayRequestText request(WideToUtf8(action).c_str());
  request.Text("uuid", requestId)
      .Utf8("uniqueId", UniqueId())
      .Text("path", path)
      .Text("pattern", pattern)
      .Text("resultUrl", resultUrl)
      .Flag("caseInsensitive", caseInsensitive);
  // Three cases: V1 with true or false sends the flag with that value, while V2 sends no such
  // field at all, which is not the same as sending false.
  if (onlyFolder != nullptr) request.Flag("onlyFolder", *onlyFolder);
  request.Text("userId", userId).Text("password", password);
  // The id given here is the one sent as "uuid" in the text, and the action also matches the
  // text's; keep both pairs equal.
  return CWebsocketTrayClient::GetInstance()->SendServiceRequest(userName, requestId, action,
                                                                 Utf8ToWide(request.Done()));
}

// `param` travels as one field and is not parsed or checked here; the same holds for copying,
// cutting and removing.
std::wstring CVelotrayManager::CreateFolder(const std::wstring& userName, const std::wstring& param) {
  return AskTrayForText(userName, CTrayRequestText("createFolder").Text("param", param).Done());
}

std::wstring CVelotrayManager::CopyFiles(const std::wstring& userName, const std::wstring& param) {
  return AskTrayForText(userName, CTrayRequestText("copyFiles").Text("param", param).Done());
}

std::wstring CVelotrayManager::CutFiles(const std::wstring& userName, const std::wstring& param) {
  return AskTrayForText(userName, CTrayRequestText("cutFiles").Text("param", param).Done());
}

// The two names go as separate fields, so no separator has to be agreed on between them.
std::wstring CVelotrayManager::RenameFile(const std::wstring& userName, const std::wstring& src,
                                          const std::wstring& rename) {
  return AskTrayForText(userName,
                        CTrayRequestText("renameFile").Text("src", src).Text("rename", rename).Done());
}

std::wstring CVelotrayManager::RemoveFiles(const std::wstring& userName, const std::wstring& param) {
  return AskTrayForText(userName, CTrayRequestText("removeFiles").Text("param", param).Done());
}

std::wstring CVelotrayManager::GetDiskCapacity(const std::wstring& userName, const std::wstring& path) {
  return AskTrayForText(userName, CTrayRequestText("getDiskCapacity").Text("path", path).Done());
}
