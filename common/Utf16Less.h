#pragma once
// Ordering of wide text by UTF-16 code units, the order Windows gives wide
// strings. It differs from the UTF-32 order here only between characters
// above U+FFFF (surrogate pairs, 0xD800...) and those from U+E000 to U+FFFF.
#include <string>

// <0, 0 or >0 as a sorts before, with or after b in UTF-16 code unit order.
// Texts with the same UTF-16 units but different code points (lone
// surrogates) are told apart by code point, so only equal texts compare 0.
int CompareUtf16(const std::wstring& a, const std::wstring& b);

struct Utf16Less {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return CompareUtf16(a, b) < 0;
  }
};
