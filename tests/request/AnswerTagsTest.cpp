/*
 * Checks how tagged answers are turned into a map of known tags, and how values are then read from
 * it as text, as integers or as the answer's code. Most tests are tables: each row's answer is
 * parsed into a fresh map, and the map is then queried through the getters. Failure paths are
 * checked as closely as success, so outputs start with a marker value and error texts are searched
 * for the tag's name. The later tests cover the size bounds, where a value that is too long is
 * left out of the map and named in a refusal text. The last one calls the bound helpers directly,
 * without parsing.
 */
#include "request/AnswerTags.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <boost/locale/encoding_utf.hpp>
#include <gtest/gtest.h>

#include "common/StringConvert.h"
#include "request/AnswerBounds.h"

namespace {

using Entries = std::vector<std::pair<std::wstring, std::wstring>>;

// The whole map, each value as GetAnswerTag gives it.
Entries Read(const AnswerTagMap& map) {
  // Entries come out in the map's own order, so the tables have to list theirs sorted by tag name,
  // not in the order of the answer.
  Entries entries;
  for (const auto& entry : map) entries.emplace_back(entry.first, GetAnswerTag(map, entry.first));
  return entries;
}

// One answer with the map it must produce. An empty entry list goes with found being false.
struct ParseCase {
  const char* name;
  std::wstring answer;
  bool found;
  Entries entries;  // the whole map afterwards
};

TEST(AnswerTags, ParseTable) {
  // A value runs from the first open tag to the first matching close tag after it. In
  // "<file_code><file_code>1</file_code></file_code>" that gives "<file_code>1". If the only close
  // tag stands before the open tag, as in "</file_code>x<file_code>12", the value runs to the end
  // of the answer and is "12". With no close tag anywhere, the tag is not found.
  const ParseCase cases[] = {
      {"two tags", L"<file_code>0</file_code><server_host>h1</server_host>", true,
       {{L"file_code", L"0"}, {L"server_host", L"h1"}}},
      {"empty element", L"<file_code></file_code>", true, {{L"file_code", L""}}},
      {"close before open runs to the end", L"</file_code>x<file_code>12", true,
       {{L"file_code", L"12"}}},
      {"case matters", L"<File_Code>1</File_Code>", false, {}},
      {"first of repeated tags", L"<file_code>1</file_code><file_code>2</file_code>", true,
       {{L"file_code", L"1"}}},
      {"entities kept", L"<file_custommsg>a &amp; b</file_custommsg>", true,
       {{L"file_custommsg", L"a &amp; b"}}},
      {"blanks kept", L"<file_code> 0\r\n</file_code>", true, {{L"file_code", L" 0\r\n"}}},
      {"nested: first close wins", L"<file_code><file_code>1</file_code></file_code>", true,
       {{L"file_code", L"<file_code>1"}}},
      {"other tag inside", L"<file_custommsg><file_code>7</file_code></file_custommsg>", true,
       {{L"file_code", L"7"}, {L"file_custommsg", L"<file_code>7</file_code>"}}},
      {"truncated: no close", L"<file_code>0</file_co", false, {}},
      {"truncated: open only", L"<file_code>", false, {}},
      {"truncated open tag", L"<file_code", false, {}},
      {"unknown tags ignored", L"<foo>1</foo><file_codex>2</file_codex>", false, {}},
      {"empty answer", L"", false, {}},
      {"html error page", L"<html><body>500 Internal Server Error</body></html>", false, {}},
      {"close tag only", L"</file_code>", false, {}},
      {"embedded NUL kept", std::wstring(L"<file_code>1") + L'\0' + L"2</file_code>", true,
       {{L"file_code", std::wstring(L"1\0" L"2", 3)}}},
      {"prefix tag is a different tag", L"<file_custom>x</file_custom><file_customvalue>v</file_customvalue>",
       true, {{L"file_customvalue", L"v"}}},
      {"all of a real answer",
       L"<file_code>0</file_code>\n<file_customerrorcode></file_customerrorcode>\n"
       L"<server_host>https://a.example/up</server_host><server_id>12</server_id>"
       L"<redirect_port>8443</redirect_port><meta_key>k</meta_key><receiver_id>r</receiver_id>",
       true,
       {{L"file_code", L"0"},
        {L"file_customerrorcode", L""},
        {L"meta_key", L"k"},
        {L"receiver_id", L"r"},
        {L"redirect_port", L"8443"},
        {L"server_host", L"https://a.example/up"},
        {L"server_id", L"12"}}},
  };
  for (const auto& c : cases) {
    // The wide answer and its UTF-8 form (NULs kept) read alike.
    AnswerTagMap map, narrow;
    EXPECT_EQ(ParseAnswerTags(map, c.answer), c.found) << c.name;
    EXPECT_EQ(Read(map), c.entries) << c.name;
    // The conversion takes a pointer range, since one that stopped at a terminator would cut the
    // row with the embedded NUL short.
    const std::string utf8 = boost::locale::conv::utf_to_utf<char>(c.answer.data(), c.answer.data() + c.answer.size());
    EXPECT_EQ(ParseAnswerTags(narrow, utf8), c.found) << c.name;
    EXPECT_EQ(Read(narrow), c.entries) << c.name;
  }
}

TEST(AnswerTags, EveryKnownTagIsRead) {
  std::wstring answer;
  for (const wchar_t* tag : ANSWER_TAGS) {
    // Every tag gets a value made from its own name, so a value stored under the wrong tag cannot
    // pass.
    answer += L"<" + std::wstring(tag) + L">v_" + tag + L"</" + tag + L">";
  }
  AnswerTagMap map;
  ASSERT_TRUE(ParseAnswerTags(map, answer));
  // The sizes match only if no tag is listed twice, because a repeated name would share one map
  // entry.
  EXPECT_EQ(map.size(), ANSWER_TAGS.size());
  for (const wchar_t* tag : ANSWER_TAGS) {
    EXPECT_EQ(GetAnswerTag(map, tag), L"v_" + std::wstring(tag)) << WideToUtf8(tag);
  }
}

TEST(AnswerTags, ReusedMapKeepsTagsTheSecondAnswerLacks) {
  AnswerTagMap map;
  ASSERT_TRUE(ParseAnswerTags(map, L"<file_code>1</file_code><server_host>h</server_host>"));
  ASSERT_TRUE(ParseAnswerTags(map, L"<file_code>2</file_code>"));
  EXPECT_EQ(GetAnswerTag(map, L"file_code"), L"2");
  EXPECT_EQ(GetAnswerTag(map, L"server_host"), L"h");
  // A parse that finds nothing reports false but does not clear the map: both entries from before
  // are still there. Callers that want only the latest answer need a fresh map.
  EXPECT_FALSE(ParseAnswerTags(map, L"nothing"));
  EXPECT_EQ(map.size(), 2u);
}

TEST(AnswerTags, GetTaggedValueLeavesValueOnFailure) {
  std::wstring value = L"before";
  // The first call lacks the close tag and the second the open tag. Both must leave the output as
  // it was.
  EXPECT_FALSE(GetTaggedValue(L"<a>1", value, L"a"));
  EXPECT_EQ(value, L"before");
  EXPECT_FALSE(GetTaggedValue(L"1</a>", value, L"a"));
  EXPECT_EQ(value, L"before");
  EXPECT_TRUE(GetTaggedValue(L"<any>x</any>", value, L"any"));
  EXPECT_EQ(value, L"x");
}

TEST(AnswerTags, GetAnswerTagLowerCasesTheName) {
  AnswerTagMap map;
  ParseAnswerTags(map, L"<file_code>0</file_code>");
  // Only the name passed to the lookup is folded to lower case. Tags inside an answer are still
  // matched exactly, as the "case matters" row of the parse table shows.
  EXPECT_EQ(GetAnswerTag(map, L"FILE_CODE"), L"0");
  EXPECT_EQ(GetAnswerTag(map, L"File_Code"), L"0");
  EXPECT_EQ(GetAnswerTag(map, L"server_host"), L"");
}

// One answer for the integer reader. `value` counts only when ok is set, and errorPart only when
// it is not.
struct IntCase {
  std::wstring answer;
  bool ok;
  int value;
  const wchar_t* errorPart;  // in the error text when not ok
};

TEST(AnswerTags, NumericTagsAreCheckedNeverTrusted) {
  // The rows cover both ends of a 32-bit int and the first number past each. A sign and leading
  // zeros are accepted, while blanks, fractions and trailing letters are errors, so "0010" reads
  // as 10 but "1 " fails. The last two rows put the close tag first, so the 500 characters up to
  // the end of the answer become the value.
  const IntCase cases[] = {
      {L"<file_code>0</file_code>", true, 0, nullptr},
      {L"<file_code>42</file_code>", true, 42, nullptr},
      {L"<file_code>0010</file_code>", true, 10, nullptr},
      {L"<file_code>-5</file_code>", true, -5, nullptr},
      {L"<file_code>+7</file_code>", true, 7, nullptr},
      {L"<file_code>2147483647</file_code>", true, 2147483647, nullptr},
      {L"<file_code>-2147483648</file_code>", true, -2147483647 - 1, nullptr},
      {L"<file_code>2147483648</file_code>", false, 0, L"out of range"},
      {L"<file_code>-2147483649</file_code>", false, 0, L"out of range"},
      {L"<file_code>99999999999999999999999</file_code>", false, 0, L"out of range"},
      {L"<file_code>abc</file_code>", false, 0, L"not a number: 'abc'"},
      {L"<file_code>12x</file_code>", false, 0, L"not a number"},
      {L"<file_code> 1</file_code>", false, 0, L"not a number"},
      {L"<file_code>1 </file_code>", false, 0, L"not a number"},
      {L"<file_code>-</file_code>", false, 0, L"not a number"},
      {L"<file_code>1.5</file_code>", false, 0, L"not a number"},
      {L"<file_code></file_code>", false, 0, L"missing or empty"},
      {L"<server_host>h</server_host>", false, 0, L"missing or empty"},
      {L"</file_code>x<file_code>" + std::wstring(500, L'9'), false, 0, L"out of range"},
      {L"</file_code><file_code>" + std::wstring(500, L'z'), false, 0, L"..."},
  };
  for (const auto& c : cases) {
    const std::string name = WideToUtf8(c.answer.substr(0, 60));
    AnswerTagMap map;
    ParseAnswerTags(map, c.answer);
    // A marker no row expects, used to show that a failed read leaves the caller's variable
    // untouched.
    int value = 12345;
    std::wstring error;
    EXPECT_EQ(GetAnswerTagInt(map, L"file_code", value, error), c.ok) << name;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << name;
    } else {
      EXPECT_EQ(value, 12345) << name;
      EXPECT_NE(error.find(L"file_code"), std::wstring::npos) << name;
      EXPECT_NE(error.find(c.errorPart), std::wstring::npos) << name << ": " << WideToUtf8(error);
      // The rows with 500 characters would break this limit if the error text quoted the whole
      // value, so long values have to be shortened.
      EXPECT_LT(error.size(), 200u) << name;
    }
  }
}

