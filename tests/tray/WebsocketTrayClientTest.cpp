// The tray link against the real velotray stand-in over real TLS WebSockets
// on 127.0.0.1: the tray manager launches it, the local HTTP server takes its
// port report, and the client talks to it.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <set>
#include <thread>

#include "common/CryptoHelper.h"
#include "platform/ProcessControl.h"
#include "service/VelosvcConfig.h"
#include "tests/tray/TrayFixture.h"
#include "tests/tray/TrayRecorders.h"
#include "tray/VelotrayManager.h"
#include "tray/WebsocketTrayClient.h"
#include "tray/WebsocketTrayClientSession.h"

namespace fs = std::filesystem;
namespace vp = velo::platform;
using velo::test::RecordingForwarder;
using velo::test::RecordingPageSession;
using velo::test::TrayLogLine;
using velo::test::WaitFor;

namespace {

// The tests drive the one CWebsocketTrayClient of the process against a real tray process and
// judge it from three sides: what the client returns, what the recording pages or forwarder
// received, and what the tray noted in its own event log. Session requests share one long-lived
// connection and are matched by uuid, while SendAndWait, its wide form and FetchBinary each wait
// for a single answer. A script, where a test needs one, is written before the first call that
// launches the tray. Client, manager, config and the TrayClientStopping flag are process-wide, so
// the order of steps inside a test matters.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string SessionRequest(const std::string& action, const std::string& uuid) {
  return "{\"action\":\"" + action + "\",\"uuid\":\"" + uuid + "\"}";
}

class WebsocketTrayClientTest : public velo::test::TrayLinkFixture {
 protected:
  WebsocketTrayClientTest() : TrayLinkFixture(5000) {}
  void SetUp() override {
    TrayLinkFixture::SetUp();
    // The config is a singleton, so each test puts the key into a known state first; a key left by
    // an earlier test could otherwise go out with this one's connect.
    SetVerifyKey("");
  }
  void TearDown() override {
    // Unhooked before the base tears down, so that no later tray answer is handed to a forwarder
    // belonging to a finished test.
    SetTrayDispatchForwarder(nullptr);
    TrayLinkFixture::TearDown();
  }

  static boost::shared_ptr<CWebsocketTrayClient> Client() { return CWebsocketTrayClient::GetInstance(); }
  static void SetVerifyKey(const std::string& key) {
    const auto config = CVelosvcConfig::GetInstance();
    // The key is shared with the client's threads, so the write takes the mutex exclusively; a
    // shared lock would let a reader see a half-changed string.
    boost::unique_lock<boost::shared_mutex> lock(config->verifyKeyMutex);
    config->verifyKey = key;
  }
  // The requests the trays received with exactly this text.
  std::vector<TrayLogLine> Requests(const std::string& text) const {
    // Texts are compared byte for byte: a request with the same members in another order, or one
    // more blank, does not count.
    std::vector<TrayLogLine> found;
    for (TrayLogLine& line : Events("request"))
      if (line.text == text) found.push_back(std::move(line));
    return found;
  }
  // Connects and waits for the verify key's exchange to have reached a
  // tray `starts` times in all.
  void ConnectOpen(size_t exchanges = 1) {
    Client()->Connect(wuser_);
    // A failed ASSERT here leaves only this helper, not the calling test, which goes on with its
    // next line.
    ASSERT_TRUE(Client()->IsOpen(wuser_));
    ASSERT_TRUE(WaitFor([&] { return Requests(VerifyKey()).size() >= exchanges; }, 5000));
  }
  std::string VerifyKey() const {
    // The key is put in as it is, without JSON escaping, so test keys must not hold quotes or
    // backslashes. The text is built anew at each call and follows a key set in between.
    return "{\"action\":\"getVerifyKey\",\"verifyKey\":\"" + CVelosvcConfig::GetInstance()->GetRuntimeString() +
           "\"}";
  }
};

