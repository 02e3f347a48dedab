// The transfer actions of "/webpage" over real HTTP from a listed page
// origin: page uploads run by the activation manager against the fake
// transfer server, their state, pause, cancel and later batches, and the
// page downloads (the page download stand-in) with their folder rules and
// "immediateOpen" into the velotray stand-in's temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/pointer_cast.hpp>
#include <rapidjson/document.h>

#include "common/StringConvert.h"
#include "page/download/WebpageDownloadTransferThread.h"
#include "page/upload/WebpageUploadTransferThread.h"
#include "server/ReplyTexts.h"
#include "tests/page/ActivateTestSupport.h"
#include "tests/server/MemoryConnection.h"
#include "tests/server/PageActionFixture.h"
#include "tests/server/RawHttpClient.h"
#include "tests/tray/TrayFixture.h"
#include "transfer/model/WebpageDownloadTransferInfo.h"
#include "transfer/model/WebpageTransferInfo.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velo::test::JsonQuote;
using velo::test::kTrayFixturePageOrigin;
using velo::test::RawHttpClient;
using velo::test::WaitUntil;

namespace {

class WebpageTransferActions : public velo::test::PageActionFixture<velo::test::TrayFixture> {
 protected:
  void SetUp() override {
    // The stores and the manager first: the tray scene then points the
    // settings at its tray.
    env_ = std::make_unique<velo::test::ActivateEnvironment>();
    TrayFixture::SetUp();
  }
  // Undoes SetUp in reverse: the tray scene goes while the manager and its stores still exist, and
  // only then is the environment dropped.
  void TearDown() override {
    TrayFixture::TearDown();
    env_.reset();
  }

  // Reduces a state reply to its word. A reply that is no JSON object or has no transferState
  // comes back whole between angle brackets, so it can equal no state word, shows itself in a
  // failure message, and lets a polling loop recognise it by its first character.
  static std::string StateWord(const std::string& reply) {
    rapidjson::Document d;
    d.Parse(Body(reply).c_str());
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("transferState")) return "<" + reply + ">";
    return d["transferState"].GetString();
  }

  // Builds an upload request for one file. The id and the path are quoted as JSON, so an id such
  // as "../x" still gives well-formed JSON and a refusal comes from the id itself. The extra text
  // is spliced in before the closing brace and must therefore begin with a comma, as in
  // ,"lastFiles":false.
  std::string UploadParam(const std::string& id, const fs::path& source, const std::string& extra = "") {
    return R"({"action":"upload","transferID":)" + JsonQuote(id) + R"(,"transferServer":)" +
           JsonQuote(server_.server->url()) + R"(,"files":[{"filePath":)" + JsonQuote(source.string()) +
           R"(,"rowID":"r1"}],"boxId":"box-1","sliceSize":262144,"sessionCount":2,"attachFileSize":-1)" + extra +
           "}";
  }
  // Delays the server's answer to each attachFile request until ClearFaults is called. The ASSERT
  // inside ends only this helper when it fails; the calling test records the failure but runs on.
  void SlowSlices(int delayMs) {
    std::string why;
    ASSERT_TRUE(server_.server->SetFaults(
        R"({"rules":[{"action":"attachFile","delayMs":)" + std::to_string(delayMs) + "}]}", why))
        << why;
  }

  // Made anew for each test and still alive when TearDown drops env_, so the manager goes before
  // the server its uploads talk to.
  velo::test::ServerUnderTest server_;
  std::unique_ptr<velo::test::ActivateEnvironment> env_;
};

// ---- uploads ----

TEST_F(WebpageTransferActions, AnUploadStartsPollsToCompleteAndArrivesWhole) {
  const fs::path source = root_.path() / "page.bin";
  // 600 KiB is 614400 bytes: with the requested slice size of 262144 that makes two full slices
  // and a rest of 90112, so the upload has to be put together from several parts.
  velo::test::WriteFile(source, velo::test::RandomText(600 * 1024, 7));
  EXPECT_EQ(Ask("upload", UploadParam("web-1", source)), Reply(R"({"value":true})"));
  std::string last;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Kept outside the lambda so that a timeout prints the last reply seen.
        last = Ask("uploadState", IdParam("uploadState", "web-1"));
        return StateWord(last) == "Complete";
      },
      60s))
      << last;
  // The boxId of the upload request comes back in the state under the name controlID.
  EXPECT_NE(Body(last).find(R"("controlID":"box-1")"), std::string::npos) << last;
  EXPECT_EQ(velo::test::ReadFile(server_.server->FilePath("web-1", "", "page.bin")),
            velo::test::ReadFile(source));
  EXPECT_TRUE(fs::exists(source)) << "the user's file stays";
}

