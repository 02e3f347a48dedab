/*
 * Checks an options object for file transfers: what it holds when new, how JSON text or a file
 * changes it, what it writes back, and the values it derives from its own members. Tests build
 * their own CPropertyDataBase, so whatever the input does not name must still equal the value in a
 * fresh object. Apply brings JSON in through FromJson, Written takes the state out through ToJson,
 * and DifferingKeys compares two such results key by key. Which keys are written depends on the
 * detailed log flag and on the form asked for, so both sides of a comparison need the same flag
 * and the same form.
 */
#include "common/PropertyDataBase.h"

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/StringConvert.h"
#include "tests/support/TestSupport.h"

namespace {

using velo::test::TempDir;
using velo::test::WriteFile;

// A text that does not parse is recorded as a failure and the document is still returned, because
// the fatal ASSERT macros cannot be used in a function that returns a value. Parse copies the
// strings it reads, so the result does not depend on the lifetime of the text.
WJsonDocument ParseW(const std::wstring& text) {
  WJsonDocument document;
  document.Parse(text.c_str());
  EXPECT_FALSE(document.HasParseError()) << WideToUtf8(text);
  return document;
}

// The parsed document is a temporary that is gone when the statement ends. Checks made afterwards
// therefore also show that the options do not point into the JSON they were read from.
void Apply(CPropertyDataBase& options, const std::wstring& json) {
  options.FromJson(ParseW(json));
}

// ToJson receives a fresh document, which holds null, and has to turn it into an object itself:
// the callers go on to look up members and call GetObject on it, which RapidJSON allows only for
// objects.
WJsonDocument Written(const CPropertyDataBase& options, bool full) {
  WJsonDocument document;
  options.ToJson(document, full);
  return document;
}

// RapidJSON keeps members in the order they were added, so comparing this list with an expected
// one checks the order of writing as well as the presence of each key. A key written twice would
// be listed twice.
std::vector<std::wstring> Keys(const WJsonValue& object) {
  std::vector<std::wstring> keys;
  for (const auto& member : object.GetObject()) keys.emplace_back(member.name.GetString());
  return keys;
}

// Keys whose members differ between two written objects (present in only one
// of them, or with different values).
std::vector<std::wstring> DifferingKeys(const WJsonValue& a, const WJsonValue& b) {
  // The result has the differing keys of the first object in its order, then the keys found only
  // in the second. An empty list means that both objects hold the same keys with equal values, in
  // whatever order.
  std::vector<std::wstring> keys;
  for (const auto& member : a.GetObject()) {
    // RapidJSON compares numbers by value, so 4 and 4.0 count as equal here. A change from integer
    // to double is not reported by this comparison; tests that care about the type ask for it with
    // IsInt or IsDouble.
    const auto it = b.FindMember(member.name);
    if (it == b.MemberEnd() || it->value != member.value) keys.emplace_back(member.name.GetString());
  }
  // Shared keys were compared in the first pass, so this one looks only for missing names.
  // Comparing values again would list a differing key twice.
  for (const auto& member : b.GetObject()) {
    if (!a.HasMember(member.name)) keys.emplace_back(member.name.GetString());
  }
  return keys;
}

// Order matters: two lists with the same bands in another sequence are different. The size check
// comes first because the loop indexes both lists by the length of the first. Bounds are compared
// exactly, which suits the whole numbers and halves used in these tests.
bool SameRanges(const SpeedRangeList& a, const SpeedRangeList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].minMBytePerSecond != b[i].minMBytePerSecond ||
        a[i].maxMBytePerSecond != b[i].maxMBytePerSecond || a[i].value != b[i].value) {
      return false;
    }
  }
  return true;
}

// Each band is minimum, maximum, value. For sessions the value falls as the speed rises, from 30
// in the band 0 to 1 down to 10 from 100 upwards. The numbers are written out here instead of
// being taken from the class, so a changed default makes the tests fail.
const SpeedRangeList kDefaultSessionTable = {{0, 1, 30}, {2, 9, 25}, {10, 99, 20}, {100, 99999, 10}};
const SpeedRangeList kDefaultSliceTable = {{0, 9999, 2}};

}  // namespace

// Later tests lean on these values: a row that expects usc to be 16 or uss to be 2097152 means
// that the input was ignored. When a default changes, those rows have to change with it.
TEST(PropertyDataBase, NewObjectHoldsTheDefaults) {
  CPropertyDataBase options;
  EXPECT_EQ(options.GetTransferName(), "MS");
  EXPECT_EQ(options.GetCharset(), "UTF-8");
  EXPECT_EQ(options.userAgent, "VELOTRA");
  EXPECT_EQ(options.GetDownloadType(), "direct");
  EXPECT_EQ(options.GetCookie(), "");
  EXPECT_EQ(options.transferBufferSize, 16384);
  EXPECT_EQ(options.uss, 2097152);
  EXPECT_EQ(options.dss, 2097152);
  EXPECT_EQ(options.usc, 16);
  EXPECT_EQ(options.dsc, 16);
  EXPECT_EQ(options.GetAttachFileSize(), -1);
  EXPECT_TRUE(options.autoSetting);
  EXPECT_EQ(options.checkOptimizationSessionTime, 1000);
  EXPECT_EQ(options.optimizationSessionCount, 1);
  EXPECT_EQ(options.connectTimeoutSecond, 10);
  EXPECT_EQ(options.socketTimeoutSecond, 60);
  EXPECT_EQ(options.GetLowSpeedTimeoutSecond(), 60);
  EXPECT_EQ(options.mtInterval, 5000);
  EXPECT_EQ(options.speedCheckTimeout, 2);
  EXPECT_EQ(options.speedCheckTime, 1500);
  EXPECT_EQ(options.uploadDiscount, -1);
  EXPECT_EQ(options.downloadDiscount, -1);
  EXPECT_EQ(options.transferStatusDelay, 200);
  EXPECT_EQ(options.GetRetryTransferCount(), 10);
  EXPECT_EQ(options.GetRetryTransferDelay(), 5);
  EXPECT_EQ(options.limiteWriteBufferSize, 209715200);
  EXPECT_TRUE(options.isHighSpeed);
  EXPECT_TRUE(options.reportServerInfo);
  EXPECT_FALSE(options.IsBasicLog() || options.IsHttpLog() || options.IsDebugLog() ||
               options.IsMTLog() || options.IsDetailLog());
  EXPECT_EQ(options.GetDuplicationFile(), DUPLICATION_NUMBERING);
  // The default is compared with the working directory at the time of the check, so nothing may
  // change that directory between building the object and this line.
  EXPECT_EQ(options.GetResumeInfoPath(), boost::filesystem::current_path().wstring());
  EXPECT_FALSE(options.GetMetaIv());
  EXPECT_FALSE(options.GetMetaKey());
  EXPECT_EQ(options.GetFileIv()[0], 0);
  EXPECT_EQ(options.GetFileKey()[31], 0);
  // This has to be an ASSERT, since the next line goes through the pointer and would crash on null
  // where an EXPECT had only noted the failure.
  ASSERT_TRUE(options.GetKarmoECMUploadInfo());
  EXPECT_EQ(options.GetKarmoECMUploadInfo()->GetUser(), "");

  SpeedRangeList sessions, slices;
  options.GetSpeedCheckData(sessions, slices);
  EXPECT_TRUE(SameRanges(sessions, kDefaultSessionTable));
  EXPECT_TRUE(SameRanges(slices, kDefaultSliceTable));
}

