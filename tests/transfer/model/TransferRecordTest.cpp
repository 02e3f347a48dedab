// Stored form of the transfer request records: a parsed page request written
// as its stored columns and restored, in another process, into the record the
// store recreates; protected columns never in clear; FromRecordJson's rules.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "common/CryptoHelper.h"
#include "common/InstallSecret.h"
#include "common/StringConvert.h"
#include "tests/support/TestSupport.h"
#include "tests/transfer/model/RequestRecordDump.h"
#include "transfer/model/RecordProtection.h"
#include "transfer/model/TransferInfo.h"
#include "transfer/model/WebpageDownloadTransferInfo.h"
#include "transfer/model/WebpageTransferInfo.h"

namespace {

namespace fs = std::filesystem;
using velo::test::ReadFile;
using velo::test::ScopedVeloRoot;
using velo::test::TempDir;
using velo::test::WriteFile;

// Names of the two environment variables that hand the column file and the dump file to the child
// process. The child test does its work only when both are set.
constexpr char kColumnsEnv[] = "VELO_REQINFO_COLUMNS";
constexpr char kDumpEnv[] = "VELO_REQINFO_DUMP";
// Protected columns are encrypted under this id as well as under the install secret, so a
// restoring record has to know the id before it can read one of them. A record made without an id
// learns it from the columns themselves, which makes their order matter.
constexpr char kTransferId[] = "5f0c8a52-3d5e-4bd6-9a51-77a0e3c1d2f4";

// A page upload request that sets every stored key to something other than
// its default. Every value that is kept in a protected column carries a
// marker "SECRETnn"; plain columns carry "PLAINnn".
const wchar_t kPageRequest[] = LR"({
  "action": "upload-PLAIN01",
  "transferServer": "https://transfer.example.test/upload?token=SECRET01",
  "viaUrl": "https://via.example.test/",
  "monitorServer": "https://mft.example.test/SECRET02",
  "responseServer": "https://response.example.test/SECRET03",
  "MonitoringPath": "/watch/SECRET04",
  "rootpath": "/data/root-SECRET05",
  "savepath": "/data/save-SECRET06",
  "userid": "user-PLAIN02",
  "UserPart": "part-PLAIN03",
  "ServerId": "server-PLAIN04",
  "ServerGroupId": "group-PLAIN05",
  "target-action": "overwrite",
  "target-submode": "datefolder",
  "target-submode-cus": "in-SECRET07",
  "send-filetype": "realTime",
  "send-filetype-cus": ".*\\.txt",
  "ignoreCase": true,
  "advanced": {"integrity": {"type": "both", "mode": "sha1"}},
  "useCrypt": true,
  "resume": true,
  "isHighSpeed": false,
  "product": "product-PLAIN06",
  "sliceSize": 7340032,
  "sessionCount": 6,
  "optimizationSession": true,
  "checkOptimizationSessionTime": 2500,
  "optimizationSessionCount": 3,
  "isSliceTransfer": true,
  "isViaTransfer": true,
  "isPresignedUrl": true,
  "timeout": {"minSeconds": 90, "bytes": 65536, "seconds": 12},
  "callbackURL": "https://cb.example.test/SECRET08",
  "callbackExecute": "notify SECRET09",
  "callbackRequestBody": "{\"a\":\"SECRET10\"}",
  "nId": "id-SECRET11",
  "nPass": "  pass w\u00f6rd SECRET12",
  "cookie": "JSESSIONID=SECRET13; path=/",
  "referer": "https://page.example.test/SECRET14",
  "useProxy": true,
  "retryCount": 4,
  "retryDelay": 9,
  "maxRetryTransferCount": 7,
  "maxFileCount": 1000,
  "maxTotalFileSize": 18446744073709551615,
  "fileListUrl": "https://list.example.test/SECRET15",
  "serverInfoUrl": "https://info.example.test/SECRET16",
  "targetDeviceId": "device-SECRET17",
  "encryptMetaData": true,
  "skipErrorFile": true,
  "showTransferFileStatus": true,
  "uploadPolicy": true,
  "charset": "EUC-KR",
  "limitRate": 512,
  "safeRelayTransfer": true,
  "attachFileSize": 4294967296,
  "mrtVersion2": true,
  "encryptMetaDataV2": true,
  "uploadCompletedEvent": {"use": true, "url": "https://done.example.test/SECRET18"},
  "lastFiles": false,
  "domain": "portal-SECRET19.example.test",
  "resumeId": "resume-1",
  "createRootFolder": true,
  "newRelayTransfer": true,
  "isMerge": true,
  "lastFolderMonitoringUrl": "https://last.example.test/SECRET20",
  "scheduleId": "schedule-PLAIN07",
  "isRealTimeSchedule": true,
  "sendLogUrl": "https://log.example.test/SECRET21",
  "isCompress": true,
  "customHeader": {"Authorization": "Bearer SECRET22"},
  "postData": {"form": "SECRET23", "n": 1.5, "list": [1, 2, {"deep": "SECRET24"}]},
  "whiteList": ["a.example.test"],
  "custom": {"extra": "SECRET25"},
  "files": [{"path": "/home/u/a.txt"}]
})";

