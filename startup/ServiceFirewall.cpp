#include "startup/ServiceFirewall.h"

#include <cctype>

#include "common/JsonValue.h"
#include "common/PathHelper.h"
#include "common/VeloLog.h"
#include "platform/ModulePath.h"
#include "server/ServerConf.h"
#include "service/FireWallHelper.h"
#include "service/VelosvcConstants.h"
#include "tray/VelotrayManager.h"

namespace {

bool ValidPort(long value) { return value > 0 && value <= 65535; }

// "5033", " 5543s", "127.0.0.1:5033", "[::1]:5033r": the port, or 0.
std::uint16_t PortOfEntry(std::string entry) {
  const size_t first = entry.find_first_not_of(" \t");
  const size_t last = entry.find_last_not_of(" \t");
  if (first == std::string::npos) return 0;
  entry = entry.substr(first, last - first + 1);
  const size_t colon = entry.rfind(':');
  if (colon != std::string::npos) entry.erase(0, colon + 1);
  if (!entry.empty() && (entry.back() == 's' || entry.back() == 'r')) entry.pop_back();
  if (entry.empty() || entry.size() > 5) return 0;
  for (const char c : entry)
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
  const long value = std::stol(entry);
  return ValidPort(value) ? static_cast<std::uint16_t>(value) : 0;
}

void AddPortsOfText(const std::string& text, std::vector<std::uint16_t>& ports) {
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::uint16_t port = PortOfEntry(text.substr(start, comma - start));
    if (port != 0) ports.push_back(port);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

void RegisterProgram(CFireWallHelper& firewall, CVeloLog& log, const std::wstring& name,
                     const std::wstring& path, const std::vector<std::uint16_t>& ports,
                     const wchar_t* applsFailed, const wchar_t* rulesFailed) {
  if (!firewall.IsAppAuthorized(path) && !firewall.RegisterFireWallAppls(name, path))
    log.Write(16, 1, applsFailed);
  if (!firewall.RegisterRuleAppls(name, path, ports)) log.Write(16, 1, rulesFailed);
}

}  // namespace

std::vector<std::uint16_t> ReadAgentLocalPorts(const std::string& serverConfPath) {
  rapidjson::Document document;
  if (!ReadServerConf(serverConfPath, document)) return DefaultAgentLocalPorts();

  std::vector<std::uint16_t> ports;
  const int websocketPort = JsonValueToInt(JsonMember(document, "websocket_server_port"),
                                           kDefaultWebsocketServerPort);
  if (ValidPort(websocketPort)) ports.push_back(static_cast<std::uint16_t>(websocketPort));
  AddPortsOfText(JsonValueToString(JsonMember(document, "listening_ports"), ""), ports);
  AddPortsOfText(JsonValueToString(JsonMember(document, "ssl_port"), ""), ports);
  return ports.empty() ? DefaultAgentLocalPorts() : ports;
}

void RegisterFirewallEntries(CFireWallHelper& firewall, CVeloLog& log,
                             const std::string& dataFolder, bool withTray) {
  if (!firewall.Initialize() || !firewall.IsFirewallEnabled()) return;
  const std::vector<std::uint16_t> ports = ReadAgentLocalPorts(
      dataFolder.empty() ? std::string() : JoinPathA(dataFolder, kServerConfFileName));
  RegisterProgram(firewall, log, L"VELOTRA NX Service", velo::platform::GetModuleFileName(), ports,
                  L"RegisterFireWallAppls Failed\r\n", L"RegisterRuleAppls Failed\r\n");
  if (!withTray || dataFolder.empty()) return;
  RegisterProgram(firewall, log, L"VELOTRA NX Transfer",
                  CVelotrayManager::GetInstance()->velotrayPath, ports,
                  L"Velotray RegisterFireWallAppls Failed\r\n",
                  L"Velotray RegisterRuleAppls Failed\r\n");
}
