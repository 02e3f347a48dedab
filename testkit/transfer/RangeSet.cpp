/*
 * Keeps held byte ranges in a map from begin to end, where Add merges whatever overlaps or
 * touches. The queries rely on that: one lookup finds the single range that can contain a
 * position.
 */
#include "testkit/transfer/RangeSet.h"

#include <algorithm>

namespace velo::testkit {

uint64_t RangeSet::Add(uint64_t begin, uint64_t end) {
  if (end <= begin) return 0;
  uint64_t overlap = 0;
  // Holding [0,10) and [20,30), Add(5,25) steps back to [0,10), absorbs both, returns 5 + 5 = 10
  // and leaves [0,30).
  auto it = ranges_.upper_bound(begin);
  if (it != ranges_.begin()) {
    auto previous = std::prev(it);
    if (previous->second >= begin) it = previous;
  }
  uint64_t newBegin = begin, newEnd = end;
  // The <= also joins a range that starts exactly at end, which adds nothing to overlap.
  while (it != ranges_.end() && it->first <= end) {
    const uint64_t lo = std::max(it->first, begin), hi = std::min(it->second, end);
    if (hi > lo) overlap += hi - lo;
    newBegin = std::min(newBegin, it->first);
    newEnd = std::max(newEnd, it->second);
    it = ranges_.erase(it);
  }
  ranges_[newBegin] = newEnd;
  return overlap;
}

bool RangeSet::Covers(uint64_t begin, uint64_t end) const {
  if (end <= begin) return true;
  return HeldFrom(begin, end) == end - begin;
}

uint64_t RangeSet::HeldFrom(uint64_t begin, uint64_t limit) const {
  if (limit <= begin) return 0;
  auto it = ranges_.upper_bound(begin);
  if (it == ranges_.begin()) return 0;
  --it;
  if (it->second <= begin) return 0;
  return std::min(it->second, limit) - begin;
}

uint64_t RangeSet::TotalBytes() const {
  uint64_t total = 0;
  for (const auto& [b, e] : ranges_) total += e - b;
  return total;
}

std::vector<std::pair<uint64_t, uint64_t>> RangeSet::Ranges() const {
  return {ranges_.begin(), ranges_.end()};
}

}  // namespace velo::testkit
