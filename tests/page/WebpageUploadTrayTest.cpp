// Page uploads the user's tray program runs, as a page and the tray see
// them through "/webpage" and "/trayTransferResult" with the velotray
// stand-in: the hand-over and its refusal, the tray's state answers, the
// completion and the erase hand-shake, a paused upload started again,
// later batches of files going to the tray, and a file only the asking
// account cannot read going there too.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/StringConvert.h"
#include "common/VeloLog.h"
#include "page/upload/WebpageUploadTransferThread.h"
#include "platform/FileAccount.h"
#include "platform/ProcessControl.h"
#include "server/ReplyTexts.h"
#include "service/VelosvcConfig.h"
#include "tests/page/ActivateTestSupport.h"
#include "tests/server/MemoryConnection.h"
#include "tests/server/RawHttpClient.h"
#include "tests/support/TrayHeldConnection.h"
#include "tests/tray/TrayFixture.h"
#include "transfer/model/WebpageTransferInfo.h"
#include "tray/VelotrayManager.h"
#include "tray/WebsocketTrayClient.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velo::test::JsonQuote;
using velo::test::kTrayFixturePageOrigin;
using velo::test::RawHttpClient;
using velo::test::WaitUntil;

namespace {

// The tray's exchanges are bounded far above a loaded machine's delays:
// no test here waits on a silent tray.
constexpr int kExchangeMs = 20000;

const std::string kTransferring = R"({"transferState":"Transferring"})";
const std::string kComplete = R"({"transferState":"Complete"})";
const std::string kPause = R"({"transferState":"Pause"})";

class WebpageUploadTray : public velo::test::TrayLinkFixture {
 protected:
  WebpageUploadTray() : TrayLinkFixture(kExchangeMs) {}
  void SetUp() override {
    env_ = std::make_unique<velo::test::ActivateEnvironment>();
    TrayLinkFixture::SetUp();
    // Never written: only the stand-in claims to see it.
    hidden_ = root_.path() / "only-the-tray-sees-this.bin";
  }
  void TearDown() override {
    TrayLinkFixture::TearDown();
    env_.reset();
    // The jobs are gone: the tray link's session threads, some made by a
    // job on its way out, end here rather than unjoined at the process's exit.
    CWebsocketTrayClient::GetInstance()->Stop();
  }

