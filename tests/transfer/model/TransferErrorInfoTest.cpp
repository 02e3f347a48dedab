/*
 * Checks how an error record turns type and code into a short text, which values it starts with,
 * what its setters and Reset change, and how overlong texts are cut. Filled supplies the copy and
 * reset tests with a record whose fields differ from the defaults, so a field that is not copied
 * or not cleared shows up.
 */
#include "transfer/model/TransferErrorInfo.h"

#include <gtest/gtest.h>

#include "common/ErrorTexts.h"
#include "common/StringConvert.h"

namespace {

struct CodeCase {
  const wchar_t* type;
  int32_t code;
  const wchar_t* expected;
};

TEST(TransferErrorInfo, FormatCodeTable) {
  // The printf width is a minimum and counts the minus sign: -5 becomes "A-05" under %03d and
  // "-005" under %04d, while 1234 is longer and prints whole. Rows 99 and 100 sit on either side
  // of the switch from padded to plain: "0099", then "100".
  const CodeCase cases[] = {
      // "Curl": "C%d".
      {L"Curl", 0, L"C0"},
      {L"Curl", 6, L"C6"},
      {L"Curl", 28, L"C28"},
      {L"Curl", 100, L"C100"},
      {L"Curl", -1, L"C-1"},
      // "Runtime": "A%03d".
      {L"Runtime", 0, L"A000"},
      {L"Runtime", 5, L"A005"},
      {L"Runtime", 99, L"A099"},
      {L"Runtime", 1234, L"A1234"},
      {L"Runtime", 100011, L"A100011"},
      {L"Runtime", -5, L"A-05"},
      // Any other type, 100 and up: "%d".
      {L"", 100, L"100"},
      {L"GetFileInfo", 40013, L"40013"},
      {L"Custom", 1500, L"1500"},
      {L"FileAccess", 20001, L"20001"},
      {L"", 2147483647, L"2147483647"},
      // Otherwise: "%04d".
      {L"", 0, L"0000"},
      {L"", 7, L"0007"},
      {L"", 99, L"0099"},
      {L"", -5, L"-005"},
      {L"", -2147483647 - 1, L"-2147483648"},
      // The type is compared exactly.
      {L"curl", 6, L"0006"},
      {L"CURL", 6, L"0006"},
      {L"Curl ", 6, L"0006"},
      {L"runtime", 5, L"0005"},
      {L"GetServerInfo", 42, L"0042"},
  };
  // Each row gets a fresh record, so nothing carries over. All rows share one assertion, so the
  // message has to name the type and code that failed.
  for (const auto& c : cases) {
    TransferErrorInfo info;
    info.SetType(c.type);
    info.SetCode(c.code);
    EXPECT_EQ(info.FormatCode(), c.expected) << "type '" << WideToUtf8(c.type) << "' code " << c.code;
  }
}

TEST(TransferErrorInfo, NewRecordDefaults) {
  const TransferErrorInfo info;
  EXPECT_EQ(info.FormatCode(), L"0000");
  EXPECT_EQ(info.code, 0);
  EXPECT_TRUE(info.flag1);
  EXPECT_FALSE(info.flag2);
  EXPECT_FALSE(info.GetFlag3());
  EXPECT_FALSE(info.flag4);
  EXPECT_EQ(info.retryCount, 10);
  EXPECT_EQ(info.retryDelay, 5);
  for (const auto* text : {&info.title, &info.fileText, &info.idText, &info.message, &info.type,
                           &info.url, &info.step, &info.filePath, &info.detail}) {
    EXPECT_TRUE(text->empty());
  }
  // The arguments are count, then delay. Both differ from the defaults 10 and 5, so ignored or
  // swapped arguments would fail.
  const TransferErrorInfo withRetry(3, 30);
  EXPECT_EQ(withRetry.retryCount, 3);
  EXPECT_EQ(withRetry.retryDelay, 30);
}

// Some setters fill a field of another name: SetFileName goes to fileText, SetTextA to idText and
// SetExtra to filePath. A field added to the record needs a value here that differs from its
// default.
TransferErrorInfo Filled() {
  TransferErrorInfo info(3, 30);
  info.SetTitle(L"title");
  info.SetFileName(L"a.txt");
  info.SetTextA("1b4e28ba-2fa1");
  info.SetCode(12);
  info.SetMessage(ERROR_MSG_FILE_ACCESS);
  info.SetType(ERROR_TITLE_RUNTIME);
  info.SetFlag1(false);
  info.SetFlag2(true);
  info.flag3 = true;
  info.MarkFlag4();
  info.SetUrl(L"https://h/u");
  info.SetStep(L"getFileInfo IsOpen");
  info.SetExtra(L"/data/a.txt");
  info.SetDetail(L"detail");
  return info;
}

TEST(TransferErrorInfo, SettersFillTheirFieldsAndCopiesCarryAll) {
  const TransferErrorInfo info = Filled();
  const TransferErrorInfo copy(info);
  // Original and copy face the same expectations, so a setter fault fails for both and a copying
  // fault for the copy alone.
  for (const TransferErrorInfo* r : {&info, &copy}) {
    EXPECT_EQ(r->title, L"title");
    EXPECT_EQ(r->fileText, L"a.txt");
    EXPECT_EQ(r->idText, L"1b4e28ba-2fa1");
    EXPECT_EQ(r->code, 12);
    EXPECT_EQ(r->GetMessage(), L"File access failed.");
    EXPECT_EQ(r->type, L"Runtime");
    EXPECT_FALSE(r->flag1);
    EXPECT_TRUE(r->flag2);
    EXPECT_TRUE(r->GetFlag3());
    EXPECT_TRUE(r->flag4);
    EXPECT_EQ(r->url, L"https://h/u");
    EXPECT_EQ(r->step, L"getFileInfo IsOpen");
    EXPECT_EQ(r->filePath, L"/data/a.txt");
    EXPECT_EQ(r->detail, L"detail");
    EXPECT_EQ(r->FormatCode(), L"A012");
  }
}

TEST(TransferErrorInfo, ResetKeepsTypeAndRetrySettings) {
  TransferErrorInfo info = Filled();
  info.Reset();
  EXPECT_EQ(info.type, L"Runtime");
  EXPECT_EQ(info.code, 0);
  // The type outlives the reset, so code 0 takes the Runtime form "A000" and not the "0000" of a
  // new record.
  EXPECT_EQ(info.FormatCode(), L"A000");
  EXPECT_EQ(info.retryCount, 3);
  EXPECT_EQ(info.retryDelay, 30);
  EXPECT_TRUE(info.flag1);
  EXPECT_FALSE(info.flag2);
  EXPECT_FALSE(info.GetFlag3());
  EXPECT_FALSE(info.flag4);
  for (const auto* text : {&info.title, &info.fileText, &info.idText, &info.message, &info.url,
                           &info.step, &info.filePath, &info.detail}) {
    EXPECT_TRUE(text->empty());
  }
}

TEST(TransferErrorInfo, SetTextAConvertsUtf8) {
  TransferErrorInfo info;
  // Eleven bytes become four wide characters: two of three bytes, the hyphen, and one of four
  // bytes. The expected text holds U+1F600 in a single wchar_t, so it relies on a 32-bit wchar_t.
  info.SetTextA("\xED\x8C\x8C\xEC\x9D\xBC-\xF0\x9F\x98\x80");  // "파일-" and U+1F600
  EXPECT_EQ(info.idText, std::wstring(L"\uD30C\uC77C-") + wchar_t(0x1F600));
}

}  // namespace

// The texts a server fills keep at most 64 KiB of UTF-8 and say they were
// cut; shorter texts are kept as given.
TEST(TransferErrorInfo, ServerTextsAreCutAfter64KiB) {
  TransferErrorInfo error;
  // The limit counts UTF-8 bytes, not characters. With 64 KiB, 65536 / 3 gives 21845 characters,
  // or 65535 bytes, one below the limit, so the text must stay whole.
  const std::wstring within(TransferErrorInfo::kMaxTextBytes / 3, L'\u3042');  // 3 bytes a character
  error.SetDetail(within);
  EXPECT_EQ(error.detail, within);
  const std::wstring past(1024 * 1024, L'x');
  error.SetMessage(past);
  error.SetDetail(past);
  error.SetTitle(past);
  for (const std::wstring* text : {&error.message, &error.detail, &error.title}) {
    // The cut mark is ten ASCII characters, thus ten bytes, and may come on top of the limit; 16
    // leaves room for it.
    EXPECT_LE(WideToUtf8(*text).size(), TransferErrorInfo::kMaxTextBytes + 16);
    EXPECT_EQ(text->substr(text->size() - 10), L" [... cut]");
  }
}
