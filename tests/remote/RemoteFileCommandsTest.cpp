// The remote file commands and getMonitoringInfo end to end: commands sent
// by the Sails app of testkit/dispatch, the velotray stand-in answering the
// tray requests from its script (or no tray at all), the replies read as
// the app decrypted them. Folders and files of the checks are real ones
// below the test's root.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <rapidjson/document.h>

#include "common/StringConvert.h"
#include "platform/BlockVolumes.h"
#include "remote/RemoteFileCommands.h"
#include "remote/RemoteMonitoringCommand.h"
#include "remote/SailsTrayForwarder.h"
#include "tests/remote/DispatchCommandFixture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TrayProgram.h"
#include "tray/TrayAnswerForms.h"
#include "tray/TrayLinkPeers.h"

namespace fs = std::filesystem;
using velo::test::MemberText;
using velo::test::Quoted;
using velo::test::WaitFor;

namespace {

// Taken from the product's own constant rather than spelled out, so a change of its wording does
// not break the checks that compare a whole reply with it.
const std::string kNotConnected = WideToUtf8(kTrayNotConnectedText);
// Compared as text, so the order of the members counts as well as their values. The same string is
// looked for in the service log, where CR LF follows it.
const std::string kEmptySearch =
    R"({"totalSize":0,"freeSize":0,"totalFileSize":0,"totalFileCount":0,"finished":true,"cancel":false,"fileList":[]})";

// A script answer whose one message is the given text.
std::string Payload(const std::string& text) { return "{\"payload\":" + Quoted(text) + "}"; }

// Pairing is left to the tests: each one first writes the tray's script or calls NoTray, then
// pairs, because pairing may already start a tray, which reads its script once. The settings, the
// temporary id and the forwarder are shared by the whole process, which is why TearDown puts them
// back by hand.
class RemoteFileCommandsTest : public velo::test::DispatchCommandFixture {
 protected:
  void SetUp() override {
    DispatchCommandFixture::SetUp();
    // Both families are registered before a test links or pairs, so the first command sent already
    // finds its handler.
    RegisterRemoteFileCommands();
    RegisterRemoteMonitoringCommand();
    // Search results the tray sends go on to the dispatch link.
    SetTrayDispatchForwarder(boost::make_shared<CSailsTrayForwarder>());
    // The canonical root has no symbolic links in it, so the only link on a checked path is the
    // one a test creates itself.
    work_ = fs::canonical(root_.path()) / "work";
    // create_directories makes work_ on the way to "folder"; the file written next must come after
    // it. One is the usable folder of the checks, the other a path that exists but is no folder.
    fs::create_directories(work_ / "folder");
    velo::test::WriteFile(work_ / "file.txt", "x");
  }

  // The base class goes first, and the shared state is put back after it. Without these resets a
  // later test would start with fix_path on, or with a temporary id that still counts as fresh.
  void TearDown() override {
    DispatchCommandFixture::TearDown();
    SetTrayDispatchForwarder(nullptr);
    CVelosvcConfig::GetInstance()->UpdateSettings([](VelosvcSettings& s) {
      s.orig_path.clear();
      s.dest_path.clear();
      s.fix_path = false;
    });
    {
      const auto config = CVelosvcConfig::GetInstance();
      // The id and its time belong together, so both are cleared under one exclusive lock; a
      // reader never sees an empty id with an old time or the reverse.
      boost::unique_lock<boost::shared_mutex> lock(config->tempIdMutex);
      config->tempId.clear();
      config->tempIdTime = 0;
    }
    // The user id and password go to the tray only.
    EXPECT_EQ(ServiceLogs().find("pw-s3cret"), std::string::npos);
  }

  // No tray program can be started: the stand-in is gone.
  void NoTray() {
    // Call this before Pair or Link: removing the program does not help once a tray is running.
    // The short start wait of 300 ms lets every request that needs the tray fail quickly instead
    // of using up the normal wait.
    velo::test::RemoveTrayProgram();
    CVelosvcConfig::GetInstance()->trayStartWaitMs = 300;
  }
  // "more" is pasted in behind nPass as it is, so it must bring its own leading comma:
  // ,"directTransfer":true gives {"path":...,"nPass":"pw-s3cret","directTransfer":true}. An empty
  // version leaves "platformVersion" out of the command altogether, which is how a test plays an
  // older platform.
  std::string ExistDir(const std::string& uuid, const std::string& action, const std::string& path,
                       const std::string& more = "", const std::string& version = "2") {
    const std::string param = "{\"path\":" + Quoted(path) + ",\"nId\":\"user-7\",\"nPass\":\"pw-s3cret\"" + more + "}";
    return RunWith(uuid, action, (version.empty() ? "" : "\"platformVersion\":\"" + version + "\",") + "\"param\":" + param);
  }

