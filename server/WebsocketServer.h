#pragma once
// CWebsocketServer: the local WebSocket server. Pages of the origins listed
// in server.conf "allowed_origins" (and local programs, which send no
// Origin) open a WebSocket on 127.0.0.1 at "websocket_server_port", plain
// or TLS on the same port (the local servers' certificate, keys/), and send
// their JSON requests as messages (CVeloWebsocketModule answers them).
//
// Start reads the settings, sets up the TLS context and the listener on the
// calling thread, then starts the server thread and its workers: one per
// processor, each on an I/O context of its own; each connection has its own
// strand on one I/O context (WebsocketServerCore.h says why). The messages
// that may wait for the tray run on their account's lane (AccountLanes.h).
//
// Ownership: the process-wide pointer holds the server from GetInstance
// until ReleaseInstance, which stops it: the I/O contexts stop, the threads
// are joined, the listening socket and every connection are closed and the
// handlers that were due run once to let go of their sessions. So a later
// Start binds the same port at once. A page session that the tray link
// still holds keeps the server's I/O contexts (not its threads) until it is
// let go.
// Concurrency: Start and ReleaseInstance come from the service's control
// thread, one at a time.
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <memory>
#include <string>
#include <vector>

class CAccountConnections;
class CAccountLanes;
class CListener;
class CWebsocketServerCore;

class CWebsocketServer {
 public:
  static constexpr int kDefaultPort = 31124;

  // The process-wide server, made with port 31124 on first use.
  static boost::shared_ptr<CWebsocketServer> GetInstance();
  // Stops the server and empties the process-wide pointer.
  static void ReleaseInstance();

  CWebsocketServer() = default;
  ~CWebsocketServer();
  CWebsocketServer(const CWebsocketServer&) = delete;
  CWebsocketServer& operator=(const CWebsocketServer&) = delete;

  // Takes the port from the server.conf path ("websocket_server_port";
  // 31124 when the file or the key is missing or no port number) and
  // starts the server; later calls do nothing. Returns once the listener
  // is set up: `port` is then the port it listens on (the system's choice
  // for a configured 0). A listener that could not be set up is reported
  // on standard error and nothing is accepted.
  void Start(const std::string& serverConfPath);
  // Stops the server (ReleaseInstance does it); nothing when not started.
  void Stop();

  // True once the listener listens.
  bool Listening() const;
  // What the accounts hold open, and their lanes; null while the server
  // does not run.
  const CAccountConnections* Accounts() const;
  const CAccountLanes* Lanes() const;

  int port = kDefaultPort;

 private:
  // The server thread's body: the workers and the first I/O context.
  void Run();

  boost::shared_ptr<CWebsocketServerCore> core_;
  boost::shared_ptr<CListener> listener_;
  std::unique_ptr<boost::thread> serverThread_;
};