  static std::string Ask(const std::string& action, const std::string& param) {
    return RawHttpClient(httpPort_).Exchange(velo::test::PageActionPost(action, param, kTrayFixturePageOrigin));
  }
  static std::string Reply(const std::string& body) { return SuccessReplyText(kTrayFixturePageOrigin, body); }
  static std::string Failure() { return FailureReplyText(kTrayFixturePageOrigin); }
  std::string UploadParam(const std::string& id, const std::string& files) const {
    return R"({"action":"upload","transferID":)" + JsonQuote(id) + R"(,"controlID":"ctl-)" + id +
           R"(","transferServer":)" + JsonQuote(server_.server->url()) + R"(,"files":)" + files + "}";
  }
  std::string HiddenUpload(const std::string& id) const {
    return UploadParam(id, R"([{"filePath":)" + JsonQuote(hidden_.string()) + "}]");
  }
  static std::string State(const std::string& id) {
    return Ask("uploadState", R"({"action":"uploadState","transferID":)" + JsonQuote(id) + "}");
  }

  // A tray's post to "/trayTransferResult" (no page headers); its reply.
  static std::string TrayResult(const std::string& action, const std::string& id) {
    const std::string body = velo::test::FormBody(
        {{"_action", action}, {"_transferType", "3"}, {"_transferId", id}, {"_param", "{}"}});
    return velo::test::TrayHeldExchange(httpPort_,
        "POST /trayTransferResult HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Type: multipart/form-data; boundary=B0undary\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  // A scripted "uploadState" answer of the tray: its number and the text
  // the page is to get.
  static std::string TrayState(int number, const std::string& pageText) {
    return R"({"payload":)" +
           JsonQuote(R"({"webpageTransferState":)" + std::to_string(number) + R"(,"transferStateString":)" +
                     JsonQuote(pageText) + "}") +
           "}";
  }
  // The stand-in sees every path; it takes the hand-over or not.
  void Script(bool takes, const std::string& more = "") {
    WriteScript(R"("actions":{"existFile":{"payload":"{\"value\":true}"},"transferStart":{"payload":")" +
                std::string(takes ? "true" : "false") + R"("})" + (more.empty() ? "" : "," + more) + "}");
  }

  // The requests of one action the stand-in received (for the id, when
  // one is given).
  std::vector<std::string> Requests(const std::string& action, const std::string& id) const {
    std::vector<std::string> found;
    for (const std::string& text : RequestTexts())
      if (text.find(R"("action":")" + action + "\"") != std::string::npos &&
          (id.empty() || text.find(R"("transferId":)" + JsonQuote(id)) != std::string::npos))
        found.push_back(text);
    return found;
  }
  bool WaitRequests(const std::string& action, const std::string& id, size_t count) const {
    return WaitUntil([&] { return Requests(action, id).size() >= count; }, 60s);
  }

  // The upload's thread once the tray took it.
  boost::shared_ptr<CWebpageUploadTransferThread> HandedOver(const std::string& id, size_t starts = 1) {
    if (!WaitRequests("transferStart", id, starts)) return {};
    const auto thread = env_->manager->FindWebpageUploadThread(id);
    return thread && thread->trayTransfer ? thread : nullptr;
  }

  std::unique_ptr<velo::test::ActivateEnvironment> env_;
  velo::test::ServerUnderTest server_{velo::test::VerifyingServer()};
  fs::path hidden_;
};

TEST_F(WebpageUploadTray, TheTrayRunsTheUploadAndTheThreadLeavesOnceTheFinalStateWasAnswered) {
  Script(true, R"("uploadState":[)" + TrayState(1, kTransferring) + "," + TrayState(2, kComplete) + "]");
  ASSERT_EQ(Ask("upload", HiddenUpload("t-1")), Reply(R"({"value":true})"));
  const auto thread = HandedOver("t-1");
  ASSERT_TRUE(thread);
  EXPECT_FALSE(thread->GetManager()) << "no job manager runs here";
  EXPECT_TRUE(thread->IsRunning()) << "the tray took it";

  EXPECT_EQ(State("t-1"), Reply(kTransferring));
  EXPECT_EQ(TrayResult("resultCompleted", "t-1"), SuccessReplyText("", ""));
  EXPECT_EQ(thread->GetWebpageTransferState(), CWebpageUploadTransferThread::kComplete);
  EXPECT_EQ(TrayResult("eraseTransferThread", "t-1"), SuccessReplyText("", ""));
  ASSERT_TRUE(env_->Drain());
  EXPECT_TRUE(env_->manager->HasWebpageUploadThread("t-1")) << "the page has not read the final state";

  EXPECT_EQ(State("t-1"), Reply(kComplete));
  EXPECT_FALSE(env_->manager->HasWebpageUploadThread("t-1"));
}

TEST_F(WebpageUploadTray, ARefusedHandOverReadsErrorAndTheThreadGoes) {
  Script(false);
  ASSERT_EQ(Ask("upload", HiddenUpload("r-1")), Reply(R"({"value":true})"));
  ASSERT_TRUE(WaitRequests("transferStart", "r-1", 1));
  const auto thread = env_->manager->FindWebpageUploadThread("r-1");
  ASSERT_TRUE(thread);
  ASSERT_TRUE(WaitUntil([&] { return !thread->IsRunning(); }, 60s));
  EXPECT_FALSE(thread->trayTransfer);
  EXPECT_FALSE(thread->GetManager());
  ASSERT_TRUE(env_->Drain());

  const std::string answer = State("r-1");
  EXPECT_NE(answer.find(R"("transferState":"Error")"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("resourceID":"transferPreparation")"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("customError":"The tray program did not take the transfer.")"), std::string::npos)
      << answer;
  EXPECT_FALSE(env_->manager->HasWebpageUploadThread("r-1")) << "it asked to be erased";
}

