// The service's one-shot tray requests, the remote file operations, the
// monitor and transfer notices and the tray's end at service stop, against
// the real velotray stand-in over TLS on 127.0.0.1. Each answer form has one
// table: every row's request text is compared byte for byte with what the
// tray recorded, and its answer (the tray answers an action's requests in
// turn from the script) with the Part's result.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>

#include "platform/ProcessControl.h"
#include "server/ReplyTexts.h"
#include "service/VelosvcConfig.h"
#include "tests/tray/ParkedPageServer.h"
#include "tests/tray/TrayFixture.h"
#include "tray/TrayAnswerForms.h"
#include "tray/VelotrayManager.h"
#include "tray/WebsocketTrayClient.h"

namespace fs = std::filesystem;
namespace vp = velo::platform;
using velo::test::HttpExchange;
using velo::test::HttpGet;
using velo::test::ParkedPageServer;
using velo::test::WaitFor;

namespace {

// Each wide character is cut to one byte, so this suits only the ASCII texts used in these tables;
// a character above 127 would not come back as UTF-8.
std::string Narrow(const std::wstring& wide) { return std::string(wide.begin(), wide.end()); }
std::string Flag(bool value) { return value ? "true" : "false"; }

// One operation: the action it sends, the answer the tray gives (an answer
// object of the tray's script), the request text expected and the result.
struct Row {
  // Key of the answer list in the tray's script. It has to equal the action inside the request
  // text, or the tray would look up another list.
  std::string action;
  std::string answer;
  std::string request;
  std::function<std::string()> call;
  // The call's return value and, where it has them, its out parameters flattened into one text, so
  // calls of different types fit one table; "true 700 e" is found, free space and error text.
  std::string result;
};

// Wraps a text as the script's answer object. Quotes and backslashes get a backslash and a newline
// becomes \n, so the five characters of true plus newline are scripted as {"payload":"true\n"}.
// Other control characters pass through unescaped, so a payload must not contain them.
std::string Payload(const std::string& payload) {
  std::string escaped;
  for (const char c : payload) {
    if (c == '"' || c == '\\') escaped += '\\';
    if (c == '\n') {
      escaped += "\\n";
      continue;
    }
    escaped += c;
  }
  return R"({"payload":")" + escaped + "\"}";
}
// The tray still records the request but sends no answer, which shows what a call returns without
// one.
const std::string kSilent = R"({"silent":true})";

// Fixture for the request tables. A test lists rows and hands them to Run, which scripts the
// answers first and then makes the calls one by one. The rows' lambdas reach the manager through
// the singleton and take the user from u_, so they are valid only after SetUp.
class TrayQueriesTest : public velo::test::TrayLinkFixture {
 protected:
  TrayQueriesTest() : TrayLinkFixture(2000) {}
  void SetUp() override {
    TrayLinkFixture::SetUp();
    // The directory monitor and file search requests carry this id, and SessionAnswers expects it
    // literally as uid-5.
    CVelosvcConfig::GetInstance()->UpdateSettings([](VelosvcSettings& s) { s.uniqueId = "uid-5"; });
    u_ = wuser_;
  }
  void TearDown() override {
    // The base teardown goes first and the logs are read after it, so lines written during
    // teardown are searched too. The passwords in the rows all start with pw-secret, which lets
    // one search cover them; a new row's password needs the same start.
    TrayLinkFixture::TearDown();
    // No user id or password sent to the tray reaches a log.
    EXPECT_EQ(ServiceLogs().find("pw-secret"), std::string::npos);
  }
  static boost::shared_ptr<CWebsocketTrayClient> Client() { return CWebsocketTrayClient::GetInstance(); }
  // Fetched anew for each call instead of being kept in the fixture, because two tests end the
  // manager with ReleaseInstance.
  static boost::shared_ptr<CVelotrayManager> Manager() { return CVelotrayManager::GetInstance(); }

