#pragma once
// The byte ranges of a file that the server holds, as half-open
// [begin, end) intervals kept merged and sorted.
#include <cstdint>
#include <map>
#include <vector>

namespace velo::testkit {

class RangeSet {
 public:
  // Adds [begin, end) and returns how many of its bytes were held already.
  uint64_t Add(uint64_t begin, uint64_t end);
  bool Covers(uint64_t begin, uint64_t end) const;
  // Bytes held contiguously from begin on, at most up to limit.
  uint64_t HeldFrom(uint64_t begin, uint64_t limit) const;
  uint64_t TotalBytes() const;
  void Clear() { ranges_.clear(); }
  bool empty() const { return ranges_.empty(); }
  // Sorted [begin, end) pairs.
  std::vector<std::pair<uint64_t, uint64_t>> Ranges() const;

 private:
  std::map<uint64_t, uint64_t> ranges_;  // begin -> end
};

}  // namespace velo::testkit
