// Request parsing of the four transfer request records: defaults, the reading
// rules, the integrity rule, the file-key rule, and malformed or hostile page
// JSON, which must give a clear error or defaults, never a crash.
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/CryptoHelper.h"
#include "common/StringConvert.h"
#include "tests/support/TestSupport.h"
#include "tests/transfer/model/RequestRecordDump.h"
#include "common/BoundedJson.h"
#include "transfer/model/TransferDownloadInfo.h"
#include "transfer/model/TransferInfo.h"
#include "transfer/model/WebpageDownloadTransferInfo.h"
#include "transfer/model/WebpageTransferInfo.h"

namespace {

using reqdump::Dump;

// The four record classes under test. A new value also needs an entry in KindName, in kAllKinds
// and in both switches of ParseAs.
enum class Kind { kUpload, kDownload, kPageUpload, kPageDownload };

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kUpload: return "upload";
    case Kind::kDownload: return "download";
    case Kind::kPageUpload: return "page upload";
    case Kind::kPageDownload: return "page download";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

const Kind kAllKinds[] = {Kind::kUpload, Kind::kDownload, Kind::kPageUpload, Kind::kPageDownload};

// What a parse left behind, with the record kept for further checks.
struct Parsed {
  bool ok = false;
  std::string error;
  // Taken right after the parse, also when it failed, so tests can check that a refused request
  // left the fields alone.
  Dump fields;
  // Needed for what the dump does not offer directly, such as the raw key bytes and the files of
  // the request.
  std::unique_ptr<CTransferInfo> record;
};

// A record made as its creator makes it (the page module sets the referer
// before parsing), optionally prepared, then parsed.
Parsed ParseAs(Kind kind, const std::wstring& json, void (*prepare)(CTransferInfo&) = nullptr) {
  Parsed out;
  // Two switches are needed: this one picks the class, the setup common to the four kinds follows,
  // and the second one calls the parse method of that class.
  switch (kind) {
    case Kind::kUpload: out.record = std::make_unique<CTransferInfo>("t-1"); break;
    case Kind::kDownload: out.record = std::make_unique<CTransferDownloadInfo>("t-1"); break;
    case Kind::kPageUpload: out.record = std::make_unique<CWebpageTransferInfo>("t-1"); break;
    case Kind::kPageDownload: out.record = std::make_unique<CWebpageDownloadTransferInfo>("t-1"); break;
  }
  CTransferInfo& r = *out.record;
  r.requestParams = json;
  // Stands for the referer sent by the browser. A request without its own "referer", or with an
  // empty one, must keep it.
  r.SetReferer("https://module.example.test/");
  // Runs after the common setup and before the parse, so a test can preset fields and see whether
  // the parse keeps, sets or empties them.
  if (prepare != nullptr) prepare(r);
  switch (kind) {
    case Kind::kUpload:
      out.ok = r.ParseRequest();
      out.fields = reqdump::AllFields(r);
      break;
    case Kind::kDownload: {
      // The cast matches the class made for this kind above. It is needed to reach the class's own
      // parse method and to hand AllFields the full type, so that fields which only this class has
      // are dumped too.
      auto& d = static_cast<CTransferDownloadInfo&>(r);
      out.ok = d.ParseDownloadRequest();
      out.fields = reqdump::AllFields(d);
      break;
    }
    case Kind::kPageUpload: {
      auto& p = static_cast<CWebpageTransferInfo&>(r);
      out.ok = p.ParseWebpageRequest();
      out.fields = reqdump::AllFields(p);
      break;
    }
    case Kind::kPageDownload: {
      auto& p = static_cast<CWebpageDownloadTransferInfo&>(r);
      out.ok = p.ParseWebpageRequest();
      out.fields = reqdump::AllFields(p);
      break;
    }
  }
  out.error = r.GetParseError();
  return out;
}

struct FieldCase {
  Kind kind;
  std::wstring json;
  std::string field;
  std::string expected;
};

// Parses each row as its own record and compares a single field, so rows do not influence each
// other. A row whose request is refused ends the whole table, since ASSERT returns from this
// function.
void RunFieldCases(const std::vector<FieldCase>& cases, void (*prepare)(CTransferInfo&) = nullptr) {
  for (const auto& c : cases) {
    const Parsed parsed = ParseAs(c.kind, c.json, prepare);
    const std::string where = std::string(KindName(c.kind)) + " " + WideToUtf8(c.json) + " -> " + c.field;
    ASSERT_TRUE(parsed.ok) << where << ": " << parsed.error;
    // Looked up with find so that a misspelt field name in a table is reported together with its
    // request, where at() would only throw.
    const auto it = parsed.fields.find(c.field);
    ASSERT_NE(it, parsed.fields.end()) << where << ": no such field";
    EXPECT_EQ(it->second, c.expected) << where;
  }
}

// Page JSON carries key and iv as Base64, so tests encode their raw bytes before placing them in a
// wide string.
std::wstring Base64W(const std::string& bytes) { return Utf8ToWide(Base64Encode(bytes)); }

}  // namespace

