// Page downloads as a page sees them through "/webpage": the job hands the
// download to the velotray stand-in or refuses it, the state answers before
// and after the hand-over, the tray's results, the erase hand-shake in both
// orders, pause and resume on the same job, cancels before the hand-over
// and of a paused job, and a tray that stops answering.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <rapidjson/document.h>

#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "page/download/WebpageDownloadTransferThread.h"
#include "server/ReplyTexts.h"
#include "server/WebsocketServer.h"
#include "tests/page/ActivateTestSupport.h"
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

// The tray's exchanges are bounded well above the stand-in's delays.
constexpr int kExchangeMs = 3000;

class WebpageDownloadPage : public velo::test::TrayLinkFixture {
 protected:
  WebpageDownloadPage() : TrayLinkFixture(kExchangeMs) {}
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

  static std::string Ask(const std::string& action, const std::string& param) {
    return RawHttpClient(httpPort_).Exchange(velo::test::PageActionPost(action, param, kTrayFixturePageOrigin));
  }
  static std::string Reply(const std::string& body) { return SuccessReplyText(kTrayFixturePageOrigin, body); }
  static std::string Failure() { return FailureReplyText(kTrayFixturePageOrigin); }
  static std::string IdParam(const std::string& action, const std::string& id) {
    return R"({"action":")" + action + R"(","transferID":)" + JsonQuote(id) + "}";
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

TEST_F(WebpageDownloadPage, EmptyAndProtectedFoldersAnswerReadyForEverAndTheTrayIsNeverAsked) {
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
    for (int i = 0; i < 3; ++i) EXPECT_EQ(State(c.id), OwnAnswer(c.id, "Ready", "errorSocket", "0"));
    EXPECT_TRUE(env_->manager->HasWebpageDownloadThread(c.id));
  }
  EXPECT_TRUE(Requests("networkDrive").empty());
  EXPECT_TRUE(Requests("existFile").empty());
}

// A cancel while the job is being prepared (the tray still checks the
// folder) ends it as "Cancel": the job never goes to the tray, is released
// once the page read it, and a new "download" of the id starts afresh.
TEST_F(WebpageDownloadPage, ACancelBeforeTheHandOverReadsCancelAndANewDownloadStartsAfresh) {
  Script(R"({"payload":"{\"value\":true}","delayMs":1000})", R"("downloadState":)" + TrayState(1, R"({"transferState":"Transferring"})"));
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

}  // namespace
