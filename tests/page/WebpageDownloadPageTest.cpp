// Page downloads as a page sees them through "/webpage": the job hands the
// download to the velotray stand-in or refuses it, the state answers before
// and after the hand-over, the tray's results, the erase hand-shake in both
// orders, pause and resume on the same job, cancels before the hand-over
// and of a paused job, and a tray that stops answering.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <rapidjson/document.h>

#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "common/VeloLog.h"
#include "page/download/WebpageDownloadTransferThread.h"
#include "platform/ProcessControl.h"
#include "server/ReplyTexts.h"
#include "service/VelosvcConfig.h"
#include "server/WebsocketServer.h"
#include "tests/page/ActivateTestSupport.h"
#include "tests/server/PageActionFixture.h"
#include "tests/server/RawHttpClient.h"
#include "tests/server/WebsocketTestClient.h"
#include "tests/tray/TrayFixture.h"
#include "transfer/model/WebpageDownloadTransferInfo.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velo::test::JsonQuote;
using velo::test::kTrayFixturePageOrigin;
using velo::test::RawHttpClient;
using velo::test::WaitUntil;

namespace {

// The tray's exchanges are bounded well above the stand-in's delays and
// what an exchange takes on a loaded machine (close to five seconds).
constexpr int kExchangeMs = 30000;
// How long the stand-in takes to find the folder where a test acts while
// the job is being prepared: the page's requests meanwhile must fit in it
// on a loaded machine too.
constexpr char kSlowFolderCheck[] = R"({"payload":"{\"value\":true}","delayMs":5000})";

class WebpageDownloadPage : public velo::test::PageActionFixture<velo::test::TrayLinkFixture> {
 protected:
  WebpageDownloadPage() : PageActionFixture(kExchangeMs) {}
  void SetUp() override {
    env_ = std::make_unique<velo::test::ActivateEnvironment>();
    TrayLinkFixture::SetUp();
    folder_ = root_.path() / "downloads";
    fs::create_directories(folder_);
  }
  void TearDown() override {
    CWebsocketServer::ReleaseInstance();
    TrayLinkFixture::TearDown();
    env_.reset();
  }

  std::string DownloadParam(const std::string& id, const std::string& extra = "") const {
    return R"({"action":"download","transferID":)" + JsonQuote(id) + R"(,"controlID":"ctl-)" + id +
           R"(","downloadPath":)" + JsonQuote(folder_.string()) + extra + "}";
  }
  std::string State(const std::string& id) { return Ask("downloadState", IdParam("downloadState", id)); }

  // The answer of the job while the service holds it.
  static std::string OwnAnswer(const std::string& id, const std::string& state, const std::string& resourceID,
                               const std::string& resourceCode) {
    return Reply(R"({"controlID":"ctl-)" + id + R"(","transferID":")" + id +
                 R"(","transferBytes":0,"totalBytes":0,"transferSpeed":0,"totalFileCount":0,)"
                 R"("transferCompletedFileCount":0,"transferState":")" +
                 state + R"(","client_ip":")" + WideToUtf8(GetLocalIpAddress()) + R"(","resourceID":")" +
                 resourceID + R"(","resourceCode":")" + resourceCode + R"(","customError":null,"stopRetrying":false})");
  }

  // A scripted "downloadState" answer of the tray: the number and the text
  // the page is to get.
  static std::string TrayState(int number, const std::string& pageText) {
    return R"({"payload":)" +
           JsonQuote(R"({"webpageTransferState":)" + std::to_string(number) +
                     R"(,"transferStateString":)" + JsonQuote(pageText) + "}") +
           "}";
  }
  // The stand-in's script: no mapped drives, the folder found after
  // existFileMs, hand-overs taken, and the given further actions.
  void Script(const std::string& existFile, const std::string& more = "") {
    WriteScript(R"("actions":{"networkDrive":{"payload":"{}"},"existFile":)" + existFile +
                R"(,"transferStart":{"payload":"true"})" + (more.empty() ? "" : "," + more) + "}");
  }

  // The requests of one action the stand-in received, parsed.
  std::vector<std::shared_ptr<rapidjson::Document>> Requests(const std::string& action,
                                                             const std::string& id = "") const {
    std::vector<std::shared_ptr<rapidjson::Document>> found;
    for (const std::string& text : RequestTexts()) {
      const size_t hash = text.find('#');
      const std::string json = text.front() == '{' || hash == std::string::npos ? text : text.substr(hash + 1);
      auto d = std::make_shared<rapidjson::Document>();
      d->Parse(json.c_str());
      if (d->HasParseError() || !d->IsObject() || !d->HasMember("action") || (*d)["action"] != action.c_str())
        continue;
      if (!id.empty() && (!d->HasMember("transferId") || (*d)["transferId"] != id.c_str())) continue;
      found.push_back(std::move(d));
    }
    return found;
  }
  bool WaitRequests(const std::string& action, const std::string& id, size_t count) const {
    return WaitUntil([&] { return Requests(action, id).size() >= count; }, 15s);
  }

  boost::shared_ptr<CWebpageDownloadTransferThread> Job(const std::string& id) {
    return env_->manager->FindWebpageDownloadThread(id);
  }
  // Waits until the job of the id has been handed to the tray.
  boost::shared_ptr<CWebpageDownloadTransferThread> HandedOver(const std::string& id) {
    boost::shared_ptr<CWebpageDownloadTransferThread> job;
    const bool handed = WaitUntil(
        [&] {
          job = Job(id);
          return job && job->IsHandedToTray() && !job->IsRunning();
        },
        15s);
    return handed ? job : nullptr;
  }

  std::unique_ptr<velo::test::ActivateEnvironment> env_;
  fs::path folder_;
};