// Covers both ways a request can lead to no job: a refusal with a number (2 for text that is not
// an object or array, 3 for a bad transferID), and a plain success for JSON that does not name the
// upload action. The second kind shows that "value":true alone is no proof of a job.
TEST_F(WebpageTransferActions, RefusedUploadRequestsAnswerTheirErrorNumberAndQueueNothing) {
  const fs::path source = root_.path() / "x.bin";
  velo::test::WriteFile(source, "x");
  const struct {
    const char* why;
    std::string param;
    std::string reply;
  } cases[] = {
      {"no JSON", "{not json", Reply(R"({"value":false,"error":2})")},
      // Only an object or an array is a request.
      {"a bare string", R"("upload")", Reply(R"({"value":false,"error":2})")},
      {"a bare number", "42", Reply(R"({"value":false,"error":2})")},
      {"a bare literal", "true", Reply(R"({"value":false,"error":2})")},
      {"a transferID that leaves its folder", UploadParam("../x", source), Reply(R"({"value":false,"error":3})")},
      {"a transferID with a slash", UploadParam("a/b", source), Reply(R"({"value":false,"error":3})")},
      {"an empty transferID", UploadParam("", source), Reply(R"({"value":false,"error":3})")},
      {"a request that is no object names no action", R"([1,2])", Reply(R"({"value":true})")},
      {"another action", R"({"action":"download","transferID":"other"})", Reply(R"({"value":true})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Ask("upload", c.param), c.reply);
  }
  // The replies come before the manager has worked through its queue. Without the drain, a missing
  // job could merely mean that it had not been started yet.
  ASSERT_TRUE(env_->Drain());
  for (const char* id : {"../x", "a/b", "", "other"}) {
    EXPECT_FALSE(env_->manager->HasWebpageUploadThread(id)) << id;
    EXPECT_FALSE(env_->manager->HasPageTransferId(id)) << id;
  }
}

TEST_F(WebpageTransferActions, ASecondUploadOfARunningIdStartsNoSecondJob) {
  const fs::path source = root_.path() / "once.bin";
  velo::test::WriteFile(source, velo::test::RandomText(300 * 1024, 9));
  // 300 KiB makes two slices, and the delay on each keeps the first job running while the second
  // request is sent and handled.
  SlowSlices(1500);
  ASSERT_EQ(Ask("upload", UploadParam("web-once", source)), Reply(R"({"value":true})"));
  // The job's thread exists only once the manager has handled the request, so the lookup below
  // needs this drain.
  ASSERT_TRUE(env_->Drain());
  const auto first = env_->manager->FindWebpageUploadThread("web-once");
  ASSERT_TRUE(first);
  // The repeated request is answered like the first one; that it changed nothing shows only in the
  // manager still holding the same thread object after another drain.
  EXPECT_EQ(Ask("upload", UploadParam("web-once", source)), Reply(R"({"value":true})"));
  ASSERT_TRUE(env_->Drain());
  EXPECT_EQ(env_->manager->FindWebpageUploadThread("web-once"), first);
  server_.server->ClearFaults();
  ASSERT_TRUE(WaitUntil([&] { return StateWord(Ask("uploadState", IdParam("uploadState", "web-once"))) == "Complete"; },
                        60s));
  const auto report = server_.server->FileReportOf("web-once", "", "once.bin");
  ASSERT_TRUE(report);
  // A second job for the same id would send the same ranges again, which the server counts here
  // even if the finished file looked right.
  EXPECT_EQ(report->counters.bytesReceivedTwice, 0u) << "one job sent the file";
}

TEST_F(WebpageTransferActions, StateBeforeTheStartIsTakenAnswersReadyAndAnUnknownIdFails) {
  EXPECT_EQ(Ask("uploadState", IdParam("uploadState", "never")), Failure());
  EXPECT_EQ(Ask("uploadState", "{not json"), Failure());
  EXPECT_EQ(Ask("uploadState", IdParam("uploadPause", "never")), Failure());
  EXPECT_EQ(Ask("downloadState", IdParam("downloadState", "never")), Failure());

  // The manager's loop ends after the marker it handles now, so what is
  // queued next waits there.
  env_->manager->SetStop();
  // Drain sends a marker through the manager's queue. With the stop already set, the loop handles
  // that marker and ends, so the two requests below are accepted but find nobody to start them.
  ASSERT_TRUE(env_->Drain());
  const fs::path source = root_.path() / "queued.bin";
  velo::test::WriteFile(source, "queued");
  ASSERT_EQ(Ask("upload", UploadParam("web-queued", source)), Reply(R"({"value":true})"));
  // "Ready" is thus the answer for an id that is accepted but has no running job, unlike the
  // unknown id above, which fails.
  EXPECT_EQ(Ask("uploadState", IdParam("uploadState", "web-queued")),
            Reply(R"({"value":true,"transferState":"Ready"})"));
  ASSERT_EQ(Ask("download", R"({"action":"download","transferID":"down-queued","downloadPath":)" +
                                JsonQuote((root_.path() / "in").string()) + "}"),
            Reply(R"({"value":true})"));
  EXPECT_EQ(Ask("downloadState", IdParam("downloadState", "down-queued")),
            Reply(R"({"value":true,"transferState":"Ready"})"));
  // The loop runs again (what was queued is dropped), so the end's stop-all
  // reaches the threads it made.
  env_->manager->thread.join();
  ASSERT_TRUE(CActivateTransferManagerThread::GetInstance());
}

TEST_F(WebpageTransferActions, PauseResumeAndCancelOfAnUpload) {
  const fs::path source = root_.path() / "steered.bin";
  // Six full slices, each held back by a second, leave enough of the upload undone for the pause
  // to land in the middle of the file.
  velo::test::WriteFile(source, velo::test::RandomText(6 * 262144, 11));
  SlowSlices(1000);
  ASSERT_EQ(Ask("upload", UploadParam("web-steer", source)), Reply(R"({"value":true})"));
  // Paused once the first slice is through.
  ASSERT_TRUE(WaitUntil(
      [&] {
        // One reply serves both checks, so the word and the byte count belong to the same moment.
        // Asking for a count other than 0 makes sure that the later resume has something to
        // continue from.
        const std::string state = Ask("uploadState", IdParam("uploadState", "web-steer"));
        return StateWord(state) == "Transferring" && Body(state).find(R"("transferBytes":0,)") == std::string::npos;
      },
      30s));
  // The pause is only requested here: the reply says that the id was found (as the string "true",
  // not a boolean), and the job reaches "Pause" some time later, hence the polling below.
  EXPECT_EQ(Ask("uploadPause", IdParam("uploadPause", "web-steer")),
            Reply(R"({"value":true,"hasTransferID":"true"})"));
  std::string paused;
  ASSERT_TRUE(WaitUntil(
      [&] {
        paused = Ask("uploadState", IdParam("uploadState", "web-steer"));
        return StateWord(paused) == "Pause";
      },
      30s));
  EXPECT_NE(Body(paused).find(R"("fileState":"pause")"), std::string::npos) << paused;

  server_.server->ClearFaults();
  // Resuming has no action of its own. The same upload request that changes nothing for a running
  // id sets a paused one going again.
  EXPECT_EQ(Ask("upload", UploadParam("web-steer", source)), Reply(R"({"value":true})"));
  ASSERT_TRUE(WaitUntil(
      [&] { return StateWord(Ask("uploadState", IdParam("uploadState", "web-steer"))) == "Complete"; }, 60s));
  // Comparing the whole file catches a resume that skips or misplaces the slices around the pause.
  EXPECT_EQ(velo::test::ReadFile(server_.server->FilePath("web-steer", "", "steered.bin")),
            velo::test::ReadFile(source));

  // Steering what is not there, and parameters of another action.
  EXPECT_EQ(Ask("uploadCancel", R"({"action":"uploadCancel","transferID":"nobody","controlID":"c"})"),
            Reply(R"({"value":true,"hasTransferID":"false"})"));
  EXPECT_EQ(Ask("uploadPause", IdParam("uploadPause", "nobody")), Reply(R"({"value":true,"hasTransferID":"false"})"));
  // The id is known here, so an unknown job cannot explain the failure: the action inside the
  // parameters has to match the action asked for.
  EXPECT_EQ(Ask("uploadCancel", IdParam("uploadPause", "web-steer")), Failure());
  EXPECT_EQ(Ask("uploadPause", IdParam("uploadCancel", "web-steer")), Failure());
  EXPECT_EQ(Ask("uploadCancel", "{not json"), Failure());
}

TEST_F(WebpageTransferActions, ACancelledUploadAnswersCancel) {
  const fs::path source = root_.path() / "cancelled.bin";
  velo::test::WriteFile(source, velo::test::RandomText(4 * 262144, 12));
  // With four slices at three seconds each, the job cannot finish between the poll that sees
  // "Transferring" and the cancel.
  SlowSlices(3000);
  ASSERT_EQ(Ask("upload", UploadParam("web-cancel", source)), Reply(R"({"value":true})"));
  ASSERT_TRUE(WaitUntil(
      [&] { return StateWord(Ask("uploadState", IdParam("uploadState", "web-cancel"))) == "Transferring"; }, 30s));
  EXPECT_EQ(Ask("uploadCancel", R"({"action":"uploadCancel","transferID":"web-cancel","controlID":"box-1"})"),
            Reply(R"({"value":true,"hasTransferID":"true"})"));
  // A cancelled job stays answerable: its state reads "Cancel" rather than failing like that of an
  // unknown id.
  ASSERT_TRUE(WaitUntil(
      [&] { return StateWord(Ask("uploadState", IdParam("uploadState", "web-cancel"))) == "Cancel"; }, 30s));
}

TEST_F(WebpageTransferActions, AddedFilesJoinARunningJobAndOnlyATakenBatchIsLogged) {
  const fs::path first = root_.path() / "first.bin";
  const fs::path added = root_.path() / "added.bin";
  velo::test::WriteFile(first, velo::test::RandomText(300 * 1024, 13));
  velo::test::WriteFile(added, velo::test::RandomText(200 * 1024, 14));
  SlowSlices(800);

  // Kept apart from the accepted batch by its id, which the log check at the end searches for.
  const std::string refused = R"({"action":"addUploadFiles","transferID":"no-such-job","files":[]})";
  EXPECT_EQ(Ask("addUploadFiles", refused), Reply(R"({"value":false})"));
  EXPECT_EQ(Ask("addUploadFiles", "{not json"), Reply(R"({"value":false})"));

  // "lastFiles":false tells the job that more files will follow, so the end of the first file is
  // not yet the end of the job. The batch below closes the list with "lastFiles":true, and only
  // then can the state reach "Complete".
  ASSERT_EQ(Ask("upload", UploadParam("web-add", first, R"(,"lastFiles":false)")), Reply(R"({"value":true})"));
  ASSERT_TRUE(WaitUntil(
      [&] { return StateWord(Ask("uploadState", IdParam("uploadState", "web-add"))) == "Transferring"; }, 30s));
  const std::string batch = R"({"action":"addUploadFiles","transferID":"web-add","files":[{"filePath":)" +
                            JsonQuote(added.string()) + R"(,"rowID":"r2"}],"lastFiles":true})";
  // Sent while the delays still hold the first file back, so the batch meets a running job; the
  // delays are lifted only afterwards.
  EXPECT_EQ(Ask("addUploadFiles", batch), Reply(R"({"value":true})"));
  server_.server->ClearFaults();
  ASSERT_TRUE(WaitUntil(
      [&] { return StateWord(Ask("uploadState", IdParam("uploadState", "web-add"))) == "Complete"; }, 60s));
  EXPECT_EQ(velo::test::ReadFile(server_.server->FilePath("web-add", "", "added.bin")), velo::test::ReadFile(added));

  const std::string errors = velo::test::ReadLogsUnder(env_->root.path(), "_VELOTRA_ERROR.LOG");
  EXPECT_EQ(errors.find("no-such-job"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("{not json"), std::string::npos) << errors;
  // The accepted batch is logged word for word with its line end, which is why its text is kept in
  // a variable. It goes to the error log although nothing failed.
  EXPECT_NE(errors.find(batch + "\r\n"), std::string::npos) << errors;
}

// ---- downloads ----

boost::shared_ptr<CWebpageDownloadTransferInfo> QueuedDownload(velo::test::ActivateEnvironment& env,
                                                               const std::string& id) {
  // Waits until the manager has handled the request before looking. The result is null if the
  // drain fails, if no thread has the id, or if the thread's info is of another type, so callers
  // assert it before use.
  if (!env.Drain()) return {};
  const auto thread = env.manager->FindWebpageDownloadThread(id);
  return thread ? boost::dynamic_pointer_cast<CWebpageDownloadTransferInfo>(thread->GetTransferInfo()) : nullptr;
}

TEST_F(WebpageTransferActions, DownloadFoldersAreCheckedAndUseExecuteIsCarried) {
  const std::string folder = (root_.path() / "downloads").string();
  const std::string programFiles = std::string(std::getenv("VELOTRA_ROOT")) + "/Program Files/app";
  // The numbers follow the upload's: 2 for text that is no request and 3 for a bad transferID,
  // with 4 added for a folder that is missing or not allowed. The bad id comes with an acceptable
  // folder, so only the id can be the cause there.
  const struct {
    const char* why;
    std::string param;
    std::string reply;
  } refused[] = {
      {"no JSON", "{not json", Reply(R"({"value":false,"error":2})")},
      {"a bare string", R"("download")", Reply(R"({"value":false,"error":2})")},
      {"no folder", R"({"action":"download","transferID":"d1"})", Reply(R"({"value":false,"error":4})")},
      {"a system folder", R"({"action":"download","transferID":"d2","downloadPath":"/etc"})",
       Reply(R"({"value":false,"error":4})")},
      {"under Program Files",
       R"({"action":"download","transferID":"d3","downloadPath":)" + JsonQuote(programFiles) + "}",
       Reply(R"({"value":false,"error":4})")},
      {"a transferID that leaves its folder",
       R"({"action":"download","transferID":"../d","downloadPath":)" + JsonQuote(folder) + "}",
       Reply(R"({"value":false,"error":3})")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Ask("download", c.param), c.reply);
  }
  ASSERT_TRUE(env_->Drain());
  // Ids are looked up after the drain, so a job that had been queued despite its refusal would be
  // found.
  for (const char* id : {"d1", "d2", "d3", "../d"}) EXPECT_FALSE(env_->manager->HasWebpageDownloadThread(id)) << id;

  for (const bool execute : {true, false}) {
    SCOPED_TRACE(execute);
    const std::string id = execute ? "d-exec" : "d-plain";
    // For d-exec the text ends in ,"useExecute":true} while d-plain ends right after the folder.
    // The second round therefore checks that a request without the field carries false.
    ASSERT_EQ(Ask("download", R"({"action":"download","transferID":")" + id + R"(","downloadPath":)" +
                                  JsonQuote(folder) + (execute ? R"(,"useExecute":true})" : "}")),
              Reply(R"({"value":true})"));
    const auto info = QueuedDownload(*env_, id);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->useExecute, execute);
    // The job holds the path as wide text; converting it back shows that the folder arrived
    // unchanged.
    EXPECT_EQ(WideToUtf8(info->downloadPath), folder);
    EXPECT_FALSE(info->GetUserName().empty()) << "the page's user";
  }
}

TEST_F(WebpageTransferActions, ImmediateOpenQueuesIntoANewFolderBelowTheTraysTemporaryFolder) {
  const fs::path temporary = root_.path() / "user-temp";
  fs::create_directories(temporary);
  WriteScript(R"("actions":{"getTempDirectoryPath":{"payload":)" + JsonQuote(temporary.string()) + "}}");

  // The first two refusals carry no error number; a bad folder or transferID does. A folder named
  // by the page itself goes through the same check as for a plain download.
  EXPECT_EQ(Ask("immediateOpen", "{not json"), Reply(R"({"value":false})"));
  EXPECT_EQ(Ask("immediateOpen", R"({"action":"download","transferID":"io"})"), Reply(R"({"value":false})"));
  EXPECT_EQ(Ask("immediateOpen", R"({"action":"immediateOpen","transferID":"io","downloadPath":"/usr/lib"})"),
            Reply(R"({"value":false,"error":4})"));
  EXPECT_EQ(Ask("immediateOpen", R"({"action":"immediateOpen","transferID":"../io"})"),
            Reply(R"({"value":false,"error":3})"));

  ASSERT_EQ(Ask("immediateOpen", R"({"action":"immediateOpen","transferID":"io-1"})"), Reply(R"({"value":true})"));
  const auto info = QueuedDownload(*env_, "io-1");
  ASSERT_TRUE(info);
  // Set by the action alone, as the request does not mention useExecute.
  EXPECT_TRUE(info->useExecute);
  EXPECT_FALSE(info->GetUserName().empty()) << "the user whose temporary folder it is";
  const fs::path folder(WideToUtf8(info->downloadPath));
  // The new folder lies directly in the temporary one, not deeper, and its name is made by the
  // service, since the page sent none.
  EXPECT_EQ(folder.parent_path(), temporary);
  EXPECT_EQ(folder.filename().string().size(), 36u) << folder;
  const std::string text = WideToUtf8(info->requestParams);
  // The parameters kept with the job are the page's own with the chosen folder added at the end,
  // so whoever reads them later finds the same path as in downloadPath.
  EXPECT_EQ(text, R"({"action":"immediateOpen","transferID":"io-1","downloadPath":)" + JsonQuote(folder.string()) + "}");

  // Another request gets another folder.
  ASSERT_EQ(Ask("immediateOpen", R"({"action":"immediateOpen","transferID":"io-2"})"), Reply(R"({"value":true})"));
  const auto second = QueuedDownload(*env_, "io-2");
  ASSERT_TRUE(second);
  EXPECT_NE(second->downloadPath, info->downloadPath);
}

TEST_F(WebpageTransferActions, ImmediateOpenWithoutATemporaryFolderQueuesNothing) {
  WriteScript(R"("actions":{"getTempDirectoryPath":{"payload":""}})");
  // The page gets the same number 4 as for a folder that is not allowed, although it named none
  // itself.
  EXPECT_EQ(Ask("immediateOpen", R"({"action":"immediateOpen","transferID":"io-none"})"),
            Reply(R"({"value":false,"error":4})"));
  ASSERT_TRUE(env_->Drain());
  EXPECT_FALSE(env_->manager->HasWebpageDownloadThread("io-none"));
}

// Follows a download that the tray has taken over. The final state reply must hold "d-live" in
// plain quotes: in the script that id sits in JSON text nested inside further JSON text, and if it
// were passed on still escaped, a backslash would stand before the closing quote and the search
// would miss it.
TEST_F(WebpageTransferActions, DownloadStateAndSteeringOfARunningDownload) {
  // The stand-in takes the hand-over without running the download itself,
  // so the job stays the tray's, in the state the script gives.
  WriteScript(R"("actions":{"existFile":{"payload":"{\"value\":true}"},"transferStart":{"payload":"true"},)"
              R"("downloadState":{"payload":"{\"webpageTransferState\":1,)"
              R"(\"transferStateString\":\"{\\\"transferId\\\":\\\"d-live\\\"}\"}"}})");
  const std::string folder = (root_.path() / "dl").string();
  ASSERT_EQ(Ask("download", R"({"action":"download","transferID":"d-live","downloadPath":)" + JsonQuote(folder) + "}"),
            Reply(R"({"value":true})"));
  ASSERT_TRUE(QueuedDownload(*env_, "d-live"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Both conditions matter: the tray has the job, and the service's own thread has finished
        // its part. Asking earlier could get the state of the local thread instead of the tray's.
        const auto job = env_->manager->FindWebpageDownloadThread("d-live");
        return job && job->IsHandedToTray() && !job->IsRunning();
      },
      30s));
  // The state of the job the stand-in holds.
  EXPECT_NE(Body(Ask("downloadState", IdParam("downloadState", "d-live"))).find(R"("d-live")"), std::string::npos);
  EXPECT_EQ(Ask("downloadPause", IdParam("downloadPause", "nobody")),
            Reply(R"({"value":true,"hasTransferID":"false"})"));
  EXPECT_EQ(Ask("downloadCancel", IdParam("downloadPause", "d-live")), Failure());
  // The job is still found by its id after its thread has ended, so the cancel reports "true"
  // where the unknown id above gets "false".
  EXPECT_EQ(Ask("downloadCancel", R"({"action":"downloadCancel","transferID":"d-live","controlID":"c"})"),
            Reply(R"({"value":true,"hasTransferID":"true"})"));
}

