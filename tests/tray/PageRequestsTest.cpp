// Page requests through the tray: parked page HTTP requests on a CivetWeb
// route of the test's own, page WebSocket sessions (recorded), and the
// one-shot forms, against the real velotray stand-in over TLS on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/make_shared.hpp>
#include <future>
#include <set>

#include "platform/ProcessControl.h"
#include "service/VelosvcConfig.h"
#include "tests/tray/ParkedPageServer.h"
#include "tests/tray/TrayFixture.h"
#include "tests/tray/TrayRecorders.h"
#include "tray/VelotrayManager.h"
#include "tray/WebsocketTrayClient.h"

namespace vp = velo::platform;
using velo::test::HttpExchange;
using velo::test::HttpGet;
using velo::test::ParkedPageServer;
using velo::test::RecordingHttpConnection;
using velo::test::RecordingPageSession;
using velo::test::WaitFor;

namespace {

// Builds the exact text a page session gets for a failed request, for example
// {"uuid":"s1","action":"showDropZone","result":{"success":false}}. Both values go in unescaped,
// so they must hold no quote or backslash.
std::string Failure(const std::string& uuid, const std::string& action) {
  return R"({"uuid":")" + uuid + R"(","action":")" + action + R"(","result":{"success":false}})";
}

// How many replies an HTTP answer text holds.
size_t ReplyCount(const std::string& text) {
  // Counts status line starts, moving one character past each match. A connection answered twice
  // would show two of them in the text read up to the close, so a count of 1 proves a single
  // reply.
  size_t count = 0;
  for (size_t at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1))
    ++count;
  return count;
}

// Adds a page server to the tray link fixture, so that a test can hold real HTTP requests open
// while it drives the manager and the tray. As a member of the derived class, page_ is destroyed,
// and its serving threads joined, before the base fixture goes.
class PageRequestsTest : public velo::test::TrayLinkFixture {
 protected:
  PageRequestsTest() : TrayLinkFixture(5000) {}
  void SetUp() override {
    TrayLinkFixture::SetUp();
    // The port stays 0 when the page server could not listen. Stopping here keeps the test body
    // from running against no server.
    ASSERT_NE(page_.Port(), 0);
  }
  static boost::shared_ptr<CWebsocketTrayClient> Client() { return CWebsocketTrayClient::GetInstance(); }
  static boost::shared_ptr<CVelotrayManager> Manager() { return CVelotrayManager::GetInstance(); }

  // A real HTTP client's GET to the test route, on its own thread: the
  // route blocks until the request is answered.
  std::future<std::string> Park(ParkedPageServer::HandOver handOver) {
    // The server holds one hand-over at a time, so it is set before the GET is sent. A test that
    // parks twice must first wait until the earlier hand-over has run, or the first request could
    // get the second function.
    page_.SetHandOver(std::move(handOver));
    const int port = page_.Port();
    // The client waits 30 seconds, longer than the route's default bound of 20, so it does not
    // give up before the route does. The future comes from std::async, so its destructor also
    // blocks until the exchange has ended, even when an ASSERT leaves the test early.
    return std::async(std::launch::async, [port] { return HttpExchange(port, HttpGet("/park"), 30); });
  }

  ParkedPageServer page_;
};

