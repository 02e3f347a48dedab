#pragma once
// The local HTTP server as remote control's "addPortMapping" sees it
// (remote/RemotePortMapping.h): the running server's LAN address and plain
// port, its router setting, and the granted external port kept on the
// server, whose destruction removes that mapping (PortMappingRemoval.h).
#include <boost/shared_ptr.hpp>

#include "remote/RemotePortMapping.h"

// Reads and writes the process-wide server of the moment
// (CMongooseServer::CurrentInstance), under its upnpMutex.
boost::shared_ptr<CPortMappingServer> MakeServerPortMapping();
