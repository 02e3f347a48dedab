#pragma once
// The local HTTP server's settings from "server.conf": CMongooseSettingBase
// knows the plain file, CMongooseSetting adds the fallback ports and turns the
// configured ports plus every free fallback port into the one
// "listening_ports" option text (TLS entries marked by a trailing "s").
//
// Both are plain value objects made on the stack by whoever starts a server;
// the option array BuildOptions fills points into the object's own texts, so
// the object must outlive every use of that array.
#include <string>
#include <vector>

// Option and key texts shared by the local servers.
inline constexpr char kOptionNumThreads[] = "num_threads";
inline constexpr char kOptionListeningPorts[] = "listening_ports";
inline constexpr char kOptionSslPort[] = "ssl_port";
inline constexpr char kOptionRequestTimeoutMs[] = "request_timeout_ms";
inline constexpr char kOptionEnableKeepAlive[] = "enable_keep_alive";
inline constexpr char kOptionWebsocketServerPort[] = "websocket_server_port";
inline constexpr char kOptionVelotrayPort[] = "velotray_port";
// The web page origins the local servers answer ("scheme://host[:port]"),
// compared exactly; none by default.
inline constexpr char kOptionAllowedOrigins[] = "allowed_origins";
// An IPv4 address of this machine where the configured HTTP port also
// listens, for peers of the local network that ask for "/deviceId"; none by
// default.
inline constexpr char kOptionLanAddress[] = "lan_address";
// The device description URL of the router that maps a port to the LAN
// address ("addPortMapping"); none by default: the router is found by UPnP
// discovery. Names a router that does not answer discovery, or a test's.
inline constexpr char kOptionUpnpGatewayUrl[] = "upnp_gateway_url";
// false: only the configured ports are served, no fallback candidates.
inline constexpr char kOptionFallbackPorts[] = "fallback_ports";
// Size of the option array the callers hand to BuildOptions.
inline constexpr int kServerOptionCount = 256;

class CMongooseSettingBase {
 public:
  CMongooseSettingBase() = default;
  virtual ~CMongooseSettingBase() = default;

  virtual std::string GetListeningPorts() { return listeningPorts; }
  virtual std::string GetSslPort() { return sslPort; }

  // Reads the file at path; a missing, unreadable or malformed file, or a
  // member of the wrong type, keeps the current values.
  void LoadFromFile(const std::string& path);
  // Writes name/value pairs into the caller's zero-filled array of
  // kServerOptionCount entries.
  void BuildOptions(const char** options);

  std::string numThreads = "50";
  std::string listeningPorts = "38080";
  std::string sslPort;
  std::string joinedPorts;
  std::string enableKeepAlive = "yes";  // kept; the option array always says "yes"
  int websocketServerPort = 31124;
};

class CMongooseSetting : public CMongooseSettingBase {
 public:
  CMongooseSetting();

  void LoadFromFile(const std::string& path);
  void BuildOptions(const char** options);

  int trayPort = 0;
  std::vector<std::string> plainPortCandidates = {"5033", "5055", "5056", "5057", "36033"};
  std::vector<std::string> tlsPortCandidates = {"5543", "5624", "5625", "5626", "36543"};
  // Whether BuildOptions adds the free candidates ("fallback_ports").
  bool fallbackPorts = true;
  // "allowed_origins": the page origins that may use the servers.
  std::vector<std::string> allowedOrigins;
  // "lan_address"; empty: loopback only.
  std::string lanAddress;
  // "upnp_gateway_url"; empty: discovery.
  std::string upnpGatewayUrl;
};
