#include "request/AnswerBounds.h"


namespace {

bool IsSeparator(uint32_t c) { return c == '/' || c == '\\'; }

// Walks the text once; size(unit) gives a unit's UTF-8 bytes.
template <typename Text, typename Size>
std::wstring Problem(const Text& text, Size size) {
  size_t total = 0, component = 0;
  for (const auto unit : text) {
    const size_t bytes = size(unit);
    total += bytes;
    if (total > kMaxNamePathBytes)
      return L"is longer than " + std::to_wstring(kMaxNamePathBytes) + L" bytes";
    if (IsSeparator(static_cast<uint32_t>(static_cast<std::make_unsigned_t<decltype(unit)>>(unit)))) {
      component = 0;
    } else if ((component += bytes) > kMaxNameComponentBytes) {
      return L"has a part longer than " + std::to_wstring(kMaxNameComponentBytes) + L" bytes";
    }
  }
  return {};
}

}  // namespace

std::wstring NameBoundProblem(std::string_view utf8) {
  // Fast way out for the usual short name: it keeps both bounds.
  if (utf8.size() <= kMaxNameComponentBytes) return {};
  return Problem(utf8, [](char) { return size_t{1}; });
}

std::wstring NameBoundProblem(const std::wstring& text) {
  if (text.size() <= kMaxNameComponentBytes / 4) return {};
  return Problem(text, Utf8Bytes);
}

std::string_view Utf8Prefix(std::string_view utf8, size_t bytes) {
  if (utf8.size() <= bytes) return utf8;
  // A continuation byte at the cut belongs to the character before it.
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
  return utf8.substr(0, end);
}