  // Scripts the rows' answers (in row order per action) and runs the rows.
  void Run(const std::vector<Row>& rows) {
    std::map<std::string, std::vector<std::string>> answers;
    for (const Row& row : rows) answers[row.action].push_back(row.answer);
    std::string actions;
    for (const auto& [action, list] : answers) {
      std::string joined;
      for (const std::string& answer : list) joined += (joined.empty() ? "" : ",") + answer;
      // Builds one entry per action, for example
      // "checkImageFile":[{"payload":"..."},{"payload":"..."}]. The map sorts the actions by name,
      // which does no harm since order counts only inside a list.
      actions += (actions.empty() ? "" : ",") + ("\"" + action + "\":[" + joined + "]");
    }
    // The whole script is written before the first call, so every answer is in place when its
    // request arrives.
    WriteScript(R"("actions":{)" + actions + "}");
    for (size_t i = 0; i < rows.size(); ++i) {
      // Requests recorded up to here belong to earlier rows. Several rows send identical text, so
      // only what comes after this mark may count for the current row.
      const size_t before = RequestTexts().size();
      EXPECT_EQ(rows[i].call(), rows[i].result) << "row " << i << ": " << rows[i].request;
      // The row's own request, once; the verify key's exchange of a new
      // session may come before it. A request written on the session may
      // reach the tray's record a moment after the call.
      std::vector<std::string> added;
      // The outcome of the wait is not checked here: after a timeout, added holds the last state
      // seen and the count below fails with the received requests printed.
      WaitFor(
          [&] {
            const std::vector<std::string> texts = RequestTexts();
            // The bound by texts.size() keeps the start iterator inside the vector should the
            // record be shorter than the mark; then added is simply empty.
            added.assign(texts.begin() + std::min(before, texts.size()), texts.end());
            return std::count(added.begin(), added.end(), rows[i].request) > 0;
          },
          5000);
      // Exactly one, so a request sent twice fails as well as one that is absent.
      EXPECT_EQ(std::count(added.begin(), added.end(), rows[i].request), 1)
          << "row " << i << ": " << rows[i].request << "\nreceived:" << ::testing::PrintToString(added);
    }
  }

  std::wstring u_;
};

// These calls are true only for the exact payload true. "True", true with a newline, true inside
// quotes and no answer at all each give false. The request texts also pin the JSON types: isShow
// is the text "false" in showNumberFrame but a plain boolean in showRegistered.
TEST_F(TrayQueriesTest, PlainTrueAnswers) {
  Run({
      {"showNumberFrame", Payload("true"),
       R"({"action":"showNumberFrame","url":"https://d","uniqueCode":"c1","isShow":"false"})",
       [&] { return Flag(Manager()->ShowNumberFrame(u_, L"https://d", L"c1", false)); }, "true"},
      {"showRegistered", Payload("True"), R"({"action":"showRegistered","url":"https://d","isShow":true})",
       [&] { return Flag(Manager()->ShowRegistered(u_, L"https://d")); }, "false"},
      {"showDisconnectServer", Payload("true\n"), R"({"action":"showDisconnectServer"})",
       [&] { return Flag(Manager()->ShowDisconnectServer(u_)); }, "false"},
      {"transferCancel", Payload("\"true\""),
       R"({"action":"transferCancel","transferType":3,"transferId":"t1","terminateByCommand":true,"stopRetryTransfer":false})",
       [&] { return Flag(Manager()->SendTransferCancel(3, true, false, u_, "t1")); }, "false"},
      {"transferPause", Payload("true"), R"({"action":"transferPause","transferType":4,"transferId":"t1"})",
       [&] { return Flag(Manager()->SendTransferPause(4, u_, "t1")); }, "true"},
      {"transferStart", Payload("true"),
       R"({"action":"transferStart","transferType":4,"transferId":"t2","param":"{\"a\":1}","retryTransfer":true,"retryTransferCount":3,"origin":"https://o","referer":"https://r","execute":true,"logLevel":65539})",
       [&] {
         // The log level is given in hex but sent in decimal: 0x10003 is 65536 + 3 = 65539. The t3
         // row leaves the argument out and expects logLevel 0, which pins the default.
         return Flag(
             Manager()->SendTransferStart(u_, 4, "t2", L"{\"a\":1}", "https://o", "https://r", true, 3, true, 0x10003));
       },
       "true"},
      {"transferStart", Payload("true"),
       R"({"action":"transferStart","transferType":1,"transferId":"t3","param":"","retryTransfer":false,"retryTransferCount":0,"origin":"","referer":"","execute":false,"logLevel":0})",
       [&] { return Flag(Manager()->SendTransferStart(u_, 1, "t3", L"", "", "", false, 0, false)); }, "true"},
      {"addMakeFilesInfo", kSilent, R"({"action":"addMakeFilesInfo","transferId":"t2","fileInfo":"[1]"})",
       [&] { return Flag(Manager()->AddMakeFilesInfo(u_, "t2", "[1]")); }, "false"},
      {"addDownloadFiles", Payload("true"), R"({"action":"addDownloadFiles","transferId":"t2","param":"{}"})",
       [&] { return Flag(Manager()->AddDownloadFiles(u_, "t2", L"{}")); }, "true"},
      {"getVerifyKey", Payload("true"), R"({"action":"getVerifyKey","verifyKey":"k9"})",
       [&] { return Flag(Manager()->SendVerifyKey(u_, "k9")); }, "true"},
  });
}

