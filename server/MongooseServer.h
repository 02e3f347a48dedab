#pragma once
// CMongooseServer: the local HTTP server (its name and options kept from the
// embedded server it replaces; it runs on Boost.Beast). Start reads
// "server.conf" (CMongooseSetting) and listens on 127.0.0.1 at the configured
// HTTP port, the configured HTTPS port and the free fallback ports, each
// with an acceptor of its own; TLS entries present the installation's
// certificate (ServerCertificate.h). Requests go to the router
// (RouteRequest.h) on "num_threads" workers (CServerContext).
//
// Ownership: the process-wide pointer holds the server from GetInstance
// until ReleaseInstance, which stops it: the listeners close, parked
// requests are failed and open connections shut down before the workers are
// joined, so a stop is quick and a later Start binds the same ports at once.
// Destruction stops the server and removes the router port mapping named by
// upnpExternalPort (PortMappingRemoval.h), when there is one.
// Concurrency: the service's start-up and control handler call Start and
// ReleaseInstance one at a time and read the members directly; the workers
// read only `stopping`, through their own copy of the pointer
// (CurrentInstance).
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "server/ServerContext.h"

class CMongooseServer {
 public:
  // The process-wide server, made (not started) on first use.
  static boost::shared_ptr<CMongooseServer> GetInstance();
  // The process-wide server if there is one; never makes one.
  static boost::shared_ptr<CMongooseServer> CurrentInstance();
  // Stops the server and empties the process-wide pointer.
  static void ReleaseInstance();

  CMongooseServer() = default;
  virtual ~CMongooseServer();
  CMongooseServer(const CMongooseServer&) = delete;
  CMongooseServer& operator=(const CMongooseServer&) = delete;

  // Loads the settings from the server.conf path (a missing or malformed
  // file leaves the defaults), starts the server and tells the tray manager
  // the port texts; true when it runs (also when it already ran). A
  // configured port that cannot be bound fails the start.
  virtual bool Start(const std::string& serverConfPath);
  void Stop();

  // The configured HTTP and HTTPS port texts of the last start (set even
  // when the start failed); a configured port 0 is replaced by the port the
  // system chose.
  std::string listeningPort;
  std::string tlsPort;
  // The entries that listen, joined by ", ", TLS ones with a trailing "s".
  std::string listeningPorts;
  // Set before the server stops: requests still arriving get a 500.
  std::atomic<bool> stopping{false};
  // The running server; null while it does not run.
  std::unique_ptr<CServerContext> context;

  // What the router port mapping (remote control's "addPortMapping", on its
  // command threads) reads and writes, guarded by upnpMutex.
  mutable std::mutex upnpMutex;
  // The LAN address where the configured plain port listens beside
  // 127.0.0.1, and that port; empty while the server does not listen there.
  std::string lanAddress;
  std::string lanPort;
  // The router's device description URL (server.conf "upnp_gateway_url");
  // empty: the router is found by discovery.
  std::string upnpGatewayUrl;
  // External port of a router port mapping made for this server.
  std::string upnpExternalPort;
};
