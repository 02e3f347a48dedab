// The waiting page requests of CVelotrayManager (see VelotrayManager.h):
// page requests parked under an account and a key until whoever has the
// answer replies.
// Entries leave the tables under waitingMutex and are answered after it, so
// a reply that is slow to write holds no other request, and an entry is
// answered at most once.
#include "common/StringConvert.h"
#include "tray/TrayAnswerDispatch.h"
#include "tray/VelotrayManager.h"
#include "tray/WebsocketTrayClient.h"

// Parks page requests in two tables under one mutex, one for HTTP requests and one for page
// sessions, both keyed by the pair of account and key. Adding and taking over swap the new entry
// in, while removing and replying move the old one out, and the local copy is then answered. A
// tray's result goes to these tables first and to the websocket client's pending entries when
// nothing here took it. Resume questions sit in a table of their own under the same mutex.
void CVelotrayManager::AddWaitingHttpRequest(const std::wstring& account, const std::wstring& key,
                                             boost::shared_ptr<CTrayParkedRequest> request) {
  // Noted before the swap changes `request`: parking the same request again under its key swaps it
  // with itself, and it must stay parked, not be failed.
  const CTrayParkedRequest* added = request.get();
  {
    std::lock_guard<std::mutex> lock(waitingMutex);
    // A key not yet in the table gets an empty entry first, so the swap leaves `request` null and
    // nobody is failed.
    std::swap(waitingHttp[{account, key}], request);
  }
  // `request` now holds the replaced entry: its page gets its one reply.
  if (request && request.get() != added) request->Fail();
}

void CVelotrayManager::AddWaitingSessionRequest(const std::wstring& account, const std::wstring& key,
                                                const std::string& action,
                                                boost::shared_ptr<CTrayPageSession> session) {
  const CTrayPageSession* added = session.get();
  WaitingSession entry{action, std::move(session)};
  {
    std::lock_guard<std::mutex> lock(waitingMutex);
    std::swap(waitingSessions[{account, key}], entry);
  }
  // After the swap `entry` is the replaced one, so the failure names its action, not the `action`
  // just passed in.
  if (entry.session && entry.session.get() != added)
    entry.session->Reply(TrayPageFailureReply(WideToUtf8(key), entry.action));
}

bool CVelotrayManager::ExistWaitingRequest(const std::wstring& account, const std::wstring& key) {
  std::lock_guard<std::mutex> lock(waitingMutex);
  // Looks at HTTP requests only: a session parked under the same key still gives false.
  return waitingHttp.count({account, key}) != 0;
}

bool CVelotrayManager::TakeOverWaitingHttpRequest(const std::wstring& account, const std::wstring& key,
                                                  boost::shared_ptr<CTrayParkedRequest> request) {
  const CTrayParkedRequest* added = request.get();
  {
    std::lock_guard<std::mutex> lock(waitingMutex);
    const auto found = waitingHttp.find({account, key});
    // Never adds an entry: on false the new request is neither stored nor answered, and stays the
    // caller's to answer.
    if (found == waitingHttp.end()) return false;
    std::swap(found->second, request);
  }
  if (request && request.get() != added) request->Fail();
  return true;
}

void CVelotrayManager::ForgetWaitingHttpRequest(const std::wstring& account, const std::wstring& key,
                                                const boost::shared_ptr<CTrayParkedRequest>& request) {
  std::lock_guard<std::mutex> lock(waitingMutex);
  const auto found = waitingHttp.find({account, key});
  // Compared by pointer, so a request that has since replaced this one stays parked. The erased
  // one gets no reply here.
  if (found != waitingHttp.end() && found->second == request) waitingHttp.erase(found);
}

void CVelotrayManager::RemoveWaitingRequest(const std::wstring& account, const std::wstring& key) {
  boost::shared_ptr<CTrayParkedRequest> request;
  WaitingSession session;
  {
    std::lock_guard<std::mutex> lock(waitingMutex);
    if (const auto found = waitingHttp.find({account, key}); found != waitingHttp.end()) {
      request = std::move(found->second);
      waitingHttp.erase(found);
    }
    // Not an else: the same key can be parked in both tables, and both entries go.
    if (const auto found = waitingSessions.find({account, key}); found != waitingSessions.end()) {
      session = std::move(found->second);
      waitingSessions.erase(found);
    }
  }
  // Removed before it was answered: answered as failed (a request that was
  // answered already takes no second reply).
  if (request) request->Fail();
  if (session.session) session.session->Reply(TrayPageFailureReply(WideToUtf8(key), session.action));
}

bool CVelotrayManager::ReplyWaitingRequest(const std::wstring& account, const std::wstring& key,
                                           const std::string& value) {
  boost::shared_ptr<CTrayParkedRequest> request;
  WaitingSession session;
  {
    std::lock_guard<std::mutex> lock(waitingMutex);
    // An HTTP entry wins: a session under the same key then stays parked, even when the HTTP entry
    // is null and the result is false.
    if (const auto found = waitingHttp.find({account, key}); found != waitingHttp.end()) {
      if (!found->second) return false;
      request = std::move(found->second);
      waitingHttp.erase(found);
    } else if (const auto waiting = waitingSessions.find({account, key}); waiting != waitingSessions.end()) {
      if (!waiting->second.session) return false;
      session = std::move(waiting->second);
      waitingSessions.erase(waiting);
    } else {
      return false;
    }
  }
  // The HTTP reply's own result is passed on, so false can also come after the entry has left the
  // table.
  if (request) return request->Reply(200, value);
  session.session->Reply(TrayPageValueReply(WideToUtf8(key), session.action, value));
  return true;
}

bool CVelotrayManager::ReplyTrayResult(const std::wstring& trayUserName, const std::wstring& key,
                                       const std::string& value) {
  // A tray of no account answers nothing.
  if (trayUserName.empty()) return false;
  if (ReplyWaitingRequest(trayUserName, key, value)) return true;
  return CWebsocketTrayClient::GetInstance()->ReplyPending(trayUserName, key, value);
}

bool CVelotrayManager::TakeResumeQuestion(const std::wstring& trayAccount, const std::string& transferId) {
  std::lock_guard<std::mutex> lock(waitingMutex);
  const auto found = resumeQuestions.find(transferId);
  // A question held for account A gives B false and stays; A then gets true once, and false after
  // that.
  if (found == resumeQuestions.end() || trayAccount.empty() || found->second != trayAccount) return false;
  resumeQuestions.erase(found);
  return true;
}

void CVelotrayManager::FailWaitingRequests() {
  std::map<WaitingKey, boost::shared_ptr<CTrayParkedRequest>> requests;
  std::map<WaitingKey, WaitingSession> sessions;
  {
    std::lock_guard<std::mutex> lock(waitingMutex);
    // Swapping with empty maps clears both tables in one locked step; requests parked afterwards
    // are not failed here.
    requests.swap(waitingHttp);
    sessions.swap(waitingSessions);
  }
  for (const auto& [key, request] : requests)
    if (request) request->Fail();
  for (const auto& [key, entry] : sessions)
    if (entry.session) entry.session->Reply(TrayPageFailureReply(WideToUtf8(key.second), entry.action));
}
