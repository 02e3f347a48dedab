#include "common/PathHelper.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/StringConvert.h"

namespace {

struct JoinCase {
  std::string left, right, joined;
};

// The same rule holds for every form of the join; wide and narrow parts are
// the same text in UTF-8 and in wide characters.
const std::vector<JoinCase> kJoinCases = {
    {"/a", "b", "/a/b"},
    {"/a/", "b", "/a/b"},
    {"/a", "/b", "/a/b"},
    {"/a/", "/b", "/a//b"},  // both keep their separator
    {"", "b", "b"},
    {"", "/b", "/b"},
    {"/a", "", "/a"},
    {"", "", ""},
    {"\\a", "b", "\\a/b"},  // only "/" counts as a separator when joining
    {"/a\\", "b", "/a\\/b"},
    {"a", "b/c", "a/b/c"},
    {"/", "b", "/b"},
    {"\xED\x95\x9C", "\xEA\xB8\x80.txt", "\xED\x95\x9C/\xEA\xB8\x80.txt"},  // 한/글.txt
};

}  // namespace

TEST(PathHelper, JoinRuleInEveryForm) {
  for (const JoinCase& c : kJoinCases) {
    SCOPED_TRACE("left '" + c.left + "' right '" + c.right + "'");
    const std::wstring wl = Utf8ToWide(c.left), wr = Utf8ToWide(c.right), wj = Utf8ToWide(c.joined);
    EXPECT_EQ(JoinPathA(c.left, c.right), c.joined);
    EXPECT_EQ(JoinPathW(wl, wr), wj);
    EXPECT_EQ(JoinPathWA(wl, c.right), wj);
    EXPECT_EQ(JoinPathAW(c.left, wr), wj);
    EXPECT_EQ(JoinPathAAToW(c.left, c.right), wj);
    EXPECT_EQ(JoinPathWAToA(wl, c.right), c.joined);
    EXPECT_EQ(JoinPathAWToA(c.left, wr), c.joined);
  }
}

TEST(PathHelper, JoinConvertsKoreanBetweenForms) {
  const std::string left = "/data/\xED\x95\x9C\xEA\xB8\x80";  // /data/한글
  const std::string right = "\xED\x8C\x8C\xEC\x9D\xBC.txt";    // 파일.txt
  EXPECT_EQ(JoinPathAAToW(left, right), L"/data/\uD55C\uAE00/\uD30C\uC77C.txt");
  EXPECT_EQ(JoinPathWAToA(L"/data/\uD55C\uAE00", right), left + "/" + right);
}

TEST(PathHelper, ConversionsReadUpToNulAndSkipInvalidBytes) {
  EXPECT_EQ(JoinPathWA(L"/a", std::string("b\0c", 3)), L"/a/b");
  EXPECT_EQ(JoinPathAW(std::string("/a\0x", 4), L"b"), L"/a/b");
  EXPECT_EQ(JoinPathAAToW("/a", "b\xFF" "c"), L"/a/bc");
}

TEST(PathHelper, ParentPath) {
  const std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {L"/dir/file.txt", L"/dir/"},
      {L"/dir/", L"/dir/"},          // a path ending with the separator comes back whole
      {L"/dir\\file", L"/"},         // the native separator is searched first
      {L"dir\\file", L"dir\\"},      // then the other one
      {L"C:\\dir\\file", L"C:\\dir\\"},
      {L"file.txt", L""},
      {L"", L""},
      {L"/", L"/"},
      {L"a/b/c", L"a/b/"},
  };
  for (const auto& [path, parent] : cases) {
    SCOPED_TRACE(WideToUtf8(path));
    EXPECT_EQ(GetParentPath(path), parent);
  }
}

TEST(PathHelper, ToBackslashPath) {
  EXPECT_EQ(ToBackslashPath(L"C:/a/b"), L"C:\\a\\b");
  EXPECT_EQ(ToBackslashPath(L"dir/\uD55C/x\\y"), L"dir\\\uD55C\\x\\y");
  EXPECT_EQ(ToBackslashPath(L"plain"), L"plain");
  EXPECT_EQ(ToBackslashPath(L""), L"");
}

TEST(PathHelper, PlainFolderNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0b6a7c1e-2f44-4a8e-9c3d-5e6f7a8b9c0d", true},
      {"a.b_c-D9", true},
      {"...", true},  // an ordinary name on this file system
      {std::string(kMaxPlainFolderName, 'a'), true},
      {std::string(kMaxPlainFolderName + 1, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"../x", false},
      {"a/b", false},
      {"a\\b", false},
      {"/etc", false},
      {"with space", false},
      {std::string("a\0b", 3), false},
      {"x'); DROP TABLE t;--", false},
      {"\xED\x95\x9C", false},
  };
  for (const auto& [name, plain] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(IsPlainFolderName(name), plain);
  }
}
