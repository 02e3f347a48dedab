// What the dispatch session does with each received message: the open
// packet's ping interval, "40", acknowledgements (registration answers and
// the relay of acknowledged notices to their waiting requests) and the
// encrypted commands.
#include <boost/make_shared.hpp>

#include "common/BoundedJson.h"
#include "common/CryptoHelper.h"
#include "common/JsonValue.h"
#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "common/VeloLog.h"
#include "remote/ExecuteCommandThread.h"
#include "remote/SailsFrame.h"
#include "remote/WebsocketSailsClient.h"
#include "remote/WebsocketSailsClientSession.h"
#include "service/VelosvcConfig.h"
#include "tray/TrayParkedRequest.h"
#include "tray/VelotrayManager.h"

namespace {

// Command members that never reach a log in the clear.
const std::vector<std::string> kCommandSecrets = {"nPass", "password", "info"};
const std::vector<std::string> kAnswerSecrets = {"veri_key"};

void LogError(const std::string& text) {
  CVeloLog log;
  log.WriteA(CVeloLog::kLine, text);
}

bool HasMember(const rapidjson::Value& object, const char* name) {
  return object.IsObject() && object.HasMember(name);
}

bool KeyIsEmpty(const CryptoPP::RSA::PrivateKey& key) { return key.GetModulus().IsZero(); }

}  // namespace

bool CWebsocketSailsClientSession::HandleMessage(const std::string& text) {
  SailsFrame frame = ParseSailsFrame(text);
  switch (frame.kind) {
    case SailsFrameKind::kOpen:
      // A missing or unusable interval keeps the last one.
      if (const int interval = OpenPacketPingInterval(frame.json); interval > 0)
        if (const auto client = owner_.lock()) client->SetPingInterval(interval);
      return true;
    case SailsFrameKind::kAck:
      HandleAcknowledgements(frame.json, text);
      return true;
    case SailsFrameKind::kEvent:
      return HandleEvent(frame.json, text);
    case SailsFrameKind::kConnect:
      SetConnected(true);
      return true;
    case SailsFrameKind::kIgnored:
      return true;
  }
  return true;
}

void CWebsocketSailsClientSession::HandleAcknowledgements(const rapidjson::Value& acknowledgements,
                                                          const std::string& text) {
  for (const rapidjson::Value* body : SuccessfulAckBodies(acknowledgements)) {
    if (HasMember(*body, "success") && JsonValueToBool(JsonMember(*body, "success"), false)) {
      SetRegistered(true);
      if (body->HasMember("uuid"))
        RelayReply(*body);
      else
        HandleRegistrationAnswer(*body, text);
    } else if (body->HasMember("uuid")) {
      RelayReply(*body);
    }
  }
}

void CWebsocketSailsClientSession::RelayReply(const rapidjson::Value& body) {
  const std::string uuid = JsonValueToString(JsonMember(body, "uuid"), "");
  boost::shared_ptr<CTrayParkedRequest> request;
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    const auto found = pendingReplies_.find(uuid);
    if (found == pendingReplies_.end()) return;
    request = found->second;
    pendingReplies_.erase(found);
  }
  if (request) request->Reply(200, JsonValueToString(JsonMember(body, "value"), ""));
}

void CWebsocketSailsClientSession::HandleRegistrationAnswer(const rapidjson::Value& body,
                                                            const std::string& text) {
  LogError("430" + MaskJsonMembers(text.substr(3), kAnswerSecrets) + "\r\n");
  const boost::shared_ptr<CVelosvcConfig> config = CVelosvcConfig::GetInstance();
  const boost::shared_ptr<CWebsocketSailsClient> client = owner_.lock();
  const std::wstring userName = config->GetUserName();

  std::string previousId = config->GetUniqueId();
  const std::string uniqueId = JsonValueToString(JsonMember(body, "uniqueId"), "");
  if (!uniqueId.empty()) {
    if (uniqueId != config->GetUniqueId()) config->SetUniqueId(uniqueId);
    config->SetCommandUrl(JsonValueToWString(JsonMember(body, "url"), L""));
    previousId = config->GetUniqueId();
  }
  const std::string uniqueCode = JsonValueToString(JsonMember(body, "uniqueCode"), "");
  if (!previousId.empty() && previousId == uniqueId) {
    if (client) client->PostTrayWork([self = client.get()] { self->ShowTrayPopup(kTaskBarFrameRegistered); });
  } else if (uniqueId.empty() && !uniqueCode.empty()) {
    // The server asks for pairing, also when this PC was paired before.
    config->SetUniqueId("");
    config->SetDeviceId(uniqueCode);
    const std::wstring url = JsonValueToWString(JsonMember(body, "url"), L"");
    config->SetCommandUrl(url);
    // Any number frame shown is taken down before the new code is shown.
    if (client)
      client->PostTrayWork([self = client.get(), userName, url, code = Utf8ToWide(uniqueCode)] {
        CVelotrayManager::GetInstance()->ShowNumberFrame(userName, url, code, false);
        self->ShowTrayPopup(kTaskBarFrameNumber);
      });
  }
  if (body.HasMember("key")) {
    // A key that does not load is logged; the members after it still count.
    try {
      const CryptoPP::RSA::PublicKey key =
          LoadPublicKeyFromBase64(JsonValueToString(JsonMember(body, "key"), ""));
      boost::unique_lock<boost::shared_mutex> lock(serverKeyMutex_);
      serverKey_.SetModulus(key.GetModulus());
      serverKey_.SetPublicExponent(key.GetPublicExponent());
    } catch (const std::exception& e) {
      LogError(std::string("dispatch server key not loaded: ") + e.what() + "\r\n");
    }
  }
  if (JsonValueToString(JsonMember(body, "event"), "") == "websocket_sync" && client)
    client->DecrementSyncCount();
  if (body.HasMember("veri_key")) {
    std::string verifyKey;
    {
      boost::unique_lock<boost::shared_mutex> lock(config->verifyKeyMutex);
      config->verifyKey = JsonValueToString(JsonMember(body, "veri_key"), "");
      verifyKey = config->verifyKey;
    }
    if (client)
      client->PostTrayWork(
          [userName, verifyKey] { CVelotrayManager::GetInstance()->SendVerifyKey(userName, verifyKey); });
  }
  if (body.HasMember("veri_url")) {
    boost::unique_lock<boost::shared_mutex> lock(config->verifyUrlMutex);
    config->verifyUrl = JsonValueToWString(JsonMember(body, "veri_url"), L"");
  }
}

