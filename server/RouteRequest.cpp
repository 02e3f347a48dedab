#include "server/RouteRequest.h"

#include "common/SystemHelper.h"
#include "server/HttpConnection.h"
#include "server/MongooseServer.h"
#include "server/OriginPolicy.h"
#include "server/ReplyTexts.h"
#include "server/ServerContext.h"
#include "server/VeloResponseModule.h"
#include "server/VeloWebpageModule.h"

bool RouteRequest(CHttpConnection& connection, CServerContext& server) {
  if (!IsLoopbackHost(connection.Header("Host"))) {
    connection.Write(kForbiddenHostReplyText);
    return true;
  }
  const RequestOrigin origin = JudgeOrigin(connection, server.AllowedOrigins());
  // An unlisted page learns nothing, and nothing runs for it (OPTIONS too).
  if (origin.verdict == OriginVerdict::kUnlisted) {
    connection.Write(kPlainFailureReplyText);
    return true;
  }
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
  const bool fromThisMachine = connection.RemoteAddress() == "127.0.0.1";
  if (uri == "/response" && fromThisMachine) {
    CVeloResponseModule module;
    module.fromPage = origin.verdict != OriginVerdict::kLocalProgram;
    module.posterUserName = GetPortOwnerUserName(connection.RemotePort(), connection.LocalPort());
    if (!module.Parse(connection))
      connection.Write(kPlainFailureReplyText);
    else
      module.Process(connection);
    return true;
  }
  if (uri == "/webpage") {
    CVeloWebpageModule module;
    module.origin = origin.origin;
    module.referer = origin.referer;
    module.corsOrigin = cors;
    module.remotePort = connection.RemotePort();
    module.remoteAddress = connection.RemoteAddress();
    module.localPort = connection.LocalPort();
    module.server = &server;
    if (!module.Parse(connection) || !module.Process(connection)) connection.Write(FailureReplyText(cors));
    return true;
  }
  return false;
}
