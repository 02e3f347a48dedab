#include "server/ServerContext.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/format.hpp>

#include "platform/OwnSockets.h"
#include "server/BeastConnection.h"
#include "server/ReplyTexts.h"
#include "server/RouteRequest.h"
#include "server/ServerParkedRequest.h"
#include "service/ComponentLog.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

CServerContext::CServerContext(std::vector<std::string> allowedOrigins, int workerCount, std::string lanAddress)
    : allowedOrigins_(std::move(allowedOrigins)),
      workerCount_(workerCount < 1 ? 1 : workerCount),
      lanAddress_(std::move(lanAddress)) {}

CServerContext::~CServerContext() { Stop(); }

bool CServerContext::Start(const std::vector<ServerListenEntry>& entries, std::unique_ptr<asio::ssl::context> tls,
                           std::vector<ServerListenEntry>* bound) {
  tls_ = std::move(tls);
  bound->clear();
  boost::system::error_code ec;
  const asio::ip::address_v4 lan =
      lanAddress_.empty() ? asio::ip::address_v4() : asio::ip::make_address_v4(lanAddress_, ec);
  bool lanBound = lanAddress_.empty() || ec;
  if (ec)
    WriteComponentLog(L"CMongooseServer lan_address not an IPv4 address: " +
                      std::wstring(lanAddress_.begin(), lanAddress_.end()) + L"\r\n");
  for (const ServerListenEntry& entry : entries) {
    // Only this machine's pages and trays are served.
    if (!Listen(asio::ip::address_v4::loopback(), entry, bound)) {
      if (entry.required) return false;
      continue;
    }
    // The configured plain port, at the port it got, listens on the LAN
    // address too; its peers reach "/deviceId" alone (RouteRequest.h).
    if (!lanBound && entry.required && !entry.tls) {
      lanBound = true;
      ServerListenEntry lanEntry = bound->back();
      lanEntry.required = false;
      std::vector<ServerListenEntry> lanBoundEntries;
      lanListening_ = Listen(lan, lanEntry, &lanBoundEntries);
    }
  }
  for (std::size_t i = 0; i < acceptors_.size(); ++i) Accept(*acceptors_[i], acceptorTls_[i]);
  for (int i = 0; i < workerCount_; ++i) workers_.emplace_back([this] { Work(); });
  watcherThread_ = std::thread([this] { watcherIo_.run(); });
  return true;
}

bool CServerContext::Listen(const asio::ip::address_v4& address, const ServerListenEntry& entry,
                            std::vector<ServerListenEntry>* bound) {
  auto acceptor = std::make_unique<tcp::acceptor>(watcherIo_);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(address, entry.port);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    const std::string where = address.to_string();
    if (!entry.required)
      WriteComponentLogWith([&] {
        return (boost::wformat(L"CMongooseServer optional port %ls:%d%ls not bound: %ls\r\n") %
                std::wstring(where.begin(), where.end()) % entry.port %
                (entry.tls ? L"s" : L"") % std::wstring(ec.message().begin(), ec.message().end()))
            .str();
      });
    return false;
  }
  ServerListenEntry listening = entry;
  listening.port = acceptor->local_endpoint(ec).port();
  // The service's own requests never reach this port (platform/OwnSockets.h).
  velo::platform::AddOwnListener(address.to_string(), static_cast<uint16_t>(listening.port));
  bound->push_back(listening);
  acceptorTls_.push_back(entry.tls);
  acceptors_.push_back(std::move(acceptor));
  return true;
}

void CServerContext::Accept(tcp::acceptor& acceptor, bool tls) {
  acceptor.async_accept([this, &acceptor, tls](boost::system::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or the like: try again a moment later rather
      // than spin.
      auto timer = std::make_shared<asio::steady_timer>(watcherIo_, std::chrono::milliseconds(50));
      timer->async_wait([this, timer, &acceptor, tls](boost::system::error_code) { Accept(acceptor, tls); });
      return;
    }
    Adopt(std::move(socket), tls);
    Accept(acceptor, tls);
  });
}

bool CServerContext::Stopping() {
  std::lock_guard<std::mutex> lock(activeMutex_);
  return stopping_;
}

void CServerContext::Adopt(tcp::socket socket, bool tls) {
  // A TLS listener without a usable certificate closes its connections.
  if (Stopping() || (tls && !tls_)) return;
  const auto connection =
      std::make_shared<CBeastConnection>(std::move(socket), tls ? tls_.get() : nullptr, kRequestTimeout);
  const long long account = CAccountConnections::AccountOf(connection->Owner());
  watched_.insert(connection);
  connection->accountEntry = accounts_.Add(account, [this, weak = std::weak_ptr<CBeastConnection>(connection)] {
    // Only connections the watcher holds are closed for the bound, and
    // only on its thread.
    if (const auto closed = weak.lock()) {
      watched_.erase(closed);
      closed->Close();
    }
  });
  if (accounts_.Closed(connection->accountEntry)) return;
  WaitForRequest(connection);
}

void CServerContext::WaitForRequest(const Connection& connection) {
  if (Stopping()) return Drop(connection);
  connection->Expire(kRequestTimeout);
  connection->AsyncWaitForBytes(
      [this, connection](const boost::system::error_code& ec) { OnFirstBytes(connection, ec); });
}