// A tray upload in Pause no longer runs, and the page's next "upload" of
// the same id hands the same thread to the tray again: whether the page
// asked for the pause or the tray paused by itself (which only its state
// answer tells; no pause was asked for here).
TEST_F(WebpageUploadTray, APausedTrayUploadStartsAgainOnTheNextUpload) {
  Script(true, R"("uploadState":)" + TrayState(4, kPause));
  const struct {
    const char* id;
    bool pageAsks;
  } cases[] = {{"p-page", true}, {"p-tray", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_EQ(Ask("upload", HiddenUpload(c.id)), Reply(R"({"value":true})"));
    const auto thread = HandedOver(c.id);
    ASSERT_TRUE(thread);
    if (c.pageAsks) {
      EXPECT_EQ(Ask("uploadPause", R"({"action":"uploadPause","transferID":)" + JsonQuote(c.id) + "}"),
                Reply(R"({"value":true,"hasTransferID":"true"})"));
      ASSERT_TRUE(WaitRequests("transferPause", c.id, 1)) << "the pause goes to the tray";
    }
    EXPECT_TRUE(thread->IsRunning()) << "until the tray reports the pause";
    EXPECT_EQ(State(c.id), Reply(kPause));
    EXPECT_FALSE(thread->IsRunning());
    EXPECT_EQ(thread->GetWebpageTransferState(), CWebpageUploadTransferThread::kPause);

    ASSERT_EQ(Ask("upload", HiddenUpload(c.id)), Reply(R"({"value":true})"));
    ASSERT_TRUE(HandedOver(c.id, 2)) << "handed over again";
    EXPECT_EQ(env_->manager->FindWebpageUploadThread(c.id), thread) << "the same thread";
    EXPECT_TRUE(WaitUntil([&] { return thread->IsRunning(); }, 60s));
    EXPECT_EQ(Requests("transferPause", c.id).size(), c.pageAsks ? 1u : 0u);
  }
}

// One page's tray answers its state late (as a slow or stuck tray of
// another user would); meanwhile another page's state answer, a new page
// start and its state do not wait for that exchange.
TEST_F(WebpageUploadTray, AStateAnswerWaitsForNoOtherPagesTrayExchange) {
  constexpr int kTrayDelayMs = 8000;
  Script(true, R"("uploadState":{"payload":)" +
                   JsonQuote(R"({"webpageTransferState":1,"transferStateString":)" + JsonQuote(kTransferring) + "}") +
                   R"(,"delayMs":)" + std::to_string(kTrayDelayMs) + "}");
  ASSERT_EQ(Ask("upload", HiddenUpload("slow-tray")), Reply(R"({"value":true})"));
  ASSERT_TRUE(HandedOver("slow-tray"));
  // A page upload the service runs itself: its file is readable here.
  const fs::path readable = root_.path() / "readable.bin";
  velo::test::WriteFile(readable, std::string(64 * 1024, 'r'));
  const std::string here = UploadParam("here", R"([{"filePath":)" + JsonQuote(readable.string()) + "}]");
  ASSERT_EQ(Ask("upload", here), Reply(R"({"value":true})"));
  ASSERT_TRUE(WaitUntil([&] { return env_->manager->HasWebpageUploadThread("here"); }, 60s));

  std::string slowAnswer;
  std::thread slowPoll([&] { slowAnswer = State("slow-tray"); });
  // The slow exchange is under way once the tray has the question.
  ASSERT_TRUE(WaitRequests("uploadState", "slow-tray", 1));
  // Well under the tray's delay, with room for a loaded machine: waiting
  // for the slow exchange would take the whole delay.
  constexpr std::chrono::milliseconds kQuick(kTrayDelayMs / 3);
  const auto quick = [&](const std::function<bool()>& step) {
    const auto start = std::chrono::steady_clock::now();
    const bool done = step();
    return done && std::chrono::steady_clock::now() - start < kQuick;
  };
  EXPECT_TRUE(quick([&] { return State("here").find("transferState") != std::string::npos; }));
  const fs::path other = root_.path() / "other.bin";
  velo::test::WriteFile(other, std::string(1024, 'o'));
  EXPECT_TRUE(quick([&] {
    return Ask("upload", UploadParam("started-meanwhile", R"([{"filePath":)" + JsonQuote(other.string()) + "}]")) ==
               Reply(R"({"value":true})") &&
           WaitUntil([&] { return env_->manager->HasWebpageUploadThread("started-meanwhile"); }, kQuick);
  }));
  EXPECT_TRUE(quick([&] { return State("started-meanwhile").find("transferState") != std::string::npos; }));
  slowPoll.join();
  EXPECT_EQ(slowAnswer, Reply(kTransferring));
}

// The source check looks with the rights of the account that asked: a file
// the service itself could read but that account may not (root's own, mode
// 0600) goes to the user's tray, as a file the service cannot see does.
TEST_F(WebpageUploadTray, AFileTheAskingAccountMayNotReadGoesToTheTray) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's rights are taken by root only";
  Script(true);
  const fs::path secret = root_.path() / "root-only.bin";
  velo::test::WriteFile(secret, "root's own");
  fs::permissions(secret, fs::perms(0600));
  const std::string id = "not-its-own";
  auto info = boost::make_shared<CWebpageTransferInfo>(id);
  info->requestParams = Utf8ToWide(UploadParam(id, R"([{"filePath":)" + JsonQuote(secret.string()) + "}]"));
  info->SetOrigin(kTrayFixturePageOrigin);
  info->SetUserName(wuser_);
  info->requester = velo::platform::FileAccount::User(65534, 65534, {});
  ASSERT_TRUE(info->ParseWebpageRequest());
  env_->manager->PushWebpageUpload(info);
  ASSERT_TRUE(HandedOver(id));
  bool asked = false;
  for (const std::string& text : Requests("existFile", ""))
    asked = asked || text.find(secret.string()) != std::string::npos;
  EXPECT_TRUE(asked) << "the tray was asked for the file";
}

