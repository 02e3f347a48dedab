#include "startup/ServiceFirewall.h"

#include "common/JsonValue.h"
#include "common/PathHelper.h"
#include "common/VeloLog.h"
#include "platform/ModulePath.h"
#include "server/ServerConf.h"
#include "service/FireWallHelper.h"
#include "service/VelosvcConfig.h"
#include "service/VelosvcConstants.h"
#include "tray/VelotrayManager.h"

namespace {

bool ValidPort(long value) { return value > 0 && value <= 65535; }

// The ports of a list text ("5033, 5543s,127.0.0.1:5056"), the same reading
// the HTTP server makes; entries after a malformed one are not used, and
// port 0 (chosen by the system at start) cannot be named in a rule.
void AddPortsOfText(const std::string& text, std::vector<std::uint16_t>& ports) {
  std::vector<ListeningPortEntry> entries;
  ParseListeningPorts(text, &entries);
  for (const ListeningPortEntry& entry : entries)
    if (entry.port != 0) ports.push_back(entry.port);
}

// The tray program's own listening port, from the port file it leaves in
// the port folder: named after the configured user, or "trayport" for a tray
// started without one, read as the tray link reads it. None until a tray
// program has written a port.
std::vector<std::uint16_t> ReadTrayLocalPorts(const std::wstring& userName) {
  const int port = CVelotrayManager::ReadTrayPortFileIn(CVelotrayManager::PortFolder(), userName);
  if (!ValidPort(port)) return {};
  return {static_cast<std::uint16_t>(port)};
}

void RegisterProgram(CFireWallHelper& firewall, CVeloLog& log, const std::wstring& name,
                     const std::wstring& path, const std::vector<std::uint16_t>& ports,
                     const wchar_t* applsFailed, const wchar_t* rulesFailed) {
  if (!firewall.IsAppAuthorized(path) && !firewall.RegisterFireWallAppls(name, path))
    log.Write(CVeloLog::kError, CVeloLog::kLine, applsFailed);
  if (!firewall.RegisterRuleAppls(name, path, ports))
    log.Write(CVeloLog::kError, CVeloLog::kLine, rulesFailed);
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
  // The tray program listens on a port of its own, not on the agent's.
  const std::vector<std::uint16_t> trayPorts =
      ReadTrayLocalPorts(CVelosvcConfig::GetInstance()->GetUserName());
  RegisterProgram(firewall, log, L"VELOTRA NX Transfer",
                  CVelotrayManager::GetInstance()->velotrayPath, trayPorts,
                  L"Velotray RegisterFireWallAppls Failed\r\n",
                  L"Velotray RegisterRuleAppls Failed\r\n");
}