TEST_F(WebpageDownloadPage, TheTrayGetsTheJobWithThePagesJsonAndTheExecuteFlag) {
  const fs::path temporary = root_.path() / "user-temp";
  fs::create_directories(temporary);
  Script(R"({"payload":"{\"value\":true}"})",
         R"("getTempDirectoryPath":{"payload":)" + JsonQuote(temporary.string()) + "}");
  const std::string plain = DownloadParam("h-plain");
  const std::string ecm = DownloadParam("h-ecm", R"(,"karmoECM":true)");
  ASSERT_EQ(Ask("download", plain), Reply(R"({"value":true})"));
  ASSERT_EQ(Ask("download", ecm), Reply(R"({"value":true})"));
  ASSERT_EQ(Ask("immediateOpen", R"({"action":"immediateOpen","transferID":"h-open"})"), Reply(R"({"value":true})"));

  const struct {
    const char* id;
    std::string param;  // empty: not compared
    bool execute;
  } cases[] = {{"h-plain", plain, false}, {"h-ecm", ecm, false}, {"h-open", "", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(HandedOver(c.id));
    const auto starts = Requests("transferStart", c.id);
    ASSERT_EQ(starts.size(), 1u);
    const rapidjson::Document& start = *starts.front();
    EXPECT_EQ(start["transferType"].GetInt(), 4);
    EXPECT_EQ(start["execute"].GetBool(), c.execute);
    EXPECT_EQ(start["retryTransferCount"].GetInt(), 0);
    EXPECT_FALSE(start["retryTransfer"].GetBool());
    if (!c.param.empty()) {
      EXPECT_EQ(start["param"].GetString(), c.param) << "the page's request, unchanged";
    }
    EXPECT_EQ(start["origin"].GetString(), std::string(kTrayFixturePageOrigin));
  }
  // The folder of each was asked in the user's context.
  EXPECT_GE(Requests("existFile").size(), 3u);
}

