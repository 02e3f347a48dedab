/*
 * Fixes how parsed JSON values turn into text, numbers and booleans, and how documents turn back
 * into text. The table tests pass a value's text through Parsed, which parses it into a narrow and
 * a wide document, and compare the readers with one expected result. A value of an unsuitable
 * kind, out of range or missing is not an error for these readers: the caller's default comes
 * back, or 0 where none is taken. The later tests cover member lookup, the compact writer with its
 * fixed 22 decimals, and copies that must outlive their source.
 */
#include "common/JsonValue.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/StringConvert.h"
#include "common/VeloJsonWriter.h"

namespace {

// One JSON value text parsed into both document flavours. The documents are
// arrays of one element, so a bare string or number is a whole document too.
struct Parsed {
  JsonDocument narrow;
  WJsonDocument wide;
  explicit Parsed(const std::string& valueText) {
    const std::string text = "[" + valueText + "]";
    narrow.Parse(text.c_str());
    wide.Parse(Utf8ToWide(text).c_str());
  }
  // Has to be checked before n() or w(), which index the parsed array and need one to be there.
  bool ok() const { return !narrow.HasParseError() && !wide.HasParseError(); }
  const JsonValue& n() const { return narrow[0]; }
  const WJsonValue& w() const { return wide[0]; }
};

// nullopt in a table means "the caller's default comes back".
template <typename T>
using Expect = std::optional<T>;
constexpr std::nullopt_t kDefault = std::nullopt;

const char kKorean[] = "\xED\x95\x9C\xEA\xB8\x80";  // "한글"

}  // namespace