// The answer is an object whose value member decides. Text is false only when it spells false in
// some letter case, so "yes" and even "no" are true; a number is true unless 0. A missing value,
// an array, broken JSON, text after the object or no answer gives false, while blanks around the
// object are accepted.
TEST_F(TrayQueriesTest, ValueFlagAnswers) {
  const auto lastFolder = [&] { return Flag(Manager()->InsertLastFolderMonitor(u_, "t3")); };
  const std::string lastFolderRequest = R"({"action":"insertLastFolderMonitor","transferId":"t3"})";
  // The out parameters start at 5 and "e", so the result shows whether the call wrote them. With
  // value true and no freeDiskSpace, free becomes 0 ("true 0 e"); with value false it stays 5, yet
  // errorMessage is still taken ("false 5 x"). An array in place of the object leaves both alone
  // ("false 5 e").
  const auto exist = [&](bool origin) {
    unsigned long long free = 5;
    std::wstring error = L"e";
    const bool found = Manager()->ExistFileWithDiskSpace(u_, L"/x", origin, free, error, L"id2", L"pw-secret-2");
    return Flag(found) + " " + std::to_string(free) + " " + Narrow(error);
  };
  // Has isOrigin false, as passed by the lambda above. The last row calls ExistFile, which takes
  // no such argument, and expects isOrigin true.
  const std::string existRequest =
      R"({"action":"existFile","filePath":"/x","userId":"id2","password":"pw-secret-2","isOrigin":false})";
  Run({
      {"insertLastFolderMonitor", Payload(R"({"value":"FALSE"})"), lastFolderRequest, lastFolder, "false"},
      {"insertLastFolderMonitor", Payload(R"({"value":"yes"})"), lastFolderRequest, lastFolder, "true"},
      {"insertLastFolderMonitor", Payload(R"({"value":0})"), lastFolderRequest, lastFolder, "false"},
      {"insertLastFolderMonitor", Payload(R"({"value":2})"), lastFolderRequest, lastFolder, "true"},
      {"insertLastFolderMonitor", Payload("{}"), lastFolderRequest, lastFolder, "false"},
      {"insertLastFolderMonitor", Payload("no json"), lastFolderRequest, lastFolder, "false"},
      {"insertLastFolderMonitor", Payload("[true]"), lastFolderRequest, lastFolder, "false"},
      {"insertLastFolderMonitor", Payload(R"({"value":true} x)"), lastFolderRequest, lastFolder, "false"},
      {"insertLastFolderMonitor", kSilent, lastFolderRequest, lastFolder, "false"},
      {"removeRealTimeSchedule", Payload(R"( {"value":true} )"),
       R"({"action":"removeRealTimeSchedule","scheduleId":"s1"})",
       [&] { return Flag(Manager()->RemoveRealTimeSchedule(u_, "s1")); }, "true"},
      {"sameFile", Payload(R"({"value":true})"),
       R"({"action":"sameFile","filePath":"/f","fileSize":12,"userId":"id1","password":"pw-secret-1"})",
       [&] { return Flag(Manager()->IsSameFile(u_, L"/f", 12, L"id1", L"pw-secret-1")); }, "true"},
      {"checkImageFile", Payload(R"({"value":"False"})"), R"({"action":"checkImageFile","filePath":"/i.png"})",
       [&] { return Flag(Manager()->CheckImageFile(u_, L"/i.png")); }, "false"},
      {"checkImageFile", Payload(R"({"value":"yes"})"), R"({"action":"checkImageFile","filePath":"/i.png"})",
       [&] { return Flag(Manager()->CheckImageFile(u_, L"/i.png")); }, "true"},
      {"existFile", Payload(R"({"value":true,"freeDiskSpace":700})"), existRequest, [&] { return exist(false); },
       "true 700 e"},
      {"existFile", Payload(R"({"value":"FALSE","errorMessage":"x"})"), existRequest,
       [&] { return exist(false); }, "false 5 x"},
      {"existFile", Payload(R"({"value":"no"})"), existRequest, [&] { return exist(false); }, "true 0 e"},
      {"existFile", Payload("[]"), existRequest, [&] { return exist(false); }, "false 5 e"},
      {"existFile", Payload(R"({"value":true})"),
       R"({"action":"existFile","filePath":"/y","userId":"id3","password":"pw-secret-3","isOrigin":true})",
       [&] { return Flag(Manager()->ExistFile(u_, L"/y", L"id3", L"pw-secret-3")); }, "true"},
  });
}

