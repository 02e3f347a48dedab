/*
 * Answers machine questions by asking the platform layer on each call and filtering the result.
 * The address and MAC helpers walk the same adapter list and take the first match, so its order
 * decides. Each call lists afresh, so GetLocalIpAddress and GetMacAddress may describe different
 * adapters if the network changes between them; GetMacAddressByIp ties a MAC to a known address.
 * GetConnectionOwner starts from an owner without rights and fills it in only once the socket and
 * its user are confirmed.
 */
#include "common/SystemHelper.h"

#include <boost/lexical_cast.hpp>

#include <cstdio>

#include "common/StringConvert.h"
#include "platform/FileAccount.h"
#include "platform/MachineInfo.h"
#include "platform/NetAdapters.h"
#include "platform/OwnSockets.h"
#include "platform/ProcessOwner.h"
#include "platform/SocketDiag.h"
#include "platform/ServiceAccess.h"
#include "platform/TcpTable.h"

namespace {

bool Qualifies(const velo::platform::Ipv4Adapter& adapter) {
  return IsLocalSubnetAdapter(adapter.address, adapter.mask, adapter.gateway);
}

std::wstring MacText(const std::array<uint8_t, 6>& mac) {
  // Six pairs of digits and five colons make 17 characters, plus the closing zero.
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2],
                mac[3], mac[4], mac[5]);
  return Utf8ToWide(text);
}

}  // namespace

bool IsLocalSubnetAdapter(std::string address, std::string mask, std::string gateway) {
  if (address.empty()) return false;
  const uint32_t a = velo::platform::Ipv4FromText(address);
  const uint32_t m = velo::platform::Ipv4FromText(mask);
  const uint32_t g = velo::platform::Ipv4FromText(gateway);
  return (a & m) == (g & m) && (a & m) != 0 && (g & m) != 0;
}

std::wstring GetLocalIpAddress() {
  for (const auto& adapter : velo::platform::ListIpv4Adapters())
    if (Qualifies(adapter)) return Utf8ToWide(adapter.address);
  return {};
}

std::set<std::wstring> GetLocalIpAddressList() {
  std::set<std::wstring> addresses;
  for (const auto& adapter : velo::platform::ListIpv4Adapters())
    if (Qualifies(adapter)) addresses.insert(Utf8ToWide(adapter.address));
  return addresses;
}

std::wstring GetMacAddress() {
  for (const auto& adapter : velo::platform::ListIpv4Adapters())
    if (Qualifies(adapter)) return MacText(adapter.mac);
  return {};
}

std::wstring GetMacAddressByIp(std::wstring ip) {
  const std::string wanted = WideToUtf8(ip);
  for (const auto& adapter : velo::platform::ListIpv4Adapters())
    if (adapter.address == wanted) return MacText(adapter.mac);
  return {};
}

bool IsPortAvailable(std::string port) {
  // lexical_cast would wrap "-1" round to 65535 and test that port.
  if (!port.empty() && port.front() == '-') return false;
  unsigned short number = 0;
  try {
    number = boost::lexical_cast<unsigned short>(port);
  } catch (const boost::bad_lexical_cast&) {
    // Also reached by an empty text, letters and numbers above 65535, which lexical_cast refuses.
    return false;
  }
  return velo::platform::CanBindTcpPort(number);
}

PortOwner GetConnectionOwner(const ConnectionEnds& ends) {
  namespace vp = velo::platform;
  PortOwner owner;
  // Checked before the casts to 16 bits below, where 65616 would wrap round to port 80 and match
  // another connection.
  const auto valid = [](int port) { return port > 0 && port <= 0xFFFF; };
  if (!valid(ends.clientPort) || !valid(ends.serverPort)) return owner;
  const vp::SocketEnd client{ends.clientAddress, static_cast<uint16_t>(ends.clientPort)};
  const vp::SocketEnd server{ends.serverAddress, static_cast<uint16_t>(ends.serverPort)};
  const auto socket = vp::FindConnectedTcpSocket(client, server);
  // A socket no process holds any more has no one to answer for it.
  if (!socket || socket->inode == 0) return owner;
  // Must come before the user look-up, which would otherwise give the service's own account to a
  // request it made itself.
  if (vp::IsOwnSocket(socket->inode)) {
    owner.madeHere = true;
    return owner;
  }
  // This process forgets a socket of its own only after closing it, when the
  // kernel no longer reports it as held: asked again, a socket that was
  // closed between the two looks-ups is no one's, and one still held is not
  // this process's.
  const auto again = vp::FindConnectedTcpSocket(client, server);
  // The inode and the user must both be unchanged; otherwise the ends now belong to another socket
  // and the owner stays unknown.
  if (!again || again->inode != socket->inode || again->uid != socket->uid) return owner;
  std::string name;
  gid_t gid = 0;
  int error = 0;
  switch (vp::LookupUser(socket->uid, name, gid, error)) {
    case vp::UserLookup::kFound:
      // Name, account and inode are set together and only here, so an empty name keeps the rights
      // of Nobody.
      owner.userName = Utf8ToWide(name);
      owner.account = vp::AccountOfUser(socket->uid, gid, name);
      owner.socketInode = socket->inode;
      return owner;
    case vp::UserLookup::kNoSuchUser:
      return owner;
    case vp::UserLookup::kError:
      std::printf("LookupAccountSid Error %u\n", static_cast<unsigned>(error));
      return owner;
  }
  return owner;
}

void GrantServiceAccess(std::string path, bool recursive, bool groupRead) {
  velo::platform::SetServiceAccess(path, recursive, groupRead);
}

uint64_t GetFreePhysicalMemory() { return velo::platform::AvailablePhysicalMemory(); }

std::string GetCpuBrandString() { return velo::platform::CpuBrandString(); }

std::string InterleaveStrings(std::string a, std::string b) {
  const size_t shorter = std::min(a.size(), b.size());
  std::string out;
  out.reserve(a.size() + b.size());
  for (size_t i = 0; i < shorter; ++i) {
    out.push_back(a[i]);
    out.push_back(b[i]);
  }
  // With equal lengths b.substr(shorter) starts at the end of b, which is valid and empty. "abc"
  // and "Z" give "aZbc".
  out.append(a.size() > shorter ? a.substr(shorter) : b.substr(shorter));
  return out;
}

std::vector<std::wstring> SplitStringW(std::wstring text, std::wstring separator) {
  // An empty separator would be found at every position and never advance.
  if (separator.empty()) return {text};
  std::vector<std::wstring> pieces;
  size_t start = 0;
  // The search resumes behind the separator found, so matches do not overlap: "aaa" split at "aa"
  // gives an empty piece and "a".
  for (size_t p; (p = text.find(separator, start)) != std::wstring::npos;
       start = p + separator.size())
    pieces.push_back(text.substr(start, p - start));
  // Added even when empty: "a;b;" split at ";" gives "a", "b" and an empty piece.
  pieces.push_back(text.substr(start));
  return pieces;
}