TEST(AnswerTags, AnswerCodePrefersANonEmptyCustomCode) {
  struct Case {
    std::wstring answer;
    bool ok;
    int code;
  };
  // The custom code wins whenever it is not empty, even when it is 0 and file_code is 5. An empty
  // one falls back to file_code. One that is present but not a number is an error and does not
  // fall back, so "x" beside a file_code of 0 fails.
  const Case cases[] = {
      {L"<file_code>0</file_code>", true, 0},
      {L"<file_customerrorcode>0</file_customerrorcode><file_code>5</file_code>", true, 0},
      {L"<file_customerrorcode>1001</file_customerrorcode><file_code>0</file_code>", true, 1001},
      {L"<file_customerrorcode></file_customerrorcode><file_code>7</file_code>", true, 7},
      {L"<file_customerrorcode>x</file_customerrorcode><file_code>0</file_code>", false, 0},
      {L"<file_customerrorcode></file_customerrorcode>", false, 0},
      {L"", false, 0},
  };
  for (const auto& c : cases) {
    AnswerTagMap map;
    ParseAnswerTags(map, c.answer);
    int code = -1;
    std::wstring error;
    EXPECT_EQ(GetAnswerCode(map, code, error), c.ok) << WideToUtf8(c.answer);
    if (c.ok) {
      EXPECT_EQ(code, c.code) << WideToUtf8(c.answer);
    } else {
      EXPECT_FALSE(error.empty()) << WideToUtf8(c.answer);
    }
  }
}

}  // namespace