TEST(TransferRequestParse, DefaultsOfAnEmptyRequest) {
  // Holds for the four kinds alike. These are the values after parsing an empty object, which can
  // differ from those of a freshly made record, as mrtVersion2 shows.
  const std::vector<std::pair<std::string, std::string>> common = {
      {"action", ""},
      {"monitorServer", ""},
      {"duplicationFile", "0"},
      {"specificFile", "0"},
      {"security", "false"},
      {"resume", "false"},
      {"isHighSpeed", "true"},
      {"sliceSize", "0"},
      {"sessionCount", "0"},
      {"checkOptimizationSessionTime", "1000"},
      {"optimizationSessionCount", "1"},
      {"socketTimeoutSecond", "60"},
      {"socketTimeoutSecondsPerBytes", "0"},
      {"socketTimeoutBytes", "0"},
      {"retryCount", "10"},
      {"retryDelay", "5"},
      {"maxRetryTransferCount", "0"},
      {"charset", "UTF-8"},
      {"referer", "https://module.example.test/"},
      {"mrtVersion2", "false"},  // although the record's own default is true
      {"lastFiles", "true"},
      {"useSendTransferCompleted", "true"},
      {"useDb", "true"},
      {"isStream", "false"},
      {"key", ""},
      {"iv", ""},
      {"integritySlice", ""},
      {"postData", "null"},
      {"customHeader", "null"},
      {"whiteList", "null"},
      {"custom", "null"},
      {"request", "{}"},
  };
  const std::vector<std::pair<std::string, std::string>> pageUpload = {
      {"language", "en"}, {"useSmoothGraph", "true"}, {"browserCheckTime", "30"}, {"totalFileSize", "0"},
      {"watermark", "none"}, {"thumbnails", ""}, {"karmoECM", "false"}, {"transferInfoType", "3"}};
  const std::vector<std::pair<std::string, std::string>> pageDownload = {
      {"language", "en"}, {"browserCheckTime", "30"}, {"downloadUseDb", "true"}, {"useExecute", "false"},
      {"downloadPath", ""}, {"transferInfoType", "4"}, {"isUpload", "false"}};
  // An empty object is a valid request: it must parse without an error text and leave the
  // defaults, plus the extra ones of the two page kinds.
  for (Kind kind : kAllKinds) {
    const Parsed parsed = ParseAs(kind, L"{}");
    ASSERT_TRUE(parsed.ok) << KindName(kind) << ": " << parsed.error;
    EXPECT_EQ(parsed.error, "");
    // The lookup with at() throws for an unknown field name, which the test framework reports as a
    // failure of this test.
    auto check = [&](const std::vector<std::pair<std::string, std::string>>& expected) {
      for (const auto& [field, value] : expected) {
        EXPECT_EQ(parsed.fields.at(field), value) << KindName(kind) << " " << field;
      }
    };
    check(common);
    if (kind == Kind::kPageUpload) check(pageUpload);
    if (kind == Kind::kPageDownload) check(pageDownload);
  }
}