TEST_F(WebsocketTrayClientTest, ConnectOpensOneSessionAndHandsOverTheVerifyKey) {
  // Set before connecting, because opening the session is what sends the key to the tray.
  SetVerifyKey("key-7f1c");
  ConnectOpen();
  ASSERT_EQ(Events("start").size(), 1u);
  const int port = Events("start")[0].port;
  EXPECT_EQ(Client()->GetPort(wuser_), port);
  // The key went on a connection of its own, not on the session.
  const std::vector<TrayLogLine> keys = Requests("{\"action\":\"getVerifyKey\",\"verifyKey\":\"key-7f1c\"}");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(ServiceLogs().find("key-7f1c"), std::string::npos) << "the verify key is never logged";

  // Open and on the same port: nothing happens.
  const size_t before = Log().size();
  Client()->Connect(wuser_);
  EXPECT_TRUE(Client()->IsOpen(wuser_));
  EXPECT_EQ(Log().size(), before);

  // A tray restarted on a new port (its report changes the manager's table)
  // replaces the session; the old tray sees the close.
  const pid_t second = StartTray(TrayArgs(user_));
  // Started by the test itself and not through the client. The first tray is not ended and keeps
  // its port, so the second one has to report a different port.
  ASSERT_NE(second, 0);
  ASSERT_TRUE(WaitEvents("start", 2));
  const int newPort = Events("start")[1].port;
  // The manager's table must hold the new port before the next Connect. With the old port still
  // there, Connect would find its session open on the same port and do nothing, as shown above.
  ASSERT_TRUE(WaitFor([&] { return CVelotrayManager::GetInstance()->GetTrayPort(true, wuser_) == newPort; },
                      10000));
  // The count runs over the whole test: one exchange with the first tray plus one with the second.
  // Waiting for 1 would be met at once by the old record.
  ConnectOpen(2);
  EXPECT_EQ(Client()->GetPort(wuser_), newPort);
  EXPECT_NE(newPort, port);
}

TEST_F(WebsocketTrayClientTest, SessionAnswersReachTheirPageSessions) {
  // showDropZone is left out on purpose of the table: an action without an entry is answered
  // "true", which is what the first case relies on.
  WriteScript(R"("actions":{"getDownloadPath":{"payload":"/home/x/Downloads"},
                 "addLocalFiles":{"payload":"/a/b.txt"},
                 "hideDropZone":{"payload":"false"}})");
  // The reply's shape depends on the action. A plain "true" or "false" becomes the success flag
  // alone, a download path is wrapped as value.path, and the added file's path is the value
  // itself. For u1 the payload /home/x/Downloads ends up as {"path":"/home/x/Downloads"}.
  struct Case {
    std::string action, reply;
  } cases[] = {
      {"showDropZone", R"({"uuid":"u0","action":"showDropZone","result":{"success":true}})"},
      {"getDownloadPath",
       R"({"uuid":"u1","action":"getDownloadPath","result":{"success":true,"value":{"path":"/home/x/Downloads"}}})"},
      {"addLocalFiles", R"({"uuid":"u2","action":"addLocalFiles","result":{"success":true,"value":"/a/b.txt"}})"},
      {"hideDropZone", R"({"uuid":"u3","action":"hideDropZone","result":{"success":false}})"},
  };
  std::vector<boost::shared_ptr<RecordingPageSession>> pages;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string uuid = "u" + std::to_string(i);
    pages.push_back(boost::make_shared<RecordingPageSession>());
    // All four requests go out before any answer is checked, so several pages can be waiting on
    // the one session and only the uuid tells their answers apart.
    ASSERT_TRUE(Client()->SendSessionRequest(wuser_, Wide(uuid), cases[i].action, pages.back(),
                                             SessionRequest(cases[i].action, uuid)));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(pages[i]->WaitCount(1)) << cases[i].action;
    EXPECT_EQ(pages[i]->Texts(), std::vector<std::string>{cases[i].reply});
  }
  // Notices are written and nothing is recorded; empty ones send nothing.
  EXPECT_TRUE(Client()->SendNotice(wuser_, "{\"action\":\"notice\"}"));
  EXPECT_TRUE(Client()->SendNotice(wuser_, ""));
  EXPECT_TRUE(WaitFor([&] { return Requests("{\"action\":\"notice\"}").size() == 1; }, 5000));
}

