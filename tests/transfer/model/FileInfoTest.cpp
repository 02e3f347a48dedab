/*
 * Checks a single file record: how its properties are set from text and JSON, how they are written
 * out again, and that text written out restores an equal record. StoredText turns a record into
 * key and text pairs, Restore feeds them one by one to SetValue, and ExpectSameStoredProperties
 * compares the two records. Table tests then cover the URL list, the two field maps and SetValue
 * itself. Setters called by name add to the URLs and maps already there, while restoring a map
 * through SetValue replaces it. The last test works on one shared record from many threads.
 */
#include "transfer/model/FileInfo.h"

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "common/StringConvert.h"
#include "transfer/model/FileRecordKeys.h"

namespace {

// The loop has to stop at GetUrlCount, because GetUrl wraps round on an index past the end and
// would never report one.
std::vector<std::wstring> Urls(const CFileInfo& info) {
  std::vector<std::wstring> urls;
  for (size_t i = 0; i < info.GetUrlCount(); ++i) urls.push_back(info.GetUrl(static_cast<int>(i)));
  return urls;
}

// The record's stored text form, key by key, as the state store writes it.
std::vector<std::pair<std::string, std::string>> StoredText(const CFileInfo& info) {
  // The temp file name is not in the list, since setting the unique id derives it again. The URLs
  // go in as one text, whatever their number.
  return {
      {KEY_UNIQUE_ID, info.GetUniqueId()},
      {KEY_CONTROL_ID, info.GetControlId()},
      {KEY_ROW_ID, info.GetRowId()},
      {KEY_URL, WideToUtf8(info.GetUrlText())},
      {KEY_FILE_NAME, WideToUtf8(info.GetFileName())},
      {KEY_FILE_PATH, WideToUtf8(info.GetFilePath())},
      {KEY_FILE_SIZE, std::to_string(info.GetFileSize())},
      {KEY_INTEGRITY, WideToUtf8(info.GetIntegrity())},
      {KEY_IS_FOLDER, info.IsFolder() ? "1" : "0"},
      {KEY_IS_CRYPT, info.IsCrypt() ? "1" : "0"},
      {KEY_IS_COMPRESS, info.IsCompress() ? "1" : "0"},
      {KEY_POST_DATA, info.GetPostDataJson()},
      {KEY_MRT_INFO, info.GetMrtInfoJson()},
  };
}

void Restore(CFileInfo& info, const std::vector<std::pair<std::string, std::string>>& stored) {
  // SetValue throws boost::bad_lexical_cast on a bad number, which would end this loop early with
  // the earlier keys already set.
  for (const auto& [key, value] : stored) info.SetValue(key.c_str(), value.c_str());
}

// Uses EXPECT, not ASSERT, so one run shows every property that differs for the named case. The
// compress flag is stored but not compared here.
void ExpectSameStoredProperties(const CFileInfo& a, const CFileInfo& b, const std::string& name) {
  EXPECT_EQ(a.GetUniqueId(), b.GetUniqueId()) << name;
  EXPECT_EQ(a.GetControlId(), b.GetControlId()) << name;
  EXPECT_EQ(a.GetRowId(), b.GetRowId()) << name;
  EXPECT_EQ(Urls(a), Urls(b)) << name;
  EXPECT_EQ(a.GetUrlText(), b.GetUrlText()) << name;
  EXPECT_EQ(a.GetFileName(), b.GetFileName()) << name;
  EXPECT_EQ(a.GetFilePath(), b.GetFilePath()) << name;
  EXPECT_EQ(a.GetFileSize(), b.GetFileSize()) << name;
  EXPECT_EQ(a.GetIntegrity(), b.GetIntegrity()) << name;
  EXPECT_EQ(a.IsFolder(), b.IsFolder()) << name;
  EXPECT_EQ(a.IsCrypt(), b.IsCrypt()) << name;
  EXPECT_EQ(a.GetPostData(), b.GetPostData()) << name;
  EXPECT_EQ(a.GetPostDataJson(), b.GetPostDataJson()) << name;
  EXPECT_EQ(a.GetMrtInfoJson(), b.GetMrtInfoJson()) << name;
}

TEST(FileInfo, StoredTextRestoresTheSameRecord) {
  struct Case {
    std::string name;
    // The fill functions capture nothing, so they convert to plain function pointers.
    void (*fill)(CFileInfo&);
  };
  const Case cases[] = {
      {"empty record", [](CFileInfo&) {}},
      {"full record",
       [](CFileInfo& f) {
         f.SetUniqueId("1b4e28ba-2fa1-11d2-883f-0016d3cca427");
         f.SetControlId("ctl-1");
         f.SetRowId("row 7");
         // Unsorted and with a duplicate: the record holds two URLs, a.example first, and the
         // restored one must match in both content and order.
         f.SetUrl(L"[\"https://b.example/up\",\"https://a.example/up\",\"https://b.example/up\"]");
         f.SetFileName(L"\uD30C\uC77C \"name\".txt");
         f.SetFilePath(L"/data/in/\uD30C\uC77C.txt");
         // The largest signed 64-bit value, so that a conversion through a narrower type or a
         // double would show up.
         f.SetFileSize(9223372036854775807LL);
         f.SetIntegrity(L"abc==");
         f.SetFolder(true);
         f.SetCrypt(true);
         // Covers the cases that need escaping on the way out: a quote inside a key, a backslash
         // inside a value, and an object whose value is kept as its JSON text.
         f.SetPostData(L"{\"b\":\"2\",\"a\":1,\"q\\\"uote\":\"x\\\\y\",\"nested\":{\"d\":2}}");
         f.SetMrtInfo(L"{\"k\":\"\uD30C\uC77C\",\"e\":\"\"}");
       }},
      {"one URL", [](CFileInfo& f) { f.SetUrl(L"https://only.example/x?a=1&b=2"); }},
      {"URLs beyond U+FFFF",
       [](CFileInfo& f) {
         // These two URLs sort one way by code point and the other way by UTF-16 code unit, so the
         // restored order shows whether both sides use the same rule. The second character fits in
         // one wchar_t only where that type has 32 bits.
         f.SetUrl(std::wstring(L"https://h/") + wchar_t(0xFF21));
         f.SetUrl(std::wstring(L"https://h/") + wchar_t(0x1F600));
       }},
      {"negative size, flags off",
       [](CFileInfo& f) {
         f.SetUniqueId("nodash");
         f.SetFileSize(-1);
       }},
  };
  for (const auto& c : cases) {
    CFileInfo original;
    c.fill(original);
    CFileInfo restored;
    Restore(restored, StoredText(original));
    ExpectSameStoredProperties(original, restored, c.name);
  }
}

TEST(FileInfo, StoredTextOfNoUrlRestoresNoUrl) {
  CFileInfo none;
  CFileInfo restored;
  Restore(restored, StoredText(none));
  EXPECT_EQ(restored.GetUrlCount(), 0u);
  // A later URL is then the only one, as it would have been before storing.
  restored.SetUrl(L"http://later/");
  // With one URL held, index 1 wraps round to 0.
  EXPECT_EQ(restored.GetUrl(1), L"http://later/");

  // A single empty URL stores as the same empty text and reads the same.
  CFileInfo emptyUrl;
  // SetUrl keeps an empty text as one URL, but restoring an empty text adds none. The counts of
  // the two records therefore differ, and only GetUrl and GetUrlText are compared.
  emptyUrl.SetUrl(L"");
  CFileInfo restoredEmpty;
  Restore(restoredEmpty, StoredText(emptyUrl));
  EXPECT_EQ(restoredEmpty.GetUrl(0), emptyUrl.GetUrl(0));
  EXPECT_EQ(restoredEmpty.GetUrlText(), emptyUrl.GetUrlText());
}

// The temp name is not stored, so it can only match if SetValue on the id key derives it just as
// SetUniqueId does.
TEST(FileInfo, RestoredUniqueIdDerivesTheTempFileName) {
  CFileInfo original;
  original.SetUniqueId("1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  CFileInfo restored;
  Restore(restored, StoredText(original));
  EXPECT_EQ(restored.GetTempFileName(), original.GetTempFileName());
}

// SetValue replaces a map where SetPostData and SetMrtInfo merge into it. The original has no
// mrtInfo, so its stored text is empty, and restoring that text must clear the target's "old"
// entry instead of leaving it alone.
TEST(FileInfo, RestoringOverAFilledRecordReplacesTheMaps) {
  CFileInfo original;
  original.SetPostData(L"{\"a\":\"1\"}");
  CFileInfo target;
  target.SetPostData(L"{\"old\":\"x\"}");
  target.SetMrtInfo(L"{\"old\":\"y\"}");
  Restore(target, StoredText(original));
  EXPECT_EQ(target.GetPostDataJson(), "{\"a\":\"1\"}");
  EXPECT_EQ(target.GetMrtInfoJson(), "");
}

// The temp name is the id without its dashes plus ".vtx0", so "a-b-c" gives "abc.vtx0".
TEST(FileInfo, TempFileNameFollowsTheUniqueId) {
  const std::pair<std::string, std::string> cases[] = {
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca427", "1b4e28ba2fa111d2883f0016d3cca427.vtx0"},
      {"a-b-c", "abc.vtx0"},
      {"nodash", "nodash.vtx0"},
      {"", ".vtx0"},
  };
  for (const auto& [id, temp] : cases) {
    CFileInfo info;
    info.SetUniqueId(id);
    EXPECT_EQ(info.GetUniqueId(), id);
    EXPECT_EQ(info.GetTempFileName(), temp) << id;
  }
  CFileInfo info;
  info.SetUniqueId("a-b");
  // A name set by hand holds only until the next change of id, whichever way the id is set.
  info.SetTempFileName("own.vtx0");
  EXPECT_EQ(info.GetTempFileName(), "own.vtx0");
  info.SetValue(KEY_UNIQUE_ID, "c-d");
  EXPECT_EQ(info.GetTempFileName(), "cd.vtx0");
}

// A text that parses as a JSON array adds its elements, a JSON string adds its content, and text
// that is not valid JSON is itself taken as the URL. The URLs are kept sorted and without
// duplicates, and later calls add to them. The text form is the bare URL when there is one, and a
// JSON array when there are more.
TEST(FileInfo, UrlSetFromText) {
  struct Case {
    std::vector<std::wstring> texts;  // SetUrl calls in order
    std::vector<std::wstring> urls;
    std::wstring urlText;
  };
  // In the mixed array the empty string, the null and the inner array are dropped, while the
  // object, true and 5 are kept as text; they sort as 5, a, true, { by their first character. The
  // long run of brackets must be refused by the parser without running out of stack, and is then
  // kept as plain text.
  const Case cases[] = {
      {{L"[\"B\",\"A\",\"B\"]"}, {L"A", L"B"}, L"[\"A\",\"B\"]"},
      {{L"http://x/1", L"http://x/2"}, {L"http://x/1", L"http://x/2"}, L"[\"http://x/1\",\"http://x/2\"]"},
      {{L"http://x/1", L"http://x/1"}, {L"http://x/1"}, L"http://x/1"},
      {{L""}, {L""}, L""},
      {{L"\"http://q/\""}, {L"http://q/"}, L"http://q/"},
      {{L"[\"a\",\"\",null,[1],{\"u\":1},true,5]"}, {L"5", L"a", L"true", L"{\"u\":1}"},
       L"[\"5\",\"a\",\"true\",\"{\\\"u\\\":1}\"]"},
      {{L"[]"}, {}, L""},
      // Sorted by UTF-16 code units: U+1F600 (D83D DE00) before U+FF21.
      {{std::wstring(L"[\"x") + wchar_t(0xFF21) + L"\",\"x" + wchar_t(0x1F600) + L"\"]"},
       {std::wstring(L"x") + wchar_t(0x1F600), std::wstring(L"x") + wchar_t(0xFF21)},
       std::wstring(L"[\"x") + wchar_t(0x1F600) + L"\",\"x" + wchar_t(0xFF21) + L"\"]"},
      {{L"null"}, {}, L""},
      {{L"[\"a\""}, {L"[\"a\""}, L"[\"a\""},
      {{std::wstring(200000, L'[')}, {std::wstring(200000, L'[')}, std::wstring(200000, L'[')},
  };
  for (const auto& c : cases) {
    CFileInfo info;
    for (const auto& text : c.texts) info.SetUrl(text);
    // Cut to 40 characters, since one of the texts is 200000 long and would flood a failure
    // message.
    const std::string name = WideToUtf8(c.texts.front().substr(0, 40));
    EXPECT_EQ(Urls(info), c.urls) << name;
    EXPECT_EQ(info.GetUrlText(), c.urlText) << name;
  }
}

TEST(FileInfo, GetUrlWrapsRound) {
  CFileInfo info;
  // With no URLs there is nothing to wrap round, and taking a remainder by a count of 0 must be
  // avoided; the answer is an empty text.
  EXPECT_EQ(info.GetUrl(5), L"");
  EXPECT_EQ(info.GetUrlText(), L"");
  // Held as A, B. Index 3 gives 3 mod 2 = 1, so B. For -1 a signed remainder in C++ would be -1
  // and point before the list, so negative indexes need their own handling to land on B.
  info.SetUrl(L"[\"B\",\"A\",\"B\"]");
  EXPECT_EQ(info.GetUrl(0), L"A");
  EXPECT_EQ(info.GetUrl(1), L"B");
  EXPECT_EQ(info.GetUrl(3), L"B");
  EXPECT_EQ(info.GetUrl(-1), L"B");
}

// Setting from JSON merges into the map, so "z" survives unless the new object names it. When a
// key occurs twice, the last one wins.
TEST(FileInfo, PostDataFromJson) {
  struct Case {
    std::wstring json;
    std::string expected;  // GetPostDataJson after setting over {"z":"0"}
  };
  // Numbers, booleans and objects become their JSON text, while null and arrays become an empty
  // value under their key. Input that is broken or not an object changes nothing: the last row
  // starts with a valid key, yet "a" must not appear.
  const Case cases[] = {
      {L"{\"a\":1,\"b\":true,\"c\":{\"d\":2}}",
       "{\"a\":\"1\",\"b\":\"true\",\"c\":\"{\\\"d\\\":2}\",\"z\":\"0\"}"},
      {L"{\"b\":\"x\",\"a\":\"y\"}", "{\"a\":\"y\",\"b\":\"x\",\"z\":\"0\"}"},
      {L"{\"z\":\"new\",\"z\":\"newer\"}", "{\"z\":\"newer\"}"},
      {L"{\"n\":null,\"arr\":[1]}", "{\"arr\":\"\",\"n\":\"\",\"z\":\"0\"}"},
      {L"{\"f\":1.5}", "{\"f\":\"1.5\",\"z\":\"0\"}"},
      {L"[1,2]", "{\"z\":\"0\"}"},
      {L"\"text\"", "{\"z\":\"0\"}"},
      {L"{}", "{\"z\":\"0\"}"},
      {L"not json", "{\"z\":\"0\"}"},
      {L"", "{\"z\":\"0\"}"},
      {L"{\"a\":" + std::wstring(100000, L'[') , "{\"z\":\"0\"}"},
  };
  for (const auto& c : cases) {
    CFileInfo info;
    info.SetPostData(L"{\"z\":\"0\"}");
    info.SetPostData(c.json);
    EXPECT_EQ(info.GetPostDataJson(), c.expected) << WideToUtf8(c.json.substr(0, 40));
    // mrtInfo reads JSON the same way.
    CFileInfo mrt;
    mrt.SetMrtInfo(L"{\"z\":\"0\"}");
    mrt.SetMrtInfo(c.json);
    EXPECT_EQ(mrt.GetMrtInfoJson(), c.expected) << WideToUtf8(c.json.substr(0, 40));
  }
}

// Valid JSON nested depth levels: {"a":{"a":...1...}}.
std::wstring NestedObject(int depth) {
  std::wstring text;
  for (int i = 0; i < depth; ++i) text += L"{\"a\":";
  text += L"1";
  for (int i = 0; i < depth; ++i) text += L"}";
  return text;
}

// 128 levels are accepted and 129 refused. The text of 100000 levels is valid JSON, so only a
// depth limit keeps a recursive reader from running out of stack on it.
TEST(FileInfo, DeeplyNestedJsonIsRefusedNotFollowed) {
  CFileInfo info;
  info.SetPostData(NestedObject(128));
  // There is one entry, "a", whose value is the text of the 127 levels inside it.
  EXPECT_EQ(info.GetPostData().size(), 1u);
  for (int depth : {129, 100000}) {
    CFileInfo deep;
    deep.SetPostData(NestedObject(depth));
    deep.SetMrtInfo(NestedObject(depth));
    EXPECT_TRUE(deep.GetPostData().empty()) << depth;
    EXPECT_EQ(deep.GetMrtInfoJson(), "") << depth;
    // The outer array adds a level, so the text is refused as JSON and kept whole as one URL. Had
    // the array been read, the URL would be the object's text and start with a brace, not a
    // bracket.
    deep.SetUrl(L"[" + NestedObject(depth) + L"]");
    ASSERT_EQ(deep.GetUrlCount(), 1u) << depth;
    EXPECT_EQ(deep.GetUrl(0).front(), L'[') << depth;
  }
}

TEST(FileInfo, MapOperations) {
  CFileInfo info;
  EXPECT_EQ(info.GetPostDataJson(), "");
  EXPECT_EQ(info.GetMrtInfoJson(), "");
  info.SetPostDataMap({{L"b", L"2"}, {L"a", L"\uD30C"}});
  EXPECT_EQ(info.GetPostDataJson(), "{\"a\":\"\xED\x8C\x8C\",\"b\":\"2\"}");
  WJsonDocument doc;
  doc.Parse(L"{\"c\":3,\"a\":\"over\"}");
  // An existing key is overwritten, so "a" becomes "over", and the number 3 is kept as the text
  // "3". The same document is used again for mrtInfo below, so this call must leave it unchanged.
  info.AddPostDataMembers(doc);
  EXPECT_EQ((info.GetPostData()), (CFileInfo::FieldMap{{L"a", L"over"}, {L"b", L"2"}, {L"c", L"3"}}));
  WJsonDocument array;
  array.Parse(L"[1]");
  // A document that is not an object adds nothing, so the map keeps its three entries.
  info.AddPostDataMembers(array);
  EXPECT_EQ(info.GetPostData().size(), 3u);
  info.ClearPostData();
  EXPECT_TRUE(info.GetPostData().empty());

  info.SetMrtInfoMap({{L"m", L"1"}});
  info.AddMrtInfoMembers(doc);
  EXPECT_EQ(info.GetMrtInfoJson(), "{\"a\":\"over\",\"c\":\"3\",\"m\":\"1\"}");
  info.ClearMrtInfo();
  EXPECT_EQ(info.GetMrtInfoJson(), "");
}

// Numbers must fill the whole text: a leading blank, a trailing letter, an empty text, null or a
// value one above the 64-bit maximum throws. Flags are read as integers, so "2" and "-1" are true
// but "true" throws. Keys are matched by exact case, and an unknown or null key is ignored without
// an error.
TEST(FileInfo, SetValueTable) {
  struct Case {
    const char* key;
    const char* value;
    bool throws;
    // Null where the row only cares whether the call throws.
    bool (*check)(const CFileInfo&);
  };
  const Case cases[] = {
      {"fileSize", "12", false, [](const CFileInfo& f) { return f.GetFileSize() == 12; }},
      {"fileSize", "-9223372036854775808", false,
       [](const CFileInfo& f) { return f.GetFileSize() == INT64_MIN; }},
      {"fileSize", "12x", true, [](const CFileInfo& f) { return f.GetFileSize() == 0; }},
      {"fileSize", "", true, nullptr},
      {"fileSize", " 1", true, nullptr},
      {"fileSize", "9223372036854775808", true, nullptr},
      {"fileSize", nullptr, true, nullptr},
      {"isFolder", "2", false, [](const CFileInfo& f) { return f.IsFolder(); }},
      {"isFolder", "1", false, [](const CFileInfo& f) { return f.IsFolder(); }},
      {"isFolder", "0", false, [](const CFileInfo& f) { return !f.IsFolder(); }},
      {"isFolder", "-1", false, [](const CFileInfo& f) { return f.IsFolder(); }},
      {"isFolder", "true", true, nullptr},
      {"isCrypt", "1", false, [](const CFileInfo& f) { return f.IsCrypt(); }},
      {"isCrypt", "x", true, [](const CFileInfo& f) { return !f.IsCrypt(); }},
      {"isCompress", "1", false, [](const CFileInfo& f) { return !f.IsCompress(); }},
      {"uniqueid", "x", false, [](const CFileInfo& f) { return f.GetUniqueId().empty(); }},
      {"unknownKey", "1", false, [](const CFileInfo& f) { return f.GetFileSize() == 0; }},
      {"url", "[\"u1\",\"u2\"]", false, [](const CFileInfo& f) { return f.GetUrlCount() == 2; }},
      {"url", "", false, [](const CFileInfo& f) { return f.GetUrlCount() == 0; }},
      {"url", "https://one/", false,
       [](const CFileInfo& f) { return f.GetUrlCount() == 1 && f.GetUrl(0) == L"https://one/"; }},
      {"fileName", "\xED\x8C\x8C.txt", false,
       [](const CFileInfo& f) { return f.GetFileName() == L"\uD30C.txt"; }},
      {"controlId", "c", false, [](const CFileInfo& f) { return f.GetControlId() == "c"; }},
      {nullptr, "x", false, nullptr},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.key ? c.key : "(null)") + "=" + (c.value ? c.value : "(null)");
    CFileInfo info;
    if (c.throws) {
      EXPECT_THROW(info.SetValue(c.key, c.value), boost::bad_lexical_cast) << name;
    } else {
      EXPECT_NO_THROW(info.SetValue(c.key, c.value)) << name;
    }
    // Runs for throwing rows too, to show that the failed call left the property at its default.
    if (c.check) {
      EXPECT_TRUE(c.check(info)) << name;
    }
  }
}

// A throwing call changes nothing itself and undoes nothing set earlier: the size stays 5, and the
// name is kept. A caller that needs all or nothing has to restore into a fresh record.
TEST(FileInfo, FailedRestoreKeepsWhatWasSetBefore) {
  CFileInfo info;
  info.SetValue(KEY_FILE_NAME, "a");
  info.SetValue(KEY_FILE_SIZE, "5");
  EXPECT_THROW(info.SetValue(KEY_FILE_SIZE, "five"), boost::bad_lexical_cast);
  EXPECT_EQ(info.GetFileName(), L"a");
  EXPECT_EQ(info.GetFileSize(), 5);
}

// The via URL, the redirect port and the presigned flag are not part of StoredText, so the round
// trip tests do not reach them.
TEST(FileInfo, OtherPropertiesHoldWhatWasSet) {
  CFileInfo info;
  EXPECT_EQ(info.GetViaUrl(), L"");
  EXPECT_FALSE(info.IsUsePresignedUrl());
  info.SetViaUrl(L"https://relay/");
  info.SetRedirectPort(L"8443");
  info.SetCompress(true);
  info.SetUsePresignedUrl(true);
  EXPECT_EQ(info.GetViaUrl(), L"https://relay/");
  EXPECT_EQ(info.GetRedirectPort(), L"8443");
  EXPECT_TRUE(info.IsCompress());
  EXPECT_TRUE(info.IsUsePresignedUrl());
}

// Many threads read and set every property of one shared record; run under
// the sanitizer build, a race or a torn value is a failure.
TEST(FileInfo, ConcurrentGettersAndSetters) {
  auto info = boost::make_shared<CFileInfo>();
  info->SetUniqueId("a-b");
  // Several threads may set this, but only ever to true, so their order does not matter.
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    // The shared pointer is captured by value, so each thread holds the record, and t by value
    // because the loop changes it.
    threads.emplace_back([info, t, &bad] {
      for (int i = 0; i < 400; ++i) {
        const std::string n = std::to_string(t) + "-" + std::to_string(i);
        const std::wstring w = Utf8ToWide(n);
        // Adding t shifts the threads against each other: for a given i, two of the 12 threads
        // fall on each case, so getters and setters of the same property overlap in time.
        switch ((t + i) % 6) {
          case 0:
            info->SetUniqueId(n);
            info->SetControlId(n);
            info->SetRowId(n);
            info->SetFileSize(i);
            break;
          case 1:
            // Each pass adds a URL of its own, so the set keeps growing while other threads index
            // into it.
            info->SetUrl(L"[\"http://h/" + w + L"\",\"http://g/\"]");
            info->SetFileName(w);
            info->SetFilePath(w);
            info->SetIntegrity(w);
            break;
          case 2:
            info->SetPostData(L"{\"k" + std::to_wstring(i % 7) + L"\":\"" + w + L"\"}");
            info->SetMrtInfo(L"{\"m\":\"" + w + L"\"}");
            // Replaces the map while other threads merge into it.
            info->SetValue(KEY_POST_DATA, "{\"r\":\"1\"}");
            break;
          case 3: {
            // uniqueId and tempFileName change together under one lock.
            const std::string id = info->GetUniqueId();
            const std::string temp = info->GetTempFileName();
            // Another thread may set a new id between the two getter calls, so temp cannot be
            // compared with id; only its ending is checked. The size test comes first because
            // size() - 5 would wrap round on a shorter text.
            if (temp.size() < 5 || temp.compare(temp.size() - 5, 5, ".vtx0") != 0) bad = true;
            // The index may be far past the count; it wraps round, whatever the count is at that
            // moment.
            info->GetUrl(t + i);
            info->GetUrlText();
            info->GetPostDataJson();
            info->GetMrtInfoJson();
            info->GetPostData();
            break;
          }
          case 4:
            info->SetFolder(i % 2);
            info->SetCompress(i % 2);
            info->SetCrypt(i % 2);
            info->SetUsePresignedUrl(i % 2);
            info->SetViaUrl(w);
            info->SetRedirectPort(w);
            info->IsFolder();
            info->IsCrypt();
            break;
          default:
            info->SetValue(KEY_URL, "http://s/");
            info->SetValue(KEY_IS_FOLDER, "1");
            info->GetFileName();
            info->GetFilePath();
            info->GetViaUrl();
            info->GetRedirectPort();
            info->GetFileSize();
            info->GetControlId();
            info->GetRowId();
            break;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(bad);
  EXPECT_TRUE(info->GetUrlCount() > 1);
  EXPECT_EQ(info->GetUrl(0), L"http://g/");
}

}  // namespace