TEST(PropertyDataBase, LoadsPropertyConfFromTheDataFolder) {
  TempDir dataFolder;
  // The level 65537 is 65536 + 1. Bit 1 switches on the basic and the HTTP log together and 65536
  // the detailed log, while bits 2 and 4 are clear, so the debug and MT logs stay off.
  WriteFile(dataFolder / "property.conf", "{\"usc\": 4, \"logLevel\": 65537}");

  CPropertyDataBase defaults;
  CPropertyDataBase options;
  ASSERT_TRUE(options.LoadFromDataFolder(dataFolder.path().string()));
  EXPECT_EQ(options.usc, 4);
  EXPECT_TRUE(options.IsBasicLog());
  EXPECT_TRUE(options.IsHttpLog());
  EXPECT_TRUE(options.IsDetailLog());
  EXPECT_FALSE(options.IsDebugLog());
  EXPECT_FALSE(options.IsMTLog());

  // Nothing else changed: both written forms differ only where the file
  // spoke (with the detailed log on, the detail-only keys appear too).
  defaults.isDetailLog = true;
  defaults.usc = 4;
  defaults.basicLog = defaults.httpLog = true;
  // Neither form alone covers the whole object: the short one carries the proxy login and the
  // speed tables, the full one carries job values such as transferId.
  for (bool full : {false, true}) {
    EXPECT_EQ(DifferingKeys(Written(options, full), Written(defaults, full)),
              std::vector<std::wstring>{})
        << "full " << full;
  }
}

TEST(PropertyDataBase, LoadTakesUtf8TextAndAPlainPath) {
  TempDir dataFolder;
  const auto path = dataFolder / "property.conf";
  // The two members are kept differently: transferName stays UTF-8 in a narrow string, while
  // resumeInfoPath becomes wide, so the bytes C3 A9 turn into the single character U+00E9. A hex
  // escape swallows every hex digit that follows it, so the text after such an escape must not
  // begin with a digit or a letter from a to f.
  WriteFile(path, "{\"transferName\": \"\xED\x95\x9C\", \"resumeInfoPath\": \"/tmp/r\xC3\xA9sum\xC3\xA9\"}");
  CPropertyDataBase options;
  ASSERT_TRUE(options.Load(path.string()));
  EXPECT_EQ(options.GetTransferName(), "\xED\x95\x9C");
  EXPECT_EQ(options.GetResumeInfoPath(), L"/tmp/r\u00E9sum\u00E9");
  EXPECT_EQ(CPropertyDataBase::PropertyConfPath("/data/velo"), "/data/velo/property.conf");
}

// A load that fails must return false and change nothing. Several of the inputs contain a usable
// usc of 4, so a loader that applied members before the whole text had been accepted would show 4
// here instead of 16.
TEST(PropertyDataBase, LoadFailuresKeepEveryOption) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file at all
  };
  // The last two rows matter most: both give a complete usc member before the error, one with the
  // closing brace missing and one with text after a finished object.
  const Case cases[] = {
      {"missing file", nullptr},
      {"empty file", ""},
      {"not JSON", "usc=4"},
      {"truncated JSON", "{\"usc\": 4"},
      {"trailing text", "{\"usc\": 4} x"},
  };
  for (const auto& c : cases) {
    TempDir dataFolder;
    // A null content leaves the folder without the file, whereas an empty string creates a file of
    // zero length. The two rows test different failures, so the test must be on the pointer and
    // not on the length.
    if (c.content) WriteFile(dataFolder / "property.conf", c.content);
    CPropertyDataBase defaults;
    CPropertyDataBase options;
    EXPECT_FALSE(options.LoadFromDataFolder(dataFolder.path().string())) << c.name;
    EXPECT_EQ(options.usc, 16) << c.name;
    EXPECT_EQ(DifferingKeys(Written(options, false), Written(defaults, false)),
              std::vector<std::wstring>{})
        << c.name;
  }
  // Only a regular file at the name is read: a folder, a FIFO (which must not
  // make the load wait) and a link (not followed) are refused, and nesting
  // deeper than the bound is refused without exhausting the stack.
  struct Planted {
    const char* name;
    std::function<void(const boost::filesystem::path&, const boost::filesystem::path&)> plant;
  };
  // Each entry gets the path the loader will open and a second path beside it that only the link
  // entry uses. The lambdas return nothing, which is what lets the FIFO entry use an ASSERT; if
  // that fails it leaves the lambda, not the test.
  const Planted planted[] = {
      {"folder", [](const auto& conf, const auto&) { boost::filesystem::create_directory(conf); }},
      {"FIFO", [](const auto& conf, const auto&) { ASSERT_EQ(::mkfifo(conf.c_str(), 0600), 0); }},
      {"link", [](const auto& conf, const auto& elsewhere) {
         // The target holds valid options, so following the link would make the load succeed with
         // usc 4. A missing or broken target would fail for another reason and prove nothing about
         // links.
         WriteFile(elsewhere.string(), "{\"usc\": 4}");
         boost::filesystem::create_symlink(elsewhere, conf);
       }},
      {"deep nesting", [](const auto& conf, const auto&) {
         // The brackets are balanced, so the text is well-formed JSON and the depth of 100000 is
         // the only ground for refusing it.
         WriteFile(conf.string(), "{\"usc\": 4, \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}");
       }},
  };
  for (const auto& p : planted) {
    TempDir dataFolder;
    p.plant((dataFolder / "property.conf").string(), (dataFolder / "elsewhere.json").string());
    CPropertyDataBase options;
    EXPECT_FALSE(options.LoadFromDataFolder(dataFolder.path().string())) << p.name;
    EXPECT_EQ(options.usc, 16) << p.name;
  }
}

