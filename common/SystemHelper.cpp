#include "common/SystemHelper.h"

#include <boost/lexical_cast.hpp>

#include <cstdio>
#include <map>
#include <mutex>

#include "common/StringConvert.h"
#include "platform/FileAccount.h"
#include "platform/MachineInfo.h"
#include "platform/NetAdapters.h"
#include "platform/ProcessOwner.h"
#include "platform/ServiceAccess.h"
#include "platform/TcpTable.h"

namespace {

bool Qualifies(const velo::platform::Ipv4Adapter& adapter) {
  return IsLocalSubnetAdapter(adapter.address, adapter.mask, adapter.gateway);
}

std::wstring MacText(const std::array<uint8_t, 6>& mac) {
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2],
                mac[3], mac[4], mac[5]);
  return Utf8ToWide(text);
}

// The holder found last for each socket, by inode: a page's connection is
// asked about at every request it makes (its polls among them), and the
// search walks the descriptors of every process with a lower id than the
// holder's. A socket's inode names that socket alone while it is open, so a
// process that still holds it is its holder still; one that does not any
// more sends the look-up back to the search.
std::mutex knownHoldersMutex;
std::map<uint64_t, pid_t> knownHolders;  // guarded by knownHoldersMutex
constexpr size_t kKnownHoldersKept = 64;

std::optional<pid_t> KnownHolder(uint64_t inode) {
  std::lock_guard<std::mutex> lock(knownHoldersMutex);
  const auto found = knownHolders.find(inode);
  if (found == knownHolders.end()) return std::nullopt;
  return found->second;
}

void RememberHolder(uint64_t inode, std::optional<pid_t> pid) {
  std::lock_guard<std::mutex> lock(knownHoldersMutex);
  if (!pid) {
    knownHolders.erase(inode);
    return;
  }
  if (knownHolders.size() >= kKnownHoldersKept && knownHolders.count(inode) == 0) knownHolders.clear();
  knownHolders[inode] = *pid;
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
    return false;
  }
  return velo::platform::CanBindTcpPort(number);
}

PortOwner GetPortOwner(int port, int peerPort) {
  namespace vp = velo::platform;
  PortOwner owner;
  if (port <= 0 || port > 0xFFFF || peerPort < 0 || peerPort > 0xFFFF) return owner;
  const vp::TcpRow* match = nullptr;
  const auto rows = vp::ReadTcpTable();
  for (const auto& row : rows) {
    if (row.localPort != port || row.remotePort != peerPort) continue;
    // A closed connection's TIME_WAIT row of the same ports (loopback
    // reuses them at once) belongs to nobody: the live row follows.
    if (row.inode == 0) continue;
    if (!vp::IsLoopbackAddress(row, true)) continue;
    const bool wanted = peerPort == 0
                            ? row.state == vp::kTcpListen && vp::IsUnspecifiedAddress(row, false)
                            : vp::IsLoopbackAddress(row, false);
    if (wanted) {
      match = &row;
      break;
    }
  }
  if (match == nullptr) return owner;
  const uint64_t inode = match->inode;
  // The process may have ended and its id gone to another one between the
  // two looks: the account counts only when that process holds the socket
  // still. A holder known from an earlier look is tried first.
  std::optional<vp::FileAccount> account;
  std::optional<pid_t> pid = KnownHolder(inode);
  if (pid) {
    account = vp::ReadProcessAccount(*pid);
    if (!account || !vp::ProcessHoldsSocket(*pid, inode)) account.reset();
  }
  if (!account) {
    pid = vp::FindSocketOwnerProcess(inode);
    RememberHolder(inode, pid);
    if (!pid) return owner;
    account = vp::ReadProcessAccount(*pid);
    if (!account || !vp::ProcessHoldsSocket(*pid, inode)) {
      RememberHolder(inode, std::nullopt);
      return owner;
    }
  }
  std::string name;
  int error = 0;
  switch (vp::LookupUserName(account->Uid(), name, error)) {
    case vp::UserLookup::kFound:
      owner.userName = Utf8ToWide(name);
      owner.account = *account;
      return owner;
    case vp::UserLookup::kNoSuchUser:
      return owner;
    case vp::UserLookup::kError:
      std::printf("LookupAccountSid Error %u\n", static_cast<unsigned>(error));
      return owner;
  }
  return owner;
}

std::wstring GetPortOwnerUserName(int port, int peerPort) { return GetPortOwner(port, peerPort).userName; }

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
  out.append(a.size() > shorter ? a.substr(shorter) : b.substr(shorter));
  return out;
}

std::vector<std::wstring> SplitStringW(std::wstring text, std::wstring separator) {
  // An empty separator would be found at every position and never advance.
  if (separator.empty()) return {text};
  std::vector<std::wstring> pieces;
  size_t start = 0;
  for (size_t p; (p = text.find(separator, start)) != std::wstring::npos;
       start = p + separator.size())
    pieces.push_back(text.substr(start, p - start));
  pieces.push_back(text.substr(start));
  return pieces;
}