// A page that cancels its upload and starts the same transferID again asks,
// from its accepted start on, about the new job: "Ready" until it runs, then
// its own states, never the cancelled run's "Cancel". Half the rounds start
// again while the cancelled run is still ending, half once it has ended and
// asked to go with its "Cancel" unread; each new job arrives whole.
class WebpageUploadRestart : public WebpageTransferActions {};

TEST_F(WebpageUploadRestart, AStartAfterACancelIsAnsweredForTheNewJobWhichCompletes) {
  const fs::path source = root_.path() / "again.bin";
  velo::test::WriteFile(source, velo::test::RandomText(4 * 262144, 21));
  // Read once, as the source does not change between the rounds.
  const std::string bytes = velo::test::ReadFile(source);
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    // Rounds 0, 2, 4 and 6 start again straight after the cancel; rounds 1, 3, 5 and 7 wait for
    // the old run to end first.
    const bool ended = round % 2 == 1;
    // A fresh id for each round keeps an earlier round's job or server file from answering for
    // this one.
    const std::string id = "again-" + std::to_string(round);
    SCOPED_TRACE(id);
    // Has to be set again in each round, because the delays are cleared before the restart.
    SlowSlices(1000);
    ASSERT_EQ(Ask("upload", UploadParam(id, source)), Reply(R"({"value":true})"));
    ASSERT_TRUE(WaitUntil(
        [&] { return StateWord(Ask("uploadState", IdParam("uploadState", id))) == "Transferring"; }, 30s));
    ASSERT_EQ(Ask("uploadCancel", R"({"action":"uploadCancel","transferID":)" + JsonQuote(id) +
                                      R"(,"controlID":"box-1"})"),
              Reply(R"({"value":true,"hasTransferID":"true"})"));
    if (ended) {
      ASSERT_TRUE(WaitUntil(
          [&] {
            // Looks at the thread through the manager, since an uploadState request would read the
            // "Cancel" that this case needs unread. A run that can no longer be found does not end
            // the wait.
            const auto run = env_->manager->FindWebpageUploadThread(id);
            return run && run->IsEraseRequested();
          },
          30s));
    }
    server_.server->ClearFaults();

    ASSERT_EQ(Ask("upload", UploadParam(id, source)), Reply(R"({"value":true})"));
    // Polled at once and on until an end (or until the id is unknown).
    std::vector<std::string> words;
    std::string last;
    ASSERT_TRUE(WaitUntil(
        [&] {
          last = Ask("uploadState", IdParam("uploadState", id));
          const std::string word = StateWord(last);
          // Records changes only: replies of Ready, Ready, Transferring, Complete leave three
          // words, so the list stays short however often the state is polled.
          if (words.empty() || words.back() != word) words.push_back(word);
          // "Error" and a bracketed reply end the polling too, so a failed restart shows its words
          // at once instead of after the full minute.
          return word == "Complete" || word == "Error" || word.front() == '<';
        },
        60s))
        << last;
    std::string seen;
    for (const std::string& word : words) seen += word + " ";
    // One "Cancel" at any point after the accepted restart means that the old run answered for the
    // new job, even if the upload completes later.
    EXPECT_EQ(std::count(words.begin(), words.end(), "Cancel"), 0) << seen;
    ASSERT_EQ(words.back(), "Complete") << seen;
    // The cancelled run may already have sent part of this file under the same id, so the content
    // is compared whole and not merely checked for presence.
    EXPECT_EQ(velo::test::ReadFile(server_.server->FilePath(id, "", "again.bin")), bytes);
  }
}

}  // namespace