TEST_F(WebpageDownloadPage, StateAnswersBeforeAndAfterTheHandOver) {
  Script(kSlowFolderCheck,
         R"("downloadState":[)" + TrayState(1, R"({"transferState":"Transferring","transferBytes":10})") + "," +
             TrayState(7, R"({"transferState":"Odd"})") + "]");
  ASSERT_EQ(Ask("download", DownloadParam("s-1")), Reply(R"({"value":true})"));
  // The tray is checking the folder: the job answers itself.
  ASSERT_TRUE(WaitRequests("existFile", "", 1));
  EXPECT_EQ(State("s-1"), OwnAnswer("s-1", "Ready", "transferPreparation", ""));

  const auto job = HandedOver("s-1");
  ASSERT_TRUE(job);
  EXPECT_EQ(State("s-1"), Reply(R"({"transferState":"Transferring","transferBytes":10})"));
  EXPECT_EQ(job->GetWebpageTransferState(), CWebpageDownloadTransferThread::kTransferring);
  EXPECT_EQ(State("s-1"), Reply(R"({"transferState":"Odd"})"));
  EXPECT_EQ(job->GetWebpageTransferState(), 7);
  std::string own;
  EXPECT_EQ(job->MakeStateJson(own), 7);
  EXPECT_NE(own.find(R"("transferState":"Ready")"), std::string::npos) << own;
  EXPECT_EQ(Job("s-1"), job) << "no final state: the job stays";
}

TEST_F(WebpageDownloadPage, AFolderTheTrayCannotFindEndsInErrorAndTheJobGoesAfterThatRead) {
  Script(R"({"payload":"{\"value\":false}"})");
  ASSERT_EQ(Ask("download", DownloadParam("e-1")), Reply(R"({"value":true})"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto job = Job("e-1");
        return job && !job->IsRunning() &&
               job->GetWebpageTransferState() == CWebpageDownloadTransferThread::kError;
      },
      15s));
  EXPECT_EQ(State("e-1"), OwnAnswer("e-1", "Error", "errorSocket", "0"));
  // The job's own erase request meets the reported final state.
  ASSERT_TRUE(WaitUntil([&] { return !env_->manager->HasWebpageDownloadThread("e-1"); }, 15s));
  EXPECT_EQ(State("e-1"), Failure());
  EXPECT_TRUE(Requests("transferStart").empty());
}

// A download refused for its folder (none, or a protected one; the page
// servers refuse such a "download" at once, so it is queued here as they
// would) ends in error without a question to the tray: the page reads
// "Error" once, and that read releases the job.
TEST_F(WebpageDownloadPage, EmptyAndProtectedFoldersEndInErrorReadOnceAndTheTrayIsNeverAsked) {
  Script(R"({"payload":"{\"value\":true}"})");
  const std::string programFiles = std::string(std::getenv("VELOTRA_ROOT")) + "/Program Files/app";
  fs::create_directories(programFiles);
  const struct {
    const char* id;
    std::string folder;
  } cases[] = {{"p-empty", ""}, {"p-protected", programFiles}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto info = boost::make_shared<CWebpageDownloadTransferInfo>(c.id);
    info->requestParams = Utf8ToWide(R"({"action":"download","transferID":")" + std::string(c.id) +
                                     R"(","controlID":"ctl-)" + c.id + R"(","downloadPath":)" +
                                     JsonQuote(c.folder) + "}");
    info->SetUserName(Utf8ToWide(user_));
    ASSERT_TRUE(info->ParseWebpageRequest());
    env_->manager->PushWebpageDownload(info);
    ASSERT_TRUE(WaitUntil(
        [&] {
          const auto job = Job(c.id);
          return job && !job->IsRunning();
        },
        15s));
    ASSERT_TRUE(env_->Drain()) << "its erase request was handled";
    EXPECT_TRUE(env_->manager->HasWebpageDownloadThread(c.id)) << "held until the page read its end";
    EXPECT_EQ(State(c.id), OwnAnswer(c.id, "Error", "errorSocket", "0"));
    EXPECT_FALSE(env_->manager->HasWebpageDownloadThread(c.id));
    EXPECT_EQ(State(c.id), Failure());
  }
  EXPECT_TRUE(Requests("networkDrive").empty());
  EXPECT_TRUE(Requests("existFile").empty());
}

