#include "server/ServerContext.h"

#include <poll.h>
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
#include "service/VelosvcConfig.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Whether the client closed its end (or the connection broke): its page
// is gone. Bytes it sent meanwhile stay unread.
bool PeerGone(int fd) {
  pollfd ready{fd, POLLRDHUP, 0};
  return ::poll(&ready, 1, 0) == 1 && (ready.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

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
  const std::uint64_t body = ec ? 0 : connection->BodyToRead();
  if (body == 0) return HandOver(connection);
  // Past its account's budget the body is not read: the request is
  // answered as failed on a worker, and the connection ends.
  if (!accounts_.Charge(connection->accountEntry, body)) {
    connection->Refuse();
    return HandOver(connection);
  }
  // One deadline for the whole body, however it is sent.
  connection->Expire(kRequestTimeout);
  connection->AsyncReadBody([this, connection](const boost::system::error_code& error) {
    if (error || Stopping()) return Drop(connection);
    HandOver(connection);
  });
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
  if (!Hold(connection)) {
    accounts_.Remove(connection->accountEntry);
    connection->Close();
    return;
  }
  if (connection->Malformed() || connection->Refused()) {
    ReplyUnreadableRequest(*connection, *this);
  } else if (!RouteRequest(*connection, *this)) {
    connection->Write(std::string(kNotFoundReplyText));
  }
  Release(connection);
}

bool CServerContext::Hold(const Connection& connection) {
  std::lock_guard<std::mutex> lock(activeMutex_);
  if (stopping_) return false;
  ++held_[connection];
  return true;
}

void CServerContext::Release(const Connection& connection) {
  {
    std::lock_guard<std::mutex> lock(activeMutex_);
    const auto found = held_.find(connection);
    if (found == held_.end() || --found->second > 0) return;
    // Forgotten before the descriptor closes, so Stop never shuts down a
    // number the system has handed to someone else.
    held_.erase(found);
  }
  Finish(connection);
}

void CServerContext::Finish(const Connection& connection) {
  // Nothing holds the connection any more: whoever let go of it last saw
  // every earlier holder's work.
  const bool keep = connection->KeepAlive();
  // Back to the watcher for the next request, or closed there; a stopping
  // server runs this at the end of its stop.
  asio::post(watcherIo_, [this, connection, keep] {
    if (!keep || Stopping()) return Drop(connection);
    connection->Trim();
    accounts_.Discharge(connection->accountEntry);
    accounts_.Set(connection->accountEntry, CAccountConnections::State::kIdle);
    watched_.insert(connection);
    WaitForRequest(connection);
  });
}

CServerContext::Connection CServerContext::Own(CHttpConnection& connection) {
  auto* beast = dynamic_cast<CBeastConnection*>(&connection);
  return beast ? beast->shared_from_this() : nullptr;
}

bool CServerContext::Defer(CHttpConnection& request, Serving work, Serving fail) {
  const Connection connection = Own(request);
  if (!connection || !Hold(connection)) {
    fail(request);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(activeMutex_);
    queued_[connection] = nullptr;
  }
  const auto begun = [this, connection] {
    std::lock_guard<std::mutex> lock(activeMutex_);
    queued_.erase(connection);
  };
  const long long account = CAccountConnections::AccountOf(connection->Owner());
  CAccountLanes::TicketPtr ticket = lanes_.Post(
      account,
      [this, connection, begun, work] {
        begun();
        // A page that went away while its request waited is not served.
        if (!PeerGone(connection->NativeHandle())) work(*connection);
        Release(connection);
      },
      [this, connection, begun, fail] {
        begun();
        fail(*connection);
        Release(connection);
      });
  if (!ticket) {
    begun();
    fail(*connection);
    Release(connection);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(activeMutex_);
    const auto found = queued_.find(connection);
    // Not begun yet: the sweep may take it back when its page goes.
    if (found != queued_.end()) found->second = ticket;
  }
  asio::post(watcherIo_, [this] { ArmSweep(); });
  return true;
}

bool CServerContext::Park(CHttpConnection& request, const boost::shared_ptr<CServerParkedRequest>& parked) {
  const Connection connection = Own(request);
  if (!connection) return false;
  const long long account = CAccountConnections::AccountOf(connection->Owner());
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(CVelosvcConfig::GetInstance()->pageRequestWaitMs);
  {
    std::lock_guard<std::mutex> lock(activeMutex_);
    if (stopping_ || parkedCount_[account] >= kMaxParked || parked_.count(parked) != 0) return false;
    parked_.emplace(parked, ParkedEntry{connection, account, deadline});
    ++parkedCount_[account];
    ++held_[connection];
  }
  // The request is let go by whoever answers it (maybe this thread, now).
  parked->WhenAnswered([this, weak = boost::weak_ptr<CServerParkedRequest>(parked)] {
    if (const auto answered = weak.lock()) Unpark(answered);
  });
  asio::post(watcherIo_, [this] { ArmSweep(); });
  return true;
}

void CServerContext::Unpark(const boost::shared_ptr<CServerParkedRequest>& request) {
  Connection connection;
  {
    std::lock_guard<std::mutex> lock(activeMutex_);
    const auto found = parked_.find(request);
    if (found == parked_.end()) return;
    connection = found->second.connection;
    const auto count = parkedCount_.find(found->second.account);
    if (count != parkedCount_.end() && --count->second == 0) parkedCount_.erase(count);
    parked_.erase(found);
  }
  Release(connection);
}

std::size_t CServerContext::Parked(long long account) {
  std::lock_guard<std::mutex> lock(activeMutex_);
  const auto found = parkedCount_.find(account);
  return found == parkedCount_.end() ? 0 : found->second;
}

void CServerContext::ArmSweep() {
  if (sweeping_) return;
  sweeping_ = true;
  sweepTimer_.expires_after(kSweepInterval);
  sweepTimer_.async_wait([this](const boost::system::error_code& ec) {
    sweeping_ = false;
    if (!ec) Sweep();
  });
}

void CServerContext::Sweep() {
  std::vector<std::pair<Connection, CAccountLanes::TicketPtr>> queued;
  std::vector<std::pair<boost::shared_ptr<CServerParkedRequest>, ParkedEntry>> parked;
  {
    std::lock_guard<std::mutex> lock(activeMutex_);
    if (stopping_) return;
    for (const auto& [connection, ticket] : queued_)
      if (ticket) queued.emplace_back(connection, ticket);
    parked.assign(parked_.begin(), parked_.end());
  }
  // Only the watcher closes a held connection (Finish, Drop), so the
  // descriptors looked at here are these connections'.
  for (const auto& [connection, ticket] : queued) {
    if (!PeerGone(connection->NativeHandle()) || !ticket->Cancel()) continue;
    {
      std::lock_guard<std::mutex> lock(activeMutex_);
      queued_.erase(connection);
    }
    Release(connection);
  }
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [request, entry] : parked)
    if (now >= entry.deadline || PeerGone(entry.connection->NativeHandle())) request->Fail();
  bool more = false;
  {
    std::lock_guard<std::mutex> lock(activeMutex_);
    more = !queued_.empty() || !parked_.empty();
  }
  if (more) ArmSweep();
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
  boost::system::error_code ignored;
  sweepTimer_.cancel(ignored);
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
  std::map<boost::shared_ptr<CServerParkedRequest>, ParkedEntry> parked;
  {
    std::lock_guard<std::mutex> lock(activeMutex_);
    parked = parked_;
  }
  // Parked pages, and those still waiting on a lane, get their failure
  // reply before their connections go.
  for (const auto& [request, entry] : parked) request->Fail();
  parked.clear();
  lanes_.DropWaiting();
  {
    std::lock_guard<std::mutex> lock(activeMutex_);
    // Every read or write in progress ends at once; the workers and lanes
    // then find their connection broken and let go of it.
    for (const auto& [connection, holders] : held_) ::shutdown(connection->NativeHandle(), SHUT_RDWR);
  }
  lanes_.Stop();
  for (std::thread& worker : workers_)
    if (worker.joinable()) worker.join();
  // What the workers, lanes and answers handed back before the stop ended.
  watcherIo_.restart();
  while (watcherIo_.poll() != 0) {
  }
}
