#pragma once
// AdapterAddressSet: the local IPv4 addresses a job spreads its sessions
// over when the option "multiAdapter" is on; session i binds to the address
// at position i modulo the count, in the set's order. Fixed at construction
// and only read afterwards, so it needs no lock.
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

 private:
  std::set<std::wstring> addresses;
};