// A hand-over the tray refuses ends the job in error too: the page reads
// "Error" once, then the job is gone, and a new "download" of the id is
// handed over again.
TEST_F(WebpageDownloadPage, AHandOverTheTrayRefusesEndsInErrorReadOnce) {
  WriteScript(R"("actions":{"networkDrive":{"payload":"{}"},"existFile":{"payload":"{\"value\":true}"},)"
              R"("transferStart":[{"payload":"false"},{"payload":"true"}]})");
  ASSERT_EQ(Ask("download", DownloadParam("t-1")), Reply(R"({"value":true})"));
  ASSERT_TRUE(WaitRequests("transferStart", "t-1", 1));
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto job = Job("t-1");
        return job && !job->IsRunning() && job->GetWebpageTransferState() == CWebpageDownloadTransferThread::kError;
      },
      15s));
  EXPECT_EQ(State("t-1"), OwnAnswer("t-1", "Error", "errorSocket", "0"));
  ASSERT_TRUE(WaitUntil([&] { return !env_->manager->HasWebpageDownloadThread("t-1"); }, 15s));
  EXPECT_EQ(State("t-1"), Failure());
  EXPECT_TRUE(Requests("downloadState").empty()) << "the tray was never asked for a job it refused";

  ASSERT_EQ(Ask("download", DownloadParam("t-1")), Reply(R"({"value":true})"));
  ASSERT_TRUE(HandedOver("t-1"));
  EXPECT_EQ(Requests("transferStart", "t-1").size(), 2u);
}

// The tray's result "resultCompleted" and its erase request, in both
// orders: the page reads "Complete" once, the resume entry and the state
// files go, and the job is released exactly once.
TEST_F(WebpageDownloadPage, ACompletedDownloadIsReleasedOnceWhicheverOfEraseAndFinalStateCameFirst) {
  const std::string complete = R"({"transferState":"Complete"})";
  // The stand-in reports the completion as soon as it took the job.
  WriteScript(R"("actions":{"networkDrive":{"payload":"{}"},"existFile":{"payload":"{\"value\":true}"},)"
              R"("transferStart":{"payload":"true","post":{"path":"/trayTransferResult","form":)"
              R"({"_action":"resultCompleted","_transferType":"4","_transferId":"${transferId}"}}},)"
              R"("downloadState":)" +
              TrayState(2, complete) + "}");
  for (const bool eraseFirst : {true, false}) {
    SCOPED_TRACE(eraseFirst ? "erase first" : "final state first");
    const std::string id = eraseFirst ? "c-erase-first" : "c-final-first";
    const std::string domain = "http://page.test:8000/app";
    ASSERT_EQ(Ask("download", DownloadParam(id, R"(,"domain":)" + JsonQuote(domain) + R"(,"resumeId":"r-)" + id +
                                                    R"(")")),
              Reply(R"({"value":true})"));
    auto handed = HandedOver(id);
    ASSERT_TRUE(handed);
    const boost::weak_ptr<CWebpageDownloadTransferThread> watched = handed;
    // What a later page would resume, and the transfer's state files.
    ASSERT_TRUE(env_->store->UpsertDomainInfo(domain, id, L"[]", "r-" + id, Utf8ToWide(user_), false));
    ASSERT_TRUE(env_->store->OpenTransferDownloadFileInfoDB(id));
    ASSERT_TRUE(env_->store->OpenTransferDownloadFileSliceDB(id));
    ASSERT_TRUE(fs::exists(env_->data / "transferInfo" / id));

    const auto erase = [&] {
      env_->manager->PushEraseTransferThread(boost::make_shared<CWebpageDownloadTransferInfo>(id));
      ASSERT_TRUE(env_->Drain());
    };
    ASSERT_TRUE(WaitUntil(
        [&] { return handed->GetWebpageTransferState() == CWebpageDownloadTransferThread::kComplete; }, 15s));
    if (eraseFirst) {
      erase();
      EXPECT_TRUE(env_->manager->HasWebpageDownloadThread(id)) << "the page has not read the final state";
    }
    handed.reset();
    EXPECT_EQ(State(id), Reply(complete));
    if (!eraseFirst) {
      EXPECT_TRUE(env_->manager->HasWebpageDownloadThread(id)) << "no erase was asked for yet";
      erase();
    }
    EXPECT_FALSE(env_->manager->HasWebpageDownloadThread(id));
    EXPECT_TRUE(watched.expired()) << "released";
    std::string transferId;
    std::wstring files;
    EXPECT_FALSE(env_->store->SelectDomainInfo(domain, transferId, files, "r-" + id, Utf8ToWide(user_), false));
    EXPECT_FALSE(fs::exists(env_->data / "transferInfo" / id));
    // A late second erase finds nothing to release.
    erase();
    EXPECT_EQ(State(id), Failure());
  }
}

