#pragma once
// AdapterAddressSet: the local IPv4 addresses a job spreads its sessions
// over when the option "multiAdapter" is on; session i binds to the address
// at position i modulo the count, in the set's order. Fixed at construction
// before the sessions exist (DropUnreachable runs on the job thread first)
// and only read afterwards, so it needs no lock. The job's manager builds
// it from GetLocalIpAddressList; any other set can be given at
// construction.
#include <cstdint>
#include <set>
#include <string>

class AdapterAddressSet {
 public:
  AdapterAddressSet() = default;
  explicit AdapterAddressSet(std::set<std::wstring> addresses) : addresses(std::move(addresses)) {}

  // The address for a session index (a negative index counts like its
  // remainder's magnitude); empty when the set is empty.
  std::wstring GetAddress(int32_t index) const;
  int GetCount() const { return static_cast<int>(addresses.size()); }
  // Removes the addresses through which the server of url gives no HTTP
  // answer at all (any status counts as an answer). Probes the server's
  // root ("http://" when the URL names no scheme) through each address;
  // nothing is probed for an empty URL or a set of at most one address.
  void DropUnreachable(const std::wstring& url);

 private:
  std::set<std::wstring> addresses;
};
