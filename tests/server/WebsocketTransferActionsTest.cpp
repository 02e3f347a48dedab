// The transfer actions of the local WebSocket server from a listed page
// origin: page uploads run by the activation manager against the fake
// transfer server and followed by "uploadState", the refused starts with
// their "value", steering, later batches, and the page downloads with their
// folder rules and "immediateOpen" into the velotray stand-in's temporary
// folder.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/pointer_cast.hpp>
#include <rapidjson/document.h>

#include "common/StringConvert.h"
#include "page/download/WebpageDownloadTransferThread.h"
#include "page/upload/WebpageUploadTransferThread.h"
#include "server/WebsocketServer.h"
#include "tests/page/ActivateTestSupport.h"
#include "tests/server/WebsocketTestClient.h"
#include "tests/tray/TrayFixture.h"
#include "tray/WebsocketTrayClient.h"
#include "transfer/model/WebpageDownloadTransferInfo.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velo::test::JsonQuote;
using velo::test::kTrayFixturePageOrigin;
using velo::test::WaitUntil;
using velo::test::WebsocketTestClient;

namespace {

// Puts a page, the WebSocket server, the activation manager and the transfer server into one
// process. A test sends JSON through page_ and compares the answer, then looks behind it: at the
// manager's threads through env_, at the stored file through server_, or at later states by
// polling.
class WebsocketTransferActions : public velo::test::TrayFixture {
 protected:
  void SetUp() override {
    env_ = std::make_unique<velo::test::ActivateEnvironment>();
    TrayFixture::SetUp();
    const fs::path conf = root_.path() / "ws-server.conf";
    // Port 0 lets the system pick a free port, which server->port gives after the start. The one
    // allowed origin is the one page_ sends with its upgrade request.
    velo::test::WriteFile(conf, std::string(R"({"websocket_server_port":0,"allowed_origins":[")") +
                                    kTrayFixturePageOrigin + "\"]}");
    const auto server = CWebsocketServer::GetInstance();
    server->Start(conf.string());
    ASSERT_TRUE(server->Listening());
    page_ = std::make_unique<WebsocketTestClient>(server->port, false,
                                                  WebsocketTestClient::Headers{{"Origin", kTrayFixturePageOrigin}});
    ASSERT_TRUE(page_->Open()) << page_->UpgradeError();
  }
  void TearDown() override {
    // The page leaves before its server is released, and the server goes before the environment
    // with the manager that its actions use.
    page_.reset();
    CWebsocketServer::ReleaseInstance();
    TrayFixture::TearDown();
    env_.reset();
    // A download asks the tray over the tray link's session, also while its
    // job is stopped: the session threads end here, once no job is left to
    // make one, not unjoined at the process's exit.
    CWebsocketTrayClient::GetInstance()->Stop();
  }

