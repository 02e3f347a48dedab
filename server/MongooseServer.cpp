/*
 * Turns the server's settings file into a running CServerContext and keeps the state that
 * describes it. Start picks the main ports, expands the option text into listen entries, loads the
 * TLS identity and starts the context, then records the ports really bound and hands them to the
 * tray manager. Stop undoes this and may be called repeatedly, as both ReleaseInstance and the
 * destructor do. The LAN address and the UPnP fields are touched under upnpMutex.
 */
#include "server/MongooseServer.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/format.hpp>

#include "common/StringConvert.h"
#include "common/VeloSingleton.h"
#include "server/MongooseSetting.h"
#include "server/PortMappingRemoval.h"
#include "server/ServerCertificate.h"
#include "server/ServerConf.h"
#include "service/ComponentLog.h"
#include "tray/VelotrayManager.h"

namespace ssl = boost::asio::ssl;

namespace {

// "listening_ports" may be a list ("5033,5543s"): its first plain entry is
// the HTTP port, and a TLS entry there names the HTTPS port in place of
// "ssl_port". False when the list cannot be read or has no plain entry.
bool PickPorts(CMongooseSetting& setting) {
  std::vector<ListeningPortEntry> entries;
  if (!ParseListeningPorts(setting.listeningPorts, &entries)) return false;
  // With "5033,5543s" the HTTP port becomes "5033" and the HTTPS port "5543", whatever "ssl_port"
  // says. Without a TLS entry "ssl_port" stays. The setting is written at the very end, so a false
  // return leaves it unchanged.
  std::string plain, tls = setting.sslPort;
  bool haveTls = false;
  for (const ListeningPortEntry& entry : entries) {
    if (entry.tls && !haveTls) {
      tls = std::to_string(entry.port);
      haveTls = true;
    } else if (!entry.tls && !entry.redirect && plain.empty()) {
      plain = std::to_string(entry.port);
    }
  }
  if (plain.empty()) return false;
  setting.listeningPorts = plain;
  setting.sslPort = tls;
  return true;
}

// The option text's entries; the first plain and the first TLS entry are the
// configured ports, the others fallbacks.
bool ListenEntries(const std::string& joined, std::vector<ServerListenEntry>* out) {
  std::vector<ListeningPortEntry> entries;
  if (!ParseListeningPorts(joined, &entries)) return false;
  bool plainSeen = false, tlsSeen = false;
  for (const ListeningPortEntry& entry : entries) {
    if (entry.redirect) continue;
    // Each kind has its own flag: "5033,5034,5543s" makes 5033 and 5543 required and 5034 a
    // fallback.
    bool& seen = entry.tls ? tlsSeen : plainSeen;
    out->push_back({entry.port, entry.tls, !seen});
    seen = true;
  }
  return plainSeen;
}

// Null when there is no certificate or it cannot be used; Start passes that null on instead of
// giving up.
std::unique_ptr<ssl::context> MakeTlsContext() {
  std::string certificate, key;
  if (!LoadServerCertificate(certificate, key)) return nullptr;
  try {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    context->use_certificate_chain(boost::asio::buffer(certificate));
    context->use_private_key(boost::asio::buffer(key), ssl::context::pem);
    return context;
  } catch (const std::exception& e) {
    WriteComponentLog(L"CMongooseServer TLS identity not usable: " + Utf8ToWide(e.what()) + L"\r\n");
    return nullptr;
  }
}

// Text that does not begin with a number, zero and negative counts give 50; "5000" is cut to 1024.
int WorkerCount(const std::string& text) {
  try {
    const int count = std::stoi(text);
    return count > 0 ? std::min(count, 1024) : 50;
  } catch (...) {
    return 50;
  }
}

}  // namespace

boost::shared_ptr<CMongooseServer> CMongooseServer::GetInstance() {
  bool created = false;
  boost::shared_ptr<CMongooseServer> instance = CVeloSingleton<CMongooseServer>::Get(&created);
  if (created) WriteComponentLog(L"CMongooseServer::GetInstance created\r\n");
  return instance;
}

