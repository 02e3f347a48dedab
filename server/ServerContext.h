#pragma once
// CServerContext: the running part of the local HTTP server (what the
// embedded server's context was): one acceptor per listening entry on
// 127.0.0.1 (and the configured plain port on the LAN address too, when
// one is configured), a queue of accepted connections, and "num_threads" workers that
// each serve one connection at a time, request after request while the
// client keeps it alive, with a request time-out on every read and write.
// Each request goes to the router (RouteRequest.h).
//
// Stop: stop accepting (the listening sockets close, so connects are refused
// at once), fail the parked requests, shut down the open connections, join
// the workers. So a stop never waits on a tray dialog, and a new Start can
// bind the same ports at once.
//
// Ownership: owned by CMongooseServer while it runs. Concurrency: Start and
// Stop come from one control thread; queueMutex guards the accepted queue,
// activeMutex the open connections and parked requests and `stopping`.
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
  // Parked requests are failed by Stop; false when the server is stopping
  // (the request must not wait then).
  bool AddParked(const boost::shared_ptr<CServerParkedRequest>& request);
  void RemoveParked(const boost::shared_ptr<CServerParkedRequest>& request);

 private:
  struct Accepted {
    int fd;
    bool tls;
  };
  void Accept(boost::asio::ip::tcp::acceptor& acceptor, bool tls);
  void Work();
  bool Pop(Accepted& accepted);
  void Serve(boost::asio::io_context& io, const Accepted& accepted);

  // Binds one acceptor; false (logged for a fallback) when it failed.
  bool Listen(const boost::asio::ip::address_v4& address, const ServerListenEntry& entry,
              std::vector<ServerListenEntry>* bound);

  const std::vector<std::string> allowedOrigins_;
  const int workerCount_;
  const std::string lanAddress_;
  bool lanListening_ = false;  // set by Start before any thread runs
  std::unique_ptr<boost::asio::ssl::context> tls_;
  boost::asio::io_context acceptIo_;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
  std::vector<bool> acceptorTls_;
  std::thread acceptThread_;
  std::vector<std::thread> workers_;

  std::mutex queueMutex_;
  std::condition_variable queueChanged_;
  std::deque<Accepted> queue_;  // guarded by queueMutex_
  bool queueClosed_ = false;    // guarded by queueMutex_

  std::mutex activeMutex_;
  std::set<int> activeFds_;                                          // guarded by activeMutex_
  std::set<boost::shared_ptr<CServerParkedRequest>> parked_;         // guarded by activeMutex_
  bool stopping_ = false;                                            // guarded by activeMutex_
  bool stopped_ = false;  // control thread only
};