// Here the result tells whether the answer was a JSON object, not what state it holds. The state
// may be a number or digits in quotes, so "4" gives 4, and an object given as the state text comes
// back as its JSON, {"a":1}.
TEST_F(TrayQueriesTest, PageStateAnswers) {
  const auto state = [&](bool upload) {
    // Start values that show what was written: an empty object counts as parsed, keeps 6 and
    // empties the text ("true 6 "). A bare 5, broken JSON, a second object after the first or
    // silence gives "false 6 pre", with both left as they were.
    int value = 6;
    std::string text = "pre";
    const bool parsed = upload ? Manager()->SendUploadState(u_, "t4", value, text)
                               : Manager()->SendDownloadState(u_, "t4", value, text);
    return Flag(parsed) + " " + std::to_string(value) + " " + text;
  };
  const std::string upload = R"({"action":"uploadState","transferId":"t4"})";
  const std::string download = R"({"action":"downloadState","transferId":"t4"})";
  Run({
      {"downloadState", Payload(R"({"webpageTransferState":"4","transferStateString":"x"})"), download,
       [&] { return state(false); }, "true 4 x"},
      {"downloadState", Payload(R"({"webpageTransferState":2,"transferStateString":{"a":1}})"), download,
       [&] { return state(false); }, "true 2 {\"a\":1}"},
      {"uploadState", Payload("{}"), upload, [&] { return state(true); }, "true 6 "},
      {"uploadState", Payload("no json"), upload, [&] { return state(true); }, "false 6 pre"},
      {"uploadState", Payload("5"), upload, [&] { return state(true); }, "false 6 pre"},
      {"uploadState", Payload(R"({"webpageTransferState":1} {})"), upload, [&] { return state(true); },
       "false 6 pre"},
      {"uploadState", kSilent, upload, [&] { return state(true); }, "false 6 pre"},
  });
}