TEST_F(WebpageDownloadPage, APausedJobStartsAgainOnTheSameObjectAndItsCancelSendsNothingToTheTray) {
  Script(R"({"payload":"{\"value\":true}"})", R"("downloadState":)" + TrayState(4, R"({"transferState":"Pause"})"));
  ASSERT_EQ(Ask("download", DownloadParam("z-1")), Reply(R"({"value":true})"));
  const auto job = HandedOver("z-1");
  ASSERT_TRUE(job);
  EXPECT_EQ(Ask("downloadPause", IdParam("downloadPause", "z-1")), Reply(R"({"value":true,"hasTransferID":"true"})"));
  ASSERT_TRUE(WaitRequests("transferPause", "z-1", 1));
  EXPECT_EQ(State("z-1"), Reply(R"({"transferState":"Pause"})"));
  EXPECT_EQ(job->GetWebpageTransferState(), CWebpageDownloadTransferThread::kPause);

  ASSERT_EQ(Ask("download", DownloadParam("z-1")), Reply(R"({"value":true})"));
  ASSERT_TRUE(WaitRequests("transferStart", "z-1", 2)) << "handed over again";
  ASSERT_TRUE(WaitUntil([&] { return !job->IsRunning(); }, 15s));
  EXPECT_EQ(Job("z-1"), job) << "the same object";

  // Paused again as the tray reports it, then cancelled by the page.
  EXPECT_EQ(State("z-1"), Reply(R"({"transferState":"Pause"})"));
  EXPECT_EQ(Ask("downloadCancel", IdParam("downloadCancel", "z-1")),
            Reply(R"({"value":true,"hasTransferID":"true"})"));
  ASSERT_TRUE(env_->Drain());
  EXPECT_FALSE(env_->manager->HasWebpageDownloadThread("z-1"));
  EXPECT_TRUE(Requests("transferCancel").empty());
}

// A pause the tray made by itself (only its state answer tells; the page
// asked for none) also leaves the job to be started again on the same
// object by the page's next "download", which hands it over anew.
TEST_F(WebpageDownloadPage, APauseTheTrayMadeByItselfStartsAgainOnTheNextDownload) {
  Script(R"({"payload":"{\"value\":true}"})", R"("downloadState":)" + TrayState(4, R"({"transferState":"Pause"})"));
  ASSERT_EQ(Ask("download", DownloadParam("z-2")), Reply(R"({"value":true})"));
  const auto job = HandedOver("z-2");
  ASSERT_TRUE(job);
  EXPECT_EQ(State("z-2"), Reply(R"({"transferState":"Pause"})"));
  EXPECT_EQ(job->GetWebpageTransferState(), CWebpageDownloadTransferThread::kPause);
  EXPECT_FALSE(job->IsPauseRequested());

  ASSERT_EQ(Ask("download", DownloadParam("z-2")), Reply(R"({"value":true})"));
  ASSERT_TRUE(WaitRequests("transferStart", "z-2", 2)) << "handed over again";
  ASSERT_TRUE(WaitUntil([&] { return !job->IsRunning(); }, 15s));
  EXPECT_EQ(Job("z-2"), job) << "the same object";
  EXPECT_TRUE(Requests("transferPause").empty());
}

