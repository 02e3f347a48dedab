#include "remote/WebsocketSailsClient.h"

#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/make_shared.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/CryptoHelper.h"
#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "common/UuidHelper.h"
#include "common/VeloLog.h"
#include "common/VeloSingleton.h"
#include "remote/WebsocketSailsClientSession.h"
#include "service/ComponentLog.h"
#include "service/VelosvcConfig.h"
#include "tray/VelotrayManager.h"

std::atomic<bool> SailsClientStopping{false};

namespace {

constexpr int kConnectPolls = 5;
constexpr auto kConnectPollWait = std::chrono::milliseconds(500);
// While there is no open link the sync thread tries again every second.
constexpr int kUnlinkedInterval = 1000;
// Syncs sent and not acknowledged above which the link counts as lost.
constexpr int kMaxUnansweredSyncs = 5;
constexpr auto kPopupFirstWait = std::chrono::seconds(3);
constexpr auto kPopupRetryWait = std::chrono::milliseconds(500);
constexpr char kAgentOs[] = "Windows";
constexpr char kAgentVersion[] = "2.4.5.550";

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Whether the pop-up has anything to show in the pairing state as it is:
// a pairing code only while unpaired with a code, the disconnect notice only
// while paired; the registered notice always.
bool PopupHasWork(eTaskBarFrameType type, CVelosvcConfig& config) {
  if (type == kTaskBarFrameNumber) return config.GetUniqueId().empty() && !config.GetDeviceId().empty();
  if (type == kTaskBarFrameDisconnected) return !config.GetUniqueId().empty();
  return type == kTaskBarFrameRegistered;
}

void Member(JsonWriter& writer, const char* name, const std::string& value) {
  writer.Key(name);
  writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

template <class Fill>
std::string JsonObject(Fill fill) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  fill(writer);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string MacAddressText() { return WideToUtf8(GetMacAddressByIp(GetLocalIpAddress())); }

// The paired id, else the MAC address.
std::string Channel(const VelosvcSettings& settings) {
  return settings.uniqueId.empty() ? MacAddressText() : settings.uniqueId;
}

// TLS 1.2 or later, the server checked as every https peer of the service:
// the system's authorities plus the configured bundle (the name is checked
// by the session against the URL's host).
boost::asio::ssl::context DispatchTlsContext() {
  namespace ssl = boost::asio::ssl;
  ssl::context tls(ssl::context::tls_client);
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  const CVelosvcConfig::TlsSettings configured = CVelosvcConfig::ConfiguredTls();
  if (!configured.verifyPeer) {
    tls.set_verify_mode(ssl::verify_none);
    return tls;
  }
  boost::system::error_code ec;
  tls.set_default_verify_paths(ec);
  if (!configured.caBundle.empty()) {
    tls.load_verify_file(configured.caBundle, ec);
    if (ec) {
      CVeloLog log;
      log.WriteA(CVeloLog::kLine, "dispatch TLS bundle not loaded: " + configured.caBundle + " - " +
                                      ec.message() + "\r\n");
    }
  }
  tls.set_verify_mode(ssl::verify_peer);
  return tls;
}

}  // namespace

boost::shared_ptr<CWebsocketSailsClient> CWebsocketSailsClient::GetInstance() {
  bool created = false;
  boost::shared_ptr<CWebsocketSailsClient> instance = CVeloSingleton<CWebsocketSailsClient>::Get(&created);
  if (created) WriteComponentLog(L"CWebsocketSailsClient::GetInstance created\r\n");
  return instance;
}

bool CWebsocketSailsClient::HasInstance() {
  return static_cast<bool>(CVeloSingleton<CWebsocketSailsClient>::Current());
}

void CWebsocketSailsClient::ReleaseInstance() {
  if (const boost::shared_ptr<CWebsocketSailsClient> released = CVeloSingleton<CWebsocketSailsClient>::Release())
    released->Stop();
}

CWebsocketSailsClient::CWebsocketSailsClient() = default;

CWebsocketSailsClient::~CWebsocketSailsClient() { Stop(); }

boost::shared_ptr<CWebsocketSailsClientSession> CWebsocketSailsClient::Session() {
  std::lock_guard<std::mutex> lock(sessionMutex_);
  return session_;
}

void CWebsocketSailsClient::SetSession(boost::shared_ptr<CWebsocketSailsClientSession> session) {
  std::lock_guard<std::mutex> lock(sessionMutex_);
  session_ = std::move(session);
}

void CWebsocketSailsClient::DropSession(const boost::shared_ptr<CWebsocketSailsClientSession>& expected) {
  std::lock_guard<std::mutex> lock(sessionMutex_);
  if (session_ == expected) session_.reset();
}

bool CWebsocketSailsClient::Connect() {
  std::lock_guard<std::mutex> lock(connectMutex_);
  if (SailsClientStopping || IsStopped()) return false;
  url_ = CVelosvcConfig::GetInstance()->GetHost();
  if (url_.empty()) return false;
  if (const auto current = Session()) {
    const bool open = current->IsOpen();
    // A registered link needs nothing; one waiting for "40" is left alone.
    if (open && (current->IsRegistered() || !current->IsConnected())) return false;
    // Nor is one still being made: replacing it would start the slow
    // server's handshake over at every round.
    if (!open && current->IsLinking()) return false;
    // Connected only after the call that made it had stopped polling, so
    // nobody registered it: the caller registers it now (the sync thread
    // already runs: that call started it).
    if (open && !current->IsRegistrationSent()) return true;
    // Connected but not registered: the session is replaced, and closed so
    // that the server does not keep a second socket of this agent.
    if (open) current->Close();
    current->StopIo();
    DropSession(current);
  }
  ResetSyncCount();
  JoinSessionThreads(false);
  // The session is made and stored here, before its thread runs it: the
  // next round then sees it being linked, however long its thread takes to
  // start (else it would make a second session beside it), and a stop
  // after this call finds it.
  boost::shared_ptr<CWebsocketSailsClientSession> made;
  try {
    made = boost::make_shared<CWebsocketSailsClientSession>(DispatchTlsContext());
  } catch (const std::exception& e) {
    CVeloLog log;
    log.WriteA(CVeloLog::kLine, std::string("dispatch session not made: ") + e.what() + "\r\n");
    return false;
  }
  made->SetOwner(weak_from_this());
  SetSession(made);
  {
    auto done = boost::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> threadsLock(sessionThreadsMutex_);
    sessionThreads_.push_back({std::thread(&CWebsocketSailsClient::SessionThread, this, made, url_, done), done});
  }
  bool connected = false;
  for (int poll = 0; poll < kConnectPolls && !connected; ++poll) {
    const auto current = Session();
    if (current && current->IsConnected()) {
      connected = true;
      break;
    }
    // The stop ends the polls early.
    std::unique_lock<std::mutex> waitLock(popupWaitMutex_);
    popupWait_.wait_for(waitLock, kConnectPollWait, [this] { return IsStopped(); });
    if (IsStopped()) return false;
  }
  if (!connected) {
    const auto current = Session();
    connected = current && current->IsConnected();
  }
  // Started even when the session did not connect in time: a server that
  // answers late or not yet is then taken up by the sync thread's rounds,
  // where otherwise nothing would link the agent until its next start.
  StartSyncThread();
  return connected;
}

void CWebsocketSailsClient::StartSyncThread() {
  std::lock_guard<std::mutex> syncLock(syncThreadMutex_);
  if (!syncThreadStarted_ && !IsStopped()) {
    syncThreadStarted_ = true;
    syncThread_ = std::thread(&CWebsocketSailsClient::SyncThread, this);
  }
}

bool CWebsocketSailsClient::ConnectAndRegister() {
  std::unique_lock<std::mutex> round(syncWaitMutex_);
  return Connect() && SendConnect();
}

void CWebsocketSailsClient::SessionThread(boost::shared_ptr<CWebsocketSailsClientSession> session, std::string url,
                                          boost::shared_ptr<std::atomic<bool>> done) {
  try {
    if (!IsStopped()) session->Run(url);
    session->RunIo();
  } catch (const std::exception& e) {
    CVeloLog log;
    log.WriteA(CVeloLog::kLine, std::string("dispatch session thread ended: ") + e.what() + "\r\n");
  }
  DropSession(session);
  *done = true;
}

void CWebsocketSailsClient::JoinSessionThreads(bool all) {
  std::vector<SessionThreadEntry> ended;
  {
    std::lock_guard<std::mutex> lock(sessionThreadsMutex_);
    for (auto it = sessionThreads_.begin(); it != sessionThreads_.end();) {
      if (all || *it->done) {
        ended.push_back(std::move(*it));
        it = sessionThreads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (SessionThreadEntry& entry : ended)
    if (entry.thread.joinable()) entry.thread.join();
}

void CWebsocketSailsClient::SyncThread() {
  int interval = GetPingInterval();
  while (!IsStopped()) {
    std::unique_lock<std::mutex> lock(syncWaitMutex_);
    {
      const auto current = Session();
      // A session on which no registration was tried (one that connected
      // after its connect gave up) is registered at the next short round,
      // not after a whole ping interval, during which it sends nothing and
      // the server may drop it.
      if (!current || !current->IsOpen() || !current->IsRegistrationSent()) interval = kUnlinkedInterval;
    }
    syncWait_.wait_for(lock, std::chrono::milliseconds(interval), [this] { return syncWake_ || IsStopped(); });
    syncWake_ = false;
    if (IsStopped()) break;
    const auto current = Session();
    if (current && current->IsOpen() && current->IsRegistered() && current->IsConnected()) {
      if (GetSyncCount() > kMaxUnansweredSyncs) {
        current->Close();
        current->StopIo();
        ShowTrayPopup(kTaskBarFrameDisconnected);
      } else {
        const auto settings = CVelosvcConfig::GetInstance()->Settings();
        const std::string sync = JsonObject([&](JsonWriter& writer) {
          Member(writer, "channel", Channel(*settings));
          Member(writer, "deviceId", settings->uniqueId);
          Member(writer, "event", "websocket_sync");
        });
        if (Write(sync)) IncrementSyncCount();
        interval = GetPingInterval();
      }
    } else if (Connect()) {
      SendConnect();
    } else {
      interval = kUnlinkedInterval;
    }
  }
}

bool CWebsocketSailsClient::SendConnect() {
  CryptoPP::RSA::PrivateKey privateKey;
  CryptoPP::RSA::PublicKey publicKey;
  try {
    if (!GenerateRsaKeyPair(privateKey, publicKey)) return false;
  } catch (const std::exception&) {
    return false;
  }
  const auto settings = CVelosvcConfig::GetInstance()->Settings();
  const std::string ip = WideToUtf8(GetLocalIpAddress());
  const auto ports = CVelotrayManager::GetLocalServerPorts();
  const auto port = settings->useSsl ? ports.second : ports.first;
  const std::string text = JsonObject([&](JsonWriter& writer) {
    Member(writer, "channel", Channel(*settings));
    Member(writer, "deviceId", settings->uniqueId);
    Member(writer, "host", settings->host);
    Member(writer, "ip", ip);
    Member(writer, "port", port);
    Member(writer, "macAddress", WideToUtf8(GetMacAddressByIp(Utf8ToWide(ip))));
    Member(writer, "orig_path", WideToUtf8(settings->orig_path));
    Member(writer, "dest_path", WideToUtf8(settings->dest_path));
    Member(writer, "os", kAgentOs);
    Member(writer, "hostName", boost::asio::ip::host_name());
    Member(writer, "processor", GetCpuBrandString());
    writer.Key("platform64Bit");
    writer.Bool(sizeof(void*) == 8);
    writer.Key("ssl");
    writer.Bool(settings->useSsl);
    Member(writer, "agent_version", kAgentVersion);
    Member(writer, "event", "websocket_connect");
    Member(writer, "key", KeyToBase64(publicKey));
  });
  {
    CVeloLog log;
    log.WriteA(CVeloLog::kLine, text + " \r\n");
  }
  return WriteWithNewKey(text, privateKey);
}

bool CWebsocketSailsClient::Write(const std::string& json) {
  auto current = Session();
  if (!current) {
    Connect();
    current = Session();
  }
  return current && current->Write(json);
}

bool CWebsocketSailsClient::WriteWithNewKey(const std::string& json, const CryptoPP::RSA::PrivateKey& key) {
  auto current = Session();
  if (!current) {
    Connect();
    current = Session();
  }
  if (!current) return false;
  std::lock_guard<std::mutex> lock(registrationKeyMutex_);
  // A new session has no key of its own: the last registration's key,
  // which the server may still encrypt with, goes on to it and so stays
  // the previous key.
  if (registeredOnce_) current->TakeOverKey(registrationKey_);
  if (!current->WriteWithNewKey(json, key)) return false;
  registrationKey_ = key;
  registeredOnce_ = true;
  return true;
}

bool CWebsocketSailsClient::WriteAwaitingAck(const std::string& json, const std::string& uuid,
                                             boost::shared_ptr<CTrayParkedRequest> request) {
  auto current = Session();
  if (!current) {
    Connect();
    current = Session();
  }
  return current && current->WriteAwaitingAck(json, uuid, std::move(request));
}

CryptoPP::RSA::PublicKey CWebsocketSailsClient::GetPublicKey() {
  if (const auto current = Session()) return current->GetServerPublicKey();
  return {};
}

bool CWebsocketSailsClient::SendDisconnect(boost::shared_ptr<CTrayParkedRequest> request, bool& reply) {
  const auto settings = CVelosvcConfig::GetInstance()->Settings();
  if (settings->uniqueId.empty()) return true;
  const std::string uuid = CreateUuidA();
  const std::string text = JsonObject([&](JsonWriter& writer) {
    Member(writer, "uuid", uuid);
    Member(writer, "channel", settings->uniqueId);
    Member(writer, "deviceId", settings->uniqueId);
    Member(writer, "event", "disconnect");
  });
  {
    CVeloLog log;
    log.WriteA(CVeloLog::kLine, text + " \r\n");
  }
  if (!WriteAwaitingAck(text, uuid, std::move(request))) return false;
  reply = false;
  return true;
}

bool CWebsocketSailsClient::SendCancelRegister(boost::shared_ptr<CTrayParkedRequest> request, bool& reply) {
  const std::string uuid = CreateUuidA();
  const std::string text = JsonObject([&](JsonWriter& writer) {
    Member(writer, "uuid", uuid);
    Member(writer, "channel", MacAddressText());
    Member(writer, "event", "cancelRegister");
  });
  if (!WriteAwaitingAck(text, uuid, std::move(request))) return false;
  reply = false;
  return true;
}

bool CWebsocketSailsClient::SendNewFile(const std::string& scheduleId) {
  const auto settings = CVelosvcConfig::GetInstance()->Settings();
  const std::string text = JsonObject([&](JsonWriter& writer) {
    Member(writer, "uuid", CreateUuidA());
    Member(writer, "channel", settings->uniqueId);
    Member(writer, "scheduleId", scheduleId);
    Member(writer, "event", "newfile");
  });
  if (!Session()) Connect();
  const auto current = Session();
  return current && current->Write(text);
}

void CWebsocketSailsClient::ForgetPendingReply(const boost::shared_ptr<CTrayParkedRequest>& request) {
  if (const auto current = Session()) current->ForgetPendingReply(request);
}

void CWebsocketSailsClient::ShowTrayPopup(eTaskBarFrameType type) {
  std::lock_guard<std::mutex> lock(popupMutex_);
  // A pop-up with nothing to show leaves the pending one alone: it would
  // cancel it and then show nothing. The pairing code's pop-up that the
  // server's answer queued, run after a "register" command had paired the
  // PC, so took the tray's registered notice away. Looked at under the lock:
  // the pairing state is set before the pop-up that follows it is asked for.
  if (!PopupHasWork(type, *CVelosvcConfig::GetInstance())) return;
  if (popupWorker_.joinable()) {
    SetPopupCancelled(true);
    popupWorker_.join();
  }
  if (IsStopped()) return;
  SetPopupCancelled(false);
  popupWorker_ = std::thread(&CWebsocketSailsClient::TrayPopupWorker, this, type);
}

void CWebsocketSailsClient::PostTrayWork(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(trayWorkMutex_);
  if (IsStopped()) return;
  trayWork_.push_back(std::move(work));
  if (!trayWorkThread_.joinable()) trayWorkThread_ = std::thread(&CWebsocketSailsClient::TrayWorkThread, this);
  trayWorkPosted_.notify_all();
}

void CWebsocketSailsClient::TrayWorkThread() {
  std::unique_lock<std::mutex> lock(trayWorkMutex_);
  for (;;) {
    trayWorkPosted_.wait(lock, [this] { return !trayWork_.empty() || IsStopped(); });
    if (IsStopped()) return;
    std::function<void()> work = std::move(trayWork_.front());
    trayWork_.pop_front();
    lock.unlock();
    try {
      work();
    } catch (const std::exception& e) {
      CVeloLog log;
      log.WriteA(CVeloLog::kLine, std::string("dispatch tray notice failed: ") + e.what() + "\r\n");
    }
    lock.lock();
  }
}

bool CWebsocketSailsClient::PopupWait(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(popupWaitMutex_);
  return popupWait_.wait_for(lock, wait, [this] { return IsPopupCancelled() || IsStopped(); });
}

void CWebsocketSailsClient::TrayPopupWorker(eTaskBarFrameType type) {
  if (type != kTaskBarFrameNumber) PopupWait(kPopupFirstWait);
  const boost::shared_ptr<CVelosvcConfig> config = CVelosvcConfig::GetInstance();
  const std::wstring userName = config->GetUserName();
  while (!IsStopped() && !IsPopupCancelled()) {
    // The pairing state may have changed while the worker waited.
    if (!PopupHasWork(type, *config)) return;
    bool ok = false;
    if (type == kTaskBarFrameRegistered) {
      ok = CVelotrayManager::GetInstance()->ShowRegistered(userName, config->GetCommandUrl());
    } else if (type == kTaskBarFrameNumber) {
      ok = CVelotrayManager::GetInstance()->ShowNumberFrame(userName, config->GetCommandUrl(),
                                                            Utf8ToWide(config->GetDeviceId()), true);
    } else {
      ok = CVelotrayManager::GetInstance()->ShowDisconnectServer(userName);
    }
    if (ok) return;
    PopupWait(kPopupRetryWait);
  }
}

void CWebsocketSailsClient::Stop() {
  SetStopFlag();
  // A Connect under way ends its polls at the flag; after it none starts a
  // session thread any more.
  { std::lock_guard<std::mutex> lock(connectMutex_); }
  std::thread sync;
  {
    // Moved out first: the sync thread's Connect takes this lock too.
    std::lock_guard<std::mutex> lock(syncThreadMutex_);
    sync = std::move(syncThread_);
  }
  if (sync.joinable()) sync.join();
  if (const auto current = Session()) {
    current->Close();
    current->StopIo();
  }
  std::thread trayWork;
  {
    std::lock_guard<std::mutex> lock(trayWorkMutex_);
    trayWork = std::move(trayWorkThread_);
    trayWork_.clear();
  }
  trayWorkPosted_.notify_all();
  if (trayWork.joinable()) trayWork.join();
  {
    std::lock_guard<std::mutex> lock(popupMutex_);
    if (popupWorker_.joinable()) popupWorker_.join();
  }
  JoinSessionThreads(true);
}

void CWebsocketSailsClient::SetPingInterval(int milliseconds) {
  boost::unique_lock<boost::shared_mutex> lock(pingIntervalMutex_);
  pingInterval_ = milliseconds;
}

int CWebsocketSailsClient::GetPingInterval() {
  boost::shared_lock<boost::shared_mutex> lock(pingIntervalMutex_);
  return pingInterval_;
}

void CWebsocketSailsClient::WakeSyncThread() {
  syncWake_ = true;
  syncWait_.notify_all();
}

void CWebsocketSailsClient::IncrementSyncCount() {
  boost::unique_lock<boost::shared_mutex> lock(syncCountMutex_);
  ++syncCount_;
}

void CWebsocketSailsClient::DecrementSyncCount() {
  boost::unique_lock<boost::shared_mutex> lock(syncCountMutex_);
  --syncCount_;
}

void CWebsocketSailsClient::ResetSyncCount() {
  boost::unique_lock<boost::shared_mutex> lock(syncCountMutex_);
  syncCount_ = 0;
}

int CWebsocketSailsClient::GetSyncCount() {
  boost::shared_lock<boost::shared_mutex> lock(syncCountMutex_);
  return syncCount_;
}

void CWebsocketSailsClient::SetStopFlag() {
  {
    boost::unique_lock<boost::shared_mutex> lock(stopMutex_);
    stopped_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(popupWaitMutex_);
  }
  popupWait_.notify_all();
  {
    std::lock_guard<std::mutex> lock(syncWaitMutex_);
  }
  syncWait_.notify_all();
}

bool CWebsocketSailsClient::IsStopped() {
  boost::shared_lock<boost::shared_mutex> lock(stopMutex_);
  return stopped_;
}

void CWebsocketSailsClient::SetPopupCancelled(bool cancelled) {
  {
    boost::unique_lock<boost::shared_mutex> lock(popupCancelMutex_);
    popupCancelled_ = cancelled;
  }
  if (cancelled) {
    { std::lock_guard<std::mutex> lock(popupWaitMutex_); }
    popupWait_.notify_all();
  }
}

bool CWebsocketSailsClient::IsPopupCancelled() {
  boost::shared_lock<boost::shared_mutex> lock(popupCancelMutex_);
  return popupCancelled_;
}