// Two calls that fail differently. The version call needs a value that is not empty and otherwise
// returns an empty text with an error; the drive call accepts any object and treats absent members
// as empty.
TEST_F(TrayQueriesTest, JsonTextAnswers) {
  const auto version = [&] {
    // Stays "pre" when a version is found, so the error is written only on failure. The payload
    // 2.1 alone is valid JSON but no object and fails, whereas {"value":2} gives the text 2.
    std::wstring error = L"pre";
    const std::wstring value = Manager()->GetTrayVersion(u_, error);
    return Narrow(value) + "|" + Narrow(error);
  };
  const auto drive = [&] {
    // Separate start letters tell cleared from untouched: {} gives "true|||", all three emptied,
    // and broken JSON gives "false|n|c|r", none touched.
    std::wstring network = L"n", connection = L"c", remaining = L"r";
    const bool parsed = Manager()->GetNetworkDriveInfo(u_, L"Z:/a", network, connection, remaining);
    return Flag(parsed) + "|" + Narrow(network) + "|" + Narrow(connection) + "|" + Narrow(remaining);
  };
  const std::string versionRequest = R"({"action":"version"})";
  const std::string driveRequest = R"({"action":"networkDrive","filePath":"Z:/a"})";
  Run({
      {"version", Payload(R"({"value":"2.1"})"), versionRequest, version, "2.1|pre"},
      {"version", Payload(R"({"value":""})"), versionRequest, version, "|info parsing failed"},
      {"version", Payload("{}"), versionRequest, version, "|info parsing failed"},
      {"version", Payload("2.1"), versionRequest, version, "|info parsing failed"},
      {"version", Payload(R"({"value":2})"), versionRequest, version, "2|pre"},
      {"networkDrive", Payload("{}"), driveRequest, drive, "true|||"},
      {"networkDrive", Payload(R"({"_networkPath":"//srv/s","_connectionName":"S","_remainingPath":"a"})"),
       driveRequest, drive, "true|//srv/s|S|a"},
      {"networkDrive", Payload("no json"), driveRequest, drive, "false|n|c|r"},
  });
}

// Only a JSON array yields entries; an object, an empty array and an empty payload all end as an
// empty list.
TEST_F(TrayQueriesTest, ListAnswers) {
  const auto proxies = [&] {
    std::string joined;
    // The mark after each entry makes an empty one visible. For ["a","",3] a kept empty entry
    // would read "a;;3;"; the expected "a;3;" shows that it is dropped and that the number turns
    // into text.
    for (const std::wstring& url : Manager()->GetProxyUrlList(u_, L"https://x")) joined += Narrow(url) + ";";
    return joined;
  };
  const std::string request = R"({"action":"getProxyUrlList","url":"https://x"})";
  Run({
      {"getProxyUrlList", Payload(R"(["a","",3])"), request, proxies, "a;3;"},
      {"getProxyUrlList", Payload(R"({"a":1})"), request, proxies, ""},
      {"getProxyUrlList", Payload("[]"), request, proxies, ""},
      {"getProxyUrlList", Payload(""), request, proxies, ""},
  });
}

// The payload must be a whole decimal integer with an optional sign. A leading blank, trailing
// characters, a lone sign or an empty text gives 0, so a caller can't tell a failed parse from a
// real count of 0.
TEST_F(TrayQueriesTest, IntegerAnswers) {
  const auto count = [&] { return std::to_string(Manager()->GetFileCount(u_, L"/d")); };
  const std::string request = R"({"action":"fileCount","folderPath":"/d"})";
  std::vector<Row> rows;
  // Both ends of the 32-bit range are tried: -2147483648 is the smallest value and is returned,
  // while 2147483648 is one above the largest and gives 0 instead of wrapping or being clamped.
  for (const auto& [answer, result] : std::vector<std::pair<std::string, std::string>>{
           {"42", "42"}, {"+7", "7"}, {"-3", "-3"}, {" 42", "0"}, {"4x", "0"}, {"", "0"},
           {"2147483648", "0"}, {"-2147483648", "-2147483648"}, {"+", "0"}})
    rows.push_back({"fileCount", Payload(answer), request, count, result});
  Run(rows);
}

// These calls hand the payload back as it is, JSON or not, and an empty text when the tray is
// silent. The param argument is itself JSON text and travels as an escaped string, not as a nested
// object.
TEST_F(TrayQueriesTest, TextAnswers) {
  const std::string done = R"({"value":true})";
  Run({
      {"createFolder", Payload(done), R"({"action":"createFolder","param":"{\"path\":\"/n\"}"})",
       [&] { return Narrow(Manager()->CreateFolder(u_, L"{\"path\":\"/n\"}")); }, done},
      {"copyFiles", Payload(done), R"({"action":"copyFiles","param":"[\"/a\"]"})",
       [&] { return Narrow(Manager()->CopyFiles(u_, L"[\"/a\"]")); }, done},
      {"cutFiles", Payload("x"), R"({"action":"cutFiles","param":"p"})",
       [&] { return Narrow(Manager()->CutFiles(u_, L"p")); }, "x"},
      {"renameFile", Payload(done), R"({"action":"renameFile","src":"/a/b","rename":"c"})",
       [&] { return Narrow(Manager()->RenameFile(u_, L"/a/b", L"c")); }, done},
      {"removeFiles", kSilent, R"({"action":"removeFiles","param":"p"})",
       [&] { return Narrow(Manager()->RemoveFiles(u_, L"p")); }, ""},
      {"getDiskCapacity", Payload("{\"total\":1}"), R"({"action":"getDiskCapacity","path":"/"})",
       [&] { return Narrow(Manager()->GetDiskCapacity(u_, L"/")); }, "{\"total\":1}"},
      {"removeDirectoryMonitor", Payload(done), R"({"action":"removeDirectoryMonitor","monitorId":"m1"})",
       [&] { return Narrow(Manager()->RemoveDirectoryMonitor(u_, L"m1")); }, done},
      {"removeAllDirectoryMonitor", Payload("ok"), R"({"action":"removeAllDirectoryMonitor"})",
       [&] { return Narrow(Manager()->RemoveAllDirectoryMonitor(u_)); }, "ok"},
  });
}

