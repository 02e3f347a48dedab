// The tray actions of the local WebSocket server against the velotray
// stand-in: a page's dialog is handed to the tray and its answer arrives
// later on the same session under the request's uuid; requests the tray
// cannot take are answered (or not) at once as each action says.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <unistd.h>

#include "server/WebsocketServer.h"
#include "server/WebsocketServerCore.h"
#include "service/VelosvcConfig.h"
#include "tests/server/WebsocketTestClient.h"
#include "tests/support/TrayProgram.h"
#include "tests/tray/TrayFixture.h"
#include "tray/TrayAnswerDispatch.h"

namespace fs = std::filesystem;
using velo::test::WebsocketTestClient;

namespace {

const std::string kVersionAsk = R"({"action":"version","uuid":"v"})";
const std::string kVersionAnswer = R"({"uuid":"v","action":"version","result":{"success":true,"value":"2.4.5.550"}})";

// The tray link's scene: its session thread is stopped after each test.
class WebsocketTrayActions : public velo::test::TrayLinkFixture {
 protected:
  WebsocketTrayActions() : TrayLinkFixture(5000) {}
  void SetUp() override {
    TrayLinkFixture::SetUp();
    const fs::path conf = root_.path() / "server.conf";
    velo::test::WriteFile(conf, R"({"websocket_server_port":0})");
    const auto server = CWebsocketServer::GetInstance();
    server->Start(conf.string());
    ASSERT_TRUE(server->Listening());
    port_ = server->port;
  }
  void TearDown() override {
    CWebsocketServer::ReleaseInstance();
    TrayLinkFixture::TearDown();
  }

  // The tray requests of an action, as the tray received them.
  std::vector<std::string> RequestsOf(const std::string& action) const {
    std::vector<std::string> found;
    for (const std::string& text : RequestTexts())
      if (text.find("\"action\":\"" + action + "\"") != std::string::npos) found.push_back(text);
    return found;
  }

