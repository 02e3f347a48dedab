/*
 * Matches the tray's answers to whoever waits for them. Callers record a request in one of two
 * maps, page sessions or parked HTTP connections, and Dispatch later splits the tray's text, finds
 * the recorded action and lets it choose between a reply, the resume receiver and the dispatch
 * server. The reply methods take an entry out of its map under the mutex and write only after
 * releasing it, so whichever thread removes an entry is the one that answers it. The free
 * functions build the JSON envelope that page sessions receive, while HTTP waiters get the bare
 * payload.
 */
#include "tray/TrayAnswerDispatch.h"

#include <utility>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>

#include "common/CryptoHelper.h"
#include "common/StringConvert.h"
#include "common/VeloJsonWriter.h"

namespace {

using JsonWriter = CVeloJsonWriter<rapidjson::StringBuffer>;

// How much of a uuid a log line shows.
constexpr size_t kLoggedUuidLength = 64;

// The text before the first "#" and the text after it; without "#" both are
// the whole text.
std::pair<std::string, std::string> SplitAtHash(const std::string& text) {
  const size_t at = text.find('#');
  if (at == std::string::npos) return {text, text};
  // Only the first "#" splits: "finish#a#b" gives "finish" and "a#b", so the data may hold further
  // ones.
  return {text.substr(0, at), text.substr(at + 1)};
}

// A uuid as a log line may show it: printable ASCII only, bounded, since it
// comes from the tray.
std::string LoggedUuid(const std::string& uuid) {
  std::string shown;
  for (const char c : uuid) {
    // Tested before appending, so a uuid of exactly 64 bytes is shown whole and the 65th byte
    // brings the dots.
    if (shown.size() == kLoggedUuidLength) {
      shown += "...";
      break;
    }
    shown += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return shown;
}

void String(JsonWriter& writer, const std::string& text) {
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// {"uuid":...,"action":...,"result":{"success":flag, then what `value`
// writes}}.
template <class WriteValue>
std::string PageReply(const std::string& uuid, const std::string& action, bool success,
                      WriteValue value) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("uuid");
  String(writer, uuid);
  writer.Key("action");
  String(writer, action);
  writer.Key("result");
  writer.StartObject();
  writer.Key("success");
  writer.Bool(success);
  // Runs while "result" is still open, so the callback must write complete name and value pairs,
  // or nothing at all.
  value(writer);
  writer.EndObject();
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// The forwarded object: "uuid", then "data" (the data encrypted with the
// dispatch session's key, Base64) or "error":"invalid key".
std::string ForwardText(const std::string& uuid, const std::string& data,
                        CTrayDispatchForwarder* forwarder) {
  // Stays empty when there is no forwarder, the key is not valid or the encryption throws; the
  // emptiness alone later selects the "error" member.
  std::string encrypted;
  if (forwarder != nullptr) {
    try {
      const CryptoPP::RSA::PublicKey key = forwarder->GetPublicKey();
      if (ValidateRsaKey(key)) encrypted = Base64Encode(RsaEncrypt(data, key, false));
    } catch (const std::exception&) {
      encrypted.clear();
    }
  }
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("uuid");
  String(writer, uuid);
  if (!encrypted.empty()) {
    writer.Key("data");
    String(writer, encrypted);
  } else {
    writer.Key("error");
    writer.String("invalid key");
  }
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

std::string TrayPageValueReply(const std::string& uuid, const std::string& action,
                               const std::string& value) {
  return TrayPageValueReply(uuid, action, true, value);
}

std::string TrayPageValueReply(const std::string& uuid, const std::string& action, bool success,
                               const std::string& value) {
  // Capturing by reference is enough, because PageReply runs the callback before it returns.
  return PageReply(uuid, action, success, [&](JsonWriter& writer) {
    writer.Key("value");
    String(writer, value);
  });
}

std::string TrayPageFailureReply(const std::string& uuid, const std::string& action) {
  return PageReply(uuid, action, false, [](JsonWriter&) {});
}

std::string TrayPageResultReply(const std::string& uuid, const std::string& action, bool success,
                                int number) {
  return PageReply(uuid, action, success, [number](JsonWriter& writer) {
    // Success true with number 5 gives {"success":true,"value":5}; with 0 the result holds the
    // flag alone.
    if (number == 0) return;
    writer.Key("value");
    writer.Int(number);
  });
}

std::string TrayPageMemberReply(const std::string& uuid, const std::string& action, bool success,
                                const std::string& member, const std::string& value) {
  return PageReply(uuid, action, success, [&](JsonWriter& writer) {
    writer.Key("value");
    writer.StartObject();
    // The member name is written as a string in name position, directly after the object's start,
    // and the next string becomes its value.
    String(writer, member);
    String(writer, value);
    writer.EndObject();
  });
}

// Both sinks are called without a test for emptiness, so they must be callable. They run outside
// pendingMutex and possibly on several threads at once.
CTrayAnswerDispatch::CTrayAnswerDispatch(LogSink error, LogSink debug)
    : error_(std::move(error)), debug_(std::move(debug)) {}

CTrayAnswerDispatch::~CTrayAnswerDispatch() { EndAll(); }

// Sweeps both maps and counts what remains in the same pass. The caller must hold pendingMutex and
// keep `gone` alive beyond the lock, so that a page object's destructor does not run under the
// mutex.
bool CTrayAnswerDispatch::RoomForPage(std::vector<boost::shared_ptr<void>>& gone) {
  size_t waiting = 0;
  for (auto it = pendingRequests.begin(); it != pendingRequests.end();) {
    if (it->second.requester && it->second.requester->Gone()) {
      gone.push_back(std::move(it->second.requester));
      // erase returns the following entry, so the loop goes on without advancing the iterator
      // itself.
      it = pendingRequests.erase(it);
      continue;
    }
    // Adds one only for an entry with a requester; requests the session handles itself take no
    // place.
    waiting += it->second.requester != nullptr;
    ++it;
  }
  for (auto it = pendingHttp.begin(); it != pendingHttp.end();) {
    if (it->second.connection && it->second.connection->IsAnswered()) {
      gone.push_back(std::move(it->second.connection));
      it = pendingHttp.erase(it);
      continue;
    }
    ++waiting;
    ++it;
  }
  // The new page is not counted yet: with 31 waiting it becomes the 32nd, with 32 it is refused.
  return waiting < kMaxWaitingPages;
}

bool CTrayAnswerDispatch::AddPendingRequest(const std::wstring& uuid, const std::string& action,
                                            boost::shared_ptr<CTrayPageSession> requester) {
  // Kept for the comparison after the lock, since the next line moves the requester away.
  const CTrayPageSession* added = requester.get();
  PendingRequest entry{action, std::move(requester)};
  std::vector<boost::shared_ptr<void>> gone;
  {
    std::lock_guard<std::mutex> lock(pendingMutex);
    const auto found = pendingRequests.find(uuid);
    // Decided before the sweep, which may erase this very entry. Taking over a waiting page's uuid
    // adds no page, so the limit does not apply; an entry without requester does not count as
    // replaced here.
    const bool replaces = found != pendingRequests.end() && found->second.requester;
    if (added != nullptr && !replaces && !RoomForPage(gone)) return false;
    // The replaced entry comes out into `entry` and is answered after the
    // lock.
    std::swap(pendingRequests[uuid], entry);
  }
  // For a new uuid the swap left an empty entry here, so nobody is answered. The same requester
  // recorded again is still waiting and must not be told that it failed.
  if (entry.requester && entry.requester.get() != added)
    entry.requester->Reply(TrayPageFailureReply(WideToUtf8(uuid), entry.action));
  return true;
}

bool CTrayAnswerDispatch::AddPendingHttpRequest(const std::wstring& uuid, const std::string& action,
                                                boost::shared_ptr<CTrayParkedRequest> connection) {
  const CTrayParkedRequest* added = connection.get();
  PendingHttpRequest entry{action, std::move(connection)};
  std::vector<boost::shared_ptr<void>> gone;
  {
    std::lock_guard<std::mutex> lock(pendingMutex);
    // An existing uuid keeps the number of entries unchanged, so only a new one needs room.
    if (pendingHttp.count(uuid) == 0 && !RoomForPage(gone)) return false;
    std::swap(pendingHttp[uuid], entry);
  }
  if (entry.connection && entry.connection.get() != added) entry.connection->Fail();
  return true;
}

bool CTrayAnswerDispatch::ExistPendingHttpRequest(const std::string& uuid) {
  const std::wstring key = Utf8ToWide(uuid);
  std::lock_guard<std::mutex> lock(pendingMutex);
  return pendingHttp.count(key) != 0;
}

std::string CTrayAnswerDispatch::GetPendingAction(const std::string& uuid) {
  const std::wstring key = Utf8ToWide(uuid);
  std::lock_guard<std::mutex> lock(pendingMutex);
  // The HTTP map goes first, the same order in which ReplyPending looks for a waiter.
  if (const auto http = pendingHttp.find(key); http != pendingHttp.end()) return http->second.action;
  if (const auto request = pendingRequests.find(key); request != pendingRequests.end())
    return request->second.action;
  return {};
}

void CTrayAnswerDispatch::RemovePendingRequest(const std::wstring& uuid) {
  PendingRequest removed;
  {
    std::lock_guard<std::mutex> lock(pendingMutex);
    if (const auto found = pendingRequests.find(uuid); found != pendingRequests.end()) {
      removed = std::move(found->second);
      pendingRequests.erase(found);
    }
  }
  // Replies after the lock is gone, as Reply may lead back into this object. An entry without
  // requester disappears silently.
  if (removed.requester) removed.requester->Reply(TrayPageFailureReply(WideToUtf8(uuid), removed.action));
}

void CTrayAnswerDispatch::DropPendingRequest(const std::wstring& uuid) {
  // Declared before the lock and therefore destroyed after it, so the page session's last
  // reference is not released while the mutex is held. Swapping the two lines would undo that.
  PendingRequest removed;
  std::lock_guard<std::mutex> lock(pendingMutex);
  if (const auto found = pendingRequests.find(uuid); found != pendingRequests.end()) {
    removed = std::move(found->second);
    pendingRequests.erase(found);
  }
}

void CTrayAnswerDispatch::DropPendingHttpRequest(const std::wstring& uuid) {
  // Outlives the lock for the same reason as in DropPendingRequest.
  PendingHttpRequest removed;
  std::lock_guard<std::mutex> lock(pendingMutex);
  if (const auto found = pendingHttp.find(uuid); found != pendingHttp.end()) {
    removed = std::move(found->second);
    pendingHttp.erase(found);
  }
}

// Lookup and removal happen under one lock, so of two threads answering the same uuid only one
// gets true. *taken is left untouched on false.
bool CTrayAnswerDispatch::TakeRequester(const std::string& uuid, PendingRequest* taken) {
  const std::wstring key = Utf8ToWide(uuid);
  std::lock_guard<std::mutex> lock(pendingMutex);
  const auto found = pendingRequests.find(key);
  if (found == pendingRequests.end() || !found->second.requester) return false;
  *taken = std::move(found->second);
  pendingRequests.erase(found);
  return true;
}

bool CTrayAnswerDispatch::ReplyPending(const std::string& uuid, const std::string& payload) {
  const std::wstring key = Utf8ToWide(uuid);
  PendingHttpRequest http;
  {
    std::lock_guard<std::mutex> lock(pendingMutex);
    const auto found = pendingHttp.find(key);
    if (found != pendingHttp.end()) {
      // An HTTP entry without connection ends the search: it stays, and a request entry of the
      // same uuid is not tried.
      if (!found->second.connection) return false;
      http = std::move(found->second);
      pendingHttp.erase(found);
    }
  }
  if (http.connection) {
    // False when the page server's own bound ran out first.
    const bool answered = http.connection->Reply(200, payload);
    // The entry has already left the map, so a refused reply is reported as false and not tried
    // again.
    if (answered) LogAnswered(uuid, http.action, payload.size());
    return answered;
  }
  PendingRequest request;
  if (!TakeRequester(uuid, &request)) return false;
  request.requester->Reply(TrayPageValueReply(uuid, request.action, payload));
  LogAnswered(uuid, request.action, payload.size());
  return true;
}

bool CTrayAnswerDispatch::ReplyPendingSuccess(const std::string& uuid, bool success, int number) {
  PendingRequest request;
  if (!TakeRequester(uuid, &request)) return false;
  request.requester->Reply(TrayPageResultReply(uuid, request.action, success, number));
  LogAnswered(uuid, request.action, 0);
  return true;
}

bool CTrayAnswerDispatch::ReplyPendingMember(const std::string& uuid, bool success,
                                             const std::string& member, const std::string& value) {
  PendingRequest request;
  if (!TakeRequester(uuid, &request)) return false;
  request.requester->Reply(TrayPageMemberReply(uuid, request.action, success, member, value));
  LogAnswered(uuid, request.action, value.size());
  return true;
}

void CTrayAnswerDispatch::Dispatch(const std::string& message) {
  const size_t hash = message.find('#');
  if (hash == std::string::npos) {
    // The whole text would be the uuid and the payload at once; it is shown
    // by its length only.
    error_("tray answer dropped: no \"#\" (" + std::to_string(message.size()) + " bytes)");
    return;
  }
  // The uuid ends at the first "#": "u1#finish#x" gives uuid "u1" and payload "finish#x", which
  // the search branch splits once more.
  const std::string uuid = message.substr(0, hash);
  const std::string payload = message.substr(hash + 1);
  // A snapshot: another thread may remove the entry before the reply below. The reply methods
  // therefore look it up again and return false when it is gone.
  const std::string action = GetPendingAction(uuid);

  // Stays true in the branches that forward or hand over the answer, which write their own log
  // lines.
  bool answered = true;
  if (action == "getDownloadPath") {
    // An empty path counts as a failure and gives the page the flag alone.
    answered = payload.empty() ? ReplyPendingSuccess(uuid, false, 0)
                               : ReplyPendingMember(uuid, true, "path", payload);
  } else if (action == "openAskResumeDialog") {
    // "t7#yes" gives id "t7" and answer "yes"; without "#" both are the whole payload.
    const auto [transferId, answer] = SplitAtHash(payload);
    if (const auto receiver = GetTrayResumeReceiver()) {
      receiver->SetResumeDialogResult(transferId, Utf8ToWide(answer));
      LogAnswered(uuid, action, payload.size());
    } else {
      error_("tray answer " + LoggedUuid(uuid) + " " + action + ": no resume receiver");
    }
    // Done with or without a receiver, so the entry does not linger.
    RemovePendingRequest(Utf8ToWide(uuid));
  } else if (action == "fileSearchV1" || action == "fileSearchV2") {
    Forward(uuid, action, payload);
    const auto [state, data] = SplitAtHash(payload);
    // Other states are only forwarded and leave the entry in place, so later answers under this
    // uuid still find their action.
    if (state == "finish") {
      if (ExistPendingHttpRequest(uuid)) {
        ReplyPending(uuid, data);
      } else if (const auto forwarder = GetTrayDispatchForwarder(); forwarder && forwarder->HasSession()) {
        forwarder->RemoveExecuteCommand(uuid);
      }
    }
  } else if (action == "insertDirectoryMonitor") {
    // The entry is kept, so one monitor request can bring many answers.
    Forward(uuid, action, payload);
  } else if (payload == "true") {
    // An unknown uuid has an empty action and also ends up in these last branches, where no waiter
    // is found and the drop is logged.
    answered = ReplyPendingSuccess(uuid, true, 0);
  } else if (payload == "false") {
    answered = ReplyPendingSuccess(uuid, false, 0);
  } else {
    answered = ReplyPending(uuid, payload);
  }
  if (!answered)
    error_("tray answer dropped: uuid " + LoggedUuid(uuid) +
           (action.empty() ? std::string(" not waited for") : " " + action + " has no waiter") + " (" +
           std::to_string(payload.size()) + " bytes)");
}

void CTrayAnswerDispatch::Forward(const std::string& uuid, const std::string& action,
                                  const std::string& payload) {
  const boost::shared_ptr<CTrayDispatchForwarder> forwarder = GetTrayDispatchForwarder();
  // Only the part after the state goes out: for "finish#x" that is "x".
  const std::string text = ForwardText(uuid, SplitAtHash(payload).second, forwarder.get());
  if (forwarder && !forwarder->HasSession()) forwarder->Connect();
  // The session is asked for again because Connect may not have brought one.
  const bool sent = forwarder && forwarder->HasSession() && forwarder->Write(text);
  error_("tray answer " + LoggedUuid(uuid) + " " + action + " (" + std::to_string(payload.size()) +
         " bytes) " + (sent ? "forwarded" : "not forwarded: no dispatch session"));
}

void CTrayAnswerDispatch::LogAnswered(const std::string& uuid, const std::string& action,
                                      size_t length) {
  debug_("tray answer " + LoggedUuid(uuid) + " " + action + " (" + std::to_string(length) +
         " bytes) answered");
}

void CTrayAnswerDispatch::EndAll() {
  std::map<std::wstring, PendingRequest> requests;
  std::map<std::wstring, PendingHttpRequest> http;
  {
    // Swapping empties both maps in one step, and the waiters are answered from the local copies.
    // A second call, such as the destructor's, finds only what was recorded since.
    std::lock_guard<std::mutex> lock(pendingMutex);
    requests.swap(pendingRequests);
    http.swap(pendingHttp);
  }
  for (const auto& [uuid, entry] : requests)
    if (entry.requester) entry.requester->Reply(TrayPageFailureReply(WideToUtf8(uuid), entry.action));
  for (const auto& [uuid, entry] : http)
    if (entry.connection) entry.connection->Fail();
}
