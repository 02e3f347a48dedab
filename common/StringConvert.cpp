/*
 * Whole-text conversions go through one template over Boost.Locale, while counting and trimming
 * decode UTF-8 step by step with that library's traits. Both routes pass over illegal and
 * incomplete sequences. The byte forms are built on the UTF-16 ones and inherit their stop at the
 * first NUL.
 */
#include "common/StringConvert.h"

#include <boost/locale/encoding_utf.hpp>


namespace {

// The length of the text up to its first NUL. Conversions run on every log
// entry, so they read the input in place instead of copying it first.
template <typename Str>
size_t LengthUpToNul(const Str& s) {
  const auto nul = s.find(typename Str::value_type(0));
  return nul == Str::npos ? s.size() : nul;
}

template <typename To, typename From>
std::basic_string<To> Convert(const std::basic_string<From>& in) {
  // A failure such as running out of memory yields an empty text, which callers cannot tell from
  // empty input.
  try {
    return boost::locale::conv::utf_to_utf<To>(in.data(), in.data() + LengthUpToNul(in),
                                               boost::locale::conv::skip);
  } catch (...) {
    return {};
  }
}

}  // namespace

std::wstring Utf8ToWide(const std::string& utf8) { return Convert<wchar_t>(utf8); }

size_t ReadableUtf8Length(const std::string& utf8) {
  using Traits = boost::locale::utf::utf_traits<char>;
  const char* read = utf8.data();
  const char* const end = read + LengthUpToNul(utf8);
  size_t characters = 0;
  while (read != end) {
    // decode moves read forward by at least one byte even on a bad sequence, so the loop ends.
    const boost::locale::utf::code_point c = Traits::decode(read, end);
    if (c != boost::locale::utf::illegal && c != boost::locale::utf::incomplete) ++characters;
  }
  return characters;
}

void KeepReadableUtf8(std::string& utf8) {
  using Traits = boost::locale::utf::utf_traits<char>;
  // Shortened before the pointers are taken, so they stay valid through the loop.
  utf8.resize(LengthUpToNul(utf8));
  const char* read = utf8.data();
  const char* const end = read + utf8.size();
  char* write = utf8.data();
  while (read != end) {
    const char* const start = read;
    const boost::locale::utf::code_point c = Traits::decode(read, end);
    // The bytes of a valid sequence are the same after a round trip.
    if (c == boost::locale::utf::illegal || c == boost::locale::utf::incomplete) continue;
    // write never overtakes read, so copying forward within the same buffer is sound. For the
    // bytes 61 FF 62, FF is passed over, 62 moves from index 2 to 1 and the length becomes 2.
    for (const char* at = start; at != read; ++at) *write++ = *at;
  }
  utf8.resize(static_cast<std::size_t>(write - utf8.data()));
}
std::string WideToUtf8(const std::wstring& wide) { return Convert<char>(wide); }
std::u16string WideToUtf16(const std::wstring& wide) { return Convert<char16_t>(wide); }
std::wstring Utf16ToWide(const std::u16string& utf16) { return Convert<wchar_t>(utf16); }

std::string WideToUtf16LEBytes(const std::wstring& wide) {
  const std::u16string u = WideToUtf16(wide);
  std::string out;
  out.reserve(u.size() * 2);
  for (char16_t c : u) {
    // Low byte first whatever the machine's byte order: U+20AC becomes AC 20.
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>((c >> 8) & 0xFF));
  }
  return out;
}

std::wstring Utf16LEBytesToWide(const std::string& bytes) {
  std::u16string u;
  u.reserve(bytes.size() / 2);
  // An odd last byte is ignored, so five bytes give two units. The unsigned casts keep bytes from
  // 80 up from being sign-extended over the other half.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    u.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                      (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  return Utf16ToWide(u);
}

size_t Utf16Length(const std::wstring& wide) {
  size_t n = 0;
  const size_t length = LengthUpToNul(wide);
  // Code points above FFFF take a surrogate pair: U+1F600 counts as 2, U+20AC as 1.
  for (size_t i = 0; i < length; ++i) n += static_cast<uint32_t>(wide[i]) > 0xFFFF ? 2 : 1;
  return n;
}