TEST_F(PageRequestsTest, AParkedHttpRequestGetsTheTrayAnswerWithItsLength) {
  WriteScript(R"("actions":{"addLocalFiles":{"payload":"/tmp/x"}})");
  auto reply = Park([&](boost::shared_ptr<CTrayParkedRequest> request) {
    return Manager()->AddLocalFiles(wuser_, request, L"u1", L"/home/p/a b.txt", true);
  });
  // Returns once the server has closed the connection, so the text holds all that was sent on it.
  const std::string text = reply.get();
  // Searching backwards from position 0 can match only at the start, which makes this a "starts
  // with" check.
  EXPECT_EQ(text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << text;
  // "/tmp/x" is 6 bytes. The pattern runs across the blank line, so it also proves that
  // Content-Length is the last header and that the body follows directly.
  EXPECT_NE(text.find("\r\nContent-Length: 6\r\n\r\n/tmp/x"), std::string::npos) << text;
  EXPECT_EQ(ReplyCount(text), 1u);
  // The path went to the tray as the page named it.
  EXPECT_TRUE(WaitRequest(
      R"({"action":"addLocalFiles","uuid":"u1","filePath":"/home/p/a b.txt","useSignature":true,"isWebsocket":false})"));
}

// Leaves one HTTP request and one WebSocket request open at the same tray, then kills the process.
// The silent script keeps the tray from answering, so both failures must come from the service's
// side.
TEST_F(PageRequestsTest, AKilledTrayAnswersEachParkedRequestOnceAsFailed) {
  WriteScript(R"("actions":{"showDropZone":{"silent":true}})");
  auto reply = Park([&](boost::shared_ptr<CTrayParkedRequest> request) {
    return Manager()->ShowDropZone(wuser_, request, L"h1", TrayDropZoneRequest{});
  });
  const auto session = boost::make_shared<RecordingPageSession>();
  // The session request is sent only after the drop zone of the HTTP request was recorded, and the
  // kill waits for the third text. Both are thus known to have reached the tray before it dies.
  ASSERT_TRUE(WaitFor([&] { return RequestTexts().size() >= 2; }, 10000));  // key, then the drop zone
  ASSERT_TRUE(Manager()->ShowDropZoneWithSession(wuser_, session, L"s1", "showDropZone", TrayDropZoneRequest{}));
  ASSERT_TRUE(WaitFor([&] { return RequestTexts().size() >= 3; }, 10000));
  // Exactly one start shows that both requests went to the same process, and makes index 0 below
  // the right one to kill.
  ASSERT_EQ(Events("start").size(), 1u);
  // SIGKILL cannot be caught, so the tray gets no chance to send a last answer of its own.
  ASSERT_EQ(::kill(Events("start")[0].pid, SIGKILL), 0);

  const std::string text = reply.get();
  EXPECT_EQ(text.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("Content-Length: 0\r\n\r\n"), std::string::npos) << text;
  EXPECT_EQ(ReplyCount(text), 1u) << text;
  // The HTTP reply having arrived says nothing about the session, so its failure is waited for
  // separately.
  ASSERT_TRUE(session->WaitCount(1));
  EXPECT_EQ(session->Texts(), std::vector<std::string>{Failure("s1", "showDropZone")});
}

TEST_F(PageRequestsTest, DialogRequestsCarryTheirMembersInOrder) {
  // With no answers from the tray, all three dialogs are still open when the client is stopped
  // below.
  WriteScript(R"("default":{"silent":true})");
  TrayFileDialogRequest file;
  file.path = L"/home/p";
  file.resource = L"r";
  file.allowExtension = L"*.txt";
  TrayDirectoryDialogRequest folder;  // the page's defaults
  folder.defaultPath = L"/srv/\u00e9";
  const auto session = boost::make_shared<RecordingPageSession>();
  const std::vector<std::string> expected = {
      R"({"action":"openFileDialog","uuid":"d1","path":"/home/p","resource":"r","allowExtension":"*.txt","isAddOneFile":false,"addEmptyFile":true,"useSignature":false,"isWebsocket":false})",
      "{\"action\":\"dirDialog\",\"uuid\":\"d2\",\"resource\":\"\",\"defaultPath\":\"/srv/\xc3\xa9\","
      "\"addEmptyDirectory\":true,\"addEmptyFile\":true,\"useSignature\":false,\"largeModeCount\":-1,"
      "\"isGetFolderSize\":false,\"maxFileSize\":0,\"isWebsocket\":true}",
      R"({"action":"downloadPathDialog","uuid":"d3","resource":"r","defaultPath":"D","isWebsocket":false})",
  };
  std::vector<std::future<std::string>> replies;
  replies.push_back(Park([&](boost::shared_ptr<CTrayParkedRequest> request) {
    return Manager()->OpenFileDialog(wuser_, request, L"d1", file);
  }));
  // Waiting here proves that the first hand-over has run before the next Park replaces it.
  ASSERT_TRUE(WaitRequest(expected[0]));
  // The page's action name "directoryDialog" differs from the "dirDialog" the tray is sent. The
  // page's name is kept for the reply, as the failure checked at the end shows.
  ASSERT_TRUE(Manager()->DirectoryDialogWithSession(wuser_, session, L"d2", "directoryDialog", folder));
  ASSERT_TRUE(WaitRequest(expected[1]));
  replies.push_back(Park([&](boost::shared_ptr<CTrayParkedRequest> request) {
    return Manager()->DownloadPathDialog(wuser_, request, L"d3", L"r", L"D");
  }));
  ASSERT_TRUE(WaitRequest(expected[2]));

  // The service stops: every parked page gets its one failure reply.
  Client()->Stop();
  // Stop is what releases these requests. The tray stays silent, so without it they would hold
  // until the route's own bound.
  for (auto& reply : replies) {
    const std::string text = reply.get();
    EXPECT_EQ(text.rfind("HTTP/1.1 500 ", 0), 0u) << text;
    EXPECT_EQ(ReplyCount(text), 1u) << text;
  }
  ASSERT_TRUE(session->WaitCount(1));
  EXPECT_EQ(session->Texts(), std::vector<std::string>{Failure("d2", "directoryDialog")});
}

TEST_F(PageRequestsTest, WithThePortKnownButNoSessionTheRouteAnswersOnce) {
  // Asking for the port first gets that step out of the way, so the request below fails for want
  // of a session and not for want of a port.
  ASSERT_NE(Manager()->GetTrayPort(false, wuser_), 0);
  TrayClientStopping = true;  // no session can be had
  // Starts as true, so that false afterwards proves the hand-over ran and was refused. It is read
  // only after the reply has come, which the route sends once the hand-over has returned.
  bool handed = true;
  auto reply = Park([&](boost::shared_ptr<CTrayParkedRequest> request) {
    handed = Manager()->OpenFileDialog(wuser_, request, L"n1", TrayFileDialogRequest{});
    // Passing false on makes the route call Fail() itself. Had the manager answered the request
    // too, the page could see two replies.
    return handed;
  });
  const std::string text = reply.get();
  EXPECT_FALSE(handed);
  EXPECT_EQ(text.rfind("HTTP/1.1 500 ", 0), 0u) << text;
  EXPECT_EQ(ReplyCount(text), 1u) << text;
  for (const std::string& request : RequestTexts())
    EXPECT_EQ(request.find("openFileDialog"), std::string::npos) << "nothing reached the tray";
}

TEST_F(PageRequestsTest, DropZoneNumbersAndDefaults) {
  WriteScript(R"("actions":{"showDropZone":{"silent":true}})");
  // Only some members are set, so the expected text also pins the defaults: y and height are 0,
  // while the position and screen members left alone go out as -2147483648, the smallest 32-bit
  // int.
  TrayDropZoneRequest zone;
  zone.dropId = L"z";
  zone.x = 10;
  zone.width = 300;
  // 1.5 is exact in binary, so the long decimal form ends in zeros. A value such as 1.1 would show
  // rounding digits there.
  zone.zoom = 1.5f;
  zone.chrome = true;
  const auto session = boost::make_shared<RecordingPageSession>();
  ASSERT_TRUE(Manager()->ShowDropZoneWithSession(wuser_, session, L"q1", "showDropZone", zone));
  EXPECT_TRUE(WaitRequest(
      R"({"action":"showDropZone","uuid":"q1","dropId":"z","x":10,"y":0,"width":300,"height":0,)"
      R"("newLeft":-2147483648,"newTop":-2147483648,"newWidth":-2147483648,"newHeight":-2147483648,)"
      R"("availLeft":-2147483648,"availTop":-2147483648,"screenX":-2147483648,"screenY":-2147483648,)"
      R"("screenWidth":-2147483648,"screenHeight":-2147483648,"mouseClientX":-2147483648,)"
      R"("mouseClientY":-2147483648,"mouseScreenX":-2147483648,"mouseScreenY":-2147483648,)"
      R"("zoom":1.5000000000000000000000,"chrome":true,"addEmptyDirectory":true,"addEmptyFile":true,)"
      R"("debug":false,"useSignature":false,"largeModeCount":-1,"isGetFolderSize":false,"maxFileSize":0,)"
      R"("isWebsocket":true})"));
  // Hiding it answers the page session that waited for the drop.
  EXPECT_TRUE(Manager()->HideDropZone(wuser_, L"q1"));
  // The hide request carries the id of the drop zone it closes. The waiting page still gets its
  // failure under the original action, showDropZone, not hideDropZone.
  EXPECT_TRUE(WaitRequest(R"({"action":"hideDropZone","uuid":"q1"})"));
  ASSERT_TRUE(session->WaitCount(1));
  EXPECT_EQ(session->Texts(), std::vector<std::string>{Failure("q1", "showDropZone")});
}

TEST_F(PageRequestsTest, WaitingRequestsAreAnsweredOnce) {
  // A page session parked under k1, then replaced: the first gets its
  // failure, the second the answer.
  const auto first = boost::make_shared<RecordingPageSession>();
  const auto second = boost::make_shared<RecordingPageSession>();
  Manager()->AddWaitingSessionRequest(wuser_, L"k1", "getResumeListInfo", first);
  // Only parked HTTP requests count for this question; the k3 case further down shows it turning
  // true for one.
  EXPECT_FALSE(Manager()->ExistWaitingRequest(wuser_, L"k1")) << "sessions are not asked";
  Manager()->AddWaitingSessionRequest(wuser_, L"k1", "getResumeListInfo", second);
  // Read without waiting, since the replaced session must have its failure by the time the second
  // call returns.
  EXPECT_EQ(first->Texts(), std::vector<std::string>{Failure("k1", "getResumeListInfo")});
  EXPECT_TRUE(Manager()->ReplyWaitingRequest(wuser_, L"k1", "x"));
  EXPECT_EQ(second->Texts(),
            std::vector<std::string>{R"({"uuid":"k1","action":"getResumeListInfo","result":{"success":true,"value":"x"}})"});
  // The first reply took the entry out, so a second one finds nobody and reports false.
  EXPECT_FALSE(Manager()->ReplyWaitingRequest(wuser_, L"k1", "x"));
  EXPECT_EQ(first->Texts().size(), 1u);

  // Texts as values: counted in bytes, written unchanged on HTTP, escaped in
  // the session's JSON.
  const std::string value = "a%d\"\xc3\xa9";
  const auto third = boost::make_shared<RecordingPageSession>();
  Manager()->AddWaitingSessionRequest(wuser_, L"k2", "getResumeListInfo", third);
  EXPECT_TRUE(Manager()->ReplyWaitingRequest(wuser_, L"k2", value));
  EXPECT_EQ(third->Texts()[0],
            "{\"uuid\":\"k2\",\"action\":\"getResumeListInfo\",\"result\":{\"success\":true,\"value\":\"a%d\\\"\xc3\xa9\"}}");

  auto reply = Park([&](boost::shared_ptr<CTrayParkedRequest> request) {
    Manager()->AddWaitingHttpRequest(wuser_, L"k3", request);
    return true;
  });
  // The hand-over runs on a server thread, so the reply must wait until the request is really
  // parked. ExistWaitingRequest can tell, as this is an HTTP request.
  ASSERT_TRUE(WaitFor([&] { return Manager()->ExistWaitingRequest(wuser_, L"k3"); }, 5000));
  // Also parked under k3: an HTTP request takes precedence over a session.
  const auto fourth = boost::make_shared<RecordingPageSession>();
  Manager()->AddWaitingSessionRequest(wuser_, L"k3", "getResumeListInfo", fourth);
  // One reply serves one waiter: the HTTP request takes the value, and the session under the same
  // id stays parked until it is removed below.
  EXPECT_TRUE(Manager()->ReplyWaitingRequest(wuser_, L"k3", value));
  const std::string text = reply.get();
  EXPECT_NE(text.find("\r\nContent-Length: 6\r\n\r\n" + value), std::string::npos) << text;
  EXPECT_EQ(ReplyCount(text), 1u);
  EXPECT_FALSE(Manager()->ExistWaitingRequest(wuser_, L"k3"));
  // What still waits is answered as failed when it is removed.
  Manager()->RemoveWaitingRequest(wuser_, L"k3");
  Manager()->RemoveWaitingRequest(wuser_, L"absent");
  EXPECT_EQ(fourth->Texts(), std::vector<std::string>{Failure("k3", "getResumeListInfo")});

  // A parked request whose own bound ran out first takes no second reply.
  const auto late = boost::make_shared<RecordingHttpConnection>();
  Manager()->AddWaitingHttpRequest(wuser_, L"k4", late);
  // Wait returns false when its time runs out, and by then it has answered with a failure,
  // recorded as "500|" (status, then an empty body). The entry under k4 is still there, yet the
  // late reply must report false and add no text.
  EXPECT_FALSE(late->Wait(std::chrono::milliseconds(10)));
  EXPECT_FALSE(Manager()->ReplyWaitingRequest(wuser_, L"k4", "late"));
  EXPECT_EQ(late->Texts(), std::vector<std::string>{"500|"});
}

TEST_F(PageRequestsTest, WaitingRequestsOfOneAccountAreNoneOfAnothers) {
  // Two accounts park under the same id: neither replaces the other, and
  // each answer reaches its own account's request alone.
  const auto mine = boost::make_shared<RecordingPageSession>();
  const auto theirs = boost::make_shared<RecordingPageSession>();
  Manager()->AddWaitingSessionRequest(wuser_, L"same", "directoryDialog", mine);
  Manager()->AddWaitingSessionRequest(L"other-account", L"same", "directoryDialog", theirs);
  EXPECT_TRUE(mine->Texts().empty());
  EXPECT_TRUE(theirs->Texts().empty());
  EXPECT_TRUE(Manager()->ReplyWaitingRequest(L"other-account", L"same", "theirs"));
  EXPECT_TRUE(mine->Texts().empty());
  ASSERT_EQ(theirs->Texts().size(), 1u);
  EXPECT_NE(theirs->Texts()[0].find("theirs"), std::string::npos);
  // A tray's result for an account with nothing parked reaches nothing.
  EXPECT_FALSE(Manager()->ReplyTrayResult(L"third-account", L"same", "x"));
  // An empty account name is no wildcard here: it does not reach the request that wuser_ still has
  // parked under the same id.
  EXPECT_FALSE(Manager()->ReplyTrayResult(L"", L"same", "x"));
  EXPECT_TRUE(mine->Texts().empty());
  // The other account's entry is already answered and gone. Removing it again must not touch the
  // one with the same id under wuser_.
  Manager()->RemoveWaitingRequest(L"other-account", L"same");
  EXPECT_TRUE(mine->Texts().empty());
  EXPECT_TRUE(Manager()->ReplyWaitingRequest(wuser_, L"same", "mine"));
  ASSERT_EQ(mine->Texts().size(), 1u);
  EXPECT_NE(mine->Texts()[0].find("mine"), std::string::npos);
}

TEST_F(PageRequestsTest, OneShotAnswers) {
  // The payloads are JSON strings inside the script, so the escaped download path reaches the
  // caller as {"path":"/d"}.
  WriteScript(R"("actions":{"existDropZone":{"payload":"True"},
                 "getDownloadPath":{"payload":"{\"path\":\"/d\"}"},
                 "openFolder":{"payload":"true"}})");
  EXPECT_FALSE(Manager()->ExistDropZone(wuser_, L"e1")) << "only the exact text true counts";
  EXPECT_TRUE(WaitRequest(R"({"action":"existDropZone","uuid":"e1"})"));
  EXPECT_EQ(Manager()->GetDownloadPath(wuser_), L"{\"path\":\"/d\"}") << "returned unparsed";
  // The quotes in the folder name must be escaped in the request. Neither this request nor
  // getDownloadPath carries a uuid, unlike existDropZone.
  EXPECT_TRUE(Manager()->OpenFolder(wuser_, L"/home/p/\"q\""));
  EXPECT_TRUE(WaitRequest(R"({"action":"openFolder","folderPath":"/home/p/\"q\""})"));
  EXPECT_TRUE(WaitRequest(R"({"action":"getDownloadPath"})"));
}