// A cancel while the job is being prepared (the tray still checks the
// folder) ends it as "Cancel": the job never goes to the tray, is released
// once the page read it, and a new "download" of the id starts afresh.
TEST_F(WebpageDownloadPage, ACancelBeforeTheHandOverReadsCancelAndANewDownloadStartsAfresh) {
  Script(kSlowFolderCheck, R"("downloadState":)" + TrayState(1, R"({"transferState":"Transferring"})"));
  ASSERT_EQ(Ask("download", DownloadParam("x-1")), Reply(R"({"value":true})"));
  ASSERT_TRUE(WaitRequests("existFile", "", 1));
  EXPECT_EQ(Ask("downloadCancel", IdParam("downloadCancel", "x-1")),
            Reply(R"({"value":true,"hasTransferID":"true"})"));
  const auto first = Job("x-1");
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitUntil([&] { return !first->IsRunning(); }, 15s));
  EXPECT_EQ(State("x-1"), OwnAnswer("x-1", "Cancel", "transferPreparation", ""));
  ASSERT_TRUE(WaitUntil([&] { return !env_->manager->HasWebpageDownloadThread("x-1"); }, 15s));
  EXPECT_TRUE(Requests("transferStart").empty());
  EXPECT_TRUE(Requests("transferCancel").empty());

  ASSERT_EQ(Ask("download", DownloadParam("x-1")), Reply(R"({"value":true})"));
  const auto second = HandedOver("x-1");
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(Requests("transferStart", "x-1").size(), 1u);
}

// The same when the cancel is queued right behind the start: whether it
// reaches the job before its first check or during the folder check, the
// page reads "Cancel".
TEST_F(WebpageDownloadPage, ACancelQueuedBehindTheStartReadsCancel) {
  Script(R"({"payload":"{\"value\":true}","delayMs":500})");
  auto info = boost::make_shared<CWebpageDownloadTransferInfo>("q-1");
  info->requestParams = Utf8ToWide(DownloadParam("q-1"));
  info->SetUserName(Utf8ToWide(user_));
  ASSERT_TRUE(info->ParseWebpageRequest());
  env_->manager->PushWebpageDownload(info);
  env_->manager->PushWebpageDownloadCancel(boost::make_shared<CWebpageDownloadTransferInfo>("q-1"));
  ASSERT_TRUE(env_->Drain());
  const auto job = Job("q-1");
  ASSERT_TRUE(job);
  ASSERT_TRUE(WaitUntil([&] { return !job->IsRunning(); }, 15s));
  EXPECT_EQ(State("q-1"), OwnAnswer("q-1", "Cancel", "transferPreparation", ""));
  ASSERT_TRUE(WaitUntil([&] { return !env_->manager->HasWebpageDownloadThread("q-1"); }, 15s));
  EXPECT_TRUE(Requests("transferStart").empty());
}

TEST_F(WebpageDownloadPage, ATrayThatStopsAnsweringLosesTheJobAtTheNextStateQuery) {
  // The silent answer fails the exchange at its bound.
  CVelosvcConfig::GetInstance()->trayExchangeTimeoutMs = 3000;
  Script(R"({"payload":"{\"value\":true}"})", R"("downloadState":[)" + TrayState(1, R"({"transferState":"Transferring"})") +
                                      R"(,{"silent":true}])");
  ASSERT_EQ(Ask("download", DownloadParam("g-1")), Reply(R"({"value":true})"));
  ASSERT_TRUE(HandedOver("g-1"));
  EXPECT_EQ(State("g-1"), Reply(R"({"transferState":"Transferring"})"));
  EXPECT_EQ(State("g-1"), Failure());
  EXPECT_FALSE(env_->manager->HasWebpageDownloadThread("g-1"));
  EXPECT_EQ(State("g-1"), Failure());
}

