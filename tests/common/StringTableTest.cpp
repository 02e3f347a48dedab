/*
 * Checks the table of user-visible texts looked up by ID: the built-in English set, its
 * replacement by a loaded JSON table, and the filling of placeholders. A successful load replaces
 * language, table text and lookups together, while a refused one leaves all three as they were.
 * FormatText goes back to a built-in text only when the table has the ID but its placeholders do
 * not fit; an ID the table lacks gives an empty text. The last tests run loads and lookups from
 * several threads at once and pin the fixed error texts.
 */
#include "common/StringTable.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/ErrorTexts.h"
#include "common/StringConvert.h"

namespace {

// One expected ID and its exact text, blanks included; the position in kBuiltIn is checked too.
struct TextCase {
  const wchar_t* id;
  const wchar_t* text;
};

// Every built-in text, in table order.
const TextCase kBuiltIn[] = {
    {L"ID_ASK_FILENAME", L"The '%s' file already exists in the folder."},
    {L"ID_ASK_EXIST", L"Existing file"},
    {L"ID_ASK_NEWFILESIZE", L"The size of the new file is %s."},
    {L"ID_ASK_ALLCHECK", L"Apply this option to all files"},
    {L"ID_ASK_BTN_OVERWRITE", L"Overwrite"},
    {L"ID_ASK_BTN_RESUME", L"Resume"},
    {L"ID_ASK_BTN_SAVEAS", L"Save as..."},
    {L"ID_ASK_BTN_CANCEL", L"Cancel"},
    {L"ID_ASK_BTN_JUMP", L"Skip"},
    {L"ID_ASK_BTN_SAVEAUTO", L"Autosave"},
    {L"ID_ASK_TEXT_AUTONAME_TAIL", L"It will be saved as '%s'"},
    {L"ID_ASK_ALLCHECK_NEW", L"Do this for the next %d conflicts"},
    {L"ID_ASK_SUN", L"Sun"},
    {L"ID_ASK_MON", L"Mon"},
    {L"ID_ASK_TUE", L"Tue"},
    {L"ID_ASK_WED", L"Wed"},
    {L"ID_ASK_THU", L"Thu"},
    {L"ID_ASK_FRI", L"Fri"},
    {L"ID_ASK_SAT", L"Sat"},
    {L"ID_ASK_AM", L"AM"},
    {L"ID_ASK_PM", L"PM"},
    {L"ID_MSG_ACCESS_DENIED", L" File access failed."},
    {L"ID_ERRTITLE_FILE_DOWNLOAD_FAIL", L"Exception has occurred while downloading."},
    {L"ID_ERRTITLE_HTTP_CONNECT_INFO_FAIL", L"Exception has occurred when checking connection."},
    {L"ID_ERRTITLE_HTTP_CONNECT_DATA_FAIL", L"Exception has occurred while transferring data."},
    {L"ID_ERRTITLE_NOT_PATH_UPLOAD_ERROR", L"Save path does not exist in the server."},
    {L"ID_ERRTITLE_SERVER_SCRIPT_ERROR", L"Exception has occurred in the server script."},
    {L"ID_ERRTITLE_SEND_INFO_FAIL", L"Exception has occurred while checking the server."},
    {L"ID_ERRTITLE_WRITE_UPLOAD_ERROR", L"No permission to write in the upload path of the server "},
    {L"ID_ERRMSG_SEND_HEADER_FAIL", L"Exception has occurred while transferring header."},
    {L"ID_OPEN_FILE_DIALOG_TITLE", L"Open File"},
    {L"ID_DIR_DIALOG_TITLE", L"Select a directory"},
    {L"ID_DOWNLOAD_PATH_DIALOG", L"Select a directory"},
};

TEST(StringTable, NewTableHoldsEveryBuiltInText) {
  CStringTable table;
  EXPECT_EQ(table.GetLanguage(), L"en");
  for (const auto& c : kBuiltIn) {
    EXPECT_TRUE(table.HasText(c.id)) << WideToUtf8(c.id);
    EXPECT_EQ(table.GetText(c.id), c.text) << WideToUtf8(c.id);
  }
  // The table text is parsed back so that the member count shows extra entries, which looking up
  // known IDs alone would miss.
  WJsonDocument parsed;
  parsed.Parse(table.GetTableText().c_str());
  ASSERT_TRUE(parsed.IsObject());
  EXPECT_EQ(parsed.MemberCount(), std::size(kBuiltIn));
  // Members in the table's order.
  size_t i = 0;
  for (auto it = parsed.MemberBegin(); it != parsed.MemberEnd(); ++it, ++i) {
    EXPECT_EQ(std::wstring(it->name.GetString()), kBuiltIn[i].id) << i;
  }
  EXPECT_EQ(table.GetTableText(), CStringTable::BuiltInTableText());
}

// The last ID differs from a built-in one only in letter case, so lookups must match case exactly.
// An unknown ID gives an empty text, not an error.
TEST(StringTable, IdsWithoutBuiltInTextAreEmpty) {
  CStringTable table;
  for (const wchar_t* id : {L"ID_ERRTITLE_INTEGRITY_FAIL", L"ID_ERRMSG_INTEGRITY_FAIL",
                            L"ID_ERRTITLE_MERGE_FAIL", L"", L"id_ask_btn_resume"}) {
    EXPECT_FALSE(table.HasText(id)) << WideToUtf8(id);
    EXPECT_EQ(table.GetText(id), L"") << WideToUtf8(id);
  }
}

TEST(StringTable, LoadedLanguageReplacesTheTable) {
  CStringTable table;
  const std::wstring ko = L"{\"ID_ASK_BTN_RESUME\":\"\uC774\uC5B4\uBC1B\uAE30\","
                          L"\"ID_ERRTITLE_MERGE_FAIL\":\"Merge failed\"}";
  ASSERT_TRUE(table.LoadLanguage(L"ko", ko));
  EXPECT_EQ(table.GetLanguage(), L"ko");
  // The table text comes back character for character as it was loaded.
  EXPECT_EQ(table.GetTableText(), ko);
  EXPECT_EQ(table.GetText(L"ID_ASK_BTN_RESUME"), L"\uC774\uC5B4\uBC1B\uAE30");
  EXPECT_EQ(table.GetText(L"ID_ERRTITLE_MERGE_FAIL"), L"Merge failed");
  // IDs the loaded table lacks, built-in ones included, are empty.
  EXPECT_EQ(table.GetText(L"ID_ASK_BTN_CANCEL"), L"");
  EXPECT_FALSE(table.HasText(L"ID_ASK_BTN_CANCEL"));
  // The built-in texts are still there for fallbacks.
  EXPECT_EQ(CStringTable::BuiltInText(L"ID_ASK_BTN_CANCEL"), L"Cancel");
}

// A scalar is read as its JSON spelling, so 12 gives "12" and true gives "true", while null and an
// array give an empty text. None of them makes the load fail.
TEST(StringTable, NonStringValuesReadAsText) {
  CStringTable table;
  ASSERT_TRUE(table.LoadLanguage(L"xx", L"{\"A\":12,\"B\":true,\"C\":null,\"D\":[1]}"));
  EXPECT_EQ(table.GetText(L"A"), L"12");
  EXPECT_EQ(table.GetText(L"B"), L"true");
  EXPECT_EQ(table.GetText(L"C"), L"");
  EXPECT_EQ(table.GetText(L"D"), L"");
}

// A table whose one member is nested depth levels deep.
std::wstring Nested(int depth) {
  // The outer object counts as the first level: Nested(1) gives {"ID_X":1} and Nested(2) gives
  // {"ID_X":{"a":1}}. The loop therefore starts at 1, while the closing loop writes one brace for
  // every level.
  std::wstring text = L"{\"ID_X\":";
  for (int i = 1; i < depth; ++i) text += L"{\"a\":";
  text += L"1";
  for (int i = 0; i < depth; ++i) text += L"}";
  return text;
}

// The bound lies exactly between 128 levels, which load, and 129, which do not. The depth of
// 200000 checks that a text far past the bound is refused as well, where unbounded recursion could
// exhaust the stack.
TEST(StringTable, NestingIsBounded) {
  CStringTable table;
  ASSERT_TRUE(table.LoadLanguage(L"xx", Nested(128)));
  // A member that holds an object reads as some text, unlike the null and array members in the
  // test before.
  EXPECT_FALSE(table.GetText(L"ID_X").empty());
  EXPECT_FALSE(table.LoadLanguage(L"yy", Nested(129)));
  EXPECT_FALSE(table.LoadLanguage(L"yy", Nested(200000)));
  // Both refused loads named "yy", so "xx" shows that the language changes only together with the
  // table.
  EXPECT_EQ(table.GetLanguage(), L"xx");
}

TEST(StringTable, MalformedTableKeepsWhatWasThere) {
  // Besides plain syntax errors, the list has an empty text, a complete object with more text
  // after it, and two texts nested too deeply. Each must be refused as a whole.
  const std::wstring bad[] = {L"not json", L"", L"{\"ID_ASK_BTN_RESUME\":", L"{} trailing",
                              std::wstring(100000, L'['), Nested(129)};
  for (const auto& text : bad) {
    // A new table for each text, so that one refused load cannot hide what another did.
    CStringTable table;
    ASSERT_TRUE(table.LoadLanguage(L"de", L"{\"ID_ASK_BTN_RESUME\":\"Fortsetzen\"}"));
    // Only the first 20 characters go into the failure message, as one of the texts is 100000
    // characters long.
    EXPECT_FALSE(table.LoadLanguage(L"fr", text)) << WideToUtf8(text.substr(0, 20));
    EXPECT_EQ(table.GetLanguage(), L"de");
    EXPECT_EQ(table.GetTableText(), L"{\"ID_ASK_BTN_RESUME\":\"Fortsetzen\"}");
    EXPECT_EQ(table.GetText(L"ID_ASK_BTN_RESUME"), L"Fortsetzen");
  }
  // With nothing loaded before, a refused load leaves the built-in table in use.
  CStringTable fresh;
  EXPECT_FALSE(fresh.LoadLanguage(L"fr", L"{"));
  EXPECT_EQ(fresh.GetText(L"ID_ASK_BTN_RESUME"), L"Resume");
}

// An array is valid JSON, so the load succeeds, but it has no members to look up. FormatText gives
// an empty text as well, although ID_ASK_FILENAME has a built-in text that would take the
// argument.
TEST(StringTable, TableThatIsNotAnObjectAnswersNothing) {
  CStringTable table;
  ASSERT_TRUE(table.LoadLanguage(L"xx", L"[\"ID_ASK_BTN_RESUME\"]"));
  EXPECT_EQ(table.GetText(L"ID_ASK_BTN_RESUME"), L"");
  EXPECT_EQ(table.FormatText(L"ID_ASK_FILENAME", {L"a"}), L"");
}

// The blank at the start or end belongs to the text, so neither building the table nor looking up
// may trim it.
TEST(StringTable, BlanksAreKept) {
  CStringTable table;
  EXPECT_EQ(table.GetText(L"ID_MSG_ACCESS_DENIED").front(), L' ');
  EXPECT_EQ(table.GetText(L"ID_ERRTITLE_WRITE_UPLOAD_ERROR").back(), L' ');
}

// One FormatText call: the table to use, the ID, the arguments and the whole expected result.
// Arguments are texts even where the placeholder is %d.
struct FormatCase {
  const wchar_t* loaded;  // the loaded text for the ID, or nullptr for the built-in table
  const wchar_t* id;
  std::vector<std::wstring> args;
  const wchar_t* expected;
};

// A loaded text is used when its placeholders match the number of arguments and the kinds in the
// built-in text. A lone "%d" for ID_ASK_FILENAME has the right count but the wrong kind, so the
// built-in '%s' text is filled instead. Without a built-in text only the count matters, and %d
// then takes "x". A percent sign that starts no placeholder, as in "50% done" or "%n", is not
// counted and stays in the text.
TEST(StringTable, FormatTextFillsSafelyAndFallsBack) {
  const FormatCase cases[] = {
      // Built-in texts.
      {nullptr, L"ID_ASK_FILENAME", {L"a.txt"}, L"The 'a.txt' file already exists in the folder."},
      {nullptr, L"ID_ASK_ALLCHECK_NEW", {L"3"}, L"Do this for the next 3 conflicts"},
      {nullptr, L"ID_ASK_BTN_RESUME", {}, L"Resume"},
      // An argument is never read as a format.
      {nullptr, L"ID_ASK_FILENAME", {L"%s%n%d"}, L"The '%s%n%d' file already exists in the folder."},
      // Loaded texts that fit.
      {L"Die Datei '%s' gibt es schon.", L"ID_ASK_FILENAME", {L"a"}, L"Die Datei 'a' gibt es schon."},
      {L"100%% '%s'", L"ID_ASK_FILENAME", {L"a"}, L"100% 'a'"},
      {L"%s", L"ID_ASK_FILENAME", {L"a"}, L"a"},
      {L"Weiter", L"ID_ASK_BTN_RESUME", {}, L"Weiter"},
      {L"50% done", L"ID_ASK_BTN_RESUME", {}, L"50% done"},
      {L"trailing %", L"ID_ASK_BTN_RESUME", {}, L"trailing %"},
      // Loaded texts with wrong placeholders fall back to the built-in text.
      {L"Die Datei gibt es schon.", L"ID_ASK_FILENAME", {L"a"},
       L"The 'a' file already exists in the folder."},
      {L"'%s' '%s'", L"ID_ASK_FILENAME", {L"a"}, L"The 'a' file already exists in the folder."},
      {L"%d", L"ID_ASK_FILENAME", {L"a"}, L"The 'a' file already exists in the folder."},
      {L"%s conflicts", L"ID_ASK_ALLCHECK_NEW", {L"4"}, L"Do this for the next 4 conflicts"},
      {L"%n%n%n", L"ID_ASK_BTN_RESUME", {}, L"%n%n%n"},
      {L"Weiter %s", L"ID_ASK_BTN_RESUME", {}, L"Resume"},
      {L"%s%s%s%s%s%s%s%s", L"ID_ASK_BTN_RESUME", {}, L"Resume"},
      // No built-in text: the count alone decides, and a misfit gives nothing.
      {L"Merge of %s failed", L"ID_ERRTITLE_MERGE_FAIL", {L"x"}, L"Merge of x failed"},
      {L"Merge of %d failed", L"ID_ERRTITLE_MERGE_FAIL", {L"x"}, L"Merge of x failed"},
      {L"Merge failed", L"ID_ERRTITLE_MERGE_FAIL", {L"x"}, L""},
      // The reader's own argument count wrong: nothing fits.
      {nullptr, L"ID_ASK_FILENAME", {}, L""},
      {nullptr, L"ID_ASK_FILENAME", {L"a", L"b"}, L""},
  };
  for (const auto& c : cases) {
    CStringTable table;
    if (c.loaded) {
      // The one-member table is built as a document and then written out, so any character that
      // JSON must escape is escaped for the row.
      WJsonDocument doc;
      doc.SetObject();
      doc.AddMember(WJsonValue(c.id, doc.GetAllocator()), WJsonValue(c.loaded, doc.GetAllocator()),
                    doc.GetAllocator());
      ASSERT_TRUE(table.LoadLanguage(L"xx", WJsonToText(doc)));
    }
    EXPECT_EQ(table.FormatText(c.id, c.args), c.expected)
        << "id " << WideToUtf8(c.id) << " loaded '" << (c.loaded ? WideToUtf8(c.loaded) : "(none)")
        << "'";
  }
}

// The fallback is for misfitting placeholders only. ID_ASK_FILENAME is built in, but the loaded
// table lacks it, so the result is empty here.
TEST(StringTable, FormatTextOfAnIdTheTableLacksIsEmpty) {
  CStringTable table;
  ASSERT_TRUE(table.LoadLanguage(L"ko", L"{\"ID_ASK_BTN_RESUME\":\"R\"}"));
  EXPECT_EQ(table.FormatText(L"ID_ASK_FILENAME", {L"a"}), L"");
  EXPECT_EQ(table.FormatText(L"ID_ASK_BTN_RESUME", {}), L"R");
}

TEST(StringTable, LoadsAndLookupsFromManyThreads) {
  CStringTable table;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Even threads load and odd ones format. The built-in text and every loaded one, such as "7
    // %s", have exactly one %s for ID_ASK_FILENAME, so a reader must get a non-empty text
    // whichever table it meets. The thread number is captured by value because the loop goes on
    // changing it.
    threads.emplace_back([&table, t] {
      for (int i = 0; i < 300; ++i) {
        if (t % 2 == 0) {
          table.LoadLanguage(L"l" + std::to_wstring(t),
                             L"{\"ID_ASK_FILENAME\":\"" + std::to_wstring(i) + L" %s\"}");
        } else {
          const std::wstring text = table.FormatText(L"ID_ASK_FILENAME", {L"x"});
          EXPECT_FALSE(text.empty());
          table.GetLanguage();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

// Pins the exact values of the shared constants. ERROR_MSG_FILE_ACCESS has no leading blank,
// unlike the table's ID_MSG_ACCESS_DENIED, so the two are not interchangeable.
TEST(ErrorTexts, CategoriesAndMessagesAreTheSystemsTexts) {
  EXPECT_STREQ(ERROR_TITLE_CURL, L"Curl");
  EXPECT_STREQ(ERROR_TITLE_RUNTIME, L"Runtime");
  EXPECT_STREQ(ERROR_TITLE_FILE_ACCESS, L"FileAccess");
  EXPECT_STREQ(ERROR_MSG_FILE_ACCESS, L"File access failed.");
  EXPECT_EQ(ERROR_CODE_RECEIVE_SLICE_INFO, 100011);
  EXPECT_STREQ(NO_PROXY_HOSTS, "127.0.0.1,localhost");
  EXPECT_STREQ(ERROR_SPEEDCHECK_NO_URL, L"ERROR_SPEEDCHECK_NO_URL");
}

}  // namespace