  int port_ = 0;
};

TEST_F(WebsocketTrayActions, ADialogIsAnsweredLaterOnTheSameSessionUnderItsUuid) {
  WriteScript(R"("actions":{"openFileDialog":{"payload":"/home/p/a b.txt","delayMs":200}})");
  WebsocketTestClient page(port_, true);
  ASSERT_TRUE(page.Open()) << page.UpgradeError();
  ASSERT_TRUE(page.Send(R"({"action":"openFileDialog","uuid":"d1","path":"/home/p","allowExtension":"txt"})"));
  ASSERT_TRUE(page.Send(kVersionAsk));
  // The dialog writes nothing now; the page is answered meanwhile and gets
  // the tray's answer when it comes.
  std::set<std::string> answers{page.Next(), page.Next()};
  EXPECT_EQ(answers, (std::set<std::string>{kVersionAnswer, TrayPageValueReply("d1", "openFileDialog", "/home/p/a b.txt")}));
  EXPECT_EQ(TrayPageValueReply("d1", "openFileDialog", "/home/p/a b.txt"),
            R"({"uuid":"d1","action":"openFileDialog","result":{"success":true,"value":"/home/p/a b.txt"}})");
  EXPECT_TRUE(WaitRequest(
      R"({"action":"openFileDialog","uuid":"d1","path":"/home/p","resource":"","allowExtension":"txt","isAddOneFile":false,"addEmptyFile":true,"useSignature":false,"isWebsocket":true})"));
}

// The tray may post a dialog's result to "/response" instead of answering
// on its link: each waiting page session gets it under its own uuid, once.
TEST_F(WebsocketTrayActions, DialogResultsTheTrayPostsToResponseReachTheWaitingPages) {
  WriteScript(R"("actions":{)"
              R"("openFileDialog":{"silent":true,"post":{"path":"/response","form":{)"
              R"("_action":"fileinfo","_id":"${uuid}","_fileinfo":"files of ${uuid}"}}},)"
              R"("dirDialog":{"silent":true,"post":{"path":"/response","form":{)"
              R"("_action":"dirPath","_id":"${uuid}","_dirPath":"/srv/${uuid}"}}},)"
              R"("downloadPathDialog":{"silent":true,"post":{"path":"/response","form":{)"
              R"("_action":"downloadPath","_id":"${uuid}","_result":"/dl/${uuid}"}}}})");
  WebsocketTestClient page(port_, true);
  ASSERT_TRUE(page.Open()) << page.UpgradeError();
  std::set<std::string> expected;
  for (int i = 1; i <= 6; ++i) {
    const std::string uuid = "f" + std::to_string(i);
    ASSERT_TRUE(page.Send(R"({"action":"openFileDialog","uuid":")" + uuid + R"("})"));
    expected.insert(TrayPageValueReply(uuid, "openFileDialog", "files of " + uuid));
  }
  ASSERT_TRUE(page.Send(R"({"action":"directoryDialog","uuid":"d1"})"));
  expected.insert(TrayPageValueReply("d1", "directoryDialog", "/srv/d1"));
  ASSERT_TRUE(page.Send(R"({"action":"downloadPathDialog","uuid":"p1"})"));
  expected.insert(TrayPageValueReply("p1", "downloadPathDialog", "/dl/p1"));

  std::set<std::string> answers;
  // The first dialog starts the tray, which may take long on a loaded machine.
  for (size_t i = 0; i < expected.size(); ++i) answers.insert(page.Next(std::chrono::seconds(60)));
  EXPECT_EQ(answers, expected);
  // Each answered once: nothing more follows the next answer.
  ASSERT_TRUE(page.Send(kVersionAsk));
  EXPECT_EQ(page.Next(), kVersionAnswer);
}

TEST_F(WebsocketTrayActions, RequestsWithoutUuidGoNowhereAndAreAnsweredAsTheirActionSays) {
  WebsocketTestClient page(port_, false);
  ASSERT_TRUE(page.Open()) << page.UpgradeError();
  struct Case {
    std::string message;
    std::string answer;  // empty: none
  };
  const std::vector<Case> cases = {
      {R"({"action":"openFileDialog"})", ""},
      {R"({"action":"directoryDialog","uuid":""})", ""},
      {R"({"action":"addLocalFiles","uuid":"a1"})", ""},  // no filePath
      {R"({"action":"showDropZone"})", ""},
      {R"({"action":"existDropZone"})", ""},
      {R"({"action":"downloadPathDialog"})", R"({"uuid":"","action":"downloadPathDialog","result":{"success":false}})"},
      {R"({"action":"getDownloadPath"})", R"({"uuid":"","action":"getDownloadPath","result":{"success":false}})"},
      {R"({"action":"hideDropZone"})", R"({"uuid":"","action":"hideDropZone","result":{"success":true}})"},
      {R"({"action":"hideDropZone","uuid":"h1"})", R"({"uuid":"h1","action":"hideDropZone","result":{"success":true}})"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(page.Send(c.message)) << c.message;
    if (!c.answer.empty()) {
      EXPECT_EQ(page.Next(), c.answer) << c.message;
    }
  }
  ASSERT_TRUE(page.Send(kVersionAsk));
  EXPECT_EQ(page.Next(), kVersionAnswer) << "the silent requests wrote nothing";
  for (const char* action : {"openFileDialog", "dirDialog", "addLocalFiles", "showDropZone", "existDropZone",
                             "downloadPathDialog", "getDownloadPath"})
    EXPECT_TRUE(RequestsOf(action).empty()) << action << " reached the tray";
}

TEST_F(WebsocketTrayActions, ParametersThePageLeavesOutGoToTheTrayWithTheirDefaults) {
  WriteScript(R"("actions":{"showDropZone":{"silent":true},"dirDialog":{"silent":true}})");
  WebsocketTestClient page(port_, false);
  ASSERT_TRUE(page.Open()) << page.UpgradeError();
  ASSERT_TRUE(page.Send(R"({"action":"showDropZone","uuid":"s1","x":1,"y":2,"width":3,"height":4})"));
  ASSERT_TRUE(page.Send(R"({"action":"directoryDialog","uuid":"d2","path":"/srv"})"));
  ASSERT_TRUE(page.Send(kVersionAsk));
  EXPECT_EQ(page.Next(), kVersionAnswer);
  ASSERT_TRUE(velo::test::WaitFor([&] { return RequestsOf("dirDialog").size() == 1; }, 10000));
  const std::string zone = RequestsOf("showDropZone").at(0);
  EXPECT_NE(zone.find(R"("uuid":"s1","dropId":"","x":1,"y":2,"width":3,"height":4,)"), std::string::npos) << zone;
  size_t unset = 0;
  for (size_t at = zone.find(":-2147483648"); at != std::string::npos; at = zone.find(":-2147483648", at + 1)) ++unset;
  EXPECT_EQ(unset, 14u) << zone;
  EXPECT_NE(zone.find(R"("addEmptyDirectory":true,"addEmptyFile":true,"debug":false,"useSignature":false,"largeModeCount":-1,"isGetFolderSize":false,"maxFileSize":0,"isWebsocket":true)"),
            std::string::npos)
      << zone;
  EXPECT_EQ(RequestsOf("dirDialog").at(0),
            R"({"action":"dirDialog","uuid":"d2","resource":"","defaultPath":"/srv","addEmptyDirectory":true,"addEmptyFile":true,"useSignature":false,"largeModeCount":-1,"isGetFolderSize":false,"maxFileSize":0,"isWebsocket":true})");
}

TEST_F(WebsocketTrayActions, APageWaitingForItsTrayToStartHoldsNoOtherPage) {
  // A tray that neither reports its port nor writes its port file: the
  // start waits out its bound.
  WriteScript(R"("report":false,"portFile":false)");
  CVelosvcConfig::GetInstance()->trayStartWaitMs = 1500;
  // Pages go to the I/O threads in turn: the first and the one after a
  // whole round share a thread.
  std::vector<std::unique_ptr<WebsocketTestClient>> pages;
  for (int i = 0; i <= CWebsocketServerCore::IoThreadCount(); ++i) {
    pages.push_back(std::make_unique<WebsocketTestClient>(port_, false));
    ASSERT_TRUE(pages.back()->Open()) << i << ": " << pages.back()->UpgradeError();
  }
  WebsocketTestClient& waiting = *pages.front();
  WebsocketTestClient& neighbour = *pages.back();
  ASSERT_TRUE(waiting.Send(R"({"action":"getDownloadPath","uuid":"g1"})"));
  ASSERT_TRUE(WaitEvents("start", 1));

  std::string waitingAnswer;
  std::chrono::steady_clock::time_point waitingAnswered;
  std::thread reader([&] {
    waitingAnswer = waiting.Next();
    waitingAnswered = std::chrono::steady_clock::now();
  });
  EXPECT_TRUE(neighbour.Send(kVersionAsk));
  EXPECT_EQ(neighbour.Next(), kVersionAnswer);
  const auto neighbourAnswered = std::chrono::steady_clock::now();
  reader.join();
  EXPECT_LT(neighbourAnswered, waitingAnswered) << "the neighbour waited for the tray's start";
  // The waiting page is answered once the start is over, and reads on.
  EXPECT_NE(waitingAnswer.find(R"("uuid":"g1")"), std::string::npos) << waitingAnswer;
  ASSERT_TRUE(waiting.Send(kVersionAsk));
  EXPECT_EQ(waiting.Next(), kVersionAnswer);
}

TEST_F(WebsocketTrayActions, WithoutATrayTheRequestsAnswerAsAFailedHandOver) {
  velo::test::RemoveTrayProgram();
  WebsocketTestClient page(port_, false);
  ASSERT_TRUE(page.Open()) << page.UpgradeError();
  ASSERT_TRUE(page.Send(R"({"action":"openFileDialog","uuid":"o1"})"));
  ASSERT_TRUE(page.Send(R"({"action":"getDownloadPath","uuid":"g1"})"));
  EXPECT_EQ(page.Next(), R"({"uuid":"g1","action":"getDownloadPath","result":{"success":false}})");
  ASSERT_TRUE(page.Send(R"({"action":"downloadPathDialog","uuid":"p1"})"));
  EXPECT_EQ(page.Next(), R"({"uuid":"p1","action":"downloadPathDialog","result":{"success":false}})");
  ASSERT_TRUE(page.Send(R"({"action":"hideDropZone","uuid":"h1"})"));
  EXPECT_EQ(page.Next(), R"({"uuid":"h1","action":"hideDropZone","result":{"success":true}})");
}

// Tray checks of one account wait on that account's lane: two run, 32
// wait, one more is answered as failed at once; meanwhile every I/O thread
// serves the other pages, and a page that closes takes its waiting check
// back.
TEST_F(WebsocketTrayActions, AnAccountsTrayChecksWaitOnItsOwnLaneBoundedAndHoldNoIoThread) {
  WriteScript(R"("actions":{"checkImageFile":{"silent":true}})");
  const CAccountLanes& lanes = *CWebsocketServer::GetInstance()->Lanes();
  const long long account = static_cast<long long>(::geteuid());
  const auto check = [](const std::string& uuid) {
    return R"({"action":"checkImageFile","uuid":")" + uuid + R"(","path":"/no/such/file.png"})";
  };
  std::vector<std::unique_ptr<WebsocketTestClient>> pages;
  for (std::size_t i = 0; i < CAccountLanes::kThreadsPerAccount + CAccountLanes::kQueuedPerAccount; ++i) {
    pages.push_back(std::make_unique<WebsocketTestClient>(port_, false));
    ASSERT_TRUE(pages.back()->Open()) << i << ": " << pages.back()->UpgradeError();
    ASSERT_TRUE(pages.back()->Send(check("c" + std::to_string(i))));
  }
  ASSERT_TRUE(velo::test::WaitFor(
      [&] { return lanes.Waiting(account) == CAccountLanes::kQueuedPerAccount && !RequestsOf("checkImageFile").empty(); },
      30000))
      << lanes.Running(account) << " " << lanes.Waiting(account);
  // One more is refused at once.
  WebsocketTestClient refused(port_, false);
  ASSERT_TRUE(refused.Open()) << refused.UpgradeError();
  ASSERT_TRUE(refused.Send(check("more")));
  EXPECT_EQ(refused.Next(), R"({"uuid":"more","action":"checkImageFile","result":{"success":false}})");
  // Every I/O thread serves the other pages meanwhile.
  for (int i = 0; i <= CWebsocketServerCore::IoThreadCount(); ++i) {
    WebsocketTestClient other(port_, i % 2 == 0);
    ASSERT_TRUE(other.Open()) << other.UpgradeError();
    ASSERT_TRUE(other.Send(kVersionAsk));
    EXPECT_EQ(other.Next(), kVersionAnswer) << i;
  }
  EXPECT_GT(lanes.Waiting(account), 0u);
  // The pages go: their checks are taken back from the lane.
  pages.clear();
  EXPECT_TRUE(velo::test::WaitFor([&] { return lanes.Waiting(account) == 0; }, 10000)) << lanes.Waiting(account);
}

}  // namespace