// A tray that answers that it knows no such job (state 6, as a tray
// started again after the one that took the job died answers, whether it
// names the number or leaves it out) is taken as no answer: the job goes,
// and the page's next "download" of the id is handed over again.
TEST_F(WebpageDownloadPage, ATrayThatKnowsNoSuchJobLosesItAndANewDownloadIsHandedOverAgain) {
  // The tray answers the state questions in this order, one per case.
  Script(R"({"payload":"{\"value\":true}"})", R"("downloadState":[)" + TrayState(6, "") + R"(,{"payload":"{}"}])");
  for (const char* id : {"n-number", "n-none"}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(Ask("download", DownloadParam(id)), Reply(R"({"value":true})"));
    ASSERT_TRUE(HandedOver(id));
    EXPECT_EQ(State(id), Failure());
    EXPECT_FALSE(env_->manager->HasWebpageDownloadThread(id));
    ASSERT_EQ(Ask("download", DownloadParam(id)), Reply(R"({"value":true})"));
    ASSERT_TRUE(WaitRequests("transferStart", id, 2)) << "handed over again";
    EXPECT_TRUE(HandedOver(id));
  }
}

// The service remembers the tray it checked; a tray that died and was
// started again (on another port, as another process) is the one the next
// download reaches, never the port or process the first one had.
TEST_F(WebpageDownloadPage, ATrayStartedAgainAfterItDiedGetsTheNextDownload) {
  Script(R"({"payload":"{\"value\":true}"})");
  ASSERT_EQ(Ask("download", DownloadParam("r-1")), Reply(R"({"value":true})"));
  ASSERT_TRUE(HandedOver("r-1"));
  ASSERT_EQ(Events("start").size(), 1u);
  const auto first = Events("start").front();
  ::kill(first.pid, SIGKILL);
  ASSERT_TRUE(velo::platform::WaitProcessEnd(first.pid, 5000));

  ASSERT_EQ(Ask("download", DownloadParam("r-2")), Reply(R"({"value":true})"));
  ASSERT_TRUE(HandedOver("r-2"));
  ASSERT_EQ(Events("start").size(), 2u);
  const auto second = Events("start").back();
  EXPECT_NE(second.pid, first.pid);
  // The hand-over and every question before it went to the new tray.
  bool handedToSecond = false;
  for (const auto& request : Events("request")) {
    if (request.text.find(R"("transferId":"r-2")") == std::string::npos) continue;
    EXPECT_EQ(request.pid, second.pid) << request.text;
    handedToSecond = handedToSecond || request.text.find("transferStart") != std::string::npos;
  }
  EXPECT_TRUE(handedToSecond);
}

TEST_F(WebpageDownloadPage, AStateQuestionTheTrayAnsweredBeforeItTookTheJobKeepsTheJob) {
  // The tray takes the job 2 s after it is asked; a state question asked
  // meanwhile is answered, 2.5 s late, as a tray that does not know the
  // job yet answers: the hand-over has ended by then.
  WriteScript(R"("actions":{"networkDrive":{"payload":"{}"},"existFile":{"payload":"{\"value\":true}"},)"
              R"("transferStart":{"payload":"true","delayMs":2000},)"
              R"("downloadState":[{"payload":"false","delayMs":2500},)" +
              TrayState(1, R"({"transferState":"Transferring"})") + "]}");
  ASSERT_EQ(Ask("download", DownloadParam("r-1")), Reply(R"({"value":true})"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto job = Job("r-1");
        return job && job->IsHandedToTray() && job->IsRunning();
      },
      15s));
  EXPECT_EQ(State("r-1"), Reply(R"({"value":true,"transferState":"Ready"})"));
  ASSERT_TRUE(HandedOver("r-1"));
  EXPECT_EQ(State("r-1"), Reply(R"({"transferState":"Transferring"})"));
  EXPECT_TRUE(env_->manager->HasWebpageDownloadThread("r-1"));
}