// Writes the two sizes in bytes on a line, then key and value back to back, so a value may hold
// blanks, line feeds or other bytes without quoting. The column userId with the value bob becomes
// "6 3", a line feed, "userIdbob" and another line feed.
void WriteColumns(const fs::path& path, const RecordColumns& columns) {
  std::string out;
  for (const auto& [key, value] : columns) {
    out += std::to_string(key.size()) + " " + std::to_string(value.size()) + "\n" + key + value + "\n";
  }
  WriteFile(path, out);
}

// Reverses WriteColumns and keeps the columns in file order, because they are later applied in
// that order. After "6 3" it takes 6 bytes as the key and the next 3 as the value.
RecordColumns ReadColumns(const fs::path& path) {
  const std::string in = ReadFile(path);
  RecordColumns columns;
  std::istringstream stream(in);
  size_t keySize = 0;
  size_t valueSize = 0;
  // Ends when no further pair of sizes can be read, which is the normal end of the text. An empty
  // file gives no columns.
  while (stream >> keySize >> valueSize) {
    stream.get();  // the line feed after the sizes
    // Both buffers get their full length first, because the unformatted reads below overwrite
    // existing characters and add none. Extraction with >> would not do here, as it stops at the
    // first blank inside a value.
    std::string key(keySize, '\0');
    std::string value(valueSize, '\0');
    stream.read(key.data(), static_cast<std::streamsize>(keySize));
    stream.read(value.data(), static_cast<std::streamsize>(valueSize));
    stream.get();
    columns.emplace_back(key, value);
  }
  return columns;
}

// Parent and child both build their text here, so the fields of two records can be compared as
// whole strings across the process border.
std::string DumpText(const reqdump::Dump& dump) {
  std::string out;
  for (const auto& [key, value] : dump) out += key + "=" + value + "\n";
  return out;
}

// The record as the page module makes it.
std::unique_ptr<CWebpageTransferInfo> ParsedPageRecord() {
  auto info = std::make_unique<CWebpageTransferInfo>(kTransferId);
  info->requestParams = kPageRequest;
  // Origin and user name do not come from the request text, so they carry the last two markers, 26
  // and 27. The referer is set before the parse as a fallback, which the request's own "referer"
  // with marker 14 then replaces.
  info->SetOrigin("https://origin.example.test/SECRET26");
  info->SetReferer("https://fallback.example.test/");
  info->SetUserName(L"alice-SECRET27");
  // This is EXPECT because an ASSERT macro returns without a value and does not compile in a
  // function that returns one. After a failed parse the caller still gets the record, and its own
  // size checks stop the test.
  EXPECT_TRUE(info->ParseWebpageRequest()) << info->GetParseError();
  // Values only the store and the job keep.
  info->InitTransferTimes();
  // The request has no keys for these fields, so they are set by hand to show that they travel in
  // columns of their own and not only inside the request document. PLAIN08 is one of the markers
  // looked for in clear later.
  info->dataSubDir = L"2024-05-06-PLAIN08";
  info->retryTransferCount = 2;
  info->isRetryTransfer = true;
  info->isSentFileInfoList = true;
  info->isStopRetry = true;
  return info;
}

