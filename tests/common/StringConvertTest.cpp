#include "common/StringConvert.h"

#include <gtest/gtest.h>

TEST(StringConvert, RoundTripsAndStopsAtNul) {
  const std::string korean = "\xED\x95\x9C\xEA\xB8\x80 a\xF0\x9F\x98\x80";  // "한글 a😀"
  const std::wstring wide = Utf8ToWide(korean);
  EXPECT_EQ(wide, std::wstring(L"\uD55C\uAE00 a\U0001F600"));
  EXPECT_EQ(WideToUtf8(wide), korean);
  EXPECT_EQ(Utf16Length(wide), 6u);  // the emoji is a surrogate pair

  EXPECT_EQ(Utf8ToWide(std::string("ab\0cd", 5)), L"ab");
  EXPECT_EQ(WideToUtf8(std::wstring(L"ab\0cd", 5)), "ab");
}

TEST(StringConvert, SkipsInvalidSequences) {
  EXPECT_EQ(Utf8ToWide("a\xFF" "b\xC3"), L"ab");
  EXPECT_EQ(WideToUtf8(std::wstring{L'a', static_cast<wchar_t>(0xD800), L'b'}), "ab");
}

TEST(StringConvert, Utf16LEBytes) {
  const std::wstring text = L"A\uD55C\U0001F600";
  const std::string bytes = WideToUtf16LEBytes(text);
  EXPECT_EQ(bytes, std::string("A\0\x5C\xD5\x3D\xD8\x00\xDE", 8));
  EXPECT_EQ(Utf16LEBytesToWide(bytes), text);
}

// A large UTF-8 text is read in place as its wide form would be: what
// KeepReadableUtf8 leaves, and the length ReadableUtf8Length counts, are
// that form's, whatever the bytes.
TEST(StringConvert, ReadableUtf8IsWhatTheWideFormHolds) {
  const std::string cases[] = {
      "",
      "plain",
      "\xED\x95\x9C\xEA\xB8\x80 a\xF0\x9F\x98\x80",
      "a\xFF" "b\xC3",                  // a stray byte, a sequence cut at the end
      "\xC3" "A",                        // a lead byte whose trail is no trail: both go
      "\xE0\x80\xAF",                    // an overlong form
      "\xED\xA0\x80 x",                  // a surrogate
      "\xF4\x90\x80\x80",                // past U+10FFFF
      std::string("ab\0cd\xFF", 6),      // cut at the first NUL
      "\x80\x80\xBF tail",               // trail bytes alone
  };
  for (const std::string& text : cases) {
    std::string kept = text;
    KeepReadableUtf8(kept);
    EXPECT_EQ(kept, WideToUtf8(Utf8ToWide(text))) << testing::PrintToString(text);
    EXPECT_EQ(ReadableUtf8Length(text), Utf8ToWide(text).size()) << testing::PrintToString(text);
  }
}
