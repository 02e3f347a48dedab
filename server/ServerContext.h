#pragma once
// CServerContext: the running part of the local HTTP server (what the
// embedded server's context was): one acceptor per listening entry on
// 127.0.0.1 (and the configured plain port on the LAN address too, when one
// is configured), a watcher thread and "num_threads" workers.
//
// The watcher thread runs one I/O context with the acceptors and every
// connection that is not being served: it does the TLS handshakes and reads
// each request's line, headers and (up to a bound) body asynchronously, so
// an idle keep-alive connection or a request sent a byte at a time holds no
// worker. A request that is ready goes to the ready queue; a worker takes
// it, routes it (RouteRequest.h) and, when the client keeps the connection,
// hands the connection back to the watcher. "num_threads" so bounds the
// requests being served at once, not the connections open. What one
// account may hold open is bounded (CAccountConnections), its oldest idle
// connections closing first. Each step has the request time-out.
//
// Stop: stop accepting (the listening sockets close, so connects are refused
// at once), close the connections the watcher holds, fail the parked
// requests, shut down the connections being served, join the workers. So a
// stop never waits on a tray dialog, and a new Start can bind the same
// ports at once.
//
// Ownership: owned by CMongooseServer while it runs. Concurrency: Start and
// Stop come from one control thread; the watcher's connections and
// `watched_` are its thread's alone; queueMutex guards the ready queue,
// activeMutex the connections being served, the parked requests and
// `stopping`.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/shared_ptr.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/AccountConnections.h"

class CBeastConnection;
class CServerParkedRequest;

struct ServerListenEntry {
  std::uint16_t port = 0;  // 0: a free port the system chooses
  bool tls = false;
  bool required = false;   // a configured port: failing to bind fails the start
};

class CServerContext {
 public:
  static constexpr std::chrono::milliseconds kRequestTimeout{30000};

  // `lanAddress`: an IPv4 address of this machine where the configured
  // plain port also listens; empty for none.
  CServerContext(std::vector<std::string> allowedOrigins, int workerCount, std::string lanAddress = {});
  ~CServerContext();
  CServerContext(const CServerContext&) = delete;
  CServerContext& operator=(const CServerContext&) = delete;

  // Binds the entries (a fallback that cannot be bound is skipped with a
  // log line) and starts accepting and the workers. `tls` may be null: TLS
  // entries are then bound but their connections closed at once. False when
  // a required entry could not be bound. *bound gets the entries that
  // listen, with the ports they got.
  bool Start(const std::vector<ServerListenEntry>& entries, std::unique_ptr<boost::asio::ssl::context> tls,
             std::vector<ServerListenEntry>* bound);
  void Stop();

  const std::vector<std::string>& AllowedOrigins() const { return allowedOrigins_; }
  const std::string& LanAddress() const { return lanAddress_; }
  // Whether the configured plain port listens on the LAN address; fixed by
  // Start.
  bool LanListening() const { return lanListening_; }
  // What the server's accounts hold open (for tests and logs).
  const CAccountConnections& Accounts() const { return accounts_; }
  // Parked requests are failed by Stop; false when the server is stopping
  // (the request must not wait then).
  bool AddParked(const boost::shared_ptr<CServerParkedRequest>& request);
  void RemoveParked(const boost::shared_ptr<CServerParkedRequest>& request);

 private:
  using Connection = std::shared_ptr<CBeastConnection>;
  // The watcher's steps (its thread only).
  void Accept(boost::asio::ip::tcp::acceptor& acceptor, bool tls);
  void Adopt(boost::asio::ip::tcp::socket socket, bool tls);
  void WaitForRequest(const Connection& connection);
  void OnFirstBytes(const Connection& connection, const boost::system::error_code& ec);
  void OnHeader(const Connection& connection, const boost::system::error_code& ec);
  void HandOver(const Connection& connection);
  void Drop(const Connection& connection);
  bool Stopping();
  // The workers'.
  void Work();
  bool Pop(Connection& connection);
  void Serve(const Connection& connection);

  // Binds one acceptor; false (logged for a fallback) when it failed.
  bool Listen(const boost::asio::ip::address_v4& address, const ServerListenEntry& entry,
              std::vector<ServerListenEntry>* bound);

  const std::vector<std::string> allowedOrigins_;
  const int workerCount_;
  const std::string lanAddress_;
  bool lanListening_ = false;  // set by Start before any thread runs
  std::unique_ptr<boost::asio::ssl::context> tls_;
  CAccountConnections accounts_;
  // Declared before what holds its sockets, so it outlives them.
  boost::asio::io_context watcherIo_{1};
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
  std::vector<bool> acceptorTls_;
  std::set<Connection> watched_;  // the watcher thread's (the control thread's once it ended)
  std::thread watcherThread_;
  std::vector<std::thread> workers_;

  std::mutex queueMutex_;
  std::condition_variable queueChanged_;
  std::deque<Connection> queue_;  // guarded by queueMutex_
  bool queueClosed_ = false;      // guarded by queueMutex_

  std::mutex activeMutex_;
  std::set<int> activeFds_;                                   // guarded by activeMutex_
  std::set<boost::shared_ptr<CServerParkedRequest>> parked_;  // guarded by activeMutex_
  bool stopping_ = false;                                     // guarded by activeMutex_
  bool stopped_ = false;  // control thread only
};
