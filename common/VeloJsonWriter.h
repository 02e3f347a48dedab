#pragma once
// The one way this system writes JSON with rapidjson: the compact writer, with
// every finite double printed as the C format "%.22f" prints it (1.5 becomes
// 1.5000000000000000000000), so peers and stored files see the same number
// texts wherever they were written.
//
// rapidjson's Writer methods are not virtual, so the override takes effect
// only when the writer is used through this type: value.Accept(writer) with a
// CVeloJsonWriter, or calls on the CVeloJsonWriter itself.
#include <charconv>
#include <cmath>
#include <string>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

// Text of a double as "%.22f" writes it. Built with std::to_chars, which gives
// the same digits as printf but never a locale's decimal comma. Empty for an
// infinity or NaN, which have no JSON form.
inline std::string VeloJsonDoubleText(double d) {
  if (!std::isfinite(d)) return {};
  // Largest case: sign, 309 integer digits, point, 22 fraction digits.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed, 22);
  if (res.ec != std::errc()) return {};
  return std::string(buf, res.ptr);
}

template <typename OutputStream, typename SourceEncoding = rapidjson::UTF8<>,
          typename TargetEncoding = rapidjson::UTF8<>,
          typename StackAllocator = rapidjson::CrtAllocator,
          unsigned writeFlags = rapidjson::kWriteDefaultFlags>
class CVeloJsonWriter
    : public rapidjson::Writer<OutputStream, SourceEncoding, TargetEncoding, StackAllocator,
                               writeFlags> {
 public:
  using Base =
      rapidjson::Writer<OutputStream, SourceEncoding, TargetEncoding, StackAllocator, writeFlags>;
  using Base::Base;

  bool Double(double d) {
    // Infinities and NaN keep rapidjson's own handling: refused (the write
    // fails) unless kWriteNanAndInfFlag asks for NaN/Infinity.
    if (!std::isfinite(d)) return Base::Double(d);
    const std::string text = VeloJsonDoubleText(d);
    this->Prefix(rapidjson::kNumberType);
    for (char c : text) this->os_->Put(static_cast<typename TargetEncoding::Ch>(c));
    return this->EndValue(true);
  }
};

// Compact JSON text of any rapidjson value (or document) in the value's own
// encoding; empty when the writer refuses the value (a non-finite double).
template <typename Encoding, typename Allocator>
std::basic_string<typename Encoding::Ch> VeloJsonText(
    const rapidjson::GenericValue<Encoding, Allocator>& value) {
  rapidjson::GenericStringBuffer<Encoding> buffer;
  CVeloJsonWriter<rapidjson::GenericStringBuffer<Encoding>, Encoding, Encoding> writer(buffer);
  if (!value.Accept(writer)) return {};
  using Ch = typename Encoding::Ch;
  return std::basic_string<Ch>(buffer.GetString(), buffer.GetSize() / sizeof(Ch));
}
