#include "server/MongooseServer.h"

#include <boost/format.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include "common/JsonValue.h"
#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "common/VeloSingleton.h"
#include "server/ServerConf.h"
#include "service/ComponentLog.h"

namespace {

struct PortSettings {
  std::string listeningPorts = "5033";
  std::string sslPort = "5543";
};

// A missing or malformed file keeps the defaults; a member that is not
// usable text keeps its default too.
PortSettings LoadPortSettings(const std::string& path) {
  PortSettings settings;
  rapidjson::Document document;
  if (!ReadServerConf(path, document)) return settings;
  const std::string listening = JsonValueToString(JsonMember(document, "listening_ports"), "");
  if (!listening.empty()) settings.listeningPorts = listening;
  const std::string ssl = JsonValueToString(JsonMember(document, "ssl_port"), "");
  if (!ssl.empty()) settings.sslPort = ssl;
  return settings;
}

}  // namespace

boost::shared_ptr<CMongooseServer> CMongooseServer::GetInstance() {
  bool created = false;
  boost::shared_ptr<CMongooseServer> instance = CVeloSingleton<CMongooseServer>::Get(&created);
  if (created) WriteComponentLog(L"CMongooseServer::GetInstance created\r\n");
  return instance;
}

void CMongooseServer::ReleaseInstance() {
  const boost::shared_ptr<CMongooseServer> released = CVeloSingleton<CMongooseServer>::Release();
  if (!released) return;
  released->Stop();
  WriteComponentLog(L"CMongooseServer::ReleaseInstance\r\n");
}

bool CMongooseServer::Start(const std::string& serverConfPath) {
  const PortSettings settings = LoadPortSettings(serverConfPath);
  listeningPorts = settings.listeningPorts + ", " + settings.sslPort + "s";
  // The ports the server would bind; one that is taken makes the start fail.
  const bool free = IsPortAvailable(settings.listeningPorts) && IsPortAvailable(settings.sslPort);
  if (free) context = std::make_unique<MongooseContext>();
  WriteComponentLog((boost::wformat(L"CMongooseServer::Start %ls %ls\r\n") %
                     Utf8ToWide(listeningPorts) % (free ? L"running" : L"failed"))
                        .str());
  return free;
}

void CMongooseServer::Stop() { context.reset(); }