TEST_F(WebpageUploadTray, LaterBatchesGoToTheTrayAndAnswerItsResult) {
  Script(true, R"("addMakeFilesInfo":{"payload":"true"})");
  ASSERT_EQ(Ask("upload", HiddenUpload("a-1")), Reply(R"({"value":true})"));
  ASSERT_TRUE(HandedOver("a-1"));
  const std::string batch = R"({"action":"addUploadFiles","transferID":"a-1","files":[{"filePath":"/x/more.bin"}],)"
                            R"("lastFiles":true})";
  EXPECT_EQ(Ask("addUploadFiles", batch), Reply(R"({"value":true})"));
  const auto sent = Requests("addMakeFilesInfo", "a-1");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("more.bin"), std::string::npos) << sent[0];
}

TEST_F(WebpageUploadTray, ABatchTheTrayRefusesAnswersFalse) {
  Script(true, R"("addMakeFilesInfo":{"payload":"false"})");
  ASSERT_EQ(Ask("upload", HiddenUpload("a-2")), Reply(R"({"value":true})"));
  ASSERT_TRUE(HandedOver("a-2"));
  EXPECT_EQ(Ask("addUploadFiles", R"({"action":"addUploadFiles","transferID":"a-2","files":[],"lastFiles":true})"),
            Reply(R"({"value":false})"));
  EXPECT_EQ(Requests("addMakeFilesInfo", "a-2").size(), 1u);
}