TEST(PropertyDataBase, LoadReadsFilesLargerThanOneChunk) {
  TempDir dataFolder;
  const std::string padding(10000, ' ');
  // The first key starts at offset 10001 and the second at offset 20010, with blanks before each.
  // A reader that took only a short first block would find an opening brace and spaces, and the
  // load would fail.
  WriteFile(dataFolder / "property.conf", "{" + padding + "\"dsc\": 7," + padding + "\"dss\": 1024}");
  CPropertyDataBase options;
  ASSERT_TRUE(options.LoadFromDataFolder(dataFolder.path().string()));
  EXPECT_EQ(options.dsc, 7);
  EXPECT_EQ(options.dss, 1024);
}

// Each row applies one options object to fresh options and checks the one
// member it aims at; the accessors' lenient rules decide what counts.
TEST(PropertyDataBase, FromJsonConvertsOrKeepsEachMember) {
  using Check = std::function<bool(const CPropertyDataBase&)>;
  // One row holds the JSON to apply and a predicate on the result. A predicate is used instead of
  // an expected value because the rows look at members of different types, and some at several
  // members or accessors at once.
  struct Case {
    const wchar_t* json;
    Check check;
  };
  // Integer members take whole numbers and numeric text, so 8 and "8" both give 8. Text that is no
  // number, 4.0, true, null and 3000000000, which is above the 32-bit limit of 2147483647, leave
  // the old value. The 64-bit members accept 8589934592. For flags, false and "FALSE" switch
  // autoSetting off but 0 leaves it on, while useProxy is switched on by 1 and also by the text
  // "no".
  const Case cases[] = {
      {L"{\"usc\": 8}", [](auto& o) { return o.usc == 8; }},
      {L"{\"usc\": \"8\"}", [](auto& o) { return o.usc == 8; }},
      {L"{\"usc\": \"eight\"}", [](auto& o) { return o.usc == 16; }},
      {L"{\"usc\": 4.0}", [](auto& o) { return o.usc == 16; }},
      {L"{\"usc\": 3000000000}", [](auto& o) { return o.usc == 16; }},
      {L"{\"usc\": true}", [](auto& o) { return o.usc == 16; }},
      {L"{\"usc\": null}", [](auto& o) { return o.usc == 16; }},
      {L"{\"dsc\": -3}", [](auto& o) { return o.dsc == -3; }},
      {L"{\"uss\": 8589934592}", [](auto& o) { return o.uss == 8589934592LL; }},
      {L"{\"uss\": \"4096\"}", [](auto& o) { return o.uss == 4096; }},
      {L"{\"uss\": 1.5}", [](auto& o) { return o.uss == 2097152; }},
      {L"{\"attachFileSize\": -7}", [](auto& o) { return o.attachFileSize == -7; }},
      {L"{\"transferBufferSize\": [1]}", [](auto& o) { return o.transferBufferSize == 16384; }},
      {L"{\"limiteWriteBufferSize\": 1048576}", [](auto& o) { return o.limiteWriteBufferSize == 1048576; }},
      {L"{\"socketTimeoutBytes\": 18446744073709551615}",
       [](auto& o) { return o.socketTimeoutBytes == 18446744073709551615ULL; }},
      {L"{\"socketTimeoutBytes\": \"1048576\"}", [](auto& o) { return o.socketTimeoutBytes == 1048576; }},
      {L"{\"socketTimeoutBytes\": -1}", [](auto& o) { return o.socketTimeoutBytes == 0; }},
      {L"{\"autoSetting\": false}", [](auto& o) { return !o.autoSetting; }},
      {L"{\"autoSetting\": \"FALSE\"}", [](auto& o) { return !o.autoSetting; }},
      {L"{\"autoSetting\": 0}", [](auto& o) { return o.autoSetting; }},
      {L"{\"useProxy\": \"no\"}", [](auto& o) { return o.useProxy; }},
      {L"{\"useProxy\": \"\"}", [](auto& o) { return o.useProxy; }},
      {L"{\"useProxy\": 1}", [](auto& o) { return o.useProxy; }},
      {L"{\"useProxy\": 0}", [](auto& o) { return !o.useProxy; }},
      {L"{\"useProxy\": {}}", [](auto& o) { return !o.useProxy; }},
      {L"{\"downloadIntegrity\": true, \"downloadIntegrityFile\": true}",
       [](auto& o) { return o.downloadIntegrity && o.IsDownloadIntegrityFile(); }},
      {L"{\"transferName\": \"MX\"}", [](auto& o) { return o.transferName == "MX"; }},
      {L"{\"transferName\": 12}", [](auto& o) { return o.transferName == "12"; }},
      {L"{\"transferName\": -3}", [](auto& o) { return o.transferName == "-3"; }},
      {L"{\"transferName\": true}", [](auto& o) { return o.transferName == "true"; }},
      {L"{\"transferName\": null}", [](auto& o) { return o.transferName == "MS"; }},
      {L"{\"transferName\": [\"a\"]}", [](auto& o) { return o.transferName == "MS"; }},
      {L"{\"transferName\": {\"a\": 1}}", [](auto& o) { return o.transferName == "{\"a\":1}"; }},
      {L"{\"transferName\": \"\"}", [](auto& o) { return o.transferName.empty(); }},
      {L"{\"charset\": \"EUC-KR\", \"userAgent\": \"UA\", \"browserInfo\": \"B\"}",
       [](auto& o) { return o.charset == "EUC-KR" && o.userAgent == "UA" && o.browserInfo == "B"; }},
      {L"{\"cookie\": \"c=1\", \"JSessionId\": \"J\"}",
       [](auto& o) { return o.GetCookie() == "c=1" && o.JSessionId == "J"; }},
      {L"{\"downloadType\": \"stream\"}", [](auto& o) { return o.GetDownloadType() == "stream"; }},
      {L"{\"proxyUserID\": \"u\", \"proxyPassword\": \"p\"}",
       [](auto& o) { return o.proxyUserID == "u" && o.proxyPassword == "p"; }},
      {L"{\"integritySlice\": \"MD5\", \"integrityFile\": \"CRC32\"}",
       [](auto& o) { return o.GetIntegritySlice() == L"MD5" && o.integrityFile == L"CRC32"; }},
      {L"{\"origin\": \"o\", \"referer\": \"r\"}",
       [](auto& o) { return o.origin.empty() && o.referer.empty(); }},
      {L"{\"basicLog\": true, \"isDetailLog\": true}",
       [](auto& o) { return !o.IsBasicLog() && !o.IsDetailLog(); }},
      {L"{\"logLevel\": 1}", [](auto& o) { return o.IsBasicLog() && o.IsHttpLog() && !o.IsDebugLog(); }},
      {L"{\"logLevel\": 2}", [](auto& o) { return o.IsDebugLog() && !o.IsBasicLog(); }},
      {L"{\"logLevel\": 4}", [](auto& o) { return o.IsMTLog() && !o.IsDebugLog(); }},
      {L"{\"logLevel\": \"65536\"}", [](auto& o) { return o.IsDetailLog() && !o.IsBasicLog(); }},
      {L"{\"logLevel\": 65543}",
       [](auto& o) {
         // The level 65543 is 65536 + 4 + 2 + 1, one bit for each switch, with bit 1 serving both
         // the basic and the HTTP log. The rows after it show that -1 is not read as having every
         // bit set, and that 8 matches no switch.
         return o.IsBasicLog() && o.IsHttpLog() && o.IsDebugLog() && o.IsMTLog() && o.IsDetailLog();
       }},
      {L"{\"logLevel\": -1}", [](auto& o) { return !o.IsBasicLog() && !o.IsDetailLog(); }},
      {L"{\"logLevel\": 8}", [](auto& o) { return !o.IsBasicLog() && !o.IsMTLog(); }},
      {L"{\"isMrtVersion2\": true, \"isMultipartMrt\": true}",
       [](auto& o) { return o.isMrtVersion2 && o.isMultipartMrt; }},
      {L"{\"resumeInfoPath\": \"/var/resume\"}", [](auto& o) { return o.GetResumeInfoPath() == L"/var/resume"; }},
      {L"{\"transferStatusDelay\": 100, \"speedCheckTimeout\": 3, \"speedCheckTime\": 2500}",
       [](auto& o) { return o.transferStatusDelay == 100 && o.speedCheckTimeout == 3 && o.speedCheckTime == 2500; }},
      {L"{\"retryTransferCount\": \"3\", \"retryTransferDelay\": 9}",
       [](auto& o) { return o.GetRetryTransferCount() == 3 && o.GetRetryTransferDelay() == 9; }},
      {L"{\"disableClientIO\": true, \"disableServerIO\": true, \"disableDB\": true}",
       [](auto& o) { return o.IsDisableClientIO() && o.IsDisableServerIO() && o.disableDB; }},
      {L"{\"uploadDiscount\": 80, \"downloadDiscount\": \"70\"}",
       [](auto& o) { return o.uploadDiscount == 80 && o.downloadDiscount == 70; }},
      {L"{\"multiAdapter\": true, \"viaTransfer\": true, \"hideClientPath\": true, \"s3Transfer\": true}",
       [](auto& o) { return o.multiAdapter && o.IsViaTransfer() && o.IsHideClientPath() && o.s3Transfer; }},
      {L"{\"preSignedUrl\": true, \"checkAnotherProcess\": true, \"useSendTransferCompleted\": true}",
       [](auto& o) { return o.IsPreSignedUrl() && o.checkAnotherProcess && o.useSendTransferCompleted; }},
      {L"{\"isPreSignedUrl\": true, \"isViaTransfer\": true}",
       [](auto& o) { return !o.IsPreSignedUrl() && !o.IsViaTransfer(); }},
      {L"{\"mtInterval\": 1000, \"lowSpeedTimeoutSecond\": 30}",
       [](auto& o) { return o.mtInterval == 1000 && o.GetLowSpeedTimeoutSecond() == 30; }},
      {L"{\"limitRate\": 512, \"connectTimeoutSecond\": 5}",
       [](auto& o) { return o.limitRate == 512 && o.connectTimeoutSecond == 5; }},
      {L"{\"optimizationSession\": true, \"checkOptimizationSessionTime\": 2000, \"optimizationSessionCount\": 2}",
       [](auto& o) {
         // The three values differ from those of a fresh object, which are false, 1000 and 1, so
         // the row fails if even one of the keys is not read.
         return o.optimizationSession && o.checkOptimizationSessionTime == 2000 && o.optimizationSessionCount == 2;
       }},
      {L"{\"transferId\": \"T\", \"maxFileCount\": 3, \"isHighSpeed\": false}",
       [](auto& o) { return o.transferId.empty() && o.maxFileCount == 0 && o.isHighSpeed; }},
      {L"[{\"usc\": 4}]", [](auto& o) { return o.usc == 16; }},
      {L"\"usc\"", [](auto& o) { return o.usc == 16; }},
  };
  // String members turn a number or a boolean into its text, so 12 becomes "12", and an object
  // into its JSON text; null and an array leave the old value. Other rows name keys that FromJson
  // does not take, such as origin, basicLog, transferId and isPreSignedUrl, and expect no effect.
  // The key that is read for the last one is preSignedUrl.
  for (const auto& c : cases) {
    CPropertyDataBase options;
    // The final rows pass an array and a bare string as the whole document. FromJson has to accept
    // these without looking up members, which RapidJSON allows only on objects, and leave usc at
    // 16.
    Apply(options, c.json);
    EXPECT_TRUE(c.check(options)) << WideToUtf8(c.json);
  }
}

