#include "common/Utf16Less.h"

#include <set>

#include <gtest/gtest.h>

#include "common/StringConvert.h"

namespace {

TEST(Utf16Less, OrdersByUtf16CodeUnits) {
  struct Case {
    std::wstring a, b;
    int expected;
  };
  const Case cases[] = {
      {L"", L"", 0},
      {L"a", L"b", -1},
      {L"ab", L"a", 1},
      {L"http://a", L"http://b", -1},
      // U+1F600 is D83D DE00 in UTF-16, so it sorts before U+FF21 (and U+E000).
      {std::wstring(1, 0x1F600), std::wstring(1, 0xFF21), -1},
      {std::wstring(1, 0xE000), std::wstring(1, 0x10000), 1},
      // Below the surrogates the order is the code point order.
      {std::wstring(1, 0xD7FF), std::wstring(1, 0x10000), -1},
      {std::wstring(1, 0x10000), std::wstring(1, 0x10FFFF), -1},
      {std::wstring(L"x") + wchar_t(0x1F600), std::wstring(L"x") + wchar_t(0x1F600), 0},
  };
  for (const auto& c : cases) {
    const int got = CompareUtf16(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.expected)
        << "'" << WideToUtf8(c.a) << "' vs '" << WideToUtf8(c.b) << "'";
    const int back = CompareUtf16(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.expected);
  }
  // Agrees with comparing the UTF-16 forms.
  const std::wstring a(1, 0x1F600), b(1, 0xFFFD);
  EXPECT_LT(WideToUtf16(a), WideToUtf16(b));
  EXPECT_TRUE(Utf16Less()(a, b));
}

TEST(Utf16Less, DistinctTextsWithTheSameUnitsStayDistinct) {
  // A lone surrogate pair in code points against the character it encodes.
  const std::wstring pairAsPoints{wchar_t(0xD800), wchar_t(0xDC00)};
  const std::wstring character(1, 0x10000);
  EXPECT_NE(CompareUtf16(pairAsPoints, character), 0);
  std::set<std::wstring, Utf16Less> set{pairAsPoints, character};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
