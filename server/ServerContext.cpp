#include "server/ServerContext.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/format.hpp>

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
  acceptThread_ = std::thread([this] { acceptIo_.run(); });
  return true;
}

bool CServerContext::Listen(const asio::ip::address_v4& address, const ServerListenEntry& entry,
                            std::vector<ServerListenEntry>* bound) {
  auto acceptor = std::make_unique<tcp::acceptor>(acceptIo_);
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
      auto timer = std::make_shared<asio::steady_timer>(acceptIo_, std::chrono::milliseconds(50));
      timer->async_wait([this, timer, &acceptor, tls](boost::system::error_code) { Accept(acceptor, tls); });
      return;
    }
    const int fd = socket.release(ec);
    if (!ec) {
      std::lock_guard<std::mutex> lock(queueMutex_);
      if (queueClosed_)
        ::close(fd);
      else
        queue_.push_back({fd, tls});
    }
    queueChanged_.notify_one();
    Accept(acceptor, tls);
  });
}

bool CServerContext::Pop(Accepted& accepted) {
  std::unique_lock<std::mutex> lock(queueMutex_);
  queueChanged_.wait(lock, [this] { return queueClosed_ || !queue_.empty(); });
  if (queueClosed_) return false;
  accepted = queue_.front();
  queue_.pop_front();
  return true;
}

void CServerContext::Work() {
  asio::io_context io;
  Accepted accepted{};
  while (Pop(accepted)) Serve(io, accepted);
}

void CServerContext::Serve(asio::io_context& io, const Accepted& accepted) {
  {
    std::lock_guard<std::mutex> lock(activeMutex_);
    if (stopping_) {
      ::close(accepted.fd);
      return;
    }
    activeFds_.insert(accepted.fd);
  }
  {
    asio::ssl::context* tls = accepted.tls ? tls_.get() : nullptr;
    CBeastConnection connection(io, accepted.fd, tls, kRequestTimeout);
    // A TLS listener without a usable certificate closes its connections.
    if ((!accepted.tls || tls != nullptr) && connection.Handshake()) {
      for (;;) {
        bool malformed = false;
        if (!connection.ReadRequest(&malformed)) {
          if (malformed) ReplyUnreadableRequest(connection, *this);
          break;
        }
        if (!RouteRequest(connection, *this)) connection.Write(std::string(kNotFoundReplyText));
        if (!connection.KeepAlive()) break;
      }
    }
    // Forgotten before the descriptor closes, so Stop never shuts down a
    // number the system has handed to someone else.
    std::lock_guard<std::mutex> lock(activeMutex_);
    activeFds_.erase(accepted.fd);
    connection.Close();
  }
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
  acceptIo_.stop();
  if (acceptThread_.joinable()) acceptThread_.join();
  for (auto& acceptor : acceptors_) {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  }
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queueClosed_ = true;
    for (const Accepted& pending : queue_) ::close(pending.fd);
    queue_.clear();
  }
  queueChanged_.notify_all();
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
}
