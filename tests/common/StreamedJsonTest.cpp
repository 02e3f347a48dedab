/*
 * Feeds small JSON texts to ParseStreamedJson and checks both ways its results come back: the
 * elements of one array, passed one at a time to a callback, and the StreamedJsonText, which holds
 * the kind of root, the kept members and two flags about the streamed member. A table covers the
 * shapes of root and the ways a text can fail, and a root array of 10000 objects checks order and
 * count. Elements are turned to compact JSON inside the callback, so only the texts are kept for
 * comparison.
 */
#include "common/StreamedJson.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/JsonValue.h"

namespace {

using Root = StreamedJsonText::Root;

// A row that leaves out the last two fields expects both flags to be false.
struct StreamCase {
  const char* name;
  std::string text;
  bool ok;
  Root root;
  // Elements passed on before a failure still count: the text broken after [1,2, expects "1" and
  // "2" although ok is false.
  std::vector<std::string> elements;  // as compact JSON, in order
  std::string head;                   // the kept members, as compact JSON
  bool present = false, isArray = false;
};

TEST(StreamedJson, ElementsAndKeptMembersOfTheText) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::vector<StreamCase> cases = {
      {"a root object", R"({"skip":{"files":[9]},"isFinish":true,"files":[{"a":[1,{"b":"x"}]},2,"t",null],"n":1})",
       true, Root::kObject, {R"({"a":[1,{"b":"x"}]})", "2", R"("t")", "null"}, R"({"isFinish":true})", true, true},
      {"a root array", R"([{"partNum":1},[2,3],"x"])", true, Root::kArray, {R"({"partNum":1})", "[2,3]", R"("x")"},
       "{}"},
      {"the streamed member is not an array", R"({"files":{"a":1},"isFinish":false})", true, Root::kObject, {},
       R"({"isFinish":false})", true, false},
      {"the streamed member twice: the first one counts", R"({"files":"x","files":[1]})", true, Root::kObject, {},
       "{}", true, false},
      {"no streamed member", R"({"isFinish":[1,{"x":2}]})", true, Root::kObject, {}, R"({"isFinish":[1,{"x":2}]})"},
      {"a scalar root", "17", true, Root::kOther, {}, "{}"},
      {"escapes decoded in place", R"({"files":["a\"b\u00e9\n"]})", true, Root::kObject, {"\"a\\\"b\xC3\xA9\\n\""},
       "{}", true, true},
      {"broken further on", R"({"files":[1,2,}})", false, Root::kNone, {"1", "2"}, "{}"},
      {"nested past the bound", deep, false, Root::kNone, {}, "{}"},
      {"a number past the double range", R"({"files":[1e400]})", false, Root::kNone, {}, "{}"},
      {"text after a NUL is not read", std::string("[1]\0garbage", 11), true, Root::kArray, {"1"}, "{}"},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The parser gets a writable copy, since escapes are decoded in place and the row itself is
    // const.
    std::string text = c.text;
    StreamedJsonText parsed;
    std::vector<std::string> elements;
    std::string error;
    const bool ok = ParseStreamedJson(text, "files", {"isFinish"}, parsed,
                                      [&](const JsonValue& element) { elements.push_back(JsonToText(element)); },
                                      &error);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(ok, error.empty()) << error;
    EXPECT_EQ(parsed.root, c.root);
    EXPECT_EQ(elements, c.elements);
    EXPECT_EQ(JsonToText(parsed.head), c.head);
    // After a failed parse only root, elements, head and error are checked; the two flags are left
    // open.
    if (c.ok) {
      EXPECT_EQ(parsed.streamedPresent, c.present);
      EXPECT_EQ(parsed.streamedIsArray, c.isArray);
    }
  }
}

TEST(StreamedJson, ElementsAreNotKeptOnceHandedOut) {
  // A large array of objects: each is built, handed out and dropped, so no
  // element outlives its callback.
  std::string text = "[";
  for (int i = 0; i < 10000; ++i) text += std::string(i ? "," : "") + R"({"i":)" + std::to_string(i) + "}";
  text += "]";
  StreamedJsonText parsed;
  int next = 0;
  // With no member name given, the elements of the root array are the ones streamed. A failed
  // ASSERT inside the callback leaves only the callback, so the parse goes on.
  ASSERT_TRUE(ParseStreamedJson(text, nullptr, {}, parsed, [&](const JsonValue& element) {
    ASSERT_TRUE(element.IsObject());
    // Counting up in step with "i" catches a lost, repeated or reordered element, not just a wrong
    // total.
    EXPECT_EQ(element["i"].GetInt(), next++);
  }));
  EXPECT_EQ(next, 10000);
}

}  // namespace
