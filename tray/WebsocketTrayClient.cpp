#include "tray/WebsocketTrayClient.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>

#include "common/StringConvert.h"
#include "common/VeloJsonWriter.h"
#include "common/VeloLog.h"
#include "common/VeloSingleton.h"
#include "service/ComponentLog.h"
#include "service/VelosvcConfig.h"
#include "tray/TrayIdentity.h"
#include "tray/VelotrayManager.h"
#include "tray/WebsocketTrayClientSession.h"

std::atomic<bool> TrayClientStopping{false};

namespace asio = boost::asio;

namespace {

// How long a session thread that was told to end may take before its I/O
// context is stopped under it.
constexpr auto kSessionThreadEndWait = boost::chrono::seconds(3);

std::chrono::milliseconds ExchangeTimeout() {
  return std::chrono::milliseconds(CVelosvcConfig::GetInstance()->trayExchangeTimeoutMs.load());
}

// {"action":"getVerifyKey","verifyKey":<key>}
std::string VerifyKeyRequest(const std::string& key) {
  rapidjson::StringBuffer buffer;
  CVeloJsonWriter<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("action");
  writer.String("getVerifyKey");
  writer.Key("verifyKey");
  writer.String(key.data(), static_cast<rapidjson::SizeType>(key.size()));
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

boost::shared_ptr<CWebsocketTrayClient> CWebsocketTrayClient::GetInstance() {
  bool created = false;
  boost::shared_ptr<CWebsocketTrayClient> client = CVeloSingleton<CWebsocketTrayClient>::Get(&created);
  if (created) WriteComponentLog(L"CWebsocketTrayClient::GetInstance created\r\n");
  return client;
}

CWebsocketTrayClient::~CWebsocketTrayClient() { JoinSessionThreads(); }

bool CWebsocketTrayClient::HasInstance() {
  return static_cast<bool>(CVeloSingleton<CWebsocketTrayClient>::Current());
}

void CWebsocketTrayClient::Connect(const std::wstring& userName) {
  boost::lock_guard<boost::mutex> connect(connectMutex);
  if (TrayClientStopping) return;

  const boost::shared_ptr<CVelotrayManager> manager = CVelotrayManager::GetInstance();
  int trayPort = manager->GetTrayPort(false, userName);
  // A tray that ended leaves its port in the table: when nothing of the
  // user's listens there any more, the manager is asked again, which starts
  // the tray afresh.
  if (trayPort > 0 && trayPort < 0xFFFF && !CVelotrayManager::IsTrayListener(userName, trayPort)) {
    manager->RemoveTrayPort(userName);
    trayPort = manager->GetTrayPort(false, userName);
  }
  WriteComponentLogWith([&] {
    return (boost::wformat(L"CWebsocketTrayClient::Connect %ls %d\r\n") % userName % trayPort).str();
  });

  if (IsOpen(userName) && trayPort == GetPort(userName)) return;
  RemoveSession(userName);
  if (trayPort <= 0 || trayPort >= 0xFFFF) return;
  if (!CVelotrayManager::IsTrayListener(userName, trayPort)) {
    CVeloLog log;
    log.Write(CVeloLog::kError, CVeloLog::kLine,
              (boost::wformat(L"tray port %d refused for %ls: not the user's tray program\r\n") %
               trayPort % userName)
                  .str());
    return;
  }
  {
    boost::unique_lock<boost::shared_mutex> lock(portMutex);
    ports[userName] = trayPort;
  }

  JoinSessionThread(userName);
  const auto finished = boost::make_shared<std::atomic<bool>>(false);
  {
    boost::lock_guard<boost::mutex> lock(threadMutex);
    threads[userName] = std::make_unique<boost::thread>(
        [this, userName, trayPort, finished] { RunSession(userName, trayPort, finished); });
  }

  {
    boost::unique_lock<boost::mutex> lock(stateMutex);
    const bool open = stateChanged.wait_for(lock, boost::chrono::milliseconds(kTrayConnectWaitMs), [&] {
      return *finished || IsOpen(userName);
    });
    if (!open || !IsOpen(userName)) return;
  }

  // A new session's tray gets the verify key on a connection of its own,
  // when it is the machine's own tray: the key is the machine's, no other
  // account's to read. The answer does not matter.
  const std::wstring machine = velo::tray::MachineTrayAccount();
  if (machine.empty() || velo::tray::TrayAccountFor(userName) != machine) return;
  std::string answer;
  Exchange(userName, trayPort, VerifyKeyRequest(CVelosvcConfig::GetInstance()->GetRuntimeString()),
           &answer, nullptr);
}

void CWebsocketTrayClient::RunSession(const std::wstring& userName, int port,
                                      boost::shared_ptr<std::atomic<bool>> finished) {
  // A fresh context for every session: one that ran out of work or was
  // stopped is never run again.
  const auto io = boost::make_shared<asio::io_context>();
  auto session = boost::make_shared<CWebsocketTrayClientSession>(io, ExchangeTimeout());
  session->SetStateListener([this] { NotifyState(); });
  {
    boost::unique_lock<boost::shared_mutex> lock(sessionMutex);
    sessions[userName] = session;
    contexts[userName] = io;
  }
  session->Run(userName, "127.0.0.1", port);
  try {
    io->run();
  } catch (const std::exception& e) {
    CVeloLog log;
    log.WriteA(CVeloLog::kLine, std::string("tray session thread: ") + e.what() + "\r\n");
  }
  {
    boost::unique_lock<boost::shared_mutex> lock(sessionMutex);
    const auto found = sessions.find(userName);
    if (found != sessions.end() && found->second == session) sessions.erase(found);
    const auto context = contexts.find(userName);
    if (context != contexts.end() && context->second == io) contexts.erase(context);
  }
  session.reset();
  *finished = true;
  NotifyState();
}

void CWebsocketTrayClient::JoinSessionThread(const std::wstring& userName) {
  std::unique_ptr<boost::thread> thread;
  {
    boost::lock_guard<boost::mutex> lock(threadMutex);
    const auto found = threads.find(userName);
    if (found == threads.end()) return;
    thread = std::move(found->second);
    threads.erase(found);
  }
  if (!thread || !thread->joinable() || thread->try_join_for(kSessionThreadEndWait)) return;
  // Still busy (a waiter's reply that hangs): stop its context under it.
  boost::shared_ptr<asio::io_context> io;
  {
    boost::shared_lock<boost::shared_mutex> lock(sessionMutex);
    const auto found = contexts.find(userName);
    if (found != contexts.end()) io = found->second;
  }
  if (io) io->stop();
  thread->join();
}

void CWebsocketTrayClient::NotifyState() {
  { boost::lock_guard<boost::mutex> lock(stateMutex); }
  stateChanged.notify_all();
}

void CWebsocketTrayClient::RemoveSession(const std::wstring& userName) {
  boost::shared_ptr<CWebsocketTrayClientSession> session;
  {
    boost::unique_lock<boost::shared_mutex> lock(sessionMutex);
    const auto found = sessions.find(userName);
    if (found == sessions.end()) return;
    session = found->second;
    sessions.erase(found);
  }
  // Close waits up to a second for the tray's close; then whatever is left
  // of the connection ends, and the session thread with it.
  session->Close();
  session->Shutdown();
}

void CWebsocketTrayClient::Stop() {
  // No Connect runs meanwhile: the stopping flag is set before Stop, so
  // none starts after it.
  boost::lock_guard<boost::mutex> connect(connectMutex);
  std::map<std::wstring, boost::shared_ptr<CWebsocketTrayClientSession>> stopped;
  {
    boost::unique_lock<boost::shared_mutex> lock(sessionMutex);
    stopped.swap(sessions);
  }
  for (const auto& [userName, session] : stopped) {
    session->Close();
    session->Shutdown();
  }
  JoinSessionThreads();
  WriteComponentLog(L"CWebsocketTrayClient::Stop\r\n");
}

void CWebsocketTrayClient::JoinSessionThreads() {
  std::vector<std::wstring> users;
  {
    boost::lock_guard<boost::mutex> lock(threadMutex);
    for (const auto& entry : threads) users.push_back(entry.first);
  }
  for (const std::wstring& userName : users) JoinSessionThread(userName);
}

boost::shared_ptr<CWebsocketTrayClientSession> CWebsocketTrayClient::GetSession(
    const std::wstring& userName) {
  boost::shared_lock<boost::shared_mutex> lock(sessionMutex);
  const auto found = sessions.find(userName);
  return found == sessions.end() ? nullptr : found->second;
}

bool CWebsocketTrayClient::IsOpen(const std::wstring& userName) {
  const boost::shared_ptr<CWebsocketTrayClientSession> session = GetSession(userName);
  return session && session->IsOpen();
}

int CWebsocketTrayClient::GetPort(const std::wstring& userName) {
  boost::shared_lock<boost::shared_mutex> lock(portMutex);
  const auto found = ports.find(userName);
  return found == ports.end() ? 0 : found->second;
}
