/*
 * Draws 1000 narrow and 1000 wide UUIDs and checks the form of each text and that none comes
 * twice. Wide texts go through WideToUtf8 first, so one checker and one set serve both functions.
 */
#include "common/UuidHelper.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/StringConvert.h"

namespace {

// Lower-case 8-4-4-4-12 text of a version-4, RFC 4122 variant UUID.
::testing::AssertionResult IsV4UuidText(const std::string& text) {
  if (text.size() != 36) return ::testing::AssertionFailure() << text << ": length";
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (c == '-')) return ::testing::AssertionFailure() << text << ": dash at " << i;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return ::testing::AssertionFailure() << text << ": character at " << i;
  }
  // Index 14 opens the third group, where the version digit stands.
  if (text[14] != '4') return ::testing::AssertionFailure() << text << ": version";
  // Index 19 opens the fourth group; its top two bits are 10 for this variant, which leaves 8, 9,
  // a or b.
  if (std::string("89ab").find(text[19]) == std::string::npos)
    return ::testing::AssertionFailure() << text << ": variant";
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(UuidHelper, FormAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string narrow = CreateUuidA();
    const std::wstring wide = CreateUuidW();
    EXPECT_TRUE(IsV4UuidText(narrow));
    EXPECT_TRUE(IsV4UuidText(WideToUtf8(wide)));
    // Narrow and wide texts share the set, so a value given by both functions fails too.
    EXPECT_TRUE(seen.insert(narrow).second) << narrow;
    EXPECT_TRUE(seen.insert(WideToUtf8(wide)).second) << WideToUtf8(wide);
  }
}