  // Takes the next message on the session as the answer, so it fits only requests that are
  // answered, one at a time. A failure comes back as text in angle brackets, which equals no
  // expected answer and shows up in the test's output.
  std::string Ask(const std::string& message) {
    if (!page_->Send(message)) return "<not sent>";
    return page_->Next(30s);
  }
  // {"uuid":"<uuid>","action":"<action>","result":{"success":...[,"value":...]}}
  static std::string Result(const std::string& uuid, const std::string& action, const std::string& result) {
    // Answers are compared as text, so the order of the members and the absence of blanks matter.
    // The result goes in as raw JSON, not as a quoted string.
    return R"({"uuid":")" + uuid + R"(","action":")" + action + R"(","result":)" + result + "}";
  }
  // The state word of an "uploadState" answer (its value is the state JSON
  // as a string, or an object with "transferState" while queued).
  static std::string StateWord(const std::string& answer, std::string* stateText = nullptr) {
    rapidjson::Document d;
    d.Parse(answer.c_str());
    // An answer of any unexpected shape is returned whole in angle brackets: it can never equal a
    // state word, and the failed comparison prints it.
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("result")) return "<" + answer + ">";
    const auto& result = d["result"];
    if (!result.HasMember("value")) return "<" + answer + ">";
    const auto& value = result["value"];
    // A queued upload's value is an object such as {"transferState":"Ready"} and gives "Ready"
    // directly. Otherwise the value is a string that holds JSON itself and has to be parsed a
    // second time below.
    if (value.IsObject() && value.HasMember("transferState")) return value["transferState"].GetString();
    if (!value.IsString()) return "<" + answer + ">";
    // Set only for the string form, so an answer from the queue leaves the caller's text as it
    // was.
    if (stateText != nullptr) *stateText = value.GetString();
    rapidjson::Document state;
    state.Parse(value.GetString());
    if (state.HasParseError() || !state.IsObject() || !state.HasMember("transferState")) return "<" + answer + ">";
    return state["transferState"].GetString();
  }
  // Returns the last word seen, whether or not it is the wanted one, so that the caller's
  // comparison shows where a transfer got stuck. A state that comes and goes between two asks is
  // missed, so wait for one that lasts.
  std::string PollState(const std::string& id, const std::string& word, std::chrono::seconds limit,
                        std::string* stateText = nullptr) {
    std::string last;
    WaitUntil(
        [&] {
          last = StateWord(Ask(R"({"action":"uploadState","uuid":"s","transferID":)" + JsonQuote(id) + "}"),
                           stateText);
          return last == word;
        },
        limit);
    return last;
  }

  std::string UploadMessage(const std::string& id, const fs::path& source) {
    // The boxId given here comes back as "controlID" in the upload's state and is the controlID
    // the cancel test sends. The text has to end with the brace of the outer object, because that
    // test inserts another member just before it.
    return R"({"action":"upload","uuid":"up","transferID":)" + JsonQuote(id) + R"(,"transferServer":)" +
           JsonQuote(server_.server->url()) + R"(,"files":[{"filePath":)" + JsonQuote(source.string()) +
           R"(,"rowID":"r1"}],"boxId":"box-1","sliceSize":262144,"sessionCount":2,"attachFileSize":-1})";
  }
  // Holds back each attachFile answer so that an upload runs long enough to be steered; call it
  // before the upload starts. A failed ASSERT ends only this helper, not the test that called it.
  void SlowSlices(int delayMs) {
    std::string why;
    ASSERT_TRUE(server_.server->SetFaults(
        R"({"rules":[{"action":"attachFile","delayMs":)" + std::to_string(delayMs) + "}]}", why))
        << why;
  }
  // The page is answered before the manager has necessarily taken up the start, so the queue is
  // drained before the lookup. The result is null when draining fails, when no thread has this ID
  // or when its info is of another type; callers assert on it first.
  boost::shared_ptr<CWebpageDownloadTransferInfo> QueuedDownload(const std::string& id) {
    if (!env_->Drain()) return {};
    const auto thread = env_->manager->FindWebpageDownloadThread(id);
    return thread ? boost::dynamic_pointer_cast<CWebpageDownloadTransferInfo>(thread->GetTransferInfo()) : nullptr;
  }

  // Made with the fixture and destroyed after TearDown, so transfers still have their server while
  // env_ is being taken down.
  velo::test::ServerUnderTest server_;
  std::unique_ptr<velo::test::ActivateEnvironment> env_;
  std::unique_ptr<WebsocketTestClient> page_;
};