bool CWebsocketSailsClientSession::HandleEvent(const rapidjson::Value& event, const std::string& text) {
  std::string channel = CVelosvcConfig::GetInstance()->GetUniqueId();
  if (channel.empty()) channel = WideToUtf8(GetMacAddressByIp(GetLocalIpAddress()));
  if (event.Size() < 2 || JsonValueToString(event[0], "") != channel) return true;
  const rapidjson::Value& payload = event[1];
  if (!payload.IsObject() || !payload.HasMember("data")) {
    LogError("42" + MaskJsonMembers(text.substr(2), kCommandSecrets) + "\r\n");
    return true;
  }
  const std::string data = JsonValueToString(JsonMember(payload, "data"), "");
  if (data.empty()) return true;
  bool failed = false;
  const std::wstring plaintext = DecryptData(data, failed);
  if (failed) {
    DropLink();
    return false;
  }
  if (!plaintext.empty()) TakeCommand(plaintext);
  return true;
}

void CWebsocketSailsClientSession::TakeCommand(const std::wstring& plaintext) {
  const std::string utf8 = WideToUtf8(plaintext);
  {
    CVeloLog log;
    log.Write(CVeloLog::kError, CVeloLog::kLine, Utf8ToWide(MaskJsonMembers(utf8, kCommandSecrets)) + L"\r\n");
  }
  WJsonDocument command;
  if (!ParseBoundedWJson(plaintext, command) || !command.IsObject()) return;
  const std::string uuid = WJsonValueToString(WJsonMember(command, L"uuid"), "");
  if (uuid.empty()) return;
  std::lock_guard<std::mutex> lock(commandMutex_);
  if (commands_.count(uuid) != 0) return;  // a repeated command
  const auto thread =
      boost::make_shared<CExecuteCommandThread>(CVelosvcConfig::GetInstance()->GetUserName(), command);
  boost::weak_ptr<CWebsocketSailsClientSession> weak = shared_from_this();
  thread->SetFinishCallback([weak](const std::string& finished) {
    if (const auto session = weak.lock()) session->RemoveExecuteCommand(finished);
  });
  commands_[uuid] = thread;
  try {
    thread->Start();
  } catch (const boost::thread_resource_error& e) {
    // No thread for it: the command is dropped, so the same uuid can come again.
    commands_.erase(uuid);
    LogError(std::string("executeCommand no thread: ") + e.what() + "\r\n");
  }
}

std::wstring CWebsocketSailsClientSession::DecryptData(const std::string& base64, bool& failed) const {
  const std::string cipher = Base64Decode(base64);
  boost::shared_lock<boost::shared_mutex> lock(keyMutex_);
  for (const CryptoPP::RSA::PrivateKey* key : {&currentKey_, &previousKey_}) {
    failed = false;
    if (KeyIsEmpty(*key)) {
      failed = true;
      continue;
    }
    std::string plain;
    try {
      plain = RsaDecrypt(cipher, *key, false, failed);
    } catch (const std::exception&) {
      failed = true;
    }
    if (!failed) return Utf8ToWide(plain);
  }
  failed = true;
  return {};
}

void CWebsocketSailsClientSession::InstallPrivateKey(const CryptoPP::RSA::PrivateKey& key) {
  boost::unique_lock<boost::shared_mutex> lock(keyMutex_);
  previousKey_ = currentKey_;
  currentKey_ = key;
}

void CWebsocketSailsClientSession::TakeOverKey(const CryptoPP::RSA::PrivateKey& key) {
  boost::unique_lock<boost::shared_mutex> lock(keyMutex_);
  if (KeyIsEmpty(currentKey_)) currentKey_ = key;
}

CryptoPP::RSA::PublicKey CWebsocketSailsClientSession::GetServerPublicKey() const {
  boost::shared_lock<boost::shared_mutex> lock(serverKeyMutex_);
  return serverKey_;
}

void CWebsocketSailsClientSession::DropLink() {
  SetRegistered(false);
  SetConnected(false);
  if (const boost::shared_ptr<CWebsocketSailsClient> client = owner_.lock()) {
    client->WakeSyncThread();
    client->PostTrayWork([self = client.get()] { self->ShowTrayPopup(kTaskBarFrameDisconnected); });
  }
}

void CWebsocketSailsClientSession::RemoveExecuteCommand(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(commandMutex_);
  commands_.erase(uuid);
}

void CWebsocketSailsClientSession::RemoveFinishedCommands() {
  std::lock_guard<std::mutex> lock(commandMutex_);
  for (auto it = commands_.begin(); it != commands_.end();)
    it = it->second->IsHandedToTray() ? commands_.erase(it) : std::next(it);
}

bool CWebsocketSailsClientSession::HasCommand(const std::string& uuid) const {
  std::lock_guard<std::mutex> lock(commandMutex_);
  return commands_.count(uuid) != 0;
}

size_t CWebsocketSailsClientSession::CommandCount() const {
  std::lock_guard<std::mutex> lock(commandMutex_);
  return commands_.size();
}