// Level 7 is 4 + 2 + 1 and turns on four switches; level 0 afterwards turns none of them off.
// Applying a second set of options to the same object can therefore add logs but not remove them.
TEST(PropertyDataBase, LogLevelOnlySwitchesOn) {
  CPropertyDataBase options;
  Apply(options, L"{\"logLevel\": 7}");
  Apply(options, L"{\"logLevel\": 0}");
  EXPECT_TRUE(options.IsBasicLog() && options.IsHttpLog() && options.IsDebugLog() && options.IsMTLog());
}

// The two tables are replaced independently, and only when they stand inside a speedCheckData
// object; the same key at the top level is ignored. Null counts as not given and keeps the table,
// whereas an empty array or a value that is no array, such as 7, leaves the table empty.
TEST(PropertyDataBase, SpeedCheckDataReplacesOnlyTheTablesGiven) {
  struct Case {
    const wchar_t* json;
    SpeedRangeList sessions;
    SpeedRangeList slices;
  };
  // A band that lacks a field gets 0 as minimum, 99999 as maximum and 0 as value. In the longest
  // row the second session band has "6", null and "x", which read as 6, 99999 and 0. Its slice
  // band takes 0.5 and 2.0 as bounds, but the value 4.0 is not an integer and becomes 0.
  const Case cases[] = {
      {L"{\"speedCheckData\": {\"speedCheckSessionInfo\": [{\"value\": 5}]}}", {{0, 99999, 5}}, kDefaultSliceTable},
      {L"{\"speedCheckData\": {\"speedCheckSliceInfo\": 7}}", kDefaultSessionTable, {}},
      {L"{\"speedCheckData\": {\"speedCheckSliceInfo\": []}}", kDefaultSessionTable, {}},
      {L"{\"speedCheckData\": {\"speedCheckSliceInfo\": null}}", kDefaultSessionTable, kDefaultSliceTable},
      {L"{\"speedCheckData\": [1]}", kDefaultSessionTable, kDefaultSliceTable},
      {L"{\"speedCheckSessionInfo\": [{\"value\": 5}]}", kDefaultSessionTable, kDefaultSliceTable},
      {L"{\"speedCheckData\": {\"speedCheckSessionInfo\": [{\"minMBytePerSecond\": 1, \"maxMBytePerSecond\": 5, "
       L"\"value\": 3}, {\"minMBytePerSecond\": \"6\", \"maxMBytePerSecond\": null, \"value\": \"x\"}],"
       L" \"speedCheckSliceInfo\": [{\"minMBytePerSecond\": 0.5, \"maxMBytePerSecond\": 2.0, \"value\": 4.0}]}}",
       {{1, 5, 3}, {6, 99999, 0}},
       {{0.5, 2, 0}}},
      // Elements that are not objects read as bands of defaults.
      {L"{\"speedCheckData\": {\"speedCheckSliceInfo\": [3, \"a\", null]}}",
       kDefaultSessionTable,
       {{0, 99999, 0}, {0, 99999, 0}, {0, 99999, 0}}},
  };
  for (const auto& c : cases) {
    CPropertyDataBase options;
    Apply(options, c.json);
    SpeedRangeList sessions, slices;
    options.GetSpeedCheckData(sessions, slices);
    EXPECT_TRUE(SameRanges(sessions, c.sessions)) << WideToUtf8(c.json);
    EXPECT_TRUE(SameRanges(slices, c.slices)) << WideToUtf8(c.json);
  }
}