namespace {

// One tag value near a size limit, and whether the parser must keep it.
struct BoundCase {
  const char* name;
  const wchar_t* tag;
  std::string value;
  bool kept;  // the value is in the map; else refused, naming the tag
};

}  // namespace

TEST(AnswerTags, ValuesPastTheirBoundAreRefusedNotCopied) {
  const std::string tagBound(kMaxAnswerTagBytes, 'v');
  // Parts of 255 bytes joined by "/", `bytes` long in all.
  const auto path = [](size_t bytes) {
    std::string text;
    // The slash counts towards the length. For 4,096 bytes, sixteen parts of 255 and fifteen
    // slashes make 4,095, and the last round adds a slash and no letters. For 4,097 that round
    // adds a slash and one letter. The length is measured again after the slash, so the
    // subtraction cannot go below zero.
    while (text.size() < bytes) {
      if (!text.empty()) text += '/';
      text += std::string(std::min<size_t>(255, bytes - text.size()), 'n');
    }
    return text;
  };
  // Different limits apply by tag. Most values stop at kMaxAnswerTagBytes, but file_resumeinfo may
  // be twice that long. The two file name tags are also held to 255 bytes a part and 4,096 in all.
  const std::vector<BoundCase> cases = {
      {"a value of 64 KiB", L"file_savepath", tagBound, true},
      {"a value of 64 KiB and a byte", L"file_savepath", tagBound + "v", false},
      {"a custom message of 64 KiB and a byte", L"file_custommsg", tagBound + "v", false},
      {"a resume record past 64 KiB", L"file_resumeinfo", tagBound + tagBound, true},
      {"a name of 255 bytes", L"file_savefilename", std::string(255, 'n'), true},
      {"a name of 256 bytes", L"file_savefilename", std::string(256, 'n'), false},
      {"an original name with a part of 256 bytes", L"file_origfilename", "a/" + std::string(256, 'n'), false},
      {"a name of 4,096 bytes in parts", L"file_savefilename", path(4096), true},
      {"a name of 4,097 bytes in parts", L"file_savefilename", path(4097), false},
      {"a name of 3 bytes a character", L"file_savefilename", [] {
         std::string text;
         for (int i = 0; i < 85; ++i) text += "\xE3\x81\x82";  // 255 bytes
         return text;
       }(), true},
      // A server path is no local name: only its tag bound holds.
      {"a server path of 8 KiB in one part", L"file_savepath", std::string(8192, 'p'), true},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = WideToUtf8(c.tag);
    // A short file_code precedes the tested tag in each answer, so the checks below can show that
    // refusing one value does not lose the others.
    const std::string answer = "<file_code>0</file_code><" + name + ">" + c.value + "</" + name + ">";
    AnswerTagMap map;
    std::wstring refusal;
    EXPECT_TRUE(ParseAnswerTags(map, answer, &refusal));
    EXPECT_EQ(GetAnswerTagUtf8(map, L"file_code"), "0");
    if (c.kept) {
      EXPECT_TRUE(refusal.empty()) << WideToUtf8(refusal);
      EXPECT_EQ(GetAnswerTagUtf8(map, c.tag), c.value);
    } else {
      // A refused value is not stored cut short: its tag is absent from the map, and the refusal
      // text names it.
      EXPECT_EQ(map.count(c.tag), 0u);
      EXPECT_NE(refusal.find(c.tag), std::wstring::npos) << WideToUtf8(refusal);
    }
  }
}

