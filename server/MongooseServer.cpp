#include "server/MongooseServer.h"

#include <civetweb.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/format.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/JsonValue.h"
#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "common/VeloSingleton.h"
#include "server/ReplyTexts.h"
#include "server/ServerConf.h"
#include "server/VeloResponseModule.h"
#include "service/ComponentLog.h"
#include "tray/VelotrayManager.h"

namespace {

struct ServerSettings {
  std::string listeningPorts = "5033";
  std::string sslPort = "5543";
  std::string numThreads = "50";
};

// A missing or malformed file keeps the defaults; a member that is not
// usable text keeps its default too.
ServerSettings LoadServerSettings(const std::string& path) {
  ServerSettings settings;
  rapidjson::Document document;
  if (!ReadServerConf(path, document)) return settings;
  const auto take = [&document](const char* key, std::string& field) {
    const std::string value = JsonValueToString(JsonMember(document, key), "");
    if (!value.empty()) field = value;
  };
  take("listening_ports", settings.listeningPorts);
  take("ssl_port", settings.sslPort);
  take("num_threads", settings.numThreads);
  return settings;
}

// The begin-request hook: 1 when the request was answered here, 0 to let the
// embedded server answer (404).
int RouteRequest(mg_connection* connection) {
  const mg_request_info* request = mg_get_request_info(connection);
  auto* server = static_cast<CMongooseServer*>(request->user_data);
  if (server == nullptr || server->stopping) {
    mg_printf(connection, "%s", kPlainFailureReplyText);
    return 1;
  }
  const char* uri = request->local_uri != nullptr ? request->local_uri : request->request_uri;
  // "/response" acts for the users' tray programs, which post from this
  // machine; from any other address it is no route at all.
  if (uri != nullptr && std::strcmp(uri, "/response") == 0 &&
      std::strcmp(request->remote_addr, "127.0.0.1") == 0) {
    CVeloResponseModule module;
    if (!module.Parse(connection))
      mg_printf(connection, "%s", kPlainFailureReplyText);
    else
      module.Process(connection);
    return 1;
  }
  return 0;
}

// The plain port this server listens on and the TLS port, from the settings.
// "listening_ports" is a list ("5033", "5033,5543s", "127.0.0.1:5033"): its
// first plain entry is the listening port, and a TLS entry there names the
// TLS port in place of "ssl_port". False when the list cannot be read or has
// no plain entry.
bool PickPorts(const ServerSettings& settings, std::string* plain, std::string* tls) {
  std::vector<ListeningPortEntry> entries;
  if (!ParseListeningPorts(settings.listeningPorts, &entries)) return false;
  bool havePlain = false;
  bool haveTls = false;
  *tls = settings.sslPort;
  for (const ListeningPortEntry& entry : entries) {
    if (entry.tls && !haveTls) {
      *tls = std::to_string(entry.port);
      haveTls = true;
    } else if (!entry.tls && !entry.redirect && !havePlain) {
      *plain = std::to_string(entry.port);
      havePlain = true;
    }
  }
  return havePlain;
}

// CivetWeb's listening thread looks at its stop flag only between polls of
// its listening sockets, and each poll waits up to two seconds for a
// connection, so a stop would wait that long. While mg_stop runs, a waker
// connects to each listening port on 127.0.0.1 (where this server listens),
// so that the poll returns and the flag is seen at once.
void StopContext(mg_context* context) {
  mg_server_port listening[8]{};
  const int count = std::max(0, mg_get_server_ports(context, 8, listening));
  std::mutex mutex;
  std::condition_variable stoppedChanged;
  bool stopped = false;
  std::thread waker([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopped && std::chrono::steady_clock::now() < deadline) {
      lock.unlock();
      for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(listening[i].port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::close(fd);
      }
      lock.lock();
      stoppedChanged.wait_for(lock, std::chrono::milliseconds(20), [&] { return stopped; });
    }
  });
  mg_stop(context);
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
  }
  stoppedChanged.notify_all();
  waker.join();
}

}  // namespace

void MongooseContextStop::operator()(mg_context* context) const { StopContext(context); }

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
  if (context) return true;
  const ServerSettings settings = LoadServerSettings(serverConfPath);
  listeningPort.clear();
  tlsPort = settings.sslPort;
  const bool portsRead = PickPorts(settings, &listeningPort, &tlsPort);
  if (!portsRead) listeningPort = settings.listeningPorts;
  listeningPorts = listeningPort + ", " + tlsPort + "s";
  CVelotrayManager::SetLocalServerPorts(listeningPort, tlsPort);
  stopping = false;

  // Bound to 127.0.0.1 only: the routes serve this machine's pages and trays.
  const std::string listen = "127.0.0.1:" + listeningPort;
  const char* options[] = {"listening_ports", listen.c_str(), "num_threads",
                           settings.numThreads.c_str(), nullptr};
  mg_callbacks callbacks{};
  callbacks.begin_request = RouteRequest;
  // The TLS port is bound by nobody yet; a taken one fails the start as the
  // TLS listener's bind would.
  if (portsRead && IsPortAvailable(tlsPort))
    context.reset(mg_start(&callbacks, this, options));
  const bool running = static_cast<bool>(context);
  WriteComponentLogWith([&] {
    return (boost::wformat(L"CMongooseServer::Start %ls %ls\r\n") %
           Utf8ToWide(listeningPorts) % (running ? L"running" : L"failed")).str();
  });
  return running;
}

void CMongooseServer::Stop() {
  stopping = true;
  context.reset();
}