TEST(PropertyDataBase, ParseSpeedRangeListAppendsAndWriteSpeedRangeWritesDoubles) {
  // The list starts with one band to show that parsing appends instead of replacing. The array
  // adds {0, 99999, 9}; the second call passes an object where an array is expected and adds
  // nothing, so two bands remain.
  SpeedRangeList list = {{1, 2, 3}};
  ParseSpeedRangeList(list, ParseW(L"[{\"value\": 9}]"));
  ParseSpeedRangeList(list, ParseW(L"{\"value\": 9}"));
  EXPECT_TRUE(SameRanges(list, {{1, 2, 3}, {0, 99999, 9}}));

  WJsonDocument document;
  // The document supplies both the value to fill and the allocator, so the members live exactly as
  // long as the object that holds them.
  WriteSpeedRange({2, 9, 25}, document.GetAllocator(), document);
  EXPECT_EQ(Keys(document), (std::vector<std::wstring>{L"minMBytePerSecond", L"maxMBytePerSecond", L"value"}));
  // The bounds have to be doubles even when they are whole, as 2 and 9 are here, and the value has
  // to stay an integer. The text below shows the difference: the bounds come out with a long run
  // of decimals, the value as plain 25.
  EXPECT_TRUE(document[L"minMBytePerSecond"].IsDouble());
  EXPECT_TRUE(document[L"maxMBytePerSecond"].IsDouble());
  EXPECT_TRUE(document[L"value"].IsInt());
  EXPECT_EQ(WJsonToText(document),
            L"{\"minMBytePerSecond\":2.0000000000000000000000,\"maxMBytePerSecond\":9.0000000000000000000000,"
            L"\"value\":25}");
}

TEST(PropertyDataBase, ToJsonWritesDetailKeysOnlyWithTheDetailedLog) {
  CPropertyDataBase options;
  options.origin = "https://page";
  // The full form is asked for on purpose: even there the detail keys stay out until the flag is
  // set, although origin already has a value.
  WJsonDocument plain = Written(options, true);
  EXPECT_FALSE(plain.HasMember(L"origin"));
  EXPECT_FALSE(plain.HasMember(L"uss"));
  EXPECT_FALSE(plain.HasMember(L"viaTransfer"));

  // Level 65536 sets only the detailed log. The same object is then written a second time, so the
  // new keys can come only from the flag.
  Apply(options, L"{\"logLevel\": 65536}");
  WJsonDocument detailed = Written(options, true);
  ASSERT_TRUE(detailed.HasMember(L"origin"));
  EXPECT_EQ(std::wstring(detailed[L"origin"].GetString()), L"https://page");
  EXPECT_TRUE(detailed[L"uss"].IsInt64());
  EXPECT_EQ(detailed[L"uss"].GetInt64(), 2097152);
  EXPECT_TRUE(detailed.HasMember(L"viaTransfer"));
}

