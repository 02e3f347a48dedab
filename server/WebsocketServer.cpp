#include "server/WebsocketServer.h"

#include <boost/format.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include "common/JsonValue.h"
#include "common/VeloSingleton.h"
#include "server/ServerConf.h"
#include "service/ComponentLog.h"

namespace {

int ReadPort(const std::string& path) {
  rapidjson::Document document;
  if (!ReadServerConf(path, document)) return CWebsocketServer::kDefaultPort;
  return JsonValueToInt(JsonMember(document, "websocket_server_port"),
                        CWebsocketServer::kDefaultPort);
}

}  // namespace

boost::shared_ptr<CWebsocketServer> CWebsocketServer::GetInstance() {
  bool created = false;
  boost::shared_ptr<CWebsocketServer> instance = CVeloSingleton<CWebsocketServer>::Get(&created);
  if (created) WriteComponentLog(L"CWebsocketServer::GetInstance created\r\n");
  return instance;
}

void CWebsocketServer::ReleaseInstance() {
  const boost::shared_ptr<CWebsocketServer> released = CVeloSingleton<CWebsocketServer>::Release();
  if (released) WriteComponentLog(L"CWebsocketServer::ReleaseInstance\r\n");
}

void CWebsocketServer::Start(const std::string& serverConfPath) {
  if (started) return;
  port = ReadPort(serverConfPath);
  started = true;
  WriteComponentLogWith([&] {
    return (boost::wformat(L"CWebsocketServer::Start %d\r\n") % port).str();
  });
}
