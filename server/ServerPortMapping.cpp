/*
 * Gives port mapping a view of the process-wide HTTP server: reads its address, port and gateway,
 * and stores the granted external port back, answering with an empty target or a refusal when
 * there is no server.
 */
#include "server/ServerPortMapping.h"

#include <boost/make_shared.hpp>

#include "server/MongooseServer.h"

namespace {

class CServerPortMapping : public CPortMappingServer {
 public:
  Target MappingTarget() override {
    const boost::shared_ptr<CMongooseServer> server = CMongooseServer::CurrentInstance();
    if (!server) return {};
    // One lock covers the three fields, so the target can't mix values from before and after a
    // change made under the same mutex.
    std::lock_guard<std::mutex> lock(server->upnpMutex);
    return {server->lanAddress, server->lanPort, server->upnpGatewayUrl};
  }

  bool KeepExternalPort(const std::string& port) override {
    const boost::shared_ptr<CMongooseServer> server = CMongooseServer::CurrentInstance();
    if (!server) return false;
    std::lock_guard<std::mutex> lock(server->upnpMutex);
    // A server that stopped meanwhile would never remove the mapping.
    if (server->lanAddress.empty()) return false;
    server->upnpExternalPort = port;
    return true;
  }
};

}  // namespace

boost::shared_ptr<CPortMappingServer> MakeServerPortMapping() { return boost::make_shared<CServerPortMapping>(); }
