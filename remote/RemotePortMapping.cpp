/*
 * Handles a request to open the local server's port on the router. AddPortMapping takes the
 * address from the request and the target from the server, lets RefusalOf rule out addresses that
 * must not be mapped, and only then has MapPort talk to the router. No state is kept here: a
 * granted port is handed to the server object, which owns its later removal. Both kinds of failure
 * give the same answer to the caller, and the reason goes to the log.
 */
#include "remote/RemotePortMapping.h"

#include <miniupnpc/upnpcommands.h>

#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "common/VeloLog.h"
#include "platform/UpnpGateway.h"
#include "service/VelosvcConfig.h"

namespace {

constexpr int kDiscoveryDelayMs = 2000;
constexpr char kDescription[] = "VELOTRA NX";
constexpr char kProtocol[] = "TCP";
constexpr char kPermanentLease[] = "0";

void LogRefusal(const std::string& ip, const wchar_t* why) {
  CVeloLog log;
  log.Write(CVeloLog::kError, CVeloLog::kLine, L"addPortMapping " + Utf8ToWide(ip) + L" : " + why + L"\r\n");
}

// Why the address may not be mapped; null when it may.
const wchar_t* RefusalOf(const std::string& ip, const CPortMappingServer::Target& target) {
  // The order of the tests decides which reason is logged when several apply.
  if (GetLocalIpAddressList().count(Utf8ToWide(ip)) == 0) return L"not a gateway-subnet address";
  // The TLS port is never served on the LAN address.
  if (CVelosvcConfig::GetInstance()->Settings()->useSsl) return L"useSsl";
  // Tested before the comparison so that a server that offers nothing is logged as such and not as
  // an address mismatch.
  if (target.lanAddress.empty() || target.port.empty()) return L"the server listens on no LAN address";
  if (target.lanAddress != ip) return L"not the server's LAN address";
  return nullptr;
}

// Maps the port; the granted external port and the outside address, or
// false.
bool MapPort(const std::string& ip, const CPortMappingServer::Target& target, CPortMappingServer& server,
             std::string& externalIp, std::string& externalPort) {
  const auto gateway = velo::platform::FindUpnpGateway(target.gatewayUrl, kDiscoveryDelayMs);
  if (!gateway) return false;
  // Both pointers borrow from gateway, which must stay in scope until the last router call.
  const char* control = gateway->controlUrl.c_str();
  const char* service = gateway->serviceType.c_str();
  char address[40] = {};
  // The outside address is read before anything is mapped, so a failure here leaves nothing to
  // undo.
  if (UPNP_GetExternalIPAddress(control, service, address) != UPNPCOMMAND_SUCCESS) return false;
  char reserved[8] = {};
  // The same number is asked for outside and inside. If 8080 is asked for and the router grants
  // 8081, externalPort becomes "8081" while the traffic still goes to 8080 on the device.
  if (UPNP_AddAnyPortMapping(control, service, target.port.c_str(), target.port.c_str(), ip.c_str(), kDescription,
                             kProtocol, nullptr, kPermanentLease, reserved) != UPNPCOMMAND_SUCCESS)
    return false;
  // The router may grant another port than the one asked for.
  externalPort = reserved[0] != '\0' ? reserved : target.port;
  // The call takes no buffer lengths, so these arrays must remain large enough for whatever the
  // library writes.
  char client[40] = {}, internalPort[8] = {}, description[80] = {}, enabled[4] = {}, lease[16] = {};
  const bool confirmed =
      UPNP_GetSpecificPortMappingEntry(control, service, externalPort.c_str(), kProtocol, nullptr, client,
                                       internalPort, description, enabled, lease) == UPNPCOMMAND_SUCCESS;
  // The port is handed over only once confirmed. KeepExternalPort fails if the server stopped
  // during the exchange; the mapping is then deleted below, under the granted port and not the one
  // asked for.
  if (confirmed && server.KeepExternalPort(externalPort)) {
    externalIp = address;
    return true;
  }
  UPNP_DeletePortMapping(control, service, externalPort.c_str(), kProtocol, nullptr);
  return false;
}

}  // namespace

void CRemotePortMapping::AddPortMapping(CExecuteCommandThread& command, const RemoteCommandArgs& args,
                                        CPortMappingServer& server) {
  const std::string ip = WideToUtf8(WJsonValueToWString(WJsonMember(args.param, L"ip"), L""));
  // One snapshot serves both the checks and the mapping, so the port mapped belongs to the address
  // that was checked.
  const CPortMappingServer::Target target = server.MappingTarget();
  if (const wchar_t* why = RefusalOf(ip, target)) {
    LogRefusal(ip, why);
    command.SendResult(CExecuteCommandThread::MakeResult(false));
    return;
  }
  std::string externalIp, externalPort;
  if (!MapPort(ip, target, server, externalIp, externalPort)) {
    LogRefusal(ip, L"the router did not map the port");
    command.SendResult(CExecuteCommandThread::MakeResult(false));
    return;
  }
  WJsonDocument answer;
  answer.SetObject();
  auto& allocator = answer.GetAllocator();
  answer.AddMember(L"value", true, allocator);
  answer.AddMember(L"externalIp", WJsonValue(Utf8ToWide(externalIp).c_str(), allocator), allocator);
  answer.AddMember(L"externalPort", WJsonValue(Utf8ToWide(externalPort).c_str(), allocator), allocator);
  command.SendResult(WJsonToText(answer));
}

void RegisterRemotePortMapping(boost::shared_ptr<CPortMappingServer> server) {
  // The lambda holds its own shared pointer, so the server object lives at least as long as the
  // registered action. The pointer must not be null, as each call dereferences it.
  CExecuteCommandThread::RegisterAction(
      L"addPortMapping", [server](CExecuteCommandThread& command, const RemoteCommandArgs& args) {
        CRemotePortMapping::AddPortMapping(command, args, *server);
      });
}
