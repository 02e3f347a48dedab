#include "common/Utf16Less.h"

#include <cstdint>

namespace {

// Walks a wide text as UTF-16 code units without building the UTF-16 text.
class UnitReader {
 public:
  explicit UnitReader(const std::wstring& text) : text_(text) {}
  bool Done() const { return pos_ == text_.size(); }
  uint32_t Next() {
    const uint32_t c = static_cast<uint32_t>(text_[pos_]);
    if (c < 0x10000 || c > 0x10FFFF) {
      ++pos_;
      return c;
    }
    if (!inPair_) {
      inPair_ = true;
      return 0xD800 + ((c - 0x10000) >> 10);
    }
    inPair_ = false;
    ++pos_;
    return 0xDC00 + ((c - 0x10000) & 0x3FF);
  }

 private:
  const std::wstring& text_;
  size_t pos_ = 0;
  bool inPair_ = false;
};

}  // namespace

int CompareUtf16(const std::wstring& a, const std::wstring& b) {
  UnitReader ra(a), rb(b);
  while (!ra.Done() && !rb.Done()) {
    const uint32_t ua = ra.Next(), ub = rb.Next();
    if (ua != ub) return ua < ub ? -1 : 1;
  }
  if (!ra.Done()) return 1;
  if (!rb.Done()) return -1;
  // Equal units: only a lone surrogate against a pair gets here.
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}