TEST(PropertyDataBase, ToJsonFullAndShortForms) {
  CPropertyDataBase options;
  // Without this flag keys such as origin and uss would be missing, and the complete list below
  // would not match.
  options.isDetailLog = true;
  options.transferId = "tid";
  options.MFTServerURL = L"https://mft";
  options.agentVersion = L"1.2.3";
  options.whiteList = {"b.example", "a.example"};
  options.socketTimeoutBytes = 1048576;

  WJsonDocument full = Written(options, true);
  // The list is exact in content and order, so a key added to ToJson must be added here at the
  // place where it is written. Note that viaTransfer and isViaTransfer are two separate keys and
  // both appear.
  EXPECT_EQ(Keys(full),
            (std::vector<std::wstring>{
                L"transferName", L"charset", L"userAgent", L"cookie", L"JSessionId", L"browserInfo",
                L"downloadType", L"transferBufferSize", L"origin", L"referer", L"uss", L"dss", L"usc", L"dsc",
                L"optimizationSession", L"checkOptimizationSessionTime", L"optimizationSessionCount",
                L"attachFileSize", L"multiAdapter", L"viaTransfer", L"autoSetting", L"limitRate",
                L"maxFileCount", L"maxTotalFileSize", L"connectTimeoutSecond", L"socketTimeoutSecond",
                L"socketTimeoutSecondsPerBytes", L"socketTimeoutBytes", L"lowSpeedTimeoutSecond",
                L"integritySlice", L"integrityFile", L"downloadIntegrity", L"downloadIntegrityFile", L"basicLog",
                L"httpLog", L"debugLog", L"MTLog", L"speedCheckTimeout", L"speedCheckTime", L"resumeInfoPath",
                L"transferStatusDelay", L"retryTransferCount", L"retryTransferDelay", L"whiteList", L"useProxy",
                L"disableClientIO", L"disableServerIO", L"disableDB", L"limiteWriteBufferSize",
                L"checkAnotherProcess", L"useSendTransferCompleted", L"mtInterval", L"transferId",
                L"MFTServerURL", L"isHighSpeed", L"isCrypt", L"isEncryptMetaData", L"isEncryptMetaDataV2",
                L"isResume", L"isDownloadAction", L"isDownloadFileSliceCompleted", L"isViaTransfer",
                L"hideClientPath", L"isS3Transfer", L"isPreSignedUrl", L"agentVersion"}));
  // The names were given with b first and come out sorted, joined by a comma and a space into one
  // string, not as a JSON array.
  EXPECT_EQ(std::wstring(full[L"whiteList"].GetString()), L"a.example, b.example");
  EXPECT_EQ(std::wstring(full[L"transferId"].GetString()), L"tid");
  EXPECT_TRUE(full[L"isHighSpeed"].IsTrue());
  // RapidJSON answers these questions by whether the number fits, so a small positive value passes
  // both IsInt and IsUint64. The checks rule out text and doubles; they do not pin down the exact
  // width used for writing.
  EXPECT_TRUE(full[L"usc"].IsInt());
  EXPECT_TRUE(full[L"socketTimeoutBytes"].IsUint64());
  EXPECT_TRUE(full[L"limiteWriteBufferSize"].IsUint64());
  EXPECT_TRUE(full[L"maxFileCount"].IsUint64());

  WJsonDocument shortForm = Written(options, false);
  const auto keys = Keys(shortForm);
  // Only the tail is compared, because that is where the short form has keys of its own. The
  // agentVersion key closes both forms.
  EXPECT_EQ(std::vector<std::wstring>(keys.end() - 5, keys.end()),
            (std::vector<std::wstring>{L"proxyUserID", L"proxyPassword", L"speedCheckSessionInfo",
                                       L"speedCheckSliceInfo", L"agentVersion"}));
  EXPECT_FALSE(shortForm.HasMember(L"transferId"));
  ASSERT_TRUE(shortForm[L"speedCheckSessionInfo"].IsArray());
  EXPECT_EQ(shortForm[L"speedCheckSessionInfo"].Size(), 4u);
  // The index is written 0u because a plain 0 could also be taken as a null pointer to a key name,
  // which makes the call ambiguous in RapidJSON.
  EXPECT_EQ(shortForm[L"speedCheckSliceInfo"][0u][L"value"].GetInt(), 2);

  // A table without bands is left out altogether, not written as an empty array, so a reader of
  // the written form must be ready for the key to be absent.
  options.speedCheckSessionInfo.clear();
  options.speedCheckSliceInfo.clear();
  WJsonDocument noTables = Written(options, false);
  EXPECT_FALSE(noTables.HasMember(L"speedCheckSessionInfo"));
  EXPECT_FALSE(noTables.HasMember(L"speedCheckSliceInfo"));
}

TEST(PropertyDataBase, ToJsonWritesKarmoSettingsWhenAUserIsSet) {
  CPropertyDataBase options;
  EXPECT_FALSE(Written(options, true).HasMember(L"karmoECMUpload"));
  // The accessor hands out the object that the options themselves use. The changes made through it
  // below appear in the next ToJson without being set back, and setting the user is what makes the
  // section appear at all.
  auto karmo = options.GetKarmoECMUploadInfo();
  karmo->user = "kim";
  karmo->regfolUrl = L"https://ecm/regfol";
  karmo->isMulti = true;
  karmo->SetDocTitle(L"Report");
  WJsonDocument written = Written(options, true);
  ASSERT_TRUE(written[L"karmoECMUpload"].IsObject());
  EXPECT_EQ(WJsonToText(written[L"karmoECMUpload"]),
            L"{\"user\":\"kim\",\"regfolUrl\":\"https://ecm/regfol\",\"authSettingUrl\":\"\",\"docTitle\":\"Report\","
            L"\"isMulti\":true,\"isAvailableZipUpload\":false}");
}

