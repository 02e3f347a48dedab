// page_params::PickMembers judges a large request text as page_params::Parse
// judges its wide form, keeping only the members asked for: the same texts
// are requests, and the members picked read as the document's do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/JsonValue.h"
#include "common/StringConvert.h"
#include "server/PageRequestParams.h"

namespace {

// The brackets sit inside an object below, so Nested(127) makes 128 levels in all and Nested(128)
// makes 129, one text on each side of the depth in question.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(PageRequestParams, PickedMembersReadAsTheWholeDocumentDoes) {
  // The two texts with an embedded NUL pass their length (26 and 17), since a plain literal would
  // end at the NUL.
  const std::vector<std::string> texts = {
      R"({"action":"addUploadFiles","transferID":"t1","files":[{"filePath":"/a"}]})",
      R"({"transferID":42,"action":"addUploadFiles"})",
      R"({"action":"first","action":"second","transferID":{"deep":[1,{"x":2}]}})",
      R"({"files":{"action":"nested, not picked","transferID":"no"}})",
      R"([{"action":"in an array"}])",
      R"("a bare string")",
      R"(12)",
      R"({"action":"x"} {"action":"y"})",
      R"({"action":"x"}   )",
      R"({"action":"x",})",
      "{\"action\":\"addUploadFiles\",\"transferID\":\"t\xFF\xC3" "2\"}",
      std::string("{\"action\":\"cut\"}\0 trailing", 26),
      std::string("{\"action\":\"cut\0\"}", 17),
      R"({"action":"big","n":1e400})",
      R"({"transferID":-1.5e3,"action":true})",
      "{\"a\":" + Nested(127) + ",\"action\":\"deep enough\"}",
      "{\"a\":" + Nested(128) + ",\"action\":\"too deep\"}",
      "",
      "   ",
  };
  for (const std::string& text : texts) {
    WJsonDocument whole;
    const bool request = page_params::Parse(Utf8ToWide(text), whole);
    // PickMembers may rewrite its input, so it gets a copy and `text` stays intact for the
    // comparisons below.
    std::string picked = text;
    WJsonDocument members;
    // No verdict is written down per text: Parse's answer is the expected one, and a text both
    // refuse has no members to compare.
    EXPECT_EQ(page_params::PickMembers(picked, {L"action", L"transferID"}, members), request) << text;
    if (!request) continue;
    // Compared with the round trip, not with `text`, because malformed UTF-8 such as \xFF need not
    // survive conversion.
    EXPECT_EQ(picked, WideToUtf8(Utf8ToWide(text))) << "the text is left as its wide form reads";
    for (const wchar_t* name : {L"action", L"transferID"}) {
      EXPECT_EQ(WJsonValueToWString(WJsonMember(members, name), L"<none>"),
                WJsonValueToWString(WJsonMember(whole, name), L"<none>"))
          << text;
      EXPECT_EQ(WJsonValueToString(WJsonMember(members, name), "<none>"),
                WJsonValueToString(WJsonMember(whole, name), "<none>"))
          << text;
    }
    // A repeated name counts once: the text with "action" twice plus "transferID" expects 2, while
    // names found only inside "files" expect 0.
    EXPECT_EQ(members.MemberCount(), whole.IsObject() ? (whole.HasMember(L"action") ? 1u : 0u) +
                                                            (whole.HasMember(L"transferID") ? 1u : 0u)
                                                      : 0u)
        << text;
  }
}

}  // namespace