// The tray is silent in each row and the calls still succeed, so their results can't depend on an
// answer. The text {"value": true} of the monitor call is therefore made on the service's side.
TEST_F(TrayQueriesTest, SessionAnswers) {
  // Filled beforehand to show that a search empties it: the expected "true" is the flag followed
  // by an empty reply, where an untouched one would give "trueleft". It lives outside Run because
  // the lambdas hold it by reference.
  std::wstring reply = L"left";
  Run({
      {"insertDirectoryMonitor", kSilent,
       R"({"action":"insertDirectoryMonitor","monitorId":"m2","uniqueId":"uid-5","monitoringPath":"/watch","isSendFileInfo":true})",
       [&] { return Narrow(Manager()->InsertDirectoryMonitor(u_, L"m2", L"/watch", true)); }, "{\"value\": true}"},
      {"fileSearchV1", kSilent,
       R"({"action":"fileSearchV1","uuid":"f1","uniqueId":"uid-5","path":"/h","pattern":"*.txt","resultUrl":"https://r","caseInsensitive":true,"onlyFolder":false,"userId":"id4","password":"pw-secret-4"})",
       [&] {
         const bool sent = Manager()->FileSearchV1(u_, L"f1", L"https://r", L"*.txt", L"/h", true, false, L"id4",
                                                   L"pw-secret-4", reply);
         return Flag(sent) + Narrow(reply);
       },
       "true"},
      {"fileSearchV2", kSilent,
       R"({"action":"fileSearchV2","uuid":"f2","uniqueId":"uid-5","path":"/h","pattern":"*","resultUrl":"https://r","caseInsensitive":false,"userId":"id5","password":"pw-secret-5"})",
       [&] {
         // The first search has already emptied the reply, so without this refill the second row
         // could not show that its call clears it too.
         reply = L"left";
         const bool sent =
             Manager()->FileSearchV2(u_, L"f2", L"https://r", L"*", L"/h", false, L"id5", L"pw-secret-5", reply);
         return Flag(sent) + Narrow(reply);
       },
       "true"},
  });
}

