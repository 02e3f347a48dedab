#pragma once
// CMongooseServer: the local HTTP server wrapper, in the minimal form that
// the service's start-up and control need. Start reads "server.conf"
// ("listening_ports", default "5033", and "ssl_port", default "5543"), forms
// the listening-ports text and holds a running context when every one of
// those ports can be bound; it does not listen yet. The embedded server, its
// fallback ports, TLS and request routing are for the local page servers to
// fill in.
//
// Ownership: the process-wide pointer holds the server from GetInstance
// until ReleaseInstance, which stops it.
// Concurrency: the service's start-up and control handler use it one at a
// time; the members are read directly by them.
#include <boost/shared_ptr.hpp>
#include <memory>
#include <string>

// Stands in for the embedded server's context while the server runs.
struct MongooseContext {};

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
  // file leaves the defaults), forms the listening ports and starts the
  // server; true when it runs.
  virtual bool Start(const std::string& serverConfPath);
  void Stop();

  // The ports of the last start, joined by ", ", TLS ones marked with a
  // trailing "s" (UTF-8).
  std::string listeningPorts;
  // Null while the server is not running.
  std::unique_ptr<MongooseContext> context;
};
