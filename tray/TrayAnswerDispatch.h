#pragma once
// CTrayAnswerDispatch: the pending requests of one tray session and the
// routing of the tray's answers to them.
//
// A request whose answer comes later is recorded under its uuid before it is
// written: in the request map (a waiting page WebSocket session, or no
// requester when the session handles the answer itself by its action) or in
// the HTTP map (a parked page HTTP connection). The tray answers with one
// message "uuid#payload"; Dispatch looks the uuid up and answers by the
// recorded action: a reply to the page, the resume answer to the download
// thread, or the search and folder-monitor results on to the dispatch server
// (encrypted with the dispatch session's public key).
//
// Logging: lines name the uuid, the action and the payload's length, never
// the payload, which holds the user's file names.
//
// Concurrency: every operation may be called from any thread; pendingMutex
// guards both maps and `ended`. Replies are written after the entry has
// left the map and the lock is released, so a page session that sends
// another tray request from its Reply cannot deadlock, and an entry is
// answered at most once.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "tray/TrayLinkPeers.h"

// The answer messages to a page's WebSocket session, one envelope for the
// tray's later answers and the page server's own (UTF-8 texts):
// {"uuid":..,"action":..,"result":{"success":flag[,"value":..]}}.
// "value":<value as text>, "success" true unless given.
std::string TrayPageValueReply(const std::string& uuid, const std::string& action,
                               const std::string& value);
std::string TrayPageValueReply(const std::string& uuid, const std::string& action, bool success,
                               const std::string& value);
// "result":{"success":false}: the page's request failed.
std::string TrayPageFailureReply(const std::string& uuid, const std::string& action);
// "value":number, left out when number is 0.
std::string TrayPageResultReply(const std::string& uuid, const std::string& action, bool success,
                                int number);
// "value":{member:value}.
std::string TrayPageMemberReply(const std::string& uuid, const std::string& action, bool success,
                                const std::string& member, const std::string& value);

class CTrayAnswerDispatch {
 public:
  // Pages one tray session (one account) keeps waiting at once: parked
  // HTTP requests and page sessions. One more is refused (not recorded, not
  // sent): its page gets its failure answer at once. A page that went away
  // (a session that ended, a request answered as failed) no longer counts.
  static constexpr size_t kMaxWaitingPages = 32;

  // One log line (no line end): `error` for dropped answers and forwarded
  // results (the service's error log), `debug` for answered waiters.
  using LogSink = std::function<void(const std::string& line)>;

  CTrayAnswerDispatch(LogSink error, LogSink debug);
  // Whatever still waits is answered as failed (EndAll).
  ~CTrayAnswerDispatch();
  CTrayAnswerDispatch(const CTrayAnswerDispatch&) = delete;
  CTrayAnswerDispatch& operator=(const CTrayAnswerDispatch&) = delete;

  // Records an entry. An entry it replaces is answered as failed (unless it
  // holds the same requester). False, with nothing recorded, for a new
  // page's entry past kMaxWaitingPages.
  bool AddPendingRequest(const std::wstring& uuid, const std::string& action,
                         boost::shared_ptr<CTrayPageSession> requester);
  bool AddPendingHttpRequest(const std::wstring& uuid, const std::string& action,
                             boost::shared_ptr<CTrayParkedRequest> connection);
  bool ExistPendingHttpRequest(const std::string& uuid);
  // The action of the HTTP entry, else of the request entry, else empty.
  std::string GetPendingAction(const std::string& uuid);
  // Removes the request entry (the HTTP entry stays); its page session is
  // answered as failed.
  void RemovePendingRequest(const std::wstring& uuid);
  // Takes back the entries of a request that could not be written: the
  // caller answers its page itself, so nothing is sent here.
  void DropPendingRequest(const std::wstring& uuid);
  void DropPendingHttpRequest(const std::wstring& uuid);

  // Text reply: the HTTP entry first (status 200 with the payload as body),
  // else the request entry ({"uuid","action","result":{"success":true,
  // "value":payload}}). True when a waiter was answered; an entry without
  // requester or connection stays.
  bool ReplyPending(const std::string& uuid, const std::string& payload);
  // Flag reply to the request entry: "result":{"success":flag} (and
  // "value":number when number is not 0).
  bool ReplyPendingSuccess(const std::string& uuid, bool success, int number);
  // Member reply to the request entry: "result":{"success":flag,
  // "value":{member:value}}.
  bool ReplyPendingMember(const std::string& uuid, bool success, const std::string& member,
                          const std::string& value);

  // Routes one answer message of the tray.
  void Dispatch(const std::string& message);

  // The session ended: every waiting page session gets the flag reply with
  // "success" false, every parked request its failure reply, and the
  // entries are gone. Entries recorded later stay until removed.
  void EndAll();

 private:
  struct PendingRequest {
    std::string action;
    boost::shared_ptr<CTrayPageSession> requester;
  };
  struct PendingHttpRequest {
    std::string action;
    boost::shared_ptr<CTrayParkedRequest> connection;
  };

  // Takes the request entry out when it has a requester.
  bool TakeRequester(const std::string& uuid, PendingRequest* taken);
  // Under pendingMutex: whether a new page may wait, after the entries of
  // pages that went away were let go (into `gone`, released after the
  // lock).
  bool RoomForPage(std::vector<boost::shared_ptr<void>>& gone);
  void Forward(const std::string& uuid, const std::string& action, const std::string& payload);
  void LogAnswered(const std::string& uuid, const std::string& action, size_t length);

  const LogSink error_;
  const LogSink debug_;

  std::mutex pendingMutex;
  std::map<std::wstring, PendingRequest> pendingRequests;   // guarded by pendingMutex
  std::map<std::wstring, PendingHttpRequest> pendingHttp;   // guarded by pendingMutex
};
