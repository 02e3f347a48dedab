#include "server/RouteRequest.h"

#include <memory>
#include <optional>

#include "common/SystemHelper.h"
#include "server/GetRoutes.h"
#include "server/HttpConnection.h"
#include "server/MongooseServer.h"
#include "server/OriginPolicy.h"
#include "server/ReplyTexts.h"
#include "server/ServerContext.h"
#include "server/VeloResponseModule.h"
#include "server/VeloSpeedCheckModule.h"
#include "server/VeloTrayTransferModule.h"
#include "server/VeloWebpageModule.h"

namespace {

bool IsLoopbackPeer(const std::string& address) { return address.rfind("127.", 0) == 0; }

// A peer of the local network (server.conf "lan_address") reaches the device
// identifier alone; every other path is no route for it, and nothing learns
// its account.
bool RouteLanRequest(CHttpConnection& connection, CServerContext& server) {
  if (connection.Uri() != "/deviceId" || connection.Method() != "GET") return false;
  if (!IsAddressHost(connection.Header("Host"), server.LanAddress())) {
    connection.Write(kForbiddenHostReplyText);
    return true;
  }
  const RequestOrigin origin = JudgeOrigin(connection, server.AllowedOrigins());
  if (origin.verdict == OriginVerdict::kUnlisted) {
    connection.Write(kPlainFailureReplyText);
    return true;
  }
  const boost::shared_ptr<CMongooseServer> instance = CMongooseServer::CurrentInstance();
  if (!instance || instance->stopping)
    connection.Write(FailureReplyText(origin.corsOrigin));
  else
    ReplyDeviceId(connection, origin.corsOrigin);
  return true;
}

// A request of this machine whose Host and origin pass; otherwise the
// refusal is written and nothing is returned.
std::optional<RequestOrigin> Admit(CHttpConnection& connection, CServerContext& server) {
  if (!IsLoopbackHost(connection.Header("Host"))) {
    connection.Write(kForbiddenHostReplyText);
    return std::nullopt;
  }
  RequestOrigin origin = JudgeOrigin(connection, server.AllowedOrigins());
  // An unlisted page learns nothing, and nothing runs for it (OPTIONS too).
  if (origin.verdict == OriginVerdict::kUnlisted) {
    connection.Write(kPlainFailureReplyText);
    return std::nullopt;
  }
  return origin;
}

// Runs a route's work on the account's lane (CServerContext::Defer): the
// worker is free at once, whatever the account's tray or servers do. A full
// lane, or a stop, answers with `failure` (the route's failure reply).
void OnAccountLane(CServerContext& server, CHttpConnection& connection, std::string failure,
                   CServerContext::Serving work) {
  server.Defer(connection, std::move(work),
               [failure = std::move(failure)](CHttpConnection& refused) { refused.Write(failure); });
}

}  // namespace

void ReplyUnreadableRequest(CHttpConnection& connection, CServerContext& server) {
  // What a peer of the local network may read is "/deviceId" alone.
  if (!IsLoopbackPeer(connection.RemoteAddress())) {
    connection.Write(kPlainFailureReplyText);
    return;
  }
  const std::optional<RequestOrigin> origin = Admit(connection, server);
  if (!origin) return;
  // As the route would have failed it: the tray's route without CORS lines.
  if (connection.Uri() == "/response")
    connection.Write(kPlainFailureReplyText);
  else
    connection.Write(FailureReplyText(origin->corsOrigin));
}

bool RouteRequest(CHttpConnection& connection, CServerContext& server) {
  if (!IsLoopbackPeer(connection.RemoteAddress())) return RouteLanRequest(connection, server);
  const std::optional<RequestOrigin> admitted = Admit(connection, server);
  if (!admitted) return true;
  const RequestOrigin& origin = *admitted;
  const std::string& cors = origin.corsOrigin;
  // The router holds the server for the whole request.
  const boost::shared_ptr<CMongooseServer> instance = CMongooseServer::CurrentInstance();
  if (!instance || instance->stopping) {
    connection.Write(FailureReplyText(cors));
    return true;
  }
  const std::string& method = connection.Method();
  if (method == "DELETE") {
    connection.Write(kMethodNotAllowedReplyText);
    return true;
  }
  if (method == "OPTIONS") {
    connection.Write(PreflightReplyText(cors));
    return true;
  }
  const std::string& uri = connection.Uri();
  if (uri.empty()) return true;
  const bool fromThisMachine = connection.FromThisMachine();
  if (uri == "/response" && fromThisMachine) {
    CVeloResponseModule module;
    module.posterUserName = TrayPosterAccount(origin.verdict != OriginVerdict::kLocalProgram, connection.Owner());
    module.server = &server;
    if (!module.Parse(connection))
      connection.Write(kPlainFailureReplyText);
    else
      module.Process(connection);
    return true;
  }
  if (uri == "/trayTransferResult" && fromThisMachine) {
    // What a tray reports steers the transfer threads: no page and no
    // other account's program may post it.
    const std::wstring tray = TrayPosterAccount(origin.verdict != OriginVerdict::kLocalProgram, connection.Owner());
    if (tray.empty()) {
      connection.Write(kPlainFailureReplyText);
      return true;
    }
    CVeloTrayTransferModule module;
    module.trayAccount = tray;
    if (!module.Parse(connection) || !module.Process(connection)) connection.Write(FailureReplyText(cors));
    return true;
  }
  if (uri == "/webpage") {
    const auto module = std::make_shared<CVeloWebpageModule>();
    module->origin = origin.origin;
    module->referer = origin.referer;
    module->corsOrigin = cors;
    module->connectionOwner = connection.OwnerRecord();
    module->server = &server;
    if (!module->Parse(connection)) {
      connection.Write(FailureReplyText(cors));
      return true;
    }
    const auto process = [module, cors](CHttpConnection& served) {
      if (!module->Process(served)) served.Write(FailureReplyText(cors));
    };
    if (module->WaitsOnAccount())
      OnAccountLane(server, connection, FailureReplyText(cors), process);
    else
      process(connection);
    return true;
  }
  if (uri == "/speedcheck") {
    // It asks the tray for proxies and measures a server the page names.
    const auto module = std::make_shared<CVeloSpeedCheckModule>(connection.OwnerRecord());
    module->corsOrigin = cors;
    if (!module->Parse(connection)) {
      connection.Write(FailureReplyText(cors));
      return true;
    }
    OnAccountLane(server, connection, FailureReplyText(cors), [module, cors](CHttpConnection& served) {
      if (!module->Process(served)) served.Write(FailureReplyText(cors));
    });
    return true;
  }
  if (uri == "/info") {
    // The tray's port and version: the tray may be started and asked.
    OnAccountLane(server, connection, FailureReplyText(cors),
                  [cors](CHttpConnection& served) { ReplyInfo(served, cors); });
    return true;
  }
  if (uri == "/deviceId") {
    ReplyDeviceId(connection, cors);
    return true;
  }
  if (uri == "/image" || uri == "/preview") {
    // A file the account cannot open here is read by its tray.
    const bool image = uri == "/image";
    OnAccountLane(server, connection, FileFailureReplyText(cors),
                  [cors, image](CHttpConnection& served) { ReplyFileRoute(served, cors, image); });
    return true;
  }
  return false;
}