// What the page's state reads write into the job's transfer log, and the
// job's own refusal line, go to the log folder named by its transfer id,
// never to the service's own files.
TEST_F(WebpageDownloadPage, TheJobsLogLinesGoToItsOwnLogFolder) {
  // Basic, HTTP and debug logs on, as the install step lays it down.
  velo::test::WriteFile(CVelosvcConfig::GetInstance()->GetPropertyConfPath(), R"({"logLevel":3})");
  WriteScript(R"("actions":{"networkDrive":{"payload":"{}"},)"
              R"("existFile":[{"payload":"{\"value\":false}"},{"payload":"{\"value\":true}"}],)"
              R"("transferStart":{"payload":"true"},"downloadState":[)" +
              TrayState(4, R"({"transferState":"Pause"})") + "," + TrayState(2, R"({"transferState":"Complete"})") +
              "]}");
  ASSERT_EQ(Ask("download", DownloadParam("l-error")), Reply(R"({"value":true})"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto job = Job("l-error");
        return job && job->GetWebpageTransferState() == CWebpageDownloadTransferThread::kError;
      },
      15s));
  EXPECT_EQ(State("l-error"), OwnAnswer("l-error", "Error", "errorSocket", "0"));
  for (const char* id : {"l-pause", "l-done"}) {
    ASSERT_EQ(Ask("download", DownloadParam(id)), Reply(R"({"value":true})"));
    ASSERT_TRUE(HandedOver(id)) << id;
    State(id);
  }

  const fs::path logs = CVeloLog::LogFolderA();
  const struct {
    const char* id;
    std::vector<std::string> lines;
  } cases[] = {
      {"l-error", {"CWebpageDownloadTransferThread Permision Error", "Download error event"}},
      {"l-pause", {"Download pause event"}},
      {"l-done", {"Download complete event"}},
  };
  const std::string service = velo::test::ReadFilesDirectlyIn(logs);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string job = velo::test::ReadLogsUnder(logs / c.id, ".LOG");
    for (const std::string& line : c.lines) {
      EXPECT_NE(job.find(line + "\r\n"), std::string::npos) << line << " in\n" << job;
      EXPECT_EQ(service.find(line), std::string::npos) << line << " in the service's own logs";
    }
  }
}

// The WebSocket server answers "download" and "downloadState" as "/webpage"
// does, each once, the state text carried as the result's string value.
TEST_F(WebpageDownloadPage, TheWebsocketServerGivesTheSameAnswers) {
  const std::string transferring = R"({"transferState":"Transferring","transferBytes":5})";
  Script(kSlowFolderCheck, R"("downloadState":)" + TrayState(1, transferring));
  const fs::path conf = root_.path() / "ws-server.conf";
  velo::test::WriteFile(conf, std::string(R"({"websocket_server_port":0,"allowed_origins":[")") +
                                  kTrayFixturePageOrigin + "\"]}");
  const auto server = CWebsocketServer::GetInstance();
  server->Start(conf.string());
  ASSERT_TRUE(server->Listening());
  velo::test::WebsocketTestClient page(server->port, false, {{"Origin", kTrayFixturePageOrigin}});
  ASSERT_TRUE(page.Open()) << page.UpgradeError();
  const auto ask = [&](const std::string& message) { return page.Send(message) ? page.Next(30s) : "<not sent>"; };
  const auto result = [](const std::string& uuid, const std::string& action, const std::string& value) {
    return R"({"uuid":")" + uuid + R"(","action":")" + action + R"(","result":)" + value + "}";
  };
  const auto body = [](const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); };
  const std::string state = R"({"action":"downloadState","uuid":"s","transferID":"w-1"})";

  std::string download = DownloadParam("w-1");
  download.insert(1, R"("uuid":"d",)");
  EXPECT_EQ(ask(download), result("d", "download", R"({"success":true})"));
  ASSERT_TRUE(WaitRequests("existFile", "", 1));
  EXPECT_EQ(ask(state), result("s", "downloadState",
                               R"({"success":true,"value":)" +
                                   JsonQuote(body(OwnAnswer("w-1", "Ready", "transferPreparation", ""))) + "}"));
  ASSERT_TRUE(HandedOver("w-1"));
  EXPECT_EQ(ask(state), result("s", "downloadState", R"({"success":true,"value":)" + JsonQuote(transferring) + "}"));
  EXPECT_EQ(Requests("transferStart", "w-1").size(), 1u) << "started once";
  EXPECT_EQ(Requests("downloadState", "w-1").size(), 1u) << "asked once";
}

}  // namespace