// What FromJson reads comes back unchanged through ToJson: options changed
// from every default, written (with the speed tables, short form), read into
// fresh options and written again.
TEST(PropertyDataBase, ToJsonRoundTripsThroughFromJson) {
  // Set member by member, so that a key FromJson forgets shows up here.
  CPropertyDataBase source;
  // Every value below is chosen to differ from the default. A member left at its default would
  // survive the round trip even if FromJson ignored its key, and the gap would go unseen.
  source.transferName = "T\xC3\xA9";
  source.charset = "EUC-KR";
  source.userAgent = "UA";
  source.cookie = "c=1";
  source.JSessionId = "J";
  source.browserInfo = "B";
  source.downloadType = "stream";
  source.transferBufferSize = 8192;
  source.uss = 4194304;
  source.dss = 1048576;
  source.attachFileSize = 77;
  source.usc = 3;
  source.dsc = 5;
  source.autoSetting = false;
  source.optimizationSession = true;
  source.checkOptimizationSessionTime = 900;
  source.optimizationSessionCount = 2;
  source.limitRate = 100;
  source.connectTimeoutSecond = 7;
  source.socketTimeoutSecond = 70;
  source.socketTimeoutSecondsPerBytes = 2;
  // Nine thousand million does not fit in 32 bits, so a step that narrows the number on the way
  // out or back would change it. The write buffer limit of 5000000000 further down does the same
  // for a signed member.
  source.socketTimeoutBytes = 9000000000ULL;
  source.lowSpeedTimeoutSecond = 20;
  source.useProxy = true;
  source.proxyUserID = "pu";
  source.proxyPassword = "pp";
  source.integritySlice = L"MD5";
  source.integrityFile = L"SHA1";
  source.downloadIntegrity = true;
  source.downloadIntegrityFile = true;
  // The switches are set directly here, but FromJson does not read their keys; they return through
  // the logLevel that is added to the file form further down.
  source.basicLog = source.httpLog = source.debugLog = source.MTLog = source.isDetailLog = true;
  source.resumeInfoPath = L"/r";
  source.transferStatusDelay = 300;
  source.speedCheckTimeout = 4;
  source.speedCheckTime = 3000;
  source.retryTransferCount = 2;
  source.retryTransferDelay = 1;
  source.disableClientIO = true;
  source.disableServerIO = true;
  source.disableDB = true;
  source.limiteWriteBufferSize = 5000000000LL;
  source.multiAdapter = true;
  source.viaTransfer = true;
  source.checkAnotherProcess = true;
  source.useSendTransferCompleted = true;
  source.mtInterval = 1234;
  source.speedCheckSessionInfo = {{0.5, 3, 8}};
  source.speedCheckSliceInfo = {{1, 2, 6}, {3, 4, 7}};
  WJsonDocument first = Written(source, false);
  // Every written member moved off its default, except the job values that
  // the file form does not carry.
  const WJsonDocument defaults = Written(CPropertyDataBase(), false);
  std::vector<std::wstring> unchanged;
  // A key counts as unchanged only if both objects have it with equal values. Keys that a default
  // object does not write, because its detailed log is off, are passed over.
  for (const auto& member : first.GetObject()) {
    const auto it = defaults.FindMember(member.name);
    if (it != defaults.MemberEnd() && it->value == member.value) unchanged.emplace_back(member.name.GetString());
  }
  // A new member that is written but not set above turns up in this list and makes the test fail,
  // which is the reminder to give it a value of its own.
  EXPECT_EQ(unchanged, (std::vector<std::wstring>{L"maxFileCount", L"maxTotalFileSize", L"whiteList"}));
  // The written form names the tables at the top level; the file form keeps
  // them under "speedCheckData".
  WJsonDocument asFile;
  // The work goes on in a second document so that first stays as written; it is the reference for
  // both comparisons below.
  CopyWJsonValue(first, asFile, asFile.GetAllocator());
  WJsonValue tables(rapidjson::kObjectType);
  for (const wchar_t* key : {L"speedCheckSessionInfo", L"speedCheckSliceInfo"}) {
    WJsonValue table;
    CopyWJsonValue(asFile[key], table, asFile.GetAllocator());
    // AddMember moves the table into its new parent and leaves the local value null, so a fresh
    // one is declared in each round. StringRef stores only the pointer to the key, which is fine
    // for string literals because they last as long as the program.
    tables.AddMember(rapidjson::StringRef(key), table, asFile.GetAllocator());
  }
  asFile.AddMember(L"speedCheckData", tables, asFile.GetAllocator());
  // Again 65536 + 4 + 2 + 1, matching the five switches set in the source. Without the detailed
  // log bit the copy would leave out the detail keys, and the comparison would report every one of
  // them.
  asFile.AddMember(L"logLevel", 65543, asFile.GetAllocator());

  CPropertyDataBase copy;
  copy.FromJson(asFile);
  EXPECT_EQ(DifferingKeys(first, Written(copy, false)), std::vector<std::wstring>{});

  // Through a file too, as the text the system writes (doubles as "%.22f").
  TempDir dataFolder;
  // This second trip adds the steps the in-memory copy skips: printing numbers as text, converting
  // to UTF-8 and parsing again. The bounds used, such as 0.5 and 3, come back exactly from their
  // decimal text.
  WriteFile(dataFolder / "property.conf", WideToUtf8(WJsonToText(asFile)));
  CPropertyDataBase loaded;
  ASSERT_TRUE(loaded.LoadFromDataFolder(dataFolder.path().string()));
  EXPECT_EQ(DifferingKeys(first, Written(loaded, false)), std::vector<std::wstring>{});
}

TEST(PropertyDataBase, LogFormMasksSecretsAndFileFormKeepsThem) {
  CPropertyDataBase options;
  options.cookie = "SESSION=abc";
  options.JSessionId = "J123";
  options.proxyPassword = "hunter2";
  options.proxyUserID = "proxyuser";

  // Both forms are checked because they carry different keys: the proxy password is written only
  // in the short one, which is why the list of masked keys below depends on the form.
  for (bool full : {false, true}) {
    WJsonDocument log;
    options.ToLogJson(log, full);
    // The search runs over the whole printed text, not just the known keys, so a secret that
    // slipped in under another name would be found too.
    const std::wstring text = WJsonToText(log);
    EXPECT_EQ(text.find(L"SESSION=abc"), std::wstring::npos) << full;
    EXPECT_EQ(text.find(L"J123"), std::wstring::npos) << full;
    EXPECT_EQ(text.find(L"hunter2"), std::wstring::npos) << full;
    // The mask is eight stars in both cases although the values have eleven and four characters,
    // so the log does not give away their length.
    EXPECT_EQ(std::wstring(log[L"cookie"].GetString()), L"********");
    EXPECT_EQ(std::wstring(log[L"JSessionId"].GetString()), L"********");
    // Apart from the masked values, the log form is the written form.
    const std::vector<std::wstring> masked =
        full ? std::vector<std::wstring>{L"cookie", L"JSessionId"}
             : std::vector<std::wstring>{L"cookie", L"JSessionId", L"proxyPassword"};
    EXPECT_EQ(DifferingKeys(log, Written(options, full)), masked);
  }
  WJsonDocument log;
  options.ToLogJson(log, false);
  EXPECT_EQ(std::wstring(log[L"proxyUserID"].GetString()), L"proxyuser");

  // Writing the log form must work on the output and not on the options: the same object, written
  // normally after several log forms, still has to give the real values.
  WJsonDocument kept = Written(options, false);
  EXPECT_EQ(std::wstring(kept[L"cookie"].GetString()), L"SESSION=abc");
  EXPECT_EQ(std::wstring(kept[L"JSessionId"].GetString()), L"J123");
  EXPECT_EQ(std::wstring(kept[L"proxyPassword"].GetString()), L"hunter2");

  // Unset secrets stay visibly empty in the log.
  CPropertyDataBase empty;
  WJsonDocument emptyLog;
  empty.ToLogJson(emptyLog, false);
  EXPECT_EQ(std::wstring(emptyLog[L"cookie"].GetString()), L"");
  EXPECT_EQ(std::wstring(emptyLog[L"proxyPassword"].GetString()), L"");
}