TEST_F(WebsocketTrayClientTest, AKilledTrayFailsItsWaitersOnceAndTheNextSendRelaunchesIt) {
  // The silent action keeps w1 unanswered, so the page is still waiting when its tray dies.
  WriteScript(R"("actions":{"showDropZone":{"silent":true}})");
  const auto page = boost::make_shared<RecordingPageSession>();
  ASSERT_TRUE(Client()->SendSessionRequest(wuser_, L"w1", "showDropZone", page,
                                           SessionRequest("showDropZone", "w1")));
  // The kill must come after the tray has the request; an earlier one would test a failed send
  // instead of a lost answer.
  ASSERT_TRUE(WaitFor([&] { return Requests(SessionRequest("showDropZone", "w1")).size() == 1; }, 5000));
  ASSERT_EQ(Events("start").size(), 1u);
  const pid_t first = Events("start")[0].pid;
  // SIGKILL cannot be caught, so the tray gets no chance to answer or to close the WebSocket
  // properly. The client has to notice the dropped connection by itself.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(page->WaitCount(1));
  EXPECT_EQ(page->Texts(),
            std::vector<std::string>{R"({"uuid":"w1","action":"showDropZone","result":{"success":false}})"});
  // Waits until the dead session is given up, so the next send cannot be written to it and has to
  // bring up a new tray.
  ASSERT_TRUE(WaitFor([&] { return !Client()->IsOpen(wuser_); }, 5000));

  const auto next = boost::make_shared<RecordingPageSession>();
  // The relaunched tray has the same script, so this asks for an action that is not silenced there
  // and gets the plain "true".
  ASSERT_TRUE(Client()->SendSessionRequest(wuser_, L"w2", "existDropZone", next,
                                           SessionRequest("existDropZone", "w2")));
  ASSERT_TRUE(next->WaitCount(1));
  EXPECT_EQ(next->Texts()[0], R"({"uuid":"w2","action":"existDropZone","result":{"success":true}})");
  ASSERT_EQ(Events("start").size(), 2u);
  EXPECT_NE(Events("start")[1].pid, first);
  EXPECT_EQ(page->Texts().size(), 1u) << "one failure per waiter";
}