// In this table a refused start carries a value: 2 for a missing or empty download folder, 3 for a
// transferID that is missing or leaves its folder, 4 for a folder that is not allowed. Steering an
// unknown transfer counts as a success whose hasTransferID is the string "false", while asking for
// its state or adding files to it fails without a value.
TEST_F(WebsocketTransferActions, RefusedRequestsAreAnsweredAtOnceAndQueueNothing) {
  const fs::path source = root_.path() / "x.bin";
  velo::test::WriteFile(source, "x");
  const std::string folder = JsonQuote((root_.path() / "downloads").string());
  const std::string programFiles = JsonQuote(std::string(std::getenv("VELOTRA_ROOT")) + "/Program Files/app");
  const struct {
    const char* why;
    std::string message;
    std::string answer;
  } cases[] = {
      {"an upload whose transferID leaves its folder", UploadMessage("../x", source),
       Result("up", "upload", R"({"success":false,"value":3})")},
      {"an upload without transferID", R"({"action":"upload","uuid":"up"})",
       Result("up", "upload", R"({"success":false,"value":3})")},
      {"a download without a folder", R"({"action":"download","uuid":"d","transferID":"d1"})",
       Result("d", "download", R"({"success":false,"value":2})")},
      {"a download into an empty folder name", R"({"action":"download","uuid":"d","transferID":"d1","downloadPath":""})",
       Result("d", "download", R"({"success":false,"value":2})")},
      {"a download into a system folder", R"({"action":"download","uuid":"d","transferID":"d2","downloadPath":"/etc"})",
       Result("d", "download", R"({"success":false,"value":4})")},
      {"a download under Program Files",
       R"({"action":"download","uuid":"d","transferID":"d3","downloadPath":)" + programFiles + "}",
       Result("d", "download", R"({"success":false,"value":4})")},
      {"a download whose transferID leaves its folder",
       R"({"action":"download","uuid":"d","transferID":"../d","downloadPath":)" + folder + "}",
       Result("d", "download", R"({"success":false,"value":3})")},
      {"an immediateOpen into a system folder",
       R"({"action":"immediateOpen","uuid":"i","transferID":"i1","downloadPath":"/usr/lib"})",
       Result("i", "immediateOpen", R"({"success":false,"value":4})")},
      {"an immediateOpen whose transferID leaves its folder",
       R"({"action":"immediateOpen","uuid":"i","transferID":"../i"})",
       Result("i", "immediateOpen", R"({"success":false,"value":3})")},
      {"the state of an unknown upload", R"({"action":"uploadState","uuid":"s","transferID":"never"})",
       Result("s", "uploadState", R"({"success":false})")},
      {"the state of an unknown download", R"({"action":"downloadState","uuid":"s","transferID":"never"})",
       Result("s", "downloadState", R"({"success":false})")},
      {"cancelling an unknown upload", R"({"action":"uploadCancel","uuid":"c","transferID":"nobody","controlID":"x"})",
       Result("c", "uploadCancel", R"({"success":true,"value":{"hasTransferID":"false"}})")},
      {"pausing an unknown upload", R"({"action":"uploadPause","uuid":"p","transferID":"nobody"})",
       Result("p", "uploadPause", R"({"success":true,"value":{"hasTransferID":"false"}})")},
      {"cancelling an unknown download", R"({"action":"downloadCancel","uuid":"c","transferID":"nobody"})",
       Result("c", "downloadCancel", R"({"success":true,"value":{"hasTransferID":"false"}})")},
      {"pausing an unknown download", R"({"action":"downloadPause","uuid":"p","transferID":"nobody"})",
       Result("p", "downloadPause", R"({"success":true,"value":{"hasTransferID":"false"}})")},
      {"files for an unknown upload", R"({"action":"addUploadFiles","uuid":"a","transferID":"nobody","files":[]})",
       Result("a", "addUploadFiles", R"({"success":false})")},
  };
  for (const auto& c : cases) {
    // Names the case in any failure below; the loop goes on after a mismatch, so one run reports
    // every wrong answer.
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Ask(c.message), c.answer);
  }
  // Without this a start queued by mistake might not have been handled yet, and the lookups below
  // would pass all the same.
  ASSERT_TRUE(env_->Drain());
  // Covers the IDs of the refused starts, with "" for the upload that sent none, and the "nobody"
  // of the steering requests. Each is looked up among both uploads and downloads, so a start filed
  // under the wrong kind is found too.
  for (const char* id : {"../x", "", "d1", "d2", "d3", "../d", "i1", "../i", "nobody"}) {
    EXPECT_FALSE(env_->manager->HasWebpageUploadThread(id)) << id;
    EXPECT_FALSE(env_->manager->HasWebpageDownloadThread(id)) << id;
  }
}