// The result is the byte count divided by the unit, rounded up, times the seconds per unit, but at
// least the base time-out and at most INT32_MAX. If the seconds per unit are zero or negative, or
// the unit is zero, the base is returned.
TEST(PropertyDataBase, SocketTimeoutRule) {
  constexpr uint64_t MiB = 1048576;
  struct Case {
    int32_t base;
    int32_t per;
    uint64_t unit;
    uint64_t bytes;
    int32_t expected;
  };
  // With 5 seconds per MiB, 20 MiB and one byte count as 21 units and give 105. Ten units at 1
  // second give 10, so the base of 60 stands. The last row has 4294967306 units; cut to 32 bits
  // that would be 10 and return 60, so it shows that the limit is applied before narrowing.
  const Case cases[] = {
      {60, 0, MiB, 100 * MiB, 60},          // no per-bytes rule
      {60, -1, MiB, 100 * MiB, 60},
      {60, 5, 0, 100 * MiB, 60},            // no byte unit
      {60, 1, MiB, 10 * MiB, 60},           // below the floor
      {60, 1, MiB, 100 * MiB, 100},
      {60, 5, MiB, 1, 60},
      {60, 5, MiB, 20 * MiB + 1, 105},      // quotient rounded up
      {60, 5, MiB, 0, 60},
      {30, 1, 1, 31, 31},
      {60, 1000, 1, UINT64_MAX, INT32_MAX},  // saturates, never wraps
      {60, 1, 1, 4294967296ULL + 10, INT32_MAX},
  };
  for (const auto& c : cases) {
    CPropertyDataBase options;
    options.socketTimeoutSecond = c.base;
    options.socketTimeoutSecondsPerBytes = c.per;
    options.socketTimeoutBytes = c.unit;
    EXPECT_EQ(options.GetSocketTimeout(c.bytes), c.expected)
        << "base " << c.base << " per " << c.per << " unit " << c.unit << " bytes " << c.bytes;
  }
}

// The time-out in seconds is raised when the probe time in milliseconds reaches it, to the whole
// seconds of the probe time plus one: 5000 against 5 gives 6, and 1999 against 2 changes nothing.
// It is not lowered, as 5000 against 10 shows. The largest time needs a 64-bit sum before dividing
// and gives 2147484.
TEST(PropertyDataBase, SpeedCheckTimeRaisesTheTimeoutPastIt) {
  struct Case {
    int32_t timeout;  // s, before
    int32_t time;     // ms
    int32_t expected;
  };
  const Case cases[] = {
      {2, 1500, 2},   // the default probe time within the default time-out
      {2, 1999, 2},
      {2, 2000, 3},   // the probes would end with the time-out: one second past
      {2, 2001, 3},
      {10, 5000, 10},
      {5, 5000, 6},
      {2, 0, 2},
      {2, -100, 2},
      {2, INT32_MAX, static_cast<int32_t>((int64_t{INT32_MAX} + 1000) / 1000)},  // no overflow
  };
  for (const auto& c : cases) {
    CPropertyDataBase options;
    // The time-out must be set before the call, since the setter compares the new time with the
    // value it finds. The time itself is stored as given, even when it is zero or negative.
    options.speedCheckTimeout = c.timeout;
    options.SetSpeedCheckTime(c.time);
    EXPECT_EQ(options.speedCheckTime, c.time);
    EXPECT_EQ(options.speedCheckTimeout, c.expected) << "time-out " << c.timeout << " time " << c.time;
  }
}

// Input that parses as a JSON array adds its non-empty strings, a quoted JSON string adds its
// content, and other text is added as it stands. Equal addresses are kept once, and
// GetTransferServer returns the first in text order, so a.example wins although b.example was
// given first.
TEST(PropertyDataBase, TransferServers) {
  struct Case {
    std::vector<std::wstring> calls;
    std::wstring expected;
    size_t count;
  };
  const Case cases[] = {
      {{L"[\"https://b.example/x\", \"https://a.example/x\"]"}, L"https://a.example/x", 2},
      {{L"https://plain.example/upload"}, L"https://plain.example/upload", 1},
      {{L"[]"}, L"", 0},
      {{L"[\"\", null, [1], \"https://a\"]"}, L"https://a", 1},
      {{L"\"https://quoted\""}, L"https://quoted", 1},
      {{L"\"\""}, L"", 0},
      {{L""}, L"", 0},
      {{L"[\"https://z\"]", L"https://y"}, L"https://y", 2},
      {{L"[\"https://a\", \"https://a\"]"}, L"https://a", 1},
      // Nested past the bound: not parsed (no deep recursion), kept as text.
      {{std::wstring(100000, L'[')}, std::wstring(100000, L'['), 1},
  };
  for (const auto& c : cases) {
    CPropertyDataBase options;
    // The calls go to the same object because servers add up: after z and then y both are kept,
    // the count is 2, and y is returned as the smaller text.
    for (const auto& call : c.calls) options.SetTransferServers(call);
    // Only the first 40 characters go into the message; the nested row is 100000 characters long
    // and would flood the output.
    EXPECT_EQ(options.GetTransferServer(), c.expected) << WideToUtf8(c.calls.front().substr(0, 40));
    EXPECT_EQ(options.transferServers.size(), c.count) << WideToUtf8(c.calls.front().substr(0, 40));
  }
}

TEST(PropertyDataBase, HeadersParamsKeysAndEcmTitle) {
  CPropertyDataBase options;
  // Names and values go in as wide text and come out as UTF-8. The second call with the same name
  // replaces the value, so one entry remains and holds the Korean character.
  options.AddCustomHeader(L"X-Test", L"one");
  options.AddCustomHeader(L"X-Test", L"\uD55C");
  const auto headers = options.GetCustomHeaderMap();
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers.at("X-Test"), "\xED\x95\x9C");

  EXPECT_EQ(options.GetParamValue(L"UserPart"), L"");
  options.paramMap[L"UserPart"] = L"u1";
  EXPECT_EQ(options.GetParamValue(L"UserPart"), L"u1");

  unsigned char iv[16], key[32];
  // Each byte gets a different value, so a copy that was shifted or cut short would show. The last
  // key byte is 100 + 31 = 131, and reading it at index 31 shows that the copy reaches the end of
  // the key.
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(i);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(100 + i);
  options.SetMetaIv(iv);
  options.SetMetaKey(key);
  iv[0] = 99;  // the options keep their own copy
  ASSERT_TRUE(options.GetMetaIv());
  EXPECT_EQ(options.GetMetaIv()[0], 0);
  EXPECT_EQ(options.GetMetaIv()[15], 15);
  EXPECT_EQ(options.GetMetaKey()[31], 131);

  auto karmo = options.GetKarmoECMUploadInfo();
  karmo->SetDocTitle(L"A");
  // The first title wins: a later call does not replace a title that is already set, so code that
  // wants its own title has to set it before others do.
  karmo->SetDocTitle(L"B");
  EXPECT_EQ(karmo->GetDocTitle(), L"A");
}
