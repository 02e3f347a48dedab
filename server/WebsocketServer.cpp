#include "server/WebsocketServer.h"

#include <boost/format.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include "common/JsonValue.h"
#include "server/ServerConf.h"
#include "service/ComponentLog.h"

namespace {

boost::mutex instanceMutex;
boost::shared_ptr<CWebsocketServer> instance;  // guarded by instanceMutex

int ReadPort(const std::string& path) {
  rapidjson::Document document;
  if (!ReadServerConf(path, document)) return CWebsocketServer::kDefaultPort;
  return JsonValueToInt(JsonMember(document, "websocket_server_port"),
                        CWebsocketServer::kDefaultPort);
}

}  // namespace

boost::shared_ptr<CWebsocketServer> CWebsocketServer::GetInstance() {
  boost::lock_guard<boost::mutex> lock(instanceMutex);
  if (!instance) {
    instance.reset(new CWebsocketServer);
    WriteComponentLog(L"CWebsocketServer::GetInstance created\r\n");
  }
  return instance;
}

void CWebsocketServer::ReleaseInstance() {
  boost::shared_ptr<CWebsocketServer> released;
  {
    boost::lock_guard<boost::mutex> lock(instanceMutex);
    released.swap(instance);
  }
  if (released) WriteComponentLog(L"CWebsocketServer::ReleaseInstance\r\n");
}

void CWebsocketServer::Start(const std::string& serverConfPath) {
  if (started) return;
  port = ReadPort(serverConfPath);
  started = true;
  WriteComponentLog((boost::wformat(L"CWebsocketServer::Start %d\r\n") % port).str());
}