// Linux only: the link names the executable of the process that reads it. Resolving it here, in
// the parent, gives a fixed path to this test program.
fs::path SelfProgram() { return fs::read_symlink("/proc/self/exe"); }

// Runs this test program's restore step in a new process; returns its dump.
std::string RestoreInChild(const fs::path& columnsPath, const fs::path& dumpPath) {
  ::setenv(kColumnsEnv, columnsPath.c_str(), 1);
  ::setenv(kDumpEnv, dumpPath.c_str(), 1);
  // The child inherits the two variables set above. The filter is essential: without it the child
  // would also run the test that started it and so start a further child. The variables are
  // removed afterwards so that the child test still skips itself when it runs in this process.
  const auto result =
      velo::test::RunProcess(SelfProgram(), {"--gtest_filter=TransferRecordChild.RestoreFromColumns"});
  ::unsetenv(kColumnsEnv);
  ::unsetenv(kDumpEnv);
  // Exit code 0 alone does not prove that the restore took place, since a skipped test also ends
  // the program with 0. The dump text is the real evidence.
  EXPECT_EQ(result.exitCode, 0) << result.output;
  // A missing dump becomes an empty text, so the caller's comparison fails and shows the expected
  // fields, where reading a file that is not there would hide the cause.
  return fs::exists(dumpPath) ? ReadFile(dumpPath) : std::string();
}

}  // namespace

// The restoring side, run only as a child of RecordRestoredInNewProcess: the
// store recreates a CTransferInfo and hands it the columns in order.
TEST(TransferRecordChild, RestoreFromColumns) {
  const char* columnsPath = std::getenv(kColumnsEnv);
  const char* dumpPath = std::getenv(kDumpEnv);
  // In an ordinary run of the whole test program the variables are absent and the macro leaves the
  // test at this point, before a null path could be used.
  if (columnsPath == nullptr || dumpPath == nullptr) GTEST_SKIP() << "runs only as a child process";
  // Made without an id and as the plain upload class, although the original is a page record. What
  // it knows of the original can reach it only through the columns.
  CTransferInfo restored;
  for (const auto& [key, value] : ReadColumns(columnsPath)) restored.FromRecordJson(key, value);
  // The dump is taken before the parse below, because parsing fills many of the same fields from
  // the request again and would hide a column that was lost.
  std::string out = DumpText(reqdump::StoredFields(restored));
  // Then the store parses the stored request again: the random file key made
  // for the upload must survive it.
  ASSERT_TRUE(restored.ParseRequest()) << restored.GetParseError();
  // The parent's expected text repeats the wording and layout of this line, so the two must be
  // changed together.
  out += "after-parse key=" + reqdump::Hex(restored.key) + " iv=" + reqdump::Hex(restored.iv) + "\n";
  WriteFile(dumpPath, out);
}