  fs::path work_;
};

// The six scripted answers are used up in order, one for each request that reaches the tray. e1 to
// e5 take the first five; e6 is refused before the tray is asked, so e7 gets the sixth with its 5
// free bytes. A new check in the middle shifts the answers of all those after it.
TEST_F(RemoteFileCommandsTest, ExistDirDestinationAnswersFromTheTrayAndTheLocalLook) {
  WriteScript(R"("actions":{"existFile":[)" + Payload(R"({"value":true,"freeDiskSpace":4242})") + "," +
              Payload(R"({"value":true,"freeDiskSpace":4242})") + "," + Payload(R"({"value":true,"freeDiskSpace":99})") +
              "," + Payload(R"({"value":false})") + "," + Payload(R"({"value":false,"errorMessage":"TRAY_SAYS"})") + "," +
              Payload(R"({"value":true,"freeDiskSpace":5})") + "]}");
  ASSERT_NO_FATAL_FAILURE(Pair());
  const std::string folder = (work_ / "folder").string();
  EXPECT_EQ(ExistDir("e1", "existdirDestination", folder), R"({"value":true,"freeDiskSpace":4242})");
  // An older platform reads the bare word.
  EXPECT_EQ(ExistDir("e2", "existdirDestination", folder, "", ""), "true");
  // Two levels below a writable folder: the tray's figure.
  EXPECT_EQ(ExistDir("e3", "existdirDestination", (work_ / "folder" / "new" / "deeper").string()),
            R"({"value":true,"freeDiskSpace":99})");
  // A file is no destination; the tray's refusal without a message of its
  // own replaces the local one.
  const std::string file = (work_ / "file.txt").string();
  // The same file without a tray is reported as ERROR_EXISTSDIR_INVALID_PATH in the next test.
  // That NOT_EXISTS comes back here shows that a tray which answers has the last word, even when
  // it gives no reason.
  EXPECT_EQ(ExistDir("e4", "existdirDestination", file),
            R"({"value":false,"errorMessage":"ERROR_EXISTSDIR_NOT_EXISTS","changeRelayTransfer":false})");
  // When the tray does send an errorMessage, it is handed on unchanged in place of the service's
  // own code.
  EXPECT_EQ(ExistDir("e5", "existdirDestination", file),
            R"({"value":false,"errorMessage":"TRAY_SAYS","changeRelayTransfer":false})");
  // With "fix_path" on, only the configured folder is asked about.
  CVelosvcConfig::GetInstance()->UpdateSettings([&](VelosvcSettings& s) {
    // Destination checks are held against dest_path; the origin side has orig_path. The switch is
    // thrown only now, since e3 to e5 ask about paths other than the configured one.
    s.fix_path = true;
    s.dest_path = Utf8ToWide(folder);
  });
  EXPECT_EQ(ExistDir("e6", "existdirDestination", (work_ / "other").string()),
            R"({"value":false,"errorMessage":"ERROR_EXISTSDIR_PERMISSION_DENIED","changeRelayTransfer":false})");
  EXPECT_EQ(ExistDir("e7", "existdirDestination", folder), R"({"value":true,"freeDiskSpace":5})");

  const auto asked = TrayRequests("existFile");
  // Seven checks but six requests. The count is an ASSERT because the lines below index into the
  // list: asked[0] belongs to e1 and asked[2] to e3.
  ASSERT_EQ(asked.size(), 6u) << "the refused path is not asked about";
  EXPECT_EQ(MemberText(*asked[0], "filePath"), folder);
  EXPECT_EQ(MemberText(*asked[0], "userId"), "user-7");
  EXPECT_EQ(MemberText(*asked[0], "password"), "pw-s3cret");
  // false marks a destination check; the tray is told which side of a transfer the folder is for.
  EXPECT_FALSE((*asked[0])["isOrigin"].GetBool());
  EXPECT_EQ(MemberText(*asked[2], "filePath"), (work_ / "folder" / "new" / "deeper").string());
  EXPECT_TRUE(WaitNoCommands());
}

// The tray has to confirm a folder, so with none to ask even an existing one is refused. What
// differs between the cases is the reason, which comes from the service's own look at the path.
TEST_F(RemoteFileCommandsTest, ExistDirWithoutATrayExplainsFromTheLocalLook) {
  NoTray();
  ASSERT_NO_FATAL_FAILURE(Pair());
  // A symbolic link loop: the path cannot be looked at (errno 40).
  fs::create_symlink(work_ / "loop", work_ / "loop");
  const std::string loop = (work_ / "loop" / "inside").string();
  struct Case {
    const char* action;
    std::string path, more, version, result;
  };
  // The file shows the two sides apart: as a destination it is an invalid path, as an origin it
  // does not exist. An empty path gets an empty message, and a command without a version gets the
  // bare word false. The last case asks for a direct transfer, yet changeRelayTransfer stays
  // false: with no tray, nobody has reached the path.
  const Case cases[] = {
      {"existdirDestination", (work_ / "file.txt").string(), "", "2",
       R"({"value":false,"errorMessage":"ERROR_EXISTSDIR_INVALID_PATH","changeRelayTransfer":false})"},
      {"existdirDestination", (work_ / "folder").string(), "", "2",
       R"({"value":false,"errorMessage":"ERROR_EXISTSDIR_NOT_EXISTS","changeRelayTransfer":false})"},
      {"existdirOrigin", (work_ / "file.txt").string(), "", "2",
       R"({"value":false,"errorMessage":"ERROR_EXISTSDIR_NOT_EXISTS","changeRelayTransfer":false})"},
      {"existdir", (work_ / "folder").string(), "", "", "false"},
      {"existdirDestination", "", "", "2", R"({"value":false,"errorMessage":"","changeRelayTransfer":false})"},
      {"existdirDestination", "", "", "", "false"},
      {"existdirDestination", loop, "", "2",
       R"({"value":false,"errorMessage":"ERROR_EXISTSDIR_INVALID_PATH","changeRelayTransfer":false})"},
      {"existdirOrigin", loop, ",\"directTransfer\":true", "2",
       R"({"value":false,"errorMessage":"ERROR_EXISTSDIR_INVALID_PATH","changeRelayTransfer":false})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A uuid of its own for each case, n0 to n7, keeps one case from reading the reply of another.
    const std::string uuid = "n" + std::to_string(n++);
    EXPECT_EQ(ExistDir(uuid, c.action, c.path, c.more, c.version), c.result) << c.action << " " << c.path;
  }
  EXPECT_NE(ServiceLogs().find("ExistDir : error code (40)"), std::string::npos) << ServiceLogs();
}

// A path the service cannot look at but the user's tray can reach: a direct
// transfer to it must go through the relay.
TEST_F(RemoteFileCommandsTest, ExistDirThatOnlyTheTrayReachesAsksForTheRelay) {
  // One object instead of a list: the same answer serves all three requests, so the different
  // results below come from the command and not from the script.
  WriteScript(R"("actions":{"existFile":)" + Payload(R"({"value":true,"freeDiskSpace":77})") + "}");
  ASSERT_NO_FATAL_FAILURE(Pair());
  fs::create_symlink(work_ / "loop", work_ / "loop");
  const std::string loop = (work_ / "loop" / "inside").string();
  EXPECT_EQ(ExistDir("r1", "existdirDestination", loop), R"({"value":true,"freeDiskSpace":77})");
  // Only the directTransfer member differs from r1. The tray's yes is no longer enough, because
  // the service itself cannot open the path; the reply carries the service's error, and
  // changeRelayTransfer tells the app that the relay would work.
  EXPECT_EQ(ExistDir("r2", "existdirDestination", loop, ",\"directTransfer\":true"),
            R"({"value":false,"errorMessage":"ERROR_EXISTSDIR_INVALID_PATH","changeRelayTransfer":true})");
  // The same path and the same yes from the tray, but on the origin side: the relay is not
  // offered.
  EXPECT_EQ(ExistDir("r3", "existdirOrigin", loop, ",\"directTransfer\":true"),
            R"({"value":false,"errorMessage":"ERROR_EXISTSDIR_INVALID_PATH","changeRelayTransfer":false})");
}

// An agent that is not paired yet runs a folder check addressed to the
// temporary id while that id is fresh, and nothing once it is older than
// 300 s.
TEST_F(RemoteFileCommandsTest, UnpairedAgentRunsExistDirForAFreshTemporaryIdOnly) {
  NoTray();
  // Link and not Pair: the agent must still be unpaired when the commands arrive, or the temporary
  // id would play no part.
  ASSERT_TRUE(Link(1));
  const auto config = CVelosvcConfig::GetInstance();
  // Backdates the id by "age" seconds, so the 300 s limit is tested without waiting for it. The
  // exclusive lock is needed because the service's threads are already running and may read the
  // pair at the same moment.
  const auto storeTempId = [&](std::time_t age) {
    boost::unique_lock<boost::shared_mutex> lock(config->tempIdMutex);
    config->tempId = "T-1";
    config->tempIdTime = std::time(nullptr) - age;
  };
  // The tail of a command, beginning with the quote that closes the uuid: {"uuid":"t1 put in front
  // of it makes the whole message. The path goes in unescaped, which holds as long as the test
  // root has no quote or backslash in it.
  const std::string command = R"(","deviceId":"T-1","action":"existdirDestination","platformVersion":"2",)"
                              R"("param":{"path":")" + (work_ / "folder").string() + R"("}})";
  storeTempId(10);
  ASSERT_NO_FATAL_FAILURE(Send(R"({"uuid":"t1)" + command));
  // A refusal is enough here. There is no tray to confirm the folder, so any reply proves that the
  // command ran, and its deviceId shows that it went out under the temporary id.
  const std::string fresh = WaitReply("t1");
  EXPECT_NE(fresh.find(R"("deviceId":"T-1")"), std::string::npos) << fresh;
  EXPECT_EQ(ResultOf(fresh),
            R"({"value":false,"errorMessage":"ERROR_EXISTSDIR_NOT_EXISTS","changeRelayTransfer":false})");

  // One second past the limit.
  storeTempId(301);
  ASSERT_NO_FATAL_FAILURE(Send(R"({"uuid":"t2)" + command));
  // The command has passed the gate (its line names no temporary id) before
  // a fresh id is stored again.
  ASSERT_TRUE(WaitFor([&] { return ServiceLogs().find("executeCommand\t -  - T-1\r\n") != std::string::npos; },
                      15000))
      << ServiceLogs();
  // A later command for this agent is answered: the one before it was not.
  storeTempId(0);
  // t3 serves as a marker. Once its reply is in and no command is left, a reply to t2 would have
  // arrived too, so its absence can be checked without a fixed sleep.
  ASSERT_NO_FATAL_FAILURE(Send(R"({"uuid":"t3)" + command));
  EXPECT_NE(WaitReply("t3"), "<none>");
  EXPECT_TRUE(WaitNoCommands());
  EXPECT_EQ(Reply("t2"), "<none>");
}

TEST_F(RemoteFileCommandsTest, FileCountIsTheTraysNumber) {
  // The second answer is no number; the command turns it into 0 and does not pass the text on.
  WriteScript(R"("actions":{"fileCount":[{"payload":"17"},{"payload":"many"}]})");
  ASSERT_NO_FATAL_FAILURE(Pair());
  EXPECT_EQ(Run("c1", "fileCount", R"({"path":"/home/u/docs"})"), "17");
  EXPECT_EQ(Run("c2", "fileCount", R"({"path":"/home/u/docs"})"), "0");
  // The app's "path" reaches the tray under the name folderPath.
  ASSERT_TRUE(WaitRequest(R"({"action":"fileCount","folderPath":"/home/u/docs"})"));
}

TEST_F(RemoteFileCommandsTest, FileCountAndSearchWithoutATray) {
  NoTray();
  ASSERT_NO_FATAL_FAILURE(Pair());
  // A count of 0 and a finished, empty result stand in for an error: the app gets a normal reply
  // and does not wait for a tray that cannot come.
  EXPECT_EQ(Run("c1", "fileCount", R"({"path":"/home/u/docs"})"), "0");
  EXPECT_EQ(Run("s1", "fileSearchV2", R"({"pattern":"*.txt","path":"/h","resultUrl":"https://r"})"), kEmptySearch);
  EXPECT_EQ(Run("s2", "fileSearchV1", R"({"pattern":"*.txt","path":"/h","onlyFolder":true})"), kEmptySearch);
  EXPECT_TRUE(WaitNoCommands());
  EXPECT_NE(ServiceLogs().find(kEmptySearch + "\r\n"), std::string::npos);
}

// A search the tray took is answered by the tray: nothing here, the command
// stays registered as handed to the tray until the tray's last result.
TEST_F(RemoteFileCommandsTest, SearchTheTrayTookStaysOpenUntilItsFinish) {
  // "silent" makes the tray take the request and send nothing. Each text in "payloads" is a kind
  // and a body split by "#": progress#first reaches the app as "first", and finish# also ends the
  // command.
  WriteScript(R"("actions":{"fileSearchV2":{"silent":true},)"
              R"("fileSearchV1":{"payloads":["progress#first","finish#all found"]}})");
  ASSERT_NO_FATAL_FAILURE(Pair());
  ASSERT_NO_FATAL_FAILURE(Send(R"({"uuid":"s1","deviceId":"D1","action":"fileSearchV2",)"
                               R"("param":{"pattern":"*.txt","path":"/h","resultUrl":"https://r","caseInsensitive":true,)"
                               R"("nId":"user-7","nPass":"pw-s3cret"}})"));
  ASSERT_TRUE(WaitFor([&] { return !TrayRequests("fileSearchV2").empty(); }, 15000));
  // The tray gets the command's uuid and its deviceId, the latter as uniqueId. It needs the uuid
  // because its results go to the server under it.
  const auto request = TrayRequests("fileSearchV2").front();
  EXPECT_EQ(MemberText(*request, "uuid"), "s1");
  EXPECT_EQ(MemberText(*request, "uniqueId"), "D1");
  EXPECT_EQ(MemberText(*request, "pattern"), "*.txt");
  EXPECT_EQ(MemberText(*request, "resultUrl"), "https://r");
  EXPECT_TRUE((*request)["caseInsensitive"].GetBool());
  const auto session = Client()->Session();
  ASSERT_TRUE(session);
  // The command stays, flagged as the tray's once its thread has handed it
  // over: the tray link's sweep of finished commands then takes it.
  EXPECT_TRUE(session->HasCommand("s1"));
  // The tray may record the request before the command's thread has set the flag, so a single
  // sweep could come too early and find nothing to take. The condition therefore sweeps again on
  // every poll until the command is gone.
  EXPECT_TRUE(WaitFor(
      [&] {
        session->RemoveFinishedCommands();
        return !session->HasCommand("s1");
      },
      10000));
  EXPECT_EQ(Reply("s1"), "<none>");

  ASSERT_NO_FATAL_FAILURE(Send(R"({"uuid":"s2","deviceId":"D1","action":"fileSearchV1",)"
                               R"("param":{"pattern":"a*","path":"/h","onlyFolder":true}})"));
  ASSERT_TRUE(WaitFor([&] { return !TrayRequests("fileSearchV1").empty(); }, 15000));
  EXPECT_TRUE((*TrayRequests("fileSearchV1").front())["onlyFolder"].GetBool());
  // The tray's results reach the server under the command's uuid; the last
  // one takes the command out of the map.
  ASSERT_TRUE(WaitFor([&] { return peer_->Lines("reply").size() >= 2; }, 15000));
  std::vector<std::string> results;
  // s1 was never answered, so the two replies waited for can only be those of s2; the filter on
  // the uuid keeps this true if another command is added.
  for (const Line& line : peer_->Lines("reply"))
    if (MemberText(*line, "uuid") == "s2") results.push_back(MemberText(*line, "plain"));
  // Sorted because the check is about which results arrive, not in what order; "all found" then
  // stands before "first".
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<std::string>{"all found", "first"}));
  // No sweep is called this time: the finish result itself has removed s2.
  EXPECT_TRUE(WaitNoCommands());
}

TEST_F(RemoteFileCommandsTest, CreateFolderAndThePassThroughFamilyAnswerWhatTheTraySays) {
  // The answers differ in form on purpose. The one for copyFiles has blanks after its colons and
  // commas and the one for renameFile is not JSON at all, so a command that parsed and rewrote the
  // text would fail. getDiskCapacity has a list, its second answer empty, for f8.
  WriteScript(R"("actions":{)"
              R"("createFolder":)" + Payload(R"({"value":true,"path":"/home/u/made"})") + "," +
              R"("copyFiles":)" + Payload(R"({"value": true, "copied": 3})") + "," +
              R"("cutFiles":)" + Payload(R"({"value":false,"error":"in use"})") + "," +
              R"("removeFiles":)" + Payload(R"({"value":true})") + "," +
              R"("renameFile":)" + Payload("renamed as asked") + "," +
              R"("getDiskCapacity":[)" + Payload(R"({"totalSize":100,"freeSize":40})") + "," + Payload("") + "]}");
  ASSERT_NO_FATAL_FAILURE(Pair());
  const std::string existing = (work_ / "folder").string();
  // The service sees that the folder exists and answers with its path itself. This has to run
  // before f2, which does send a createFolder request and would spoil the check for none.
  EXPECT_EQ(Run("f1", "createFolder", "{\"path\":" + Quoted(existing) + "}"),
            "{\"value\":true,\"path\":" + Quoted(existing) + "}");
  EXPECT_TRUE(TrayRequests("createFolder").empty()) << "an existing folder is not the tray's";
  const std::string makeParam = R"({"path":"/home/u/made","name":"x"})";
  EXPECT_EQ(Run("f2", "createFolder", makeParam), R"({"value":true,"path":"/home/u/made"})");
  EXPECT_EQ(Run("f3", "copyFiles", R"({"src":["/a"],"dest":"/b"})"), R"({"value": true, "copied": 3})");
  EXPECT_EQ(Run("f4", "cutFiles", R"({"src":["/a"],"dest":"/b"})"), R"({"value":false,"error":"in use"})");
  EXPECT_EQ(Run("f5", "removeFiles", R"({"files":["/a"]})"), R"({"value":true})");
  EXPECT_EQ(Run("f6", "renameFile", R"({"src":"/a/old","rename":"new"})"), "renamed as asked");
  EXPECT_EQ(Run("f7", "getDiskCapacity", R"({"path":"/a"})"), R"({"totalSize":100,"freeSize":40})");
  // An empty answer of the tray is not sent on.
  ASSERT_NO_FATAL_FAILURE(Send(R"({"uuid":"f8","deviceId":"D1","action":"getDiskCapacity","param":{"path":"/a"}})"));
  // There is no reply to wait for, so the end of f8 is seen from the empty command map; only then
  // does a missing reply mean anything.
  EXPECT_TRUE(WaitNoCommands());
  EXPECT_EQ(Reply("f8"), "<none>");

  // The whole "param" text goes to the tray.
  const auto params = [&](const std::string& action) {
    std::vector<std::string> texts;
    for (const auto& request : TrayRequests(action)) texts.push_back(MemberText(*request, "param"));
    return texts;
  };
  // Equal to a list of one: f2 sent its parameters once, and f1 added nothing.
  EXPECT_EQ(params("createFolder"), std::vector<std::string>{makeParam});
  EXPECT_EQ(params("copyFiles"), std::vector<std::string>{R"({"src":["/a"],"dest":"/b"})"});
  EXPECT_EQ(params("removeFiles"), std::vector<std::string>{R"({"files":["/a"]})"});
  // These two actions do not send the "param" text; their values travel as members of the request
  // itself.
  EXPECT_TRUE(WaitRequest(R"({"action":"renameFile","src":"/a/old","rename":"new"})"));
  EXPECT_TRUE(WaitRequest(R"({"action":"getDiskCapacity","path":"/a"})"));
  EXPECT_NE(ServiceLogs().find(R"({"value":false,"error":"in use"})" "\r\n"), std::string::npos);
}

TEST_F(RemoteFileCommandsTest, FileOperationsWithoutATraySayNotConnected) {
  NoTray();
  ASSERT_NO_FATAL_FAILURE(Pair());
  // An existing folder needs no tray, so createFolder still succeeds here; in the loop below it is
  // given a path that does not exist and fails like the others.
  const std::string existing = (work_ / "folder").string();
  EXPECT_EQ(Run("f1", "createFolder", "{\"path\":" + Quoted(existing) + "}"),
            "{\"value\":true,\"path\":" + Quoted(existing) + "}");
  // f1 is taken. One parameter object serves all six actions, with the members of each of them in
  // it.
  int n = 2;
  for (const char* action : {"createFolder", "copyFiles", "cutFiles", "removeFiles", "renameFile", "getDiskCapacity"})
    EXPECT_EQ(Run("f" + std::to_string(n++), action, R"({"path":"/nowhere/new","src":"/a","rename":"b"})"),
              kNotConnected)
        << action;
}

TEST_F(RemoteFileCommandsTest, DefaultPathsTakeTheirFormFromThePlatformVersion) {
  NoTray();
  // The quotes in dest_path tell the two reply forms apart: the JSON form must escape them, the
  // bare form must leave them as they are. "Target" reads dest_path and "start" reads orig_path.
  CVelosvcConfig::GetInstance()->UpdateSettings([](VelosvcSettings& s) {
    s.orig_path = L"/srv/from";
    s.dest_path = L"/srv/to \"quoted\"";
    s.fix_path = true;
  });
  ASSERT_NO_FATAL_FAILURE(Pair());
  const auto run = [&](const std::string& uuid, const std::string& action, const std::string& version) {
    return RunWith(uuid, action, "\"platformVersion\":\"" + version + "\",\"param\":{}");
  };
  EXPECT_EQ(run("p1", "getDefaultPathOfTarget", "9.2.19.2808"), R"({"path":"/srv/to \"quoted\"","fix":true})");
  EXPECT_EQ(run("p2", "getDefaultPathOfTarget", "9.2.19.280"), R"(/srv/to "quoted")");
  EXPECT_EQ(run("p3", "getDefaultPathOfStart", "9.3.20.2900"), R"({"path":"/srv/from","fix":true})");
  EXPECT_EQ(run("p4", "getDefaultPathOfStart", "10.0.0.0000"), "/srv/from");
}

TEST_F(RemoteFileCommandsTest, MonitoringInfoListsTheMachinesVolumesInNameOrder) {
  NoTray();
  ASSERT_NO_FATAL_FAILURE(Pair());
  const std::string result = Run("m1", "getMonitoringInfo", "{}");
  rapidjson::Document answer;
  answer.Parse(result.c_str());
  ASSERT_FALSE(answer.HasParseError()) << result;
  ASSERT_TRUE(answer.IsObject()) << result;
  // Members in their order: cpuUsage, disk, value.
  auto member = answer.MemberBegin();
  // The count is checked before the iterator is read or moved, since an answer with fewer members
  // would take it past the end.
  ASSERT_EQ(answer.MemberCount(), 3u) << result;
  EXPECT_STREQ(member->name.GetString(), "cpuUsage");
  ASSERT_TRUE(member->value.IsInt()) << result;
  EXPECT_GE(member->value.GetInt(), 0);
  EXPECT_LE(member->value.GetInt(), 100);
  ++member;
  EXPECT_STREQ(member->name.GetString(), "disk");
  ASSERT_TRUE(member->value.IsArray()) << result;
  std::vector<std::string> names;
  for (const auto& disk : member->value.GetArray()) {
    // Asserted before the lookups by name: in RapidJSON, operator[] on a missing member is itself
    // an assertion failure and not a test failure. An idle disk reports 0, so the rates are only
    // required not to be negative.
    ASSERT_EQ(disk.MemberCount(), 3u) << result;
    names.push_back(MemberText(disk, "name"));
    ASSERT_TRUE(disk["readBytesPerSec"].IsInt64()) << result;
    ASSERT_TRUE(disk["writtenBytesPerSec"].IsInt64()) << result;
    EXPECT_GE(disk["readBytesPerSec"].GetInt64(), 0);
    EXPECT_GE(disk["writtenBytesPerSec"].GetInt64(), 0);
  }
  ++member;
  EXPECT_STREQ(member->name.GetString(), "value");
  EXPECT_TRUE(member->value.IsBool() && member->value.GetBool()) << result;
  // The machine's block devices that have counters, in name order.
  velo::platform::DiskCounterTable counters;
  // The expected list is built from the machine itself, so the test fits any host: a mounted
  // volume counts only if the counter table has its major and minor number. Order and repeats are
  // compared too, and a host without such volumes must give an empty "disk" array.
  ASSERT_TRUE(velo::platform::ReadDiskStats(counters));
  std::vector<std::string> expected;
  for (const auto& volume : velo::platform::MountedBlockVolumes())
    if (counters.count({volume.major, volume.minor}) != 0) expected.push_back(volume.name);
  EXPECT_EQ(names, expected) << result;
}

}  // namespace
