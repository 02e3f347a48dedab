// The router port mapping goes with the server: only a server that names an
// external port looks for a gateway, and with none answering within the
// discovery delay the destruction still ends.
#include <gtest/gtest.h>

#include "server/MongooseServer.h"
#include "server/PortMappingRemoval.h"

namespace {

TEST(PortMappingRemoval, OnlyAServerWithAMappingLooksForTheGateway) {
  const int before = PortMappingDiscoveries();
  { CMongooseServer server; }
  EXPECT_EQ(PortMappingDiscoveries(), before) << "no mapping: no network traffic";
  {
    CMongooseServer server;
    server.upnpExternalPort = "5033";
  }
  EXPECT_EQ(PortMappingDiscoveries(), before + 1);
}

}  // namespace
