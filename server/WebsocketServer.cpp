#include "server/WebsocketServer.h"

#include <boost/format.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdio>
#include <memory>
#include <rapidjson/document.h>
#include <rapidjson/filereadstream.h>

#include "common/JsonValue.h"
#include "service/ComponentLog.h"

namespace {

boost::mutex instanceMutex;
boost::shared_ptr<CWebsocketServer> instance;  // guarded by instanceMutex

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

int ReadPort(const std::string& path) {
  if (path.empty()) return CWebsocketServer::kDefaultPort;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return CWebsocketServer::kDefaultPort;
  char buffer[1024];
  rapidjson::FileReadStream input(file.get(), buffer, sizeof buffer);
  rapidjson::Document document;
  document.ParseStream(input);
  if (document.HasParseError()) return CWebsocketServer::kDefaultPort;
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
