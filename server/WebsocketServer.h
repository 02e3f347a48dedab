#pragma once
// CWebsocketServer: the local WebSocket server, in the minimal form that the
// service's start-up and control need. Start takes "websocket_server_port"
// from "server.conf" and marks the server started once; it does not listen
// yet. The listener and its sessions are for the local page servers to fill
// in.
//
// Ownership: the process-wide pointer holds the server from GetInstance
// until ReleaseInstance; the server stops when the object goes.
#include <boost/shared_ptr.hpp>
#include <string>

class CWebsocketServer {
 public:
  static constexpr int kDefaultPort = 31124;

  // The process-wide server, made with port 31124 on first use.
  static boost::shared_ptr<CWebsocketServer> GetInstance();
  // Empties the process-wide pointer.
  static void ReleaseInstance();

  CWebsocketServer() = default;
  CWebsocketServer(const CWebsocketServer&) = delete;
  CWebsocketServer& operator=(const CWebsocketServer&) = delete;

  // Takes the port from the server.conf path when it names one (else 31124)
  // and starts the server once; later calls do nothing.
  void Start(const std::string& serverConfPath);

  int port = kDefaultPort;
  bool started = false;
};
