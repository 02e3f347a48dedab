/*
 * Checks that EscapeUrlChars percent-encodes the space and # $ % & + @ ^, while URL separators
 * such as : / ? = and Korean letters pass through unchanged, and that escaping twice is not
 * harmless.
 */
#include "common/UrlEscape.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/StringConvert.h"

TEST(UrlEscape, EscapesTheEightCharactersOnly) {
  const std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {L"a b&c=d+e", L"a%20b%26c=d%2Be"},
      {L" #$%&+@^", L"%20%23%24%25%26%2B%40%5E"},
      {L"%20", L"%2520"},  // an existing escape is escaped again
      {L"http://host:80/p?q=1", L"http://host:80/p?q=1"},
      {L"\uD55C\uAE00/file~!*()'-_.", L"\uD55C\uAE00/file~!*()'-_."},
      {L"", L""},
  };
  for (const auto& [text, escaped] : cases) {
    SCOPED_TRACE(WideToUtf8(text));
    EXPECT_EQ(EscapeUrlChars(text), escaped);
  }
}