// Goes through the states in two rounds: with the manager's loop stopped, the upload can be seen
// while it waits; with the loop running again, the same upload is followed to its end.
TEST_F(WebsocketTransferActions, AnUploadIsReadyWhileQueuedThenPollsToCompleteAndArrivesWhole) {
  // The manager's loop ends after the marker it handles now, so the start
  // waits in the queue.
  env_->manager->SetStop();
  ASSERT_TRUE(env_->Drain());
  const fs::path source = root_.path() / "page.bin";
  // 600 * 1024 is 614400 bytes: at the message's sliceSize of 262144 that makes two full slices
  // and a last one of 90112, so the comparison at the end covers joined slices and a short one.
  velo::test::WriteFile(source, velo::test::RandomText(600 * 1024, 7));
  // Success means only that the start was accepted; nothing handles it yet, which is why the state
  // below is "Ready".
  ASSERT_EQ(Ask(UploadMessage("ws-1", source)), Result("up", "upload", R"({"success":true})"));
  EXPECT_EQ(Ask(R"({"action":"uploadState","uuid":"s","transferID":"ws-1"})"),
            Result("s", "uploadState", R"({"success":true,"value":{"transferState":"Ready"}})"));
  // The loop runs again; what was queued behind the stop is dropped, so the
  // page starts again.
  env_->manager->thread.join();
  // Asking for the instance sets the loop going again, so this is a step of the test and not just
  // a check. The old thread has to be joined before it.
  ASSERT_TRUE(CActivateTransferManagerThread::GetInstance());
  ASSERT_EQ(Ask(UploadMessage("ws-1", source)), Result("up", "upload", R"({"success":true})"));
  std::string state;
  EXPECT_EQ(PollState("ws-1", "Complete", 60s, &state), "Complete");
  // The state names the box of the upload message: its boxId "box-1" is reported as controlID.
  EXPECT_NE(state.find(R"("controlID":"box-1")"), std::string::npos) << state;
  // "Complete" alone says nothing about the bytes, so the stored file is compared with the source
  // in full.
  EXPECT_EQ(velo::test::ReadFile(server_.server->FilePath("ws-1", "", "page.bin")), velo::test::ReadFile(source));
}

TEST_F(WebsocketTransferActions, ACancelOfARunningUploadFindsItsThreadAndEndsInCancel) {
  const fs::path first = root_.path() / "first.bin";
  const fs::path added = root_.path() / "added.bin";
  // Four slices of the size UploadMessage asks for. With each attachFile answer held back for 3
  // seconds, the upload is still running when the page polls it, adds a file and cancels it.
  velo::test::WriteFile(first, velo::test::RandomText(4 * 262144, 12));
  velo::test::WriteFile(added, velo::test::RandomText(1000, 13));
  SlowSlices(3000);
  std::string message = UploadMessage("ws-cancel", first);
  // Inserts before the closing brace, so the message ends with
  // "attachFileSize":-1,"lastFiles":false}. The batch added below carries "lastFiles":true.
  message.insert(message.size() - 1, R"(,"lastFiles":false)");
  ASSERT_EQ(Ask(message), Result("up", "upload", R"({"success":true})"));
  // The cancel has to meet an upload that is already running, so the test waits for this state
  // before it steers.
  EXPECT_EQ(PollState("ws-cancel", "Transferring", 30s), "Transferring");
  EXPECT_EQ(Ask(R"({"action":"addUploadFiles","uuid":"a","transferID":"ws-cancel","files":[{"filePath":)" +
                JsonQuote(added.string()) + R"(,"rowID":"r2"}],"lastFiles":true})"),
            Result("a", "addUploadFiles", R"({"success":true})"));
  // The answer says only that the transfer was found, here with the string "true"; that it really
  // ends as cancelled is shown by the polling after it.
  EXPECT_EQ(Ask(R"({"action":"uploadCancel","uuid":"c","transferID":"ws-cancel","controlID":"box-1"})"),
            Result("c", "uploadCancel", R"({"success":true,"value":{"hasTransferID":"true"}})"));
  EXPECT_EQ(PollState("ws-cancel", "Cancel", 30s), "Cancel");
}