TEST_F(WebsocketTrayClientTest, OneShotExchanges) {
  // 20 MiB of bytes that are not text.
  const fs::path image = data_ / "image.bin";
  std::string bytes(20 << 20, '\0');
  uint64_t state = 7;
  // The size, 20 * 1048576 = 20971520 bytes, is a multiple of 8, so the last 8-byte copy ends
  // exactly at the end of the string. The generator wraps around in 64 bits and starts from a
  // fixed value, which gives the same bytes in every run.
  for (size_t i = 0; i < bytes.size(); i += 8) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    std::memcpy(&bytes[i], &state, 8);
  }
  velo::test::WriteFile(image, bytes);
  WriteScript(R"("actions":{"image":{"file":")" + image.string() + R"(","binary":true},
                 "silentOne":{"silent":true},
                 "version":{"payload":"{\"value\":\"2.1\"}"}})");

  std::string answer;
  EXPECT_TRUE(Client()->SendAndWait(wuser_, "{\"action\":\"existFile\"}", answer));
  EXPECT_EQ(answer, "true");
  // Filled beforehand to show that an answer replaces the old content and is not appended to it.
  std::wstring wide = L"left over";
  EXPECT_TRUE(Client()->SendWideAndWaitWide(wuser_, L"{\"action\":\"version\"}", wide));
  EXPECT_EQ(wide, L"{\"value\":\"2.1\"}");
  // The second exchange with the same tray resumes the first one's TLS
  // session instead of a full handshake.
  const auto existFile = Requests("{\"action\":\"existFile\"}");
  const auto version = Requests("{\"action\":\"version\"}");
  ASSERT_EQ(existFile.size(), 1u);
  ASSERT_EQ(version.size(), 1u);
  EXPECT_TRUE(version[0].resumed);

  // The tray reads the file before it answers; under the sanitizers that
  // takes a while.
  CVelosvcConfig::GetInstance()->trayExchangeTimeoutMs = 30000;
  boost::beast::flat_buffer buffer;
  EXPECT_TRUE(Client()->FetchBinary(wuser_, "{\"action\":\"image\"}", buffer));
  ASSERT_EQ(buffer.size(), bytes.size());
  // A flat_buffer keeps its content in one contiguous block, so one pointer reaches all of the
  // bytes.
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), static_cast<const char*>(buffer.data().data())));
  std::string tooLarge;
  // The very answer that FetchBinary has just taken is refused here, so a caller that expects a
  // large file has to use FetchBinary.
  EXPECT_FALSE(Client()->SendAndWait(wuser_, "{\"action\":\"image\"}", tooLarge));

  CVelosvcConfig::GetInstance()->trayExchangeTimeoutMs = 1500;
  const auto begin = std::chrono::steady_clock::now();
  std::string silent;
  EXPECT_FALSE(Client()->SendAndWait(wuser_, "{\"action\":\"silentOne\"}", silent));
  const auto waited = std::chrono::steady_clock::now() - begin;
  // The lower bound leaves 100 ms for differences between timers. The upper one is generous for
  // slow machines, yet below the 30 s set earlier, so a client still using the old timeout would
  // fail.
  EXPECT_GE(waited, std::chrono::milliseconds(1400));
  EXPECT_LT(waited, std::chrono::seconds(15));

  // Nothing listens at the recorded port any more: the exchange fails and
  // the wide answer is emptied.
  for (const TrayLogLine& start : Events("start")) ::kill(start.pid, SIGKILL);
  // kill returns before the process is gone; only after its end is the listening socket surely
  // closed.
  for (const TrayLogLine& start : Events("start")) vp::WaitProcessEnd(start.pid, 2000);
  CVelotrayManager::GetInstance()->RemoveTrayPort(wuser_);
  TrayClientStopping = true;  // no relaunch
  // The variable still holds the version answer from above, so finding it empty proves that the
  // failing call cleared it.
  EXPECT_FALSE(Client()->SendWideAndWaitWide(wuser_, L"{\"action\":\"version\"}", wide));
  EXPECT_EQ(wide, L"");
}