boost::shared_ptr<CMongooseServer> CMongooseServer::CurrentInstance() {
  return CVeloSingleton<CMongooseServer>::Current();
}

void CMongooseServer::ReleaseInstance() {
  const boost::shared_ptr<CMongooseServer> released = CVeloSingleton<CMongooseServer>::Release();
  if (!released) return;
  // Stopped here explicitly, since other holders of the pointer may delay the destructor.
  released->Stop();
  WriteComponentLog(L"CMongooseServer::ReleaseInstance\r\n");
}

CMongooseServer::~CMongooseServer() {
  Stop();
  // The router's mapping to this server goes with it.
  std::string externalPort, gatewayUrl;
  {
    // Copied under the lock, so that the removal itself runs without holding it.
    std::lock_guard<std::mutex> lock(upnpMutex);
    externalPort = upnpExternalPort;
    gatewayUrl = upnpGatewayUrl;
  }
  RemovePortMapping(externalPort, gatewayUrl);
}

bool CMongooseServer::Start(const std::string& serverConfPath) {
  // A running server is left as it is, and the settings file is not read again.
  if (context) return true;
  CMongooseSetting setting;
  setting.LoadFromFile(serverConfPath);
  const bool portsRead = PickPorts(setting);
  listeningPort = setting.listeningPorts;
  tlsPort = setting.sslPort;
  const char* options[kServerOptionCount] = {};
  setting.BuildOptions(options);

  std::vector<ServerListenEntry> entries, bound;
  bool running = false;
  if (portsRead && ListenEntries(setting.joinedPorts, &entries)) {
    auto started = std::make_unique<CServerContext>(setting.allowedOrigins, WorkerCount(setting.numThreads),
                                                    setting.lanAddress);
    // Clears what an earlier Stop left set, before the new context starts.
    stopping = false;
    running = started->Start(entries, MakeTlsContext(), &bound);
    // Kept on success alone: a failed context is destroyed at the end of this block, so a later
    // Start can try again.
    if (running) context = std::move(started);
  }
  if (running) {
    listeningPorts.clear();
    bool plainSeen = false, tlsSeen = false;
    for (const ServerListenEntry& entry : bound) {
      if (!listeningPorts.empty()) listeningPorts += ", ";
      listeningPorts += std::to_string(entry.port) + (entry.tls ? "s" : "");
      // A configured port 0 is handed on as the port the system chose.
      if (entry.required && !entry.tls && !plainSeen) listeningPort = std::to_string(entry.port);
      // If the first bound entry of a kind is a fallback, the configured port text stays.
      if (entry.required && entry.tls && !tlsSeen) tlsPort = std::to_string(entry.port);
      (entry.tls ? tlsSeen : plainSeen) = true;
    }
  } else {
    listeningPorts = setting.joinedPorts;
  }
  {
    std::lock_guard<std::mutex> lock(upnpMutex);
    // Without a LAN listener both LAN fields are emptied, so no values of an earlier run remain.
    const bool lan = running && context->LanListening();
    lanAddress = lan ? setting.lanAddress : std::string();
    lanPort = lan ? listeningPort : std::string();
    upnpGatewayUrl = setting.upnpGatewayUrl;
  }
  // Also reached after a failed start, then with the ports as configured.
  CVelotrayManager::SetLocalServerPorts(listeningPort, tlsPort);
  WriteComponentLogWith([&] {
    return (boost::wformat(L"CMongooseServer::Start %ls %ls\r\n") % Utf8ToWide(listeningPorts) %
            (running ? L"running" : L"failed"))
        .str();
  });
  return running;
}

void CMongooseServer::Stop() {
  // Set before the context is stopped, so the flag is already visible while it shuts down.
  stopping = true;
  {
    std::lock_guard<std::mutex> lock(upnpMutex);
    lanAddress.clear();
    lanPort.clear();
  }
  if (context) context->Stop();
  context.reset();
}