// Checks what the server hands to the manager, not a finished download: QueuedDownload fetches the
// transfer info, and its fields are compared with the page's request and the session's user and
// origin. The wide strings are converted to UTF-8 first.
TEST_F(WebsocketTransferActions, DownloadsCarryTheUserAndImmediateOpenGoesBelowTheTraysTemporaryFolder) {
  const std::string folder = (root_.path() / "downloads").string();
  ASSERT_EQ(Ask(R"({"action":"download","uuid":"d","transferID":"d-exec","useExecute":true,"downloadPath":)" +
                JsonQuote(folder) + "}"),
            Result("d", "download", R"({"success":true})"));
  const auto download = QueuedDownload("d-exec");
  ASSERT_TRUE(download);
  EXPECT_TRUE(download->useExecute);
  EXPECT_EQ(WideToUtf8(download->downloadPath), folder);
  EXPECT_EQ(WideToUtf8(download->GetUserName()), user_);
  EXPECT_EQ(download->origin, kTrayFixturePageOrigin);
  // The stand-in's own state answer, carried as a string.
  const std::string state = Ask(R"({"action":"downloadState","uuid":"s","transferID":"d-exec"})");
  EXPECT_EQ(state.rfind(R"({"uuid":"s","action":"downloadState","result":{"success":true,"value":"{)", 0), 0u)
      << state;

  const fs::path temporary = root_.path() / "user-temp";
  fs::create_directories(temporary);
  // Has to be in place before the immediateOpen request: that request names no downloadPath, so
  // the server takes the folder from the tray's answer.
  WriteScript(R"("actions":{"getTempDirectoryPath":{"payload":)" + JsonQuote(temporary.string()) + "}}");
  ASSERT_EQ(Ask(R"({"action":"immediateOpen","uuid":"i","transferID":"io-1"})"),
            Result("i", "immediateOpen", R"({"success":true})"));
  const auto opened = QueuedDownload("io-1");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->useExecute);
  EXPECT_EQ(WideToUtf8(opened->GetUserName()), user_) << "the user whose temporary folder it is";
  const fs::path target(WideToUtf8(opened->downloadPath));
  // The download goes into a new folder directly below the temporary one. Its name is not known
  // beforehand, so only the parent and the length of the name are checked.
  EXPECT_EQ(target.parent_path(), temporary);
  EXPECT_EQ(target.filename().string().size(), 36u) << target;
  // The stored parameters are the page's request with the chosen folder added as downloadPath, so
  // the expected text is built from target.
  EXPECT_EQ(WideToUtf8(opened->requestParams),
            R"({"action":"immediateOpen","uuid":"i","transferID":"io-1","downloadPath":)" +
                JsonQuote(target.string()) + "}");
}

TEST_F(WebsocketTransferActions, ImmediateOpenWithoutATemporaryFolderQueuesNothing) {
  WriteScript(R"("actions":{"getTempDirectoryPath":{"payload":""}})");
  EXPECT_EQ(Ask(R"({"action":"immediateOpen","uuid":"i","transferID":"io-none"})"),
            Result("i", "immediateOpen", R"({"success":false,"value":4})"));
  // As with the refused requests above, the queue is drained first so that a start queued despite
  // the refusal would be found.
  ASSERT_TRUE(env_->Drain());
  EXPECT_FALSE(env_->manager->HasWebpageDownloadThread("io-none"));
}

}  // namespace