TEST_F(WebsocketTrayClientTest, SearchResultsReachTheForwarderEncryptedAndStayOutOfTheLog) {
  CryptoPP::RSA::PrivateKey privateKey;
  const auto forwarder = velo::test::RegisterKeyedForwarder(&privateKey);
  ASSERT_TRUE(forwarder);
  // On the session this arrives as s1#finish#data. The uuid picks the request, finish marks the
  // last result, and only the data part is expected in the encrypted message.
  WriteScript(R"("actions":{"fileSearchV1":{"payload":"finish#data"}})");
  ASSERT_TRUE(Client()->SendServiceRequest(wuser_, L"s1", L"fileSearchV1",
                                           L"{\"action\":\"fileSearchV1\",\"uuid\":\"s1\"}"));
  ASSERT_TRUE(forwarder->written.WaitCount(1));
  EXPECT_EQ(velo::test::DecryptForwarded(forwarder->written.Texts()[0], "s1", privateKey), "data");
  // After a finish the request is also taken off the forwarder, since no further results will
  // follow.
  EXPECT_TRUE(forwarder->removed.WaitCount(1));
  const std::string logs = ServiceLogs();
  // The 11 bytes are those of finish#data (6 + 1 + 4); the leading s1# is not counted.
  EXPECT_NE(logs.find("tray answer s1 fileSearchV1 (11 bytes) forwarded"), std::string::npos) << logs;
  // Looks for the content with its separator and, below, in JSON quotes; the bare word could turn
  // up in unrelated log text.
  EXPECT_EQ(logs.find("#data"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("\"data\""), std::string::npos) << logs;
}

TEST_F(WebsocketTrayClientTest, EightThreadsSendWhileTheSessionReads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  WriteScript(R"("default":{"payloads":["true"]})");
  Client()->Connect(wuser_);
  ASSERT_TRUE(Client()->IsOpen(wuser_));
  // Sized and filled before the threads start, so the vector does not change while they use it and
  // each thread touches only its own elements.
  std::vector<boost::shared_ptr<RecordingPageSession>> pages(kThreads * kEach);
  for (auto& page : pages) page = boost::make_shared<RecordingPageSession>();
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Gives every request its own number: thread 3 at i = 4 takes 3 * 25 + 4 = 79. The ranges
        // do not overlap and together cover 0 to 199.
        const int n = t * kEach + i;
        const std::string uuid = "t" + std::to_string(n);
        if (Client()->SendSessionRequest(wuser_, Wide(uuid), "showDropZone", pages[n],
                                         SessionRequest("showDropZone", uuid)))
          ++written;
        // Each thread's page waits for its answer before the thread sends
        // the next: the eight stay within the pages one account may keep
        // waiting for its tray.
        pages[n]->WaitCount(1);
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(written, kThreads * kEach);
  for (int n = 0; n < kThreads * kEach; ++n) {
    ASSERT_TRUE(pages[n]->WaitCount(1)) << n;
    // Comparing the whole list catches a lost, doubled or misrouted answer, since each page must
    // hold exactly one reply with its own uuid.
    EXPECT_EQ(pages[n]->Texts(), std::vector<std::string>{"{\"uuid\":\"t" + std::to_string(n) +
                                                          "\",\"action\":\"showDropZone\",\"result\":{"
                                                          "\"success\":true}}"});
  }
}

TEST_F(WebsocketTrayClientTest, StopEndsTheSessionsAndAContinueConnectsAgain) {
  ConnectOpen();
  // Raised before Stop, so that nothing can open a new session while the old ones are being ended.
  TrayClientStopping = true;
  Client()->Stop();
  EXPECT_FALSE(Client()->IsOpen(wuser_));
  EXPECT_EQ(Client()->GetSession(wuser_), nullptr);
  EXPECT_NE(Client()->GetPort(wuser_), 0) << "the recorded port stays";
  Client()->Connect(wuser_);
  EXPECT_FALSE(Client()->IsOpen(wuser_)) << "no link while stopping";
  TrayClientStopping = false;
  // The tray has outlived the stop, so its record already holds one key exchange and the new
  // session adds the second.
  ConnectOpen(2);
  EXPECT_EQ(Events("start").size(), 1u) << "the same tray";
}

// The tray manager's release asks every known tray to end.
TEST_F(WebsocketTrayClientTest, ReleasingTheTrayManagerTerminatesTheTray) {
  ConnectOpen();
  const pid_t tray = Events("start")[0].pid;
  CVelotrayManager::ReleaseInstance();
  // Checked without waiting: the terminate request must already be in the tray's record when
  // ReleaseInstance returns.
  EXPECT_EQ(Requests("{\"action\":\"terminate\"}").size(), 1u);
  EXPECT_TRUE(WaitEvents("terminate", 1));
  EXPECT_TRUE(vp::WaitProcessEnd(tray, 5000));
  // Port 0: nothing is sent.
  EXPECT_FALSE(CVelotrayManager::GetInstance()->TerminateTray(wuser_, 0));
  EXPECT_EQ(Requests("{\"action\":\"terminate\"}").size(), 1u);
}

}  // namespace