TEST(TransferRequestParse, ReadingRules) {
  // The kinds share most rules but not all. The download reads "stream" where the page download
  // reads only "isStream", and the page download lets a filled "resumeType" override
  // "target-action": "relay" gives 2, but with the unknown "weird" the result is 4.
  const Kind U = Kind::kUpload;
  const Kind D = Kind::kDownload;
  const Kind PU = Kind::kPageUpload;
  const Kind PD = Kind::kPageDownload;
  // Some numbers wrap: 4294967297 is 2^32 + 1 and becomes 1 for "seconds" and browserCheckTime,
  // and "bytes" -1 becomes 2^64 - 1. Others fall back, such as retryCount 2.5 to 10. Thumbnails
  // print as width x height, base line, index list; base lines VERTICAL, HORIZONTAL and AUTO give
  // 0, 1 and 2, and other text gives 3. Index [2, "3", "x", 1.5, null] ends as [0,2,3]: the last
  // three each give 0, duplicates merge, and the list comes out sorted.
  RunFieldCases({
      {U, LR"({"monitorServer": "ftp://mft/"})", "monitorServer", ""},
      {U, LR"({"monitorServer": "HTTP://MFT/"})", "monitorServer", "HTTP://MFT/"},
      {U, LR"({"monitorServer": "javascript:void"})", "monitorServer", ""},
      {U, LR"({"send-filetype": "Size"})", "specificFile", "0"},
      {U, LR"({"send-filetype": "size"})", "specificFile", "1"},
      {U, LR"({"send-filetype": "new"})", "specificFile", "2"},
      {U, LR"({"send-filetype": "name"})", "specificFile", "3"},
      {U, LR"({"send-filetype": "realTime"})", "specificFile", "5"},
      {U, LR"({"target-action": "relay"})", "duplicationFile", "2"},
      {U, LR"({"target-action": 7})", "duplicationFile", "0"},
      {U, LR"({"rootpath": "/r", "savepath": "/s", "MonitoringPath": "/m"})", "savePath", "/s"},
      {U, LR"({"target-submode-cus": "x"})", "inputDir", "x"},
      {U, LR"({"referer": ""})", "referer", "https://module.example.test/"},
      {U, LR"({"referer": "https://page/"})", "referer", "https://page/"},
      {U, LR"({"cookie": "a=\u00e9"})", "cookie", "a=\xc3\xa9"},
      {U, LR"({"callbackURL": "https://cb/"})", "callbackUrl", "https://cb/"},
      {U, LR"({"useProxy": true})", "isProxy", "true"},
      {U, LR"({"uploadPolicy": true})", "cancelModifiedUploadFile", "true"},
      {U, LR"({"isMerge": true})", "mergeTransfer", "true"},
      {U, LR"({"isRealTimeSchedule": "TRUE"})", "realTimeSchedule", "true"},
      {U, LR"({"isHighSpeed": "false"})", "isHighSpeed", "false"},
      {U, LR"({"isHighSpeed": "no"})", "isHighSpeed", "true"},
      {U, LR"({"charset": "EUC-KR"})", "charset", "EUC-KR"},
      {U, LR"({"transferCompletedEvent": {"use": false, "url": "https://done/"}})", "transferCompletedUrl",
       "https://done/"},
      {U, LR"({"transferCompletedEvent": 5})", "useSendTransferCompleted", "false"},
      {U, LR"({"timeout": {"minSeconds": 90}})", "socketTimeoutSecond", "90"},
      {U, LR"({"timeout": {"bytes": 65536}})", "socketTimeoutBytes", "65536"},
      {U, LR"({"timeout": {"bytes": -1}})", "socketTimeoutBytes", "18446744073709551615"},
      {U, LR"({"timeout": {"seconds": 4294967297}})", "socketTimeoutSecondsPerBytes", "1"},
      {U, LR"({"timeout": []})", "socketTimeoutSecond", "60"},
      {U, LR"({"timeout": {"minSeconds": "abc"}})", "socketTimeoutSecond", "60"},
      {U, LR"({"sliceSize": "123"})", "sliceSize", "123"},
      {U, LR"({"sliceSize": "abc"})", "sliceSize", "0"},
      {U, LR"({"sliceSize": 1e300})", "sliceSize", "0"},
      {U, LR"({"sliceSize": 99999999999999999999})", "sliceSize", "0"},
      {U, LR"({"sessionCount": 4294967296})", "sessionCount", "0"},
      {U, LR"({"retryCount": 2.5})", "retryCount", "10"},
      {U, LR"({"retryCount": "x"})", "retryCount", "10"},
      {U, LR"({"maxTotalFileSize": 18446744073709551615})", "maxTotalFileSize", "18446744073709551615"},
      {U, LR"({"maxTotalFileSize": "-1"})", "maxTotalFileSize", "0"},
      {U, LR"({"transferServer": {"a": 1}})", "transferServer", "{\"a\":1}"},
      {U, LR"({"transferServer": [1]})", "transferServer", ""},
      {U, LR"({"transferServer": null})", "transferServer", ""},
      {U, LR"({"customHeader": 5})", "customHeader", "5"},
      {U, LR"({"postData": {"k": [1, {"n": null}]}})", "postData", "{\"k\":[1,{\"n\":null}]}"},
      {U, LR"({"advanced": 5})", "security", "false"},
      {U, LR"({"advanced": {"security": "yes"}})", "security", "true"},
      {U, LR"({"advanced": {"key": 5, "iv": 6}})", "key", ""},
      {U, L"{\"advanced\": {\"key\": \"" + Base64W(std::string(32, 'k')) + L"\"}}", "key", ""},
      {U, L"{\"advanced\": {\"key\": \"" + Base64W(std::string(32, 'k')) + L"\", \"iv\": \"\"}}", "key", ""},
      {U, L"{\"advanced\": {\"key\": \"" + Base64W("0123456789abcdef0123456789abcdef") + L"\", \"iv\": \"" +
              Base64W("fedcba9876543210") + L"\"}}",
       "iv", reqdump::Hex("fedcba9876543210")},
      {D, LR"({"stream": true})", "isStream", "true"},
      {D, LR"({"serverHost": "h", "relayTransferId": "r", "downloadSliceInfoUrl": "u"})", "relayTransferId", "r"},
      {D, LR"({"useDownloadAction": true})", "useDownloadAction", "true"},
      {PD, LR"({"stream": true})", "isStream", "false"},
      {PD, LR"({"stream": true, "isStream": true})", "isStream", "true"},
      {PD, LR"({"target-action": "relay"})", "duplicationFile", "2"},
      {PD, LR"({"target-action": "relay", "resumeType": "weird"})", "duplicationFile", "4"},
      {PD, LR"({"target-action": "relay", "resumeType": ""})", "duplicationFile", "2"},
      {PD, LR"({"resumeType": "overwrite"})", "duplicationFile", "1"},
      {PD, LR"({"useDb": false})", "useDb", "false"},
      {PD, LR"({"useDb": false})", "downloadUseDb", "false"},
      {PD, LR"({"useCrypt": true})", "security", "true"},
      {PD, LR"({"downloadCompletedEvent": {"use": true, "url": "https://d/"}})", "transferCompletedUrl",
       "https://d/"},
      {PD, LR"({"browserCheckTime": 4294967297})", "browserCheckTime", "1"},
      {PU, LR"({"useDb": false})", "useDb", "false"},
      {PU, LR"({"useCrypt": true})", "security", "true"},
      {PU, LR"({"totalFileSize": -1})", "totalFileSize", "0"},
      {PU, LR"({"language": "ko", "boxId": "b"})", "language", "ko"},
      {PU, LR"({"uploadCompletedEvent": {"use": false, "url": "https://u/"}})", "useSendTransferCompleted",
       "false"},
      {PU, LR"({"watermark": [1]})", "watermark", "none"},
      {PU, LR"({"watermark": {"url": "https://wm/p.png", "position_x": "RIGHT", "position_y": "BOTTOM"}})",
       "watermark", "https://wm/p.png|2|2|[]"},
      {PU, LR"({"watermark": {"position_x": "center", "position_y": "MIDDLE", "index": [2, "3", "x", 1.5, null]}})",
       "watermark", "|0|1|[0,2,3]"},
      {PU, LR"({"watermark": {"index": 4}})", "watermark", "|0|0|[]"},
      {PU, LR"({"thumbnail": {}})", "thumbnails", ""},
      {PU, LR"({"thumbnail": []})", "thumbnails", ""},
      {PU, LR"({"thumbnail": [5, {"width": "10", "baseLine": "AUTO", "index": [0]}]})", "thumbnails",
       "(0x0,3,[])(10x0,2,[0])"},
      {PU, LR"({"thumbnail": [{"width": 200, "height": 150, "baseLine": "VERTICAL"}, {"baseLine": "HORIZONTAL"},
                              {"baseLine": "vertical"}]})",
       "thumbnails", "(200x150,0,[])(0x0,1,[])(0x0,3,[])"},
      {PU, LR"({"karmoECM": true, "karmoECMUpload": {"user": "u", "regfolUrl": "r", "docTitle": "t", "isMulti": 1}})",
       "ecm.docTitle", "t"},
      {PU, LR"({"karmoECM": true, "karmoECMUpload": {"user": "u", "isMulti": true}})", "ecm.isMulti", "true"},
      {PU, LR"({"karmoECM": true, "karmoECMUpload": "str"})", "ecm.user", ""},
      {PU, LR"({"karmoECM": false, "karmoECMUpload": {"user": "u"}})", "ecm.user", ""},
  });
}

// The integrity setting may be a plain word or an object with type and mode. The type selects
// which of the two fields is written, and the field that is not selected stays as it was.
TEST(TransferRequestParse, IntegrityRule) {
  // Both integrity fields start as "sha1", so that kept, set and emptied
  // values can be told apart.
  auto prepare = [](CTransferInfo& r) {
    r.integritySlice = L"sha1";
    r.integrityFile = L"sha1";
  };
  struct Case {
    std::wstring integrity;
    std::string slice;
    std::string file;
  };
  // A plain word always means md5. In an object, an absent or unknown mode also gives md5, and
  // case matters: block with "SHA1" writes md5 to the slice field and leaves the file field at
  // sha1. An unknown type or an empty word empties both fields, while a number, null or array
  // changes neither.
  const Case cases[] = {
      {LR"("both")", "md5", "md5"},
      {LR"("block")", "md5", "sha1"},
      {LR"("file")", "sha1", "md5"},
      {LR"("")", "", ""},
      {LR"({"type": "file", "mode": "crc32"})", "sha1", "crc32"},
      {LR"({"type": "block", "mode": "SHA1"})", "md5", "sha1"},
      {LR"({"type": "both"})", "md5", "md5"},
      {LR"({"type": "both", "mode": "sha256"})", "md5", "md5"},
      {LR"({"type": "nope", "mode": "md5"})", "", ""},
      {LR"({"type": 5, "mode": "crc32"})", "", ""},
      {LR"(5)", "sha1", "sha1"},
      {LR"(null)", "sha1", "sha1"},
      {LR"([["both"]])", "sha1", "sha1"},
  };
  for (const auto& c : cases) {
    // The case text is inserted as raw JSON, which is why the words in the table carry their own
    // quotation marks.
    const std::wstring json = L"{\"advanced\": {\"integrity\": " + c.integrity + L"}}";
    const Parsed parsed = ParseAs(Kind::kUpload, json, prepare);
    ASSERT_TRUE(parsed.ok) << WideToUtf8(json);
    EXPECT_EQ(parsed.fields.at("integritySlice"), c.slice) << WideToUtf8(json);
    EXPECT_EQ(parsed.fields.at("integrityFile"), c.file) << WideToUtf8(json);
  }
  // Without "integrity" in "advanced" both stay.
  const Parsed untouched = ParseAs(Kind::kUpload, LR"({"advanced": {}})", prepare);
  EXPECT_EQ(untouched.fields.at("integritySlice"), "sha1");
}

// Checks when a parse keeps the given key, makes a random one or leaves it empty. Uploads that ask
// for security must end with a usable key and iv; downloads must not get an invented one, since it
// could not match the sender's.
TEST(TransferRequestParse, EncryptedUploadsNeverUseAMissingOrZeroKey) {
  // The characters are used as raw bytes: 32 for the key here and 16 for the iv below, the lengths
  // the parse accepts.
  const std::string goodKey = "0123456789abcdef0123456789abcdef";
  const std::string goodIv = "fedcba9876543210";
  // Builds an "advanced" object with a chosen key, iv and security flag. The flag text is wrapped
  // in a wstring so that + joins strings and not pointers.
  auto advanced = [&](const std::string& key, const std::string& iv, bool security) {
    return L"{\"advanced\": {\"security\": " + std::wstring(security ? L"true" : L"false") + L", \"key\": \"" +
           Base64W(key) + L"\", \"iv\": \"" + Base64W(iv) + L"\"}}";
  };
  struct Case {
    const char* name;
    Kind kind;
    std::wstring json;
    // Expected origin of the key after the parse: left empty, taken from the request, or newly
    // drawn.
    enum { kNone, kGiven, kRandom } expect;
  };
  const Case cases[] = {
      {"security without key", Kind::kUpload, LR"({"advanced": {"security": true}})", Case::kRandom},
      {"page useCrypt without key", Kind::kPageUpload, LR"({"useCrypt": true})", Case::kRandom},
      {"given key kept", Kind::kUpload, advanced(goodKey, goodIv, true), Case::kGiven},
      {"given key without security", Kind::kUpload, advanced(goodKey, goodIv, false), Case::kGiven},
      {"all-zero key replaced", Kind::kUpload, advanced(std::string(32, '\0'), goodIv, true), Case::kRandom},
      {"short key replaced", Kind::kPageUpload, advanced("short", goodIv, true), Case::kRandom},
      {"short iv replaced", Kind::kUpload, advanced(goodKey, "iv", true), Case::kRandom},
      {"no security no key", Kind::kUpload, LR"({})", Case::kNone},
      // A download decrypts with the sender's key: none is invented for it.
      {"download without key", Kind::kDownload, LR"({"advanced": {"security": true}})", Case::kNone},
      {"page download without key", Kind::kPageDownload, LR"({"useCrypt": true})", Case::kNone},
  };
  for (const auto& c : cases) {
    // The same request is parsed into two records, so that the random rows can show that the keys
    // differ from one record to the next.
    const Parsed first = ParseAs(c.kind, c.json);
    const Parsed second = ParseAs(c.kind, c.json);
    ASSERT_TRUE(first.ok) << c.name << ": " << first.error;
    const std::string& key = first.record->key;
    const std::string& iv = first.record->iv;
    switch (c.expect) {
      case Case::kNone:
        EXPECT_TRUE(key.empty()) << c.name;
        EXPECT_TRUE(iv.empty()) << c.name;
        break;
      case Case::kGiven:
        // Applies with and without security: a well-formed pair from the page is stored even when
        // encryption is off.
        EXPECT_EQ(key, goodKey) << c.name;
        EXPECT_EQ(iv, goodIv) << c.name;
        break;
      case Case::kRandom:
        // Sizes come first, and a wrong one stops the test, because the comparisons after it only
        // make sense for a full key.
        ASSERT_EQ(key.size(), 32u) << c.name;
        ASSERT_EQ(iv.size(), 16u) << c.name;
        EXPECT_NE(key, std::string(32, '\0')) << c.name;
        // Key and iv are replaced as a pair. In the row with the short iv the key itself was fine,
        // yet it must not be kept beside a newly drawn iv.
        EXPECT_NE(key, goodKey) << c.name;
        EXPECT_NE(key, second.record->key) << c.name << ": each job gets its own key";
        EXPECT_NE(iv, second.record->iv) << c.name;
        break;
    }
  }
}

// A refused request must return false, name its reason and leave the record as it was. This runs
// for the four kinds, because each has its own way into the parse.
TEST(TransferRequestParse, MalformedAndHostileRequestsAreRefusedWithoutChange) {
  // The outer object counts as one level, so depth 128 means the object and 127 arrays inside it.
  // The brackets are balanced, so the text is valid JSON and only its depth can be the reason for
  // refusal.
  auto nested = [](size_t depth) {
    return L"{\"postData\": " + std::wstring(depth - 1, L'[') + std::wstring(depth - 1, L']') + L"}";
  };
  struct Case {
    std::wstring text;
    // Only a part is compared, so the message may also carry details such as a position.
    std::string error;  // part of the expected error text
  };
  const Case cases[] = {
      {L"", "not valid JSON"},
      {L"{", "not valid JSON"},
      {L"nul", "not valid JSON"},
      {LR"({"a":})", "not valid JSON"},
      {LR"({"a": 1,})", "not valid JSON"},
      {LR"({} {})", "not valid JSON"},
      {LR"({"a": 1e400})", "not valid JSON"},
      {LR"({"a": "\x"})", "not valid JSON"},
      {LR"({"a": "\ud800"})", "not valid JSON"},
      {LR"({'a': 1})", "not valid JSON"},
      {std::wstring(100000, L'['), "not valid JSON"},
      {nested(kMaxJsonNestingDepth + 1), "nested deeper than 128"},
      {nested(200000), "nested deeper than 128"},
      {L"[]", "not a JSON object"},
      {L"[{\"files\": []}]", "not a JSON object"},
      {L"5", "not a JSON object"},
      {L"\"text\"", "not a JSON object"},
      {L"null", "not a JSON object"},
      {L"true", "not a JSON object"},
  };
  // A record with values set before the parse: a refused request changes none.
  auto prepare = [](CTransferInfo& r) {
    r.action = L"before";
    r.sessionCount = 9;
    // Security is on with no key present, so a parse that got as far as the key rule would draw
    // one. The check for an empty key below therefore shows that refusal happens earlier.
    r.security = true;
    r.SetPostDataText(L"{\"keep\":1}");
  };
  for (Kind kind : kAllKinds) {
    // Parsed from an accepted request to learn how many fields a dump of this kind has; its values
    // are not compared.
    const Dump before = ParseAs(kind, L"{}", prepare).fields;  // only for its key set
    for (const auto& c : cases) {
      const std::string where = std::string(KindName(kind)) + " " + WideToUtf8(c.text.substr(0, 60));
      Parsed parsed = ParseAs(kind, c.text, prepare);
      EXPECT_FALSE(parsed.ok) << where;
      // Finds the reason anywhere in the message and prints the whole message when it is not
      // there.
      EXPECT_NE(parsed.error.find(c.error), std::string::npos) << where << ": error was \"" << parsed.error << "\"";
      EXPECT_EQ(parsed.fields.at("action"), "before") << where;
      EXPECT_EQ(parsed.fields.at("sessionCount"), "9") << where;
      EXPECT_EQ(parsed.fields.at("postData"), "{\"keep\":1}") << where;
      // The document must still be null and not half filled by the failed parse, so the file list
      // below is null as well.
      EXPECT_EQ(parsed.fields.at("request"), "null") << where;
      EXPECT_EQ(parsed.fields.at("key"), "") << where;
      EXPECT_TRUE(parsed.record->GetFilesJson().IsNull()) << where;
      EXPECT_EQ(parsed.fields.size(), before.size()) << where;
    }
  }
  // The deepest accepted nesting still parses.
  EXPECT_TRUE(ParseAs(Kind::kUpload, nested(kMaxJsonNestingDepth)).ok);
}

TEST(TransferRequestParse, FilesOfTheRequest) {
  const Parsed withFiles = ParseAs(Kind::kUpload, LR"({"files": [{"path": "/a"}, {"path": "/b"}]})");
  // Asserted before the size is read, as a size has meaning only for an array.
  ASSERT_TRUE(withFiles.record->GetFilesJson().IsArray());
  EXPECT_EQ(withFiles.record->GetFilesJson().Size(), 2u);
  // A request without "files" is still accepted and gives null, so callers have to check for an
  // array before walking the list.
  EXPECT_TRUE(ParseAs(Kind::kUpload, LR"({"x": 1})").record->GetFilesJson().IsNull());
  // The text is written anew from the parsed document, so the blanks of the original are gone. It
  // is not a copy of requestParams.
  EXPECT_EQ(ParseAs(Kind::kUpload, LR"({ "a" : [ 1 , 2 ] })").record->GetRequestJsonText(), L"{\"a\":[1,2]}");
  // A record that was never parsed has no document and gives an empty text, not "null".
  EXPECT_EQ(CTransferInfo().GetRequestJsonText(), L"");
}

// Parsing the same record twice does not start from a clean state. New thumbnails are added behind
// the old ones, while the watermark is replaced.
TEST(TransferRequestParse, ThumbnailListsOfTwoParsesAreJoined) {
  CWebpageTransferInfo info("t-2");
  info.requestParams = LR"({"thumbnail": [{"width": 1}], "watermark": {"url": "a"}})";
  ASSERT_TRUE(info.ParseWebpageRequest());
  info.requestParams = LR"({"thumbnail": [{"width": 2}, {"width": 3}], "watermark": {"url": "b"}})";
  ASSERT_TRUE(info.ParseWebpageRequest());
  const Dump fields = reqdump::AllFields(info);
  EXPECT_EQ(fields.at("thumbnails"), "(1x0,3,[])(2x0,3,[])(3x0,3,[])");
  EXPECT_EQ(fields.at("watermark"), "b|0|0|[]");
}

// Here the second parse must not win: once a document title is set, a later request leaves it
// alone.
TEST(TransferRequestParse, EcmDocTitleFirstOneWins) {
  CWebpageTransferInfo info("t-3");
  info.requestParams = LR"({"karmoECM": true, "karmoECMUpload": {"docTitle": "first"}})";
  ASSERT_TRUE(info.ParseWebpageRequest());
  info.requestParams = LR"({"karmoECM": true, "karmoECMUpload": {"docTitle": "second"}})";
  ASSERT_TRUE(info.ParseWebpageRequest());
  EXPECT_EQ(info.karmoECMUpload->GetDocTitle(), L"first");
}

// Mutated requests: every variant either refuses the text with an error or
// parses it; whatever parses is stored and restored to the same fields.
TEST(TransferRequestParse, MutatedRequestsNeverCrashAndStoreFaithfully) {
  // Storing encrypts the protected columns and so needs an install secret; this gives the test a
  // root of its own.
  velo::test::ScopedVeloRoot root;
  const std::wstring seed = LR"({"action":"up","transferServer":"https://t/","monitorServer":"http://m/",
"advanced":{"security":true,"integrity":{"type":"both","mode":"crc32"}},"timeout":{"minSeconds":30,"bytes":10},
"sliceSize":1048576,"sessionCount":4,"retryCount":3,"customHeader":{"h":"v"},"postData":{"p":[1,2,{"q":true}]},
"thumbnail":[{"width":20,"height":10,"baseLine":"AUTO","index":[0,1]}],"watermark":{"url":"w","index":[1]},
"uploadCompletedEvent":{"use":true,"url":"https://c/"},"useCrypt":false,"nPass":"pw","cookie":"c=1",
"karmoECM":true,"karmoECMUpload":{"user":"u","docTitle":"d"},"files":[{"path":"/x"}],"charset":"UTF-8"})";
  // No '.', 'e' or 'E': the stored JSON form prints doubles with 22 decimals,
  // which tiny exponents do not survive, and that is not what is tested here.
  const std::wstring alphabet = L"{}[]\":,0123456789-tfnulrs \\/aA\u00e9";
  // The fixed seed makes each run use the same texts, so a failure can be repeated. The raw output
  // of mt19937 is laid down by the standard; the library's distributions are not, and taking
  // remainders avoids them.
  std::mt19937 random(20240506);
  size_t accepted = 0;
  size_t refused = 0;
  for (int round = 0; round < 1500; ++round) {
    std::wstring text = seed;
    // One to four edits keep the text close to the seed, so that a fair share of the variants
    // still parses and gets past the first syntax error.
    const int edits = 1 + static_cast<int>(random() % 4);
    // The check for an empty text protects the remainder below from a division by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = random() % text.size();
      const wchar_t c = alphabet[random() % alphabet.size()];
      // Replaces a character, inserts one before it, or removes one to eight from that position.
      // Near the end erase removes only what is left, and the position is always inside the text,
      // so it does not throw.
      switch (random() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: text.erase(at, 1 + random() % 8); break;
      }
    }
    for (Kind kind : kAllKinds) {
      Parsed parsed = ParseAs(kind, text);
      if (!parsed.ok) {
        ++refused;
        // A refusal without a reason counts as a failure, whatever the text was.
        EXPECT_FALSE(parsed.error.empty()) << WideToUtf8(text);
        continue;
      }
      ++accepted;
      // Rounds 0, 10, 20 and so on are also stored and restored, 150 of the 1500, while the parse
      // itself is tried in each round for the four kinds.
      if (round % 10 != 0) continue;
      // Whatever the kind, the restored record is a plain CTransferInfo, so the comparison covers
      // the stored fields and not those that only the page classes have.
      CTransferInfo restored;
      for (const auto& [key, value] : parsed.record->ToRecordColumns()) restored.FromRecordJson(key, value);
      EXPECT_EQ(reqdump::Differences(reqdump::StoredFields(*parsed.record), reqdump::StoredFields(restored)), "")
          << KindName(kind) << " " << WideToUtf8(text);
    }
  }
  // Both outcomes must occur often among the 6000 parses. If the edits spoiled nearly everything
  // or almost nothing, one half of this test would check very little.
  EXPECT_GT(accepted, 100u);
  EXPECT_GT(refused, 100u);
}