TEST_F(TrayQueriesTest, NoticesGoToEveryTrayWithAPort) {
  Client()->Connect(u_);
  ASSERT_TRUE(Client()->IsOpen(u_));
  const int port = Client()->GetPort(u_);
  // The running tray's port is now listed under a second user, so the single tray should get the
  // notice twice.
  Manager()->SetTrayPortNumber(L"", port);  // any user's tray: this one
  // Port 0 stands for a user without a tray; the notice has to pass this entry over.
  Manager()->SetTrayPortNumber(L"other", 0);
  Manager()->SendTransferAllCancel(2);
  const std::string notice = R"({"action":"transferAllCancel","transferType":2})";
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto texts = RequestTexts();
        return std::count(texts.begin(), texts.end(), notice) == 2;
      },
      10000));
  // Still the one start made by Connect: sending the notice launched no tray for the user with
  // port 0.
  EXPECT_EQ(Events("start").size(), 1u);
}

// With a user for whom no tray can be started, a flag call gives false and a text call gives the
// not-connected text, and nothing is recorded as a request.
TEST_F(TrayQueriesTest, ATrayThatCannotStartIsNeverAsked) {
  const std::wstring nobody = L"no-such-user-7q";
  EXPECT_FALSE(Manager()->SendTransferStart(nobody, 1, "t1", L"", "", "", false, 0, false));
  EXPECT_EQ(Manager()->RemoveDirectoryMonitor(nobody, L"m1"), kTrayNotConnectedText);
  EXPECT_EQ(Manager()->CreateFolder(nobody, L"p"), kTrayNotConnectedText);
  // The comparisons above use the constant on the expected side and would accept a changed text;
  // the fixed length catches a change that makes it longer or shorter.
  EXPECT_EQ(std::wstring(kTrayNotConnectedText).size(), 44u);
  EXPECT_TRUE(RequestTexts().empty());
}

// The tray answers true and then drops the connection. The answer already received decides the
// result, so the drop must not turn a job the tray has taken into a failure.
TEST_F(TrayQueriesTest, ATakenJobCountsWhenTheConnectionThenDrops) {
  WriteScript(R"("actions":{"transferStart":{"payload":"true","drop":true}})");
  EXPECT_TRUE(Manager()->SendTransferStart(u_, 3, "t9", L"{}", "", "", false, 0, false));
  EXPECT_TRUE(WaitRequest(
      R"({"action":"transferStart","transferType":3,"transferId":"t9","param":"{}","retryTransfer":false,"retryTransferCount":0,"origin":"","referer":"","execute":false,"logLevel":0})"));
}