void CServerContext::OnFirstBytes(const Connection& connection, const boost::system::error_code& ec) {
  if (ec || Stopping()) return Drop(connection);
  accounts_.Set(connection->accountEntry, CAccountConnections::State::kIncomplete);
  if (accounts_.Closed(connection->accountEntry)) return Drop(connection);
  if (!connection->HandshakeDone()) {
    connection->Expire(kRequestTimeout);
    connection->AsyncHandshake([this, connection](const boost::system::error_code& error) {
      if (error || Stopping()) return Drop(connection);
      // Shaken hands, the connection waits for its request as an idle one.
      accounts_.Set(connection->accountEntry, CAccountConnections::State::kIdle);
      WaitForRequest(connection);
    });
    return;
  }
  connection->AsyncReadHeader([this, connection](const boost::system::error_code& error) { OnHeader(connection, error); });
}

void CServerContext::OnHeader(const Connection& connection, const boost::system::error_code& ec) {
  if (Stopping()) return Drop(connection);
  // A malformed request is answered on a worker, as any other.
  if (ec && !connection->Malformed()) return Drop(connection);
  if (!ec && connection->BodyToTakeWhole()) {
    connection->Expire(kRequestTimeout);
    connection->AsyncReadBody([this, connection](const boost::system::error_code& error) {
      if (error || Stopping()) return Drop(connection);
      HandOver(connection);
    });
    return;
  }
  HandOver(connection);
}

void CServerContext::HandOver(const Connection& connection) {
  connection->StopExpiry();
  accounts_.Set(connection->accountEntry, CAccountConnections::State::kBusy);
  watched_.erase(connection);
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (!queueClosed_) {
      queue_.push_back(connection);
      queueChanged_.notify_one();
      return;
    }
  }
  accounts_.Remove(connection->accountEntry);
  connection->Close();
}

void CServerContext::Drop(const Connection& connection) {
  connection->StopExpiry();
  accounts_.Remove(connection->accountEntry);
  watched_.erase(connection);
  connection->Close();
}

bool CServerContext::Pop(Connection& connection) {
  std::unique_lock<std::mutex> lock(queueMutex_);
  queueChanged_.wait(lock, [this] { return queueClosed_ || !queue_.empty(); });
  if (queueClosed_) return false;
  connection = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void CServerContext::Work() {
  Connection connection;
  while (Pop(connection)) {
    Serve(connection);
    connection.reset();
  }
}

void CServerContext::Serve(const Connection& connection) {
  const int fd = connection->NativeHandle();
  {
    std::lock_guard<std::mutex> lock(activeMutex_);
    if (stopping_) {
      accounts_.Remove(connection->accountEntry);
      connection->Close();
      return;
    }
    activeFds_.insert(fd);
  }
  bool keep = false;
  if (connection->Malformed()) {
    ReplyUnreadableRequest(*connection, *this);
  } else {
    if (!RouteRequest(*connection, *this)) connection->Write(std::string(kNotFoundReplyText));
    keep = connection->KeepAlive();
  }
  {
    // Forgotten before the descriptor closes, so Stop never shuts down a
    // number the system has handed to someone else.
    std::lock_guard<std::mutex> lock(activeMutex_);
    activeFds_.erase(fd);
    // Back to the watcher for the next request; a stopping server has
    // stopped watching.
    if (keep && !stopping_) {
      asio::post(watcherIo_, [this, connection] {
        accounts_.Set(connection->accountEntry, CAccountConnections::State::kIdle);
        watched_.insert(connection);
        connection->Trim();
        WaitForRequest(connection);
      });
      return;
    }
  }
  accounts_.Remove(connection->accountEntry);
  connection->Close();
}

bool CServerContext::AddParked(const boost::shared_ptr<CServerParkedRequest>& request) {
  std::lock_guard<std::mutex> lock(activeMutex_);
  if (stopping_) return false;
  parked_.insert(request);
  return true;
}

void CServerContext::RemoveParked(const boost::shared_ptr<CServerParkedRequest>& request) {
  std::lock_guard<std::mutex> lock(activeMutex_);
  parked_.erase(request);
}

void CServerContext::Stop() {
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard<std::mutex> lock(activeMutex_);
    stopping_ = true;
  }
  watcherIo_.stop();
  if (watcherThread_.joinable()) watcherThread_.join();
  // No thread runs the watcher's context now: its sockets are closed here,
  // and the steps this ends run once, to let go of their connections.
  for (auto& acceptor : acceptors_) {
    boost::system::error_code ignored;
    const tcp::endpoint bound = acceptor->local_endpoint(ignored);
    acceptor->close(ignored);
    velo::platform::RemoveOwnListener(bound.address().to_string(), bound.port());
  }
  for (const Connection& connection : std::set<Connection>(watched_)) Drop(connection);
  watcherIo_.restart();
  while (watcherIo_.poll() != 0) {
  }
  std::deque<Connection> ready;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queueClosed_ = true;
    ready.swap(queue_);
  }
  queueChanged_.notify_all();
  for (const Connection& connection : ready) {
    accounts_.Remove(connection->accountEntry);
    connection->Close();
  }
  ready.clear();
  std::set<boost::shared_ptr<CServerParkedRequest>> parked;
  {
    std::lock_guard<std::mutex> lock(activeMutex_);
    parked.swap(parked_);
  }
  // Parked pages get their failure reply before their connections go.
  for (const auto& request : parked) request->Fail();
  {
    std::lock_guard<std::mutex> lock(activeMutex_);
    // Every read or write in progress ends at once; the workers then find
    // their connection broken and go back to the closed queue.
    for (const int fd : activeFds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& worker : workers_)
    if (worker.joinable()) worker.join();
  // What the workers handed back before the stop began.
  watcherIo_.restart();
  while (watcherIo_.poll() != 0) {
  }
}