// Follows one record all the way: parse, columns, a search for leaked secrets, a restore in a
// fresh process and a field by field comparison. The second process matters because nothing cached
// in this one, such as a secret already loaded, can help the restore.
TEST(TransferRecord, RecordRestoredInNewProcessIsIdenticalAndHoldsNoSecretInClear) {
  ScopedVeloRoot root;
  TempDir work;
  const auto original = ParsedPageRecord();
  // The request turns encryption on but names no key, so the parse has to make one. The sizes are
  // asserted first because the later checks would mean little with empty strings: searching for an
  // empty text succeeds at position 0.
  ASSERT_EQ(original->key.size(), 32u);
  ASSERT_EQ(original->iv.size(), 16u);

  const RecordColumns columns = original->ToRecordColumns();
  WriteColumns(work / "columns", columns);

  // Nothing protected is readable in the stored text.
  std::string stored;
  for (const auto& [key, value] : columns) stored += key + "=" + value + "\n";
  // Markers 01 to 25 are in the page request, 26 is the origin and 27 the user name. A new marker
  // needs a higher bound here, or it is not looked for.
  for (int n = 1; n <= 27; ++n) {
    char marker[16];
    std::snprintf(marker, sizeof(marker), "SECRET%02d", n);
    // Each column is searched on its own so that a failure names the one that leaks. This also
    // covers the column with the whole request document, which repeats the marked request values.
    for (const auto& [key, value] : columns) {
      EXPECT_EQ(value.find(marker), std::string::npos) << marker << " in clear in column " << key;
    }
  }
  // The file key is random and can hold no marker, so it is looked for in Base64 and in
  // hexadecimal, two common ways to write bytes as text.
  EXPECT_EQ(stored.find(Base64Encode(original->key)), std::string::npos);
  EXPECT_EQ(stored.find(reqdump::Hex(original->key)), std::string::npos);
  // The check itself can see: plain columns are there as they are.
  for (const char* plain : {"PLAIN01", "PLAIN02", "PLAIN07", "PLAIN08"}) {
    // If a change emptied the columns or altered the markers, the searches above would pass
    // without testing anything. These matches rule that out.
    EXPECT_NE(stored.find(plain), std::string::npos) << plain;
  }

  const std::string child = RestoreInChild(work / "columns", work / "dump");
  // Built from the original in the same shape as the child's output. The key and iv are those of
  // the first parse, so the comparison fails if the child's second parse drew new ones.
  const std::string expected = DumpText(reqdump::StoredFields(*original)) + "after-parse key=" +
                               reqdump::Hex(original->key) + " iv=" + reqdump::Hex(original->iv) + "\n";
  EXPECT_EQ(child, expected);
}

// Columns written under one install secret are read under another. The record keeps its id, so the
// secret is the only thing that differs between writing and reading.
TEST(TransferRecord, AnotherInstallSecretDoesNotRevealProtectedColumns) {
  ScopedVeloRoot root;
  TempDir otherConfig;
  const auto original = ParsedPageRecord();
  const RecordColumns columns = original->ToRecordColumns();

  // The switch must come after ToRecordColumns; made earlier, both sides would use the same secret
  // and the protected values would come back intact.
  SetInstallSecretFolder(otherConfig.path().string());
  CTransferInfo restored;
  for (const auto& [key, value] : columns) restored.FromRecordJson(key, value);
  // The folder is set for the whole process, so it is changed back as soon as the restore is done
  // and does not stay on a temporary folder.
  SetInstallSecretFolder("");

  // Only inequality is asked for, since the outcome of decrypting with a wrong key may be an empty
  // text or meaningless characters.
  EXPECT_NE(restored.transferServer, original->transferServer);
  EXPECT_NE(restored.nPass, original->nPass);
  EXPECT_NE(restored.cookie, original->cookie);
  EXPECT_NE(restored.requestParams, original->requestParams);
  EXPECT_NE(restored.key, original->key);
  // Here the result is certain: this field accepts only http and https addresses and is emptied
  // for other text.
  EXPECT_TRUE(restored.monitorServer.empty());
  // Likewise certain, because a protected JSON column whose text does not parse leaves null.
  EXPECT_TRUE(restored.postData.IsNull());
  // Plain columns do not depend on the secret.
  EXPECT_EQ(restored.userId, original->userId);
  EXPECT_EQ(restored.sliceSize, original->sliceSize);
  EXPECT_EQ(restored.firstTransferTime, original->firstTransferTime);
}

