#include "transfer/job/AdapterAddressSet.h"

#include <cstdlib>
#include <iterator>

std::wstring AdapterAddressSet::GetAddress(int32_t index) const {
  if (addresses.empty()) return {};
  const int count = static_cast<int>(addresses.size());
  const int position = std::abs(index % count);
  return *std::next(addresses.begin(), position);
}