TEST(JsonValue, TextAccessorsByKind) {
  struct Case {
    std::string json;
    Expect<std::string> text;
  };
  // Booleans give their word, objects their compact JSON, null and arrays the default. A number on
  // its own is printed with up to 17 significant digits, so 0.1 gives 0.10000000000000001 and 4.0
  // gives 4, while a double inside an object gets 22 fixed decimals.
  const std::vector<Case> cases = {
      {"null", kDefault},
      {"false", "false"},
      {"true", "true"},
      {"[1,2]", kDefault},
      {"[]", kDefault},
      {"\"abc\"", "abc"},
      {"\"\"", ""},
      {std::string("\"") + kKorean + "\"", kKorean},
      {"\"a\\u0000b\"", "a"},  // strings are read up to their first NUL
      {"12", "12"},
      {"-3", "-3"},
      {"0", "0"},
      {"0.1", "0.10000000000000001"},
      {"1.5", "1.5"},
      {"4.0", "4"},
      {"-2.5e-5", "-2.5000000000000001e-05"},
      {"1e300", "1.0000000000000001e+300"},
      {"3000000000", "3000000000"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"{\"a\":1.5}", "{\"a\":1.5000000000000000000000}"},
      {"{}", "{}"},
      {"{ \"s\" : \"x\\\"y\", \"n\" : [1, -2, 0.5], \"t\" : true, \"z\" : null, \"o\" : {} }",
       "{\"s\":\"x\\\"y\",\"n\":[1,-2,0.5000000000000000000000],\"t\":true,\"z\":null,\"o\":{}}"},
      {std::string("{\"k\":\"") + kKorean + "\"}", std::string("{\"k\":\"") + kKorean + "\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("value: " + c.json);
    Parsed p(c.json);
    ASSERT_TRUE(p.ok());
    const std::string def = "DEF";
    const std::string want = c.text.value_or(def);
    EXPECT_EQ(JsonValueToString(p.n(), def), want);
    EXPECT_EQ(WJsonValueToString(p.w(), def), want);
    EXPECT_EQ(JsonValueToWString(p.n(), Utf8ToWide(def)), Utf8ToWide(want));
    EXPECT_EQ(WJsonValueToWString(p.w(), Utf8ToWide(def)), Utf8ToWide(want));
  }
}

TEST(JsonValue, IntAccessorsByKind) {
  struct Case {
    std::string json;
    Expect<int> value;
  };
  // A number must be an integer that fits an int: 2147483647 passes and 2147483648 gives the
  // default, as does 4.0, which is parsed as a double. A string must be a whole integer up to its
  // end or first NUL, with a sign allowed but no spaces, so "+42" passes and "42 " does not.
  const std::vector<Case> cases = {
      {"null", kDefault},
      {"false", kDefault},
      {"true", kDefault},
      {"{\"a\":1}", kDefault},
      {"[1]", kDefault},
      {"12", 12},
      {"-3", -3},
      {"0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<int>::min()},
      {"2147483648", kDefault},
      {"3000000000", kDefault},
      {"4.0", kDefault},
      {"0.1", kDefault},
      {"\"42\"", 42},
      {"\"-42\"", -42},
      {"\"+42\"", 42},
      {"\" 42\"", kDefault},
      {"\"42 \"", kDefault},
      {"\"42x\"", kDefault},
      {"\"\"", kDefault},
      {"\"4.0\"", kDefault},
      {"\"2147483648\"", kDefault},
      {"\"42\\u0000x\"", 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("value: " + c.json);
    Parsed p(c.json);
    ASSERT_TRUE(p.ok());
    const int def = -77;
    EXPECT_EQ(JsonValueToInt(p.n(), def), c.value.value_or(def));
    EXPECT_EQ(WJsonValueToInt(p.w(), def), c.value.value_or(def));
  }
}

TEST(JsonValue, Int64AccessorByKind) {
  struct Case {
    std::string json;
    Expect<int64_t> value;
  };
  // Values past the top end are not clamped: 9223372036854775807 is returned, and one more gives
  // the default, as a number and as a string alike.
  const std::vector<Case> cases = {
      {"null", kDefault},
      {"true", kDefault},
      {"{}", kDefault},
      {"[]", kDefault},
      {"12", 12},
      {"-3", -3},
      {"3000000000", 3000000000LL},
      {"-9000000000", -9000000000LL},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", kDefault},
      {"18446744073709551615", kDefault},
      {"4.0", kDefault},
      {"\"123456789012\"", 123456789012LL},
      {"\"-123456789012\"", -123456789012LL},
      {"\"9223372036854775808\"", kDefault},
      {"\"x\"", kDefault},
      {"\"\"", kDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("value: " + c.json);
    Parsed p(c.json);
    ASSERT_TRUE(p.ok());
    const int64_t def = -77;
    EXPECT_EQ(WJsonValueToInt64(p.w(), def), c.value.value_or(def));
  }
}

TEST(JsonValue, Uint64AccessorsByKind) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::string json;
    Expect<uint64_t> value;
  };
  // A minus sign rules a string out, even in "-0", whose value would fit. As a number, -3 is
  // refused too.
  const std::vector<Case> cases = {
      {"null", kDefault},
      {"false", kDefault},
      {"true", kDefault},
      {"{}", kDefault},
      {"[]", kDefault},
      {"0", 0},
      {"12", 12},
      {"-3", kDefault},
      {"3000000000", 3000000000ULL},
      {"18446744073709551615", max},
      {"4.0", kDefault},
      {"\"18446744073709551615\"", max},
      {"\"18446744073709551616\"", kDefault},
      {"\"12\"", 12},
      {"\"+12\"", 12},
      {"\"-1\"", kDefault},  // no wrap-round to the largest value
      {"\"-0\"", kDefault},
      {"\"1.5\"", kDefault},
      {"\"\"", kDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("value: " + c.json);
    Parsed p(c.json);
    ASSERT_TRUE(p.ok());
    const uint64_t def = 77;
    EXPECT_EQ(WJsonValueToUint64(p.w(), def), c.value.value_or(def));
    // The narrow reader takes no default and gives 0 instead, so 0 here can mean a real zero or an
    // unusable value.
    EXPECT_EQ(JsonValueToUint64(p.n()), c.value.value_or(0));
  }
}

TEST(JsonValue, FloatAccessorByKind) {
  struct Case {
    std::string json;
    Expect<float> value;
  };
  // A finite double beyond the float range gives the default rather than infinity: 1e300 is
  // refused, while 3.4e38 lies just under the largest float, about 3.4028e38.
  const std::vector<Case> cases = {
      {"null", kDefault},
      {"false", kDefault},
      {"true", kDefault},
      {"{}", kDefault},
      {"[2.5]", kDefault},
      {"\"2.5\"", 2.5f},
      {"\"-0.25\"", -0.25f},
      {"\"x\"", kDefault},
      {"\"\"", kDefault},
      {"\"2.5 \"", kDefault},
      {"1.5", 1.5f},
      {"0.1", 0.1f},
      {"12", 12.0f},
      {"-3", -3.0f},
      {"18446744073709551615", 18446744073709551615.0f},
      {"-9000000000", -9000000000.0f},
      {"1e300", kDefault},
      {"-1e300", kDefault},
      {"3.4e38", 3.4e38f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("value: " + c.json);
    Parsed p(c.json);
    ASSERT_TRUE(p.ok());
    const float def = -7.75f;
    EXPECT_EQ(WJsonValueToFloat(p.w(), def), c.value.value_or(def));
  }
}

TEST(JsonValue, BoolAccessorsByKind) {
  // The result with default false, then with default true: where they differ,
  // the default was returned.
  struct Case {
    std::string json;
    bool withFalse;
    bool withTrue;
  };
  // A string is false only if it spells false, in any letter case; "no" and "0" are true. A
  // nonzero integer in int range is true, but 0 is not read as false: its row is false, true, so
  // the default came back, just as for the doubles and for 3000000000, which does not fit an int.
  const std::vector<Case> cases = {
      {"null", false, true},
      {"false", false, false},
      {"true", true, true},
      {"{}", false, true},
      {"[true]", false, true},
      {"\"false\"", false, false},
      {"\"FALSE\"", false, false},
      {"\"False\"", false, false},
      {"\"true\"", true, true},
      {"\"no\"", true, true},
      {"\"0\"", true, true},
      {"\"\"", true, true},
      {"\" false\"", true, true},
      {"\"false\\u0000x\"", false, false},
      {"1", true, true},
      {"-1", true, true},
      {"0", false, true},
      {"1.5", false, true},
      {"0.0", false, true},
      {"3000000000", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("value: " + c.json);
    Parsed p(c.json);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(JsonValueToBool(p.n(), false), c.withFalse);
    EXPECT_EQ(JsonValueToBool(p.n(), true), c.withTrue);
    EXPECT_EQ(WJsonValueToBool(p.w(), false), c.withFalse);
    EXPECT_EQ(WJsonValueToBool(p.w(), true), c.withTrue);
  }
}

TEST(JsonValue, MissingMemberGivesDefault) {
  WJsonDocument wide;
  wide.Parse(L"{\"a\":1}");
  JsonDocument narrow;
  narrow.Parse("{\"a\":1}");
  ASSERT_FALSE(wide.HasParseError());
  ASSERT_FALSE(narrow.HasParseError());
  // A missing member reads as a null value, so the reader's own default rule covers it and callers
  // need no check for presence.
  EXPECT_EQ(WJsonValueToWString(WJsonMember(wide, L"missing"), L"d"), L"d");
  EXPECT_EQ(WJsonValueToInt(WJsonMember(wide, L"missing"), 5), 5);
  EXPECT_EQ(WJsonValueToBool(WJsonMember(wide, L"missing"), true), true);
  EXPECT_EQ(WJsonValueToInt(WJsonMember(wide, L"a"), 5), 1);
  EXPECT_EQ(JsonValueToString(JsonMember(narrow, "missing"), "d"), "d");
  EXPECT_EQ(JsonValueToUint64(JsonMember(narrow, "missing")), 0u);
  EXPECT_EQ(JsonValueToInt(JsonMember(narrow, "a"), 5), 1);

  // A lookup in a value that is not an object reads as null too.
  EXPECT_EQ(WJsonValueToInt(WJsonMember(wide[L"a"], L"x"), 9), 9);
  EXPECT_TRUE(JsonMember(narrow["a"], "x").IsNull());
  EXPECT_TRUE(JsonMember(narrow, nullptr).IsNull());
}

TEST(JsonWriter, DoublesAsFixedTwentyTwoDigits) {
  // -0.0 keeps its minus sign, and 1e-30 comes out as zeros throughout, because 22 decimals cannot
  // reach its first digit.
  const std::vector<double> values = {0.0,  -0.0,   1.5,     0.1,    -2.5e-5, 1e-30,
                                      1e22, 1e300, -1.7976931348623157e308, 4.0,
                                      123456789.125};
  for (double d : values) {
    // The longest text is that of the negated largest double: a sign, 309 digits, a point and 22
    // decimals make 333 characters, and the closing NUL follows.
    char expected[512];
    std::snprintf(expected, sizeof(expected), "%.22f", d);
    SCOPED_TRACE(expected);
    EXPECT_EQ(VeloJsonDoubleText(d), expected);

    JsonDocument narrow;
    narrow.SetArray();
    narrow.PushBack(d, narrow.GetAllocator());
    EXPECT_EQ(JsonToText(narrow), std::string("[") + expected + "]");

    WJsonDocument wide;
    wide.SetObject();
    wide.AddMember(L"v", d, wide.GetAllocator());
    EXPECT_EQ(WJsonToText(wide), L"{\"v\":" + Utf8ToWide(expected) + L"}");
  }
}

TEST(JsonWriter, CompactWithIntegersAndTextUnchanged) {
  JsonDocument doc;
  doc.Parse(" { \"a\" : [ 1 , -2 , 18446744073709551615 , 2.5 ] , \"b\" : \"t\\n\\\"\" } ");
  ASSERT_FALSE(doc.HasParseError());
  EXPECT_EQ(JsonToText(doc),
            "{\"a\":[1,-2,18446744073709551615,2.5000000000000000000000],\"b\":\"t\\n\\\"\"}");

  WJsonDocument wide;
  wide.Parse(Utf8ToWide(std::string("{\"") + kKorean + "\":\"\xF0\x9F\x98\x80\"}").c_str());
  ASSERT_FALSE(wide.HasParseError());
  EXPECT_EQ(WJsonToText(wide), L"{\"\uD55C\uAE00\":\"\U0001F600\"}");
}

TEST(JsonWriter, NonFiniteDoubleIsRefused) {
  JsonDocument doc;
  doc.SetObject();
  doc.AddMember("x", std::numeric_limits<double>::infinity(), doc.GetAllocator());
  // JSON has no form for infinity, so the whole text is refused instead of being written in part,
  // and the text reader below then falls back to its default.
  EXPECT_EQ(JsonToText(doc), "");
  EXPECT_EQ(JsonValueToString(doc, "DEF"), "DEF");
  EXPECT_EQ(VeloJsonDoubleText(std::nan("")), "");
}

TEST(JsonValue, CopySurvivesSourceDestruction) {
  const wchar_t* text =
      L"{\"name\":\"\uD55C\uAE00\",\"list\":[[1,[2,[3.5]]],{\"deep\":[true,false,null]}],"
      L"\"u\":18446744073709551615,\"i\":-9000000000,\"n\":-5,\"d\":0.1,\"e\":{},\"a\":[]}";
  WJsonDocument expected;
  expected.Parse(text);
  ASSERT_FALSE(expected.HasParseError());

  WJsonDocument target;
  target.SetObject();
  {
    // On the heap so that the block's end destroys it; a copy that still pointed into its strings
    // or arrays would then read freed memory.
    auto source = std::make_unique<WJsonDocument>();
    source->Parse(text);
    ASSERT_FALSE(source->HasParseError());
    WJsonValue copy;
    CopyWJsonValue(*source, copy, target.GetAllocator());
    target.AddMember(L"copy", copy, target.GetAllocator());
  }  // the source document and all its storage are gone here

  const WJsonValue& copy = target[L"copy"];
  EXPECT_TRUE(copy == expected);
  // Equality of objects ignores the order of members; the text comparison holds the order as well.
  EXPECT_EQ(WJsonToText(copy), WJsonToText(expected));
  // Number kinds are checked one by one, because an equality between a double and an integer can
  // hold although the copy changed the kind.
  EXPECT_TRUE(copy[L"u"].IsUint64());
  EXPECT_EQ(copy[L"u"].GetUint64(), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(copy[L"i"].IsInt64());
  EXPECT_EQ(copy[L"i"].GetInt64(), -9000000000LL);
  EXPECT_TRUE(copy[L"n"].IsInt());
  EXPECT_TRUE(copy[L"d"].IsDouble());
  EXPECT_EQ(copy[L"d"].GetDouble(), 0.1);
  EXPECT_EQ(copy[L"name"].GetString(), std::wstring(L"\uD55C\uAE00"));
}

TEST(JsonValue, CopyScalarsAndCutsStringsAtNul) {
  WJsonDocument source;
  // The first string holds five characters with a NUL as the third; the copy ends before it and
  // keeps ab.
  source.Parse(L"[\"ab\\u0000cd\",true,null,7]");
  ASSERT_FALSE(source.HasParseError());
  WJsonDocument target;
  std::vector<std::wstring> texts;
  for (const auto& element : source.GetArray()) {
    WJsonValue copy;
    CopyWJsonValue(element, copy, target.GetAllocator());
    texts.push_back(WJsonToText(copy));
  }
  EXPECT_EQ(texts, (std::vector<std::wstring>{L"\"ab\"", L"true", L"null", L"7"}));
}