TEST(TransferRecord, ProtectedFormRoundTripsEveryText) {
  ScopedVeloRoot root;
  // Chosen for their edges: blanks at either end would reveal trimming, sixteen letters fill a
  // 16-byte block exactly, the accented, Chinese and emoji characters take two, three and four
  // bytes in UTF-8, and the line break must not be normalised.
  const std::vector<std::wstring> texts = {L"x", L"  leading blanks", L"trailing blanks  ",
                                           std::wstring(16, L'a'), L"\u00e9\u4e2d\U0001F600", L"line\r\nbreak"};
  for (const auto& text : texts) {
    const std::string stored = EncryptRecordText(kTransferId, text);
    // An empty stored text stands for an empty value, so a text with content must never be stored
    // as one.
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ(DecryptRecordText(kTransferId, stored), text) << WideToUtf8(text);
    // Each record has its own key.
    EXPECT_NE(DecryptRecordText("another-transfer", stored), text) << WideToUtf8(text);
  }
  // The length is given because a plain C string would end at the zero byte. Neither that byte nor
  // 0xff, which cannot occur in UTF-8, may be lost, so the narrow form has to work on raw bytes
  // without converting them.
  const std::string bytes("a\0b\xff", 4);
  EXPECT_EQ(DecryptRecordString(kTransferId, EncryptRecordString(kTransferId, bytes)), bytes);
  EXPECT_EQ(EncryptRecordText(kTransferId, L""), "");
  EXPECT_EQ(DecryptRecordText(kTransferId, ""), L"");
  // Damaged texts give nothing back, and never throw.
  for (const std::string& damaged : std::vector<std::string>{"!!!!", "QUJD", "not base64 at all", std::string(1000, 'A')}) {
    // The samples include text outside the Base64 alphabet and text that is well formed as Base64
    // but was never encrypted, so both the decoding and the decryption step have to cope.
    EXPECT_EQ(DecryptRecordText(kTransferId, damaged), L"") << damaged;
  }
}

// An upload that asks for security without a key gets a random one while parsing. After a restart
// the stored request is parsed again, still without a key, and drawing a new one then would no
// longer match data already sent.
TEST(TransferRecord, RandomUploadKeySurvivesRestoreAndReparse) {
  ScopedVeloRoot root;
  CTransferInfo upload(kTransferId);
  upload.requestParams = LR"({"advanced": {"security": true}, "transferServer": "https://t.example.test/"})";
  ASSERT_TRUE(upload.ParseRequest());
  ASSERT_EQ(upload.key.size(), 32u);

  CTransferInfo restored;
  for (const auto& [key, value] : upload.ToRecordColumns()) restored.FromRecordJson(key, value);
  // No request text is assigned beforehand: the parse works on what the columns brought back.
  ASSERT_TRUE(restored.ParseRequest());
  EXPECT_EQ(restored.key, upload.key);
  EXPECT_EQ(restored.iv, upload.iv);
  EXPECT_EQ(reqdump::Differences(reqdump::StoredFields(upload), reqdump::StoredFields(restored)), "");
}

namespace {

// One row of the rule table: a single column is applied to a prepared record, then one field is
// read back as text.
struct RecordCase {
  const char* name;
  std::string key;
  std::string value;  // stored text; "@" prefix: protect the rest first
  // Left null in the rows that must throw, as nothing is read back there.
  std::function<std::string(const CTransferInfo&)> field;
  std::string expected;  // "<throws>" when FromRecordJson must throw
};

}  // namespace