TEST_F(PageRequestsTest, ResumeQuestionsGoUnderNewIds) {
  WriteScript(R"("actions":{"openAskResumeDialog":{"payload":"t1#resume"}})");
  const auto receiver = boost::make_shared<velo::test::RecordingResumeReceiver>();
  SetTrayResumeReceiver(receiver);
  // Both calls have identical arguments, so the two requests can differ only in the id made for
  // each.
  EXPECT_TRUE(Manager()->OpenAskResumeDialog(wuser_, "t1", L"/d/f.bin", L"f (1).bin", 1234, true, L"en", L"r"));
  EXPECT_TRUE(Manager()->OpenAskResumeDialog(wuser_, "t1", L"/d/f.bin", L"f (1).bin", 1234, true, L"en", L"r"));
  ASSERT_TRUE(receiver->WaitCount(2));
  // Cleared only after both answers were recorded, as an answer arriving later would no longer
  // reach this receiver.
  SetTrayResumeReceiver(nullptr);
  std::set<std::string> ids;
  for (const std::string& text : RequestTexts()) {
    if (text.find("openAskResumeDialog") == std::string::npos) continue;
    // The comparison text has an empty uuid. Adding 36, the length of a UUID in its usual text
    // form, gives the one size that fits.
    ASSERT_EQ(text.size(), std::string(R"({"action":"openAskResumeDialog","uuid":"","transferId":"t1","filePath":"/d/f.bin","autoFileName":"f (1).bin","fileSize":1234,"isResumeDownload":true,"language":"en","resource":"r"})").size() + 36) << text;
    ids.insert(text.substr(34, 36));
  }
  EXPECT_EQ(ids.size(), 2u);
  // The tray's payload "t1#resume" is split at the #: the transfer id before it, the choice after
  // it.
  EXPECT_EQ(receiver->Texts()[0], "t1|resume");
}

// The temporary folder is kept per user: each user's tray is asked once.
TEST_F(PageRequestsTest, TwoUsersGetTheirOwnTemporaryFolders) {
  // Two trays of this account, one for the user and one for the empty
  // name (any user); they report nothing, the ports are set here.
  WriteScript(R"("report":false,"actions":{"getTempDirectoryPath":{"payload":"/tmp/one"}})");
  ASSERT_NE(StartTray(TrayArgs(user_)), 0);
  // The script is rewritten only after the first tray has started, and the start events come in a
  // known order. So starts[0] belongs to "/tmp/one" and starts[1] to "/tmp/two".
  ASSERT_TRUE(WaitEvents("start", 1));
  WriteScript(R"("report":false,"actions":{"getTempDirectoryPath":{"payload":"/tmp/two"}})");
  ASSERT_NE(StartTray(TrayArgs(user_)), 0);
  ASSERT_TRUE(WaitEvents("start", 2));
  const auto starts = Events("start");
  Manager()->SetTrayPortNumber(wuser_, starts[0].port);
  Manager()->SetTrayPortNumber(L"", starts[1].port);

  EXPECT_EQ(Manager()->GetTempDirectoryPath(wuser_), L"/tmp/one");
  EXPECT_EQ(Manager()->GetTempDirectoryPath(L""), L"/tmp/two");
  // Asked again after the other user's call, to show that the folder kept for the empty name did
  // not overwrite this one.
  EXPECT_EQ(Manager()->GetTempDirectoryPath(wuser_), L"/tmp/one");
  size_t asked = 0;
  // The comparison is evaluated before the addition, so each matching text adds 1. Three calls
  // were made above, but only two may have reached a tray.
  for (const std::string& text : RequestTexts()) asked += text == kTempDirectoryPathRequest;
  EXPECT_EQ(asked, 2u);
}

}  // namespace
