#pragma once
// "addPortMapping": asks the home router (UPnP) to forward a TCP port of its
// outside address to the local HTTP server, so that a peer outside reaches
// the device there.
//
// Only an address where the server really listens is mapped: "ip" must be
// one of this machine's gateway-subnet addresses and the server's LAN
// address (server.conf "lan_address"), where only the plain HTTP port
// listens. Another address, no LAN address, or host.conf "useSsl" (which
// would map the TLS port, never served there) answer {"value":false} without
// a word to the router. Otherwise the router is found
// (velo::platform::FindUpnpGateway), its outside address read, the port
// mapped for "VELOTRA NX" ("TCP", no remote host, lease 0: permanent) and
// the granted port confirmed; the answer is {"value":true,"externalIp":..,
// "externalPort":..} and the server keeps that port so that its stop removes
// the mapping. Any failing step answers {"value":false}; a mapping that was
// made but could not be confirmed or kept is deleted again, so no
// permanent forward is left behind that nothing would remove.
//
// The handler runs on its command's thread; the router exchanges block it
// (discovery up to about 2 s).
#include <string>

#include <boost/shared_ptr.hpp>

#include "remote/ExecuteCommandThread.h"

// The local HTTP server lives above this library: it hands in what the
// mapping needs through this interface (RegisterRemotePortMapping). Safe
// from any thread.
class CPortMappingServer {
 public:
  struct Target {
    std::string lanAddress;  // where the plain port listens beside loopback; empty: nowhere
    std::string port;        // that port's text
    std::string gatewayUrl;  // the router's description URL; empty: discovery
  };
  virtual ~CPortMappingServer() = default;
  // What the running server offers the LAN now; empty when it does not run.
  virtual Target MappingTarget() = 0;
  // Keeps the granted external port (replacing an earlier one) for the
  // removal when the server goes; false when no server runs to keep it.
  virtual bool KeepExternalPort(const std::string& port) = 0;
};

class CRemotePortMapping {
 public:
  static void AddPortMapping(CExecuteCommandThread& command, const RemoteCommandArgs& args,
                             CPortMappingServer& server);
};

// Puts "addPortMapping" in the action table (again after a release), for
// that server.
void RegisterRemotePortMapping(boost::shared_ptr<CPortMappingServer> server);