TEST_F(TrayQueriesTest, ImagesAreRelayedToTheParkedRequest) {
  std::string bytes(1048576, '\0');
  // Mixes in the block number so that a 512-byte block swapped with its neighbour shows: byte 0 is
  // 0, while byte 512 is 0 ^ 1 = 1. Zero bytes occur too, which would expose handling as a C
  // string. The pattern repeats after 131072 bytes.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
  const fs::path image = data_ / "image.bin";
  velo::test::WriteFile(image, bytes);
  // The path goes into the JSON unescaped, so the data directory's name must hold no quote or
  // backslash.
  WriteScript(R"("actions":{"sendImage":{"file":")" + image.string() + R"(","binary":true},
                 "sendPreview":{"silent":true}})");
  // Gives the one-megabyte transfer ample time; the preview part lowers it again so that waiting
  // for a silent tray stays short.
  CVelosvcConfig::GetInstance()->trayExchangeTimeoutMs = 10000;
  ParkedPageServer page;
  ASSERT_NE(page.Port(), 0);
  // Set before the request is made, since the parked request is handed to this function while
  // HttpExchange waits for the reply.
  page.SetHandOver([&](boost::shared_ptr<CTrayParkedRequest> request) {
    // As the "/image" route: handled either way.
    Manager()->SendImage(u_, request, "aWQ=", "image/png");
    return true;
  });
  const std::string reply = HttpExchange(page.Port(), HttpGet("/park"), 30);
  // The page server's own file reply lines (its origin) around the bytes.
  const std::string head = FileReplyHeader("*", "image/png", bytes.size());
  // Checked first and fatally, so the comparisons below work on a reply of known length.
  ASSERT_EQ(reply.size(), head.size() + bytes.size());
  EXPECT_EQ(reply.substr(0, head.size()), head);
  // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of binary data.
  EXPECT_TRUE(reply.compare(head.size(), std::string::npos, bytes) == 0) << "the image's bytes";
  EXPECT_TRUE(WaitRequest(R"({"action":"sendImage","id":"aWQ="})"));

  // A preview the tray never sends: the failure reply, once.
  CVelosvcConfig::GetInstance()->trayExchangeTimeoutMs = 1000;
  page.SetHandOver([&](boost::shared_ptr<CTrayParkedRequest> request) {
    EXPECT_FALSE(Manager()->SendPreview(u_, request, "aWQ=", "image/png"));
    return true;
  });
  const std::string failed = HttpExchange(page.Port(), HttpGet("/park"), 30);
  // The whole reply is compared, so a second failure text or stray bytes after the first would
  // fail.
  EXPECT_EQ(failed, FileFailureReplyText("*"));
  EXPECT_TRUE(WaitRequest(R"({"action":"sendPreview","id":"aWQ="})"));
}

TEST_F(TrayQueriesTest, TheStopAsksOnlyTraysWithAPortAndNeverWaitsLong) {
  Client()->Connect(u_);
  ASSERT_TRUE(Client()->IsOpen(u_));
  ASSERT_EQ(Events("start").size(), 1u);
  // Taken while the tray runs, because its end is checked after the manager is gone.
  const pid_t tray = Events("start")[0].pid;
  Manager()->SetTrayPortNumber(L"other", 0);
  // Releasing the manager is what sends terminate. The entry with port 0 must add no request,
  // hence the count of exactly 1 below.
  CVelotrayManager::ReleaseInstance();
  // Read at once, without a wait: the tray must have recorded terminate by the time
  // ReleaseInstance returns.
  const std::vector<std::string> texts = RequestTexts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), std::string(R"({"action":"terminate"})")), 1);
  EXPECT_TRUE(vp::WaitProcessEnd(tray, 5000)) << "the tray quit";
}

// The tray takes the terminate request but never answers. The stop may wait for the exchange
// timeout, set to 1000 ms here, but has to return well within 10 seconds.
TEST_F(TrayQueriesTest, ASilentTrayDoesNotHoldTheStop) {
  WriteScript(R"("actions":{"terminate":{"silent":true}})");
  CVelosvcConfig::GetInstance()->trayExchangeTimeoutMs = 1000;
  Client()->Connect(u_);
  ASSERT_TRUE(Client()->IsOpen(u_));
  const auto begin = std::chrono::steady_clock::now();
  CVelotrayManager::ReleaseInstance();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  // Shows that the stop was quick although the request was sent, not because it was skipped.
  EXPECT_TRUE(WaitRequest(R"({"action":"terminate"})"));
}

}  // namespace