TEST(AnswerTags, NestedTagsAreRefusedWithoutACopyOfEachValue) {
  std::string answer;
  const char* const names[] = {"file_code", "file_savepath", "server_id"};
  // The three names take turns, giving 10,000 open tags of each. The first open tag of each name
  // stands at the very start, while the close tags come only after the "0". Each value therefore
  // spans nearly all the open tags, about 10,000 * (11 + 15 + 11) = 370,000 bytes, far past the
  // bound of 65,536.
  for (int i = 0; i < 30000; ++i) answer += std::string("<") + names[i % 3] + ">";
  answer += "0";
  // Counting down from 29,999 to 0 closes the tags in the reverse of the order they were opened.
  for (int i = 30000; i-- > 0;) answer += std::string("</") + names[i % 3] + ">";
  AnswerTagMap map;
  std::wstring refusal;
  ParseAnswerTags(map, answer, &refusal);
  EXPECT_TRUE(map.empty());
  EXPECT_NE(refusal.find(L"is longer than 65536 bytes"), std::wstring::npos) << WideToUtf8(refusal);
}

TEST(AnswerBounds, NameBoundsCountUtf8BytesInEitherForm) {
  struct Case {
    std::wstring name;
    bool within;
  };
  const std::wstring part(255, L'n');
  // Sixteen parts of 255, each followed by "\": 4,096 bytes.
  std::wstring whole;
  for (int i = 0; i < 16; ++i) whole += part + L"\\";
  // Bytes decide, not characters: 64 characters of four bytes make 256 and fail, while 255
  // single-byte letters pass. In the last row every part is short enough, so only the total of
  // 4,097 bytes can refuse it.
  for (const Case& c : std::vector<Case>{{part, true},
                                         {part + L"n", false},
                                         {std::wstring(127, L'\u00e9'), true},  // 254 bytes
                                         {std::wstring(128, L'\u00e9'), false},  // 256 bytes
                                         {std::wstring(63, L'\U0001F600'), true},  // 252 bytes
                                         {std::wstring(64, L'\U0001F600'), false},
                                         {whole, true},
                                         {whole + L"n", false}}) {
    SCOPED_TRACE(WideToUtf8(c.name).size());
    EXPECT_EQ(NameBoundProblem(c.name).empty(), c.within);
    // The UTF-8 overload must reach the same verdict as the wide one for the same name.
    EXPECT_EQ(NameBoundProblem(std::string_view(WideToUtf8(c.name))).empty(), c.within);
  }
  // A cut never splits a character.
  EXPECT_EQ(Utf8Prefix("a\xE3\x81\x82", 3), "a");
  // The whole text is 1 + 3 = 4 bytes, so a limit of 4 keeps it all. The limit of 3 above would
  // take two of the last character's three bytes, so that character is dropped entirely.
  EXPECT_EQ(Utf8Prefix("a\xE3\x81\x82", 4), "a\xE3\x81\x82");
}