// A page's "files" element that is a text is its path; any other element
// that is no object names no file, so the tray is not asked for it.
TEST_F(WebpageUploadTray, TextElementsArePathsAndOtherNonObjectsAreSkipped) {
  Script(true);
  const struct {
    const char* id;
    std::string files;
    bool tray;
  } cases[] = {
      {"e-object", R"([{"filePath":)" + JsonQuote(hidden_.string()) + "}]", true},
      {"e-text", "[" + JsonQuote(hidden_.string()) + "]", true},
      {"e-number", "[7]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The source check asks the tray about a path; no transfer id goes with it.
    const size_t asked = Requests("existFile", "").size();
    ASSERT_EQ(Ask("upload", UploadParam(c.id, c.files)), Reply(R"({"value":true})"));
    if (c.tray) {
      EXPECT_TRUE(HandedOver(c.id));
      continue;
    }
    // Past the source check: the job ran here or already ended.
    const auto thread = env_->manager->FindWebpageUploadThread(c.id);
    if (thread) {
      EXPECT_TRUE(WaitUntil([&] { return !thread->IsRunning() || thread->GetManager(); }, 60s));
    }
    EXPECT_EQ(Requests("existFile", "").size(), asked);
    EXPECT_TRUE(Requests("transferStart", c.id).empty());
    if (thread) {
      EXPECT_FALSE(thread->trayTransfer);
    }
  }
}

// The user's tray program dies and another one starts: the new tray knows
// no such upload (state 6) and nothing will ever end it there. The job is
// taken out (the page's question fails), and the page's next "upload" of
// the id is a new job: here its file can now be read by the service, which
// runs it to "Complete" and the server holds the same bytes.
TEST_F(WebpageUploadTray, AnUploadTheReplacingTrayDoesNotKnowEndsAndTheNextUploadCompletes) {
  Script(true, R"("uploadState":)" + TrayState(1, kTransferring));
  ASSERT_EQ(Ask("upload", HiddenUpload("k-1")), Reply(R"({"value":true})"));
  const auto thread = HandedOver("k-1");
  ASSERT_TRUE(thread);
  EXPECT_EQ(State("k-1"), Reply(kTransferring));

  const auto trays = CVelotrayManager::GetInstance();
  const int firstPort = trays->GetTrayPorts()[wuser_];
  ASSERT_EQ(Events("start").size(), 1u);
  const pid_t first = Events("start").front().pid;
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(velo::platform::WaitProcessEnd(first, 5000));
  // The tray that takes its place answers that it knows no such job.
  Script(true, R"("uploadState":)" + TrayState(6, ""));
  ASSERT_NE(StartTray(TrayArgs(user_)), 0);
  ASSERT_TRUE(WaitUntil([&] { return trays->GetTrayPorts()[wuser_] != firstPort; }, 30s));

  EXPECT_EQ(State("k-1"), Failure());
  EXPECT_FALSE(env_->manager->HasWebpageUploadThread("k-1"));
  ASSERT_EQ(Requests("uploadState", "k-1").size(), 2u) << "the new tray was asked";

  const std::string bytes = velo::test::RandomText(300 * 1024, 61);
  velo::test::WriteFile(hidden_, bytes);
  ASSERT_EQ(Ask("upload", HiddenUpload("k-1")), Reply(R"({"value":true})"));
  std::string last;
  ASSERT_TRUE(WaitUntil(
      [&] {
        last = State("k-1");
        return last.find(R"("transferState":"Complete")") != std::string::npos ||
               last.find(R"("transferState":"Error")") != std::string::npos;
      },
      60s));
  EXPECT_NE(last.find(R"("transferState":"Complete")"), std::string::npos) << last;
  EXPECT_EQ(velo::test::ReadFile(server_.server->FilePath("k-1", "", hidden_.filename().string())), bytes);
  EXPECT_EQ(Requests("transferStart", "k-1").size(), 1u) << "the new job ran here";
}

// A tray that knows no such job, whether it names state 6 or leaves the
// number out, loses it; the page's next "upload" of a file only the tray
// sees is handed to the tray again, as a new job.
TEST_F(WebpageUploadTray, ATrayThatKnowsNoSuchUploadLosesItAndTheNextUploadIsHandedOverAgain) {
  // The tray answers the state questions in this order, one per case.
  Script(true, R"("uploadState":[)" + TrayState(6, "") + R"(,{"payload":"{}"}])");
  for (const char* id : {"n-number", "n-none"}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(Ask("upload", HiddenUpload(id)), Reply(R"({"value":true})"));
    const auto first = HandedOver(id);
    ASSERT_TRUE(first);
    EXPECT_EQ(State(id), Failure());
    EXPECT_FALSE(env_->manager->HasWebpageUploadThread(id));
    ASSERT_EQ(Ask("upload", HiddenUpload(id)), Reply(R"({"value":true})"));
    const auto second = HandedOver(id, 2);
    ASSERT_TRUE(second) << "handed over again";
    EXPECT_NE(second, first);
  }
}

// What the page's state reads write into the upload's transfer log goes to
// the log folder named by its transfer id, never to the service's own files:
// a tray-run upload's pause and completion, and one run here to its end.
TEST_F(WebpageUploadTray, TheUploadsLogLinesGoToItsOwnLogFolder) {
  // The account's log budget is not what this is about: the log's clock
  // runs an hour on with every line it reads, so every line of the three
  // jobs fits.
  struct HourPerLine {
    HourPerLine() { CVeloLog::SetRepeatClock(Now); }
    ~HourPerLine() { CVeloLog::SetRepeatClock(nullptr); }
    static std::chrono::steady_clock::time_point Now() {
      static std::atomic<int64_t> hours{0};
      return std::chrono::steady_clock::time_point() + std::chrono::hours(++hours);
    }
  } clock;
  // Basic, HTTP and debug logs on, as the install step lays it down.
  velo::test::WriteFile(CVelosvcConfig::GetInstance()->GetPropertyConfPath(), R"({"logLevel":3})");
  Script(true, R"("uploadState":[)" + TrayState(4, kPause) + "," + TrayState(2, kComplete) + "]");
  for (const char* id : {"l-pause", "l-done"}) {
    ASSERT_EQ(Ask("upload", HiddenUpload(id)), Reply(R"({"value":true})"));
    ASSERT_TRUE(HandedOver(id)) << id;
    State(id);
  }
  const fs::path readable = root_.path() / "here.bin";
  velo::test::WriteFile(readable, std::string(32 * 1024, 'h'));
  ASSERT_EQ(Ask("upload", UploadParam("l-here", R"([{"filePath":)" + JsonQuote(readable.string()) + "}]")),
            Reply(R"({"value":true})"));
  std::string last;
  ASSERT_TRUE(WaitUntil(
      [&] {
        last = State("l-here");
        return last.find(R"("transferState":"Complete")") != std::string::npos;
      },
      60s))
      << last;

  const fs::path logs = CVeloLog::LogFolderA();
  const struct {
    const char* id;
    const char* line;
  } cases[] = {
      {"l-pause", "Upload pause event"},
      {"l-done", "Upload complete event"},
      {"l-here", "Upload complete event"},
  };
  const std::string service = velo::test::ReadFilesDirectlyIn(logs);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string job = velo::test::ReadLogsUnder(logs / c.id, ".LOG");
    EXPECT_NE(job.find(std::string(c.line) + "\r\n"), std::string::npos) << c.line << " in\n" << job;
  }
  for (const char* line : {"Upload pause event", "Upload complete event"})
    EXPECT_EQ(service.find(line), std::string::npos) << line << " in the service's own logs";
}

}  // namespace