TEST(TransferRecord, FromRecordJsonRules) {
  ScopedVeloRoot root;
  using I = const CTransferInfo&;
  // Bad numbers fall into three groups. retryCount, retryDelay and attachFileSize take fixed
  // values (10, 5, 0), sessionCount and maxFileCount keep what they had, and retryTransferCount,
  // limitRate and the flags throw. Width counts too: 4294967296 is one more than 32 bits hold, so
  // sessionCount stays 4, while sliceSize accepts 8589934592. For times, an empty text keeps the
  // old value, "not-a-date-time" clears it, and an unreadable or impossible date throws.
  const std::vector<RecordCase> cases = {
      {"https in capitals kept", "monitorServer", "@HTTPS://MFT.example.test/",
       [](I i) { return reqdump::T(i.monitorServer); }, "HTTPS://MFT.example.test/"},
      {"ftp emptied", "monitorServer", "@ftp://mft.example.test/", [](I i) { return reqdump::T(i.monitorServer); },
       ""},
      {"empty charset keeps UTF-8", "charset", "", [](I i) { return i.charset; }, "UTF-8"},
      {"charset replaced", "charset", "EUC-KR", [](I i) { return i.charset; }, "EUC-KR"},
      {"isUpload 0", "isUpload", "0", [](I i) { return reqdump::T(i.isUpload); }, "false"},
      {"flag any non-zero", "security", "-3", [](I i) { return reqdump::T(i.security); }, "true"},
      {"retryCount empty gives 10", "retryCount", "", [](I i) { return reqdump::T(i.retryCount); }, "10"},
      {"retryDelay bad gives 5", "retryDelay", "soon", [](I i) { return reqdump::T(i.retryDelay); }, "5"},
      {"attachFileSize bad gives 0", "attachFileSize", "x", [](I i) { return reqdump::T(i.attachFileSize); }, "0"},
      {"sessionCount abc keeps", "sessionCount", "abc", [](I i) { return reqdump::T(i.sessionCount); }, "4"},
      {"sliceSize 64-bit", "sliceSize", "8589934592", [](I i) { return reqdump::T(i.sliceSize); }, "8589934592"},
      {"sessionCount beyond 32 bits keeps", "sessionCount", "4294967296",
       [](I i) { return reqdump::T(i.sessionCount); }, "4"},
      {"maxFileCount negative keeps", "maxFileCount", "-1", [](I i) { return reqdump::T(i.maxFileCount); }, "77"},
      {"maxTotalFileSize full range", "maxTotalFileSize", "18446744073709551615",
       [](I i) { return reqdump::T(i.maxTotalFileSize); }, "18446744073709551615"},
      {"retryTransferCount empty throws", "retryTransferCount", "", nullptr, "<throws>"},
      {"limitRate huge throws", "limitRate", "99999999999", nullptr, "<throws>"},
      {"flag text throws", "isStopRetry", "yes", nullptr, "<throws>"},
      {"request flag text throws", "mergeTransfer", "true", nullptr, "<throws>"},
      {"time read back", "firstTransferTime", "2024-Jan-05 10:20:30.000123",
       [](I i) { return reqdump::T(i.firstTransferTime); }, "2024-Jan-05 10:20:30.000123"},
      {"numeric month accepted", "lastTransferTime", "2024-01-05 10:20:30",
       [](I i) { return reqdump::T(i.lastTransferTime); }, "2024-Jan-05 10:20:30"},
      {"unset time text", "firstTransferTime", "not-a-date-time",
       [](I i) { return reqdump::T(i.firstTransferTime); }, "not-a-date-time"},
      {"empty time keeps", "firstTransferTime", "", [](I i) { return reqdump::T(i.firstTransferTime); },
       "2020-Feb-02 02:02:02"},
      {"bad time throws", "lastTransferTime", "yesterday", nullptr, "<throws>"},
      {"impossible date throws", "lastTransferTime", "2024-Feb-31 10:00:00", nullptr, "<throws>"},
      {"protected empty text", "nPass", "", [](I i) { return reqdump::T(i.nPass); }, ""},
      {"protected narrow", "cookie", "@a=b", [](I i) { return i.cookie; }, "a=b"},
      {"garbled protected text", "nPass", "Zm9vYmFy", [](I i) { return reqdump::T(i.nPass); }, ""},
      {"protected JSON", "postData", "@{\"k\":[1,2]}", [](I i) { return reqdump::T(i.postData); }, "{\"k\":[1,2]}"},
      {"protected JSON not parsing", "customHeader", "@{oops", [](I i) { return reqdump::T(i.customHeader); },
       "null"},
      {"custom under mftExtraData", "mftExtraData", "@{\"m\":1}", [](I i) { return reqdump::T(i.custom); },
       "{\"m\":1}"},
      {"unknown key ignored", "fileInfo", "1", [](I i) { return reqdump::T(i.sessionCount); }, "4"},
      {"not-stored key ignored", "viaUrl", "https://x/", [](I i) { return reqdump::T(i.viaUrl); }, ""},
      {"request document", "jsonRequestParams", "@{\"files\":[1]}",
       [](I i) { return reqdump::T(i.GetFilesJson()); }, "[1]"},
      {"request document not parsing keeps", "jsonRequestParams", "@[oops",
       [](I i) { return reqdump::T(i.request); }, "{\"old\":true}"},
      {"schedule id plain", "scheduleId", "s-1", [](I i) { return i.scheduleId; }, "s-1"},
      {"last folder url protected", "lastFolderMonitoringUrl", "@https://l/",
       [](I i) { return reqdump::T(i.lastFolderMonitoringUrl); }, "https://l/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each row, so no row sees the effect of another. Its id must equal the one
    // used for encrypting below, or the protected rows could not be read.
    CTransferInfo info("record-1");
    // These presets make a kept value visible: rows that expect 4, 77, the 2020 date or the "old"
    // document show that the column changed nothing.
    info.sessionCount = 4;
    info.maxFileCount = 77;
    info.firstTransferTime = boost::posix_time::time_from_string("2020-02-02 02:02:02");
    info.request.Parse(L"{\"old\":true}");
    // "@a=b" loses its first character and "a=b" is encrypted, as the store would hold it. A value
    // without the prefix goes in unchanged, which is how the garbled and empty protected texts are
    // tested.
    const std::string value =
        !c.value.empty() && c.value[0] == '@' ? EncryptRecordText("record-1", Utf8ToWide(c.value.substr(1))) : c.value;
    // Such a row ends here, because its reader is null and calling it would itself throw.
    if (c.expected == "<throws>") {
      EXPECT_ANY_THROW(info.FromRecordJson(c.key, value));
      continue;
    }
    EXPECT_NO_THROW(info.FromRecordJson(c.key, value));
    EXPECT_EQ(c.field(info), c.expected);
  }
}

// Columns are applied one at a time with no rollback, so a caller that catches the exception holds
// a record with the earlier columns set.
TEST(TransferRecord, ThrowingColumnKeepsEarlierFields) {
  ScopedVeloRoot root;
  CTransferInfo info;
  info.FromRecordJson("transferId", "t-9");
  info.FromRecordJson("userId", "bob");
  EXPECT_THROW(info.FromRecordJson("retryTransferCount", "many"), boost::bad_lexical_cast);
  EXPECT_EQ(info.transferId, "t-9");
  EXPECT_EQ(info.userId, L"bob");
}

TEST(TransferRecord, DuplicationWords) {
  struct Case {
    std::wstring word;
    int base;
    int pageDownload;
  };
  // Words are matched with case. "Confirm" is therefore unknown, and an unknown word gives 0 in
  // the base class but 4, the value of "confirm", in the page download. An empty word changes
  // nothing in either.
  const Case cases[] = {
      {L"overwrite", 1, 1}, {L"relay", 2, 2},   {L"nosend", 3, 3},   {L"numbering", 0, 0},
      {L"confirm", 4, 4},   {L"Confirm", 0, 4}, {L"whatever", 0, 4}, {L"", 3, 3},
  };
  for (const auto& c : cases) {
    CTransferBaseInfo base;
    CWebpageDownloadTransferInfo page("p");
    // Starting from 3 separates the outcomes: the empty word must leave 3, while an unknown word
    // must move to 0 or 4.
    base.duplicationFile = DUPLICATION_NOSEND;
    page.duplicationFile = DUPLICATION_NOSEND;
    base.SetDuplicationFile(c.word);
    page.SetDuplicationFile(c.word);
    EXPECT_EQ(base.duplicationFile, c.base) << WideToUtf8(c.word);
    EXPECT_EQ(page.duplicationFile, c.pageDownload) << WideToUtf8(c.word);
  }
}

// The setters store whatever JSON parses, but the getters give text only for an object. Null and
// arrays read back as empty.
TEST(TransferRecord, JsonValueTexts) {
  CTransferBaseInfo info;
  EXPECT_EQ(info.GetPostDataText(), L"");
  info.SetPostDataText(L"[1,2]");
  EXPECT_TRUE(info.postData.IsArray());
  EXPECT_EQ(info.GetPostDataText(), L"");
  info.SetPostDataText(L"{\"a\":\"b\"}");
  EXPECT_EQ(info.GetPostDataText(), L"{\"a\":\"b\"}");
  // Text that does not parse replaces the earlier object with null; the old value is not kept.
  info.SetPostDataText(L"{broken");
  EXPECT_TRUE(info.postData.IsNull());
  info.SetCustomHeaderText(L"{\"n\":1.5}");
  // Doubles are written with a fixed 22 decimals, so the text differs from the input although the
  // number is the same.
  EXPECT_EQ(info.GetCustomHeaderText(), L"{\"n\":1.5000000000000000000000}");
  // The brackets are balanced, so depth is the only objection to this text. It has to be refused
  // without recursing 200000 levels, which could exhaust the stack.
  info.SetCustomText(std::wstring(200000, L'[') + std::wstring(200000, L']'));
  EXPECT_TRUE(info.custom.IsNull());
  EXPECT_EQ(info.GetCustomText(), L"");
}

TEST(TransferRecord, TransferTimes) {
  CTransferBaseInfo info;
  EXPECT_TRUE(info.firstTransferTime.is_not_a_date_time());
  info.InitTransferTimes();
  const auto first = info.firstTransferTime;
  const auto last = info.lastTransferTime;
  EXPECT_FALSE(first.is_not_a_date_time());
  // Equality is allowed, as both times may come from the same clock reading.
  EXPECT_GE(last, first);
  // Times that are already set survive a second call, so a restored record can be initialised
  // again without losing its history.
  info.InitTransferTimes();
  EXPECT_EQ(info.firstTransferTime, first);
  EXPECT_EQ(info.lastTransferTime, last);
  info.SetNextTransferTime(300);
  // The delay counts in seconds from the last transfer and not from the current time.
  EXPECT_EQ(info.nextTransferTime, last + boost::posix_time::seconds(300));
}

TEST(TransferRecord, SettersAndClassCodes) {
  CTransferBaseInfo info("id-1");
  info.SetCharset("");
  EXPECT_EQ(info.charset, "UTF-8");
  info.SetCharset("Shift_JIS");
  EXPECT_EQ(info.charset, "Shift_JIS");
  EXPECT_EQ(info.GetTransferId(), "id-1");
  // Pins the code of each record class from 0 to 4. Both download classes must also report
  // isUpload as false straight after construction, before any parse.
  EXPECT_EQ(CTransferBaseInfo().transferInfoType, 0);
  EXPECT_EQ(CTransferInfo().transferInfoType, 1);
  EXPECT_EQ(CTransferDownloadInfo().transferInfoType, 2);
  EXPECT_FALSE(CTransferDownloadInfo().isUpload);
  EXPECT_EQ(CWebpageTransferInfo("x").transferInfoType, 3);
  EXPECT_EQ(CWebpageDownloadTransferInfo("x").transferInfoType, 4);
  EXPECT_FALSE(CWebpageDownloadTransferInfo("x").isUpload);
}
