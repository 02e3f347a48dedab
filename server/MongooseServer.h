#pragma once
// CMongooseServer: the local HTTP server. Start reads "server.conf"
// ("listening_ports", default "5033", "ssl_port", default "5543" and
// "num_threads", default "50") and serves plain HTTP on 127.0.0.1 at the
// listening port with the route the tray programs need: "/response" from
// 127.0.0.1 (CVeloResponseModule). Every other request gets the embedded
// server's 404. The TLS port is not served yet, but one that is taken still
// makes the start fail, as the server that binds it will.
//
// Ownership: the process-wide pointer holds the server from GetInstance
// until ReleaseInstance, which stops it (the embedded server's stop waits for
// its worker threads and its listener's poll, up to a few seconds).
// Concurrency: the service's start-up and control handler call Start and
// ReleaseInstance one at a time and read the members directly; the worker
// threads read only `stopping`.
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <memory>
#include <string>

struct mg_context;

// Stops the embedded server (mg_stop) when the owning pointer lets it go.
struct MongooseContextStop {
  void operator()(mg_context* context) const;
};

class CMongooseServer {
 public:
  // The process-wide server, made (not started) on first use.
  static boost::shared_ptr<CMongooseServer> GetInstance();
  // Stops the server and empties the process-wide pointer.
  static void ReleaseInstance();

  CMongooseServer() = default;
  virtual ~CMongooseServer() = default;
  CMongooseServer(const CMongooseServer&) = delete;
  CMongooseServer& operator=(const CMongooseServer&) = delete;

  // Loads the settings from the server.conf path (a missing or malformed
  // file leaves the defaults), tells the tray manager the port texts and
  // starts the server; true when it runs (also when it already ran).
  virtual bool Start(const std::string& serverConfPath);
  void Stop();

  // The configured HTTP and HTTPS port texts of the last start (set even
  // when the start failed).
  std::string listeningPort;
  std::string tlsPort;
  // Both ports of the last start, joined by ", ", the TLS one marked with a
  // trailing "s" (UTF-8).
  std::string listeningPorts;
  // Set before the server stops: requests still arriving get a 500.
  std::atomic<bool> stopping{false};
  // Null while the server is not running.
  std::unique_ptr<mg_context, MongooseContextStop> context;
};
