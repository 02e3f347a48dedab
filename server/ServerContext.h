#pragma once
// CServerContext: the running part of the local HTTP server (what the
// embedded server's context was): one acceptor per listening entry on
// 127.0.0.1 (and the configured plain port on the LAN address too, when one
// is configured), a watcher thread and "num_threads" workers.
//
// The watcher thread runs one I/O context with the acceptors and every
// connection that is not being served: it does the TLS handshakes and reads
// each request's line, headers and whole body asynchronously, so an idle
// keep-alive connection or a request sent a byte at a time holds no worker.
// A request that is ready goes to the ready queue; a worker takes it and
// routes it (RouteRequest.h). "num_threads" so bounds the requests being
// served at once, not the connections open. What one account may hold open
// is bounded (CAccountConnections), its oldest idle connections closing
// first, and so are the bodies it sends. Each step has the request
// time-out; a body has one for all of it.
//
// No worker waits on one account. A request that may (its tray, its tray
// lock, a server its page named) is deferred by its route to the account's
// lane (CAccountLanes): the worker is free at once. A request whose answer
// comes later (a tray dialog, a dispatch acknowledgement) is parked: its
// connection waits without a thread until the answer is written by whoever
// has it, the wait's bound ("pageRequestWaitMs") runs out, or the page
// closes its connection; at most kMaxParked per account. The watcher looks
// at the parked and queued connections a few times a second, so a page
// that went away frees what it held. A connection goes back to the watcher
// (or closes) once nothing holds it any more: not its worker, its lane, nor
// its parked request.
//
// Stop: stop accepting (the listening sockets close, so connects are refused
// at once), close the connections the watcher holds, fail the parked
// requests and those waiting on a lane, shut down the connections being
// served, join the lanes and the workers. So a stop never waits on a tray
// dialog, and a new Start can bind the same ports at once.
//
// Ownership: owned by CMongooseServer while it runs. Concurrency: Start and
// Stop come from one control thread; the watcher's connections, `watched_`
// and the sweep are its thread's alone; queueMutex guards the ready queue,
// activeMutex the held connections, the parked requests, the lane
// requests not yet begun and `stopping`.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/AccountConnections.h"
#include "server/AccountLanes.h"

class CBeastConnection;
class CHttpConnection;
class CServerParkedRequest;

struct ServerListenEntry {
  std::uint16_t port = 0;  // 0: a free port the system chooses
  bool tls = false;
  bool required = false;   // a configured port: failing to bind fails the start
};

class CServerContext {
 public:
  static constexpr std::chrono::milliseconds kRequestTimeout{30000};
  // Requests of one account parked at once; one more is refused.
  static constexpr std::size_t kMaxParked = 32;
  // How often the watcher looks at parked and queued connections.
  static constexpr std::chrono::milliseconds kSweepInterval{200};
  using Serving = std::function<void(CHttpConnection&)>;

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
  const CAccountLanes& Lanes() const { return lanes_; }
  std::size_t Parked(long long account);

  // The connection's request (one this server serves) goes on to the
  // account's lane: `work` runs there later, in the blocking style of a
  // worker. When the lane is full or the server stops, `fail` runs on this
  // thread at once instead (false); a stop also runs `fail` for a request
  // still waiting. Either way the caller leaves the connection alone after
  // the call.
  bool Defer(CHttpConnection& connection, Serving work, Serving fail);
  // Parks the connection's request: the connection stays held, with no
  // thread, until `request` has been answered (see above; the bound and a
  // page that went away answer it as failed). False, and nothing is held,
  // when the account has kMaxParked parked already, the server stops, or
  // the connection is not one of this server's.
  bool Park(CHttpConnection& connection, const boost::shared_ptr<CServerParkedRequest>& request);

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

  // What holds a connection between its hand-over and its end (a worker, a
  // lane, a parked request): once nothing does, Finish gives it back to the
  // watcher or closes it. Any thread.
  bool Hold(const Connection& connection);
  void Release(const Connection& connection);
  void Finish(const Connection& connection);
  void Unpark(const boost::shared_ptr<CServerParkedRequest>& request);
  // The server's own connection behind a request's; null for another.
  Connection Own(CHttpConnection& connection);
  // The watcher's look at parked and queued connections (its thread).
  void ArmSweep();
  void Sweep();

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

  CAccountLanes lanes_;
  boost::asio::steady_timer sweepTimer_{watcherIo_};  // the watcher's
  bool sweeping_ = false;                              // the watcher's

  struct ParkedEntry {
    Connection connection;
    long long account = 0;
    std::chrono::steady_clock::time_point deadline;
  };
  std::mutex activeMutex_;
  // How many hold each connection (a worker, a lane, a parked request).
  std::map<Connection, int> held_;  // guarded by activeMutex_
  std::map<boost::shared_ptr<CServerParkedRequest>, ParkedEntry> parked_;  // guarded by activeMutex_
  std::map<long long, std::size_t> parkedCount_;                           // guarded by activeMutex_
  // Lane requests not yet begun (the ticket is null until Post returned).
  std::map<Connection, CAccountLanes::TicketPtr> queued_;  // guarded by activeMutex_
  bool stopping_ = false;                                  // guarded by activeMutex_
  bool stopped_ = false;  // control thread only
};
