// The "/trayTransferResult" route over real HTTP, posted as a tray program
// of this account posts it: the results, pause, erase and download-id
// answers against threads the activation manager really runs (command
// uploads and page uploads held by a slow fake transfer server, command
// downloads waiting on a silent peer), the log uploader an error wakes, and
// the sender rule.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/make_shared.hpp>
#include <memory>
#include <string>

#include "common/StringConvert.h"
#include "notify/RelayFileListManagerThread.h"
#include "notify/RetryTransferManagerThread.h"
#include "notify/SendLogTransferManager.h"
#include "page/download/ActivateDownloadTransferThread.h"
#include "page/upload/ActivateTransferThread.h"
#include "page/upload/WebpageUploadTransferThread.h"
#include "server/ReplyTexts.h"
#include "server/VeloTrayTransferModule.h"
#include "store/RelayFileList.h"
#include "testkit/transfer/NoticeReceiver.h"
#include "tests/page/ActivateTestSupport.h"
#include "tests/server/MemoryConnection.h"
#include "tests/server/RawHttpClient.h"
#include "tests/support/ScopedAccount.h"
#include "tests/support/TrayHeldConnection.h"
#include "tests/support/TrayProgram.h"
#include "tests/tray/TrayFixture.h"
#include "transfer/model/WebpageTransferInfo.h"
#include "tray/VelotrayManager.h"
#include "tray/WebsocketTrayClient.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velo::test::JsonQuote;
using velo::test::WaitUntil;

namespace {

const char kPlainFailure[] =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n";

class TrayTransferResult : public velo::test::TrayFixture {
 protected:
  void SetUp() override {
    CRelayFileListManagerThread::ReleaseInstance();
    env_ = std::make_unique<velo::test::ActivateEnvironment>();
    TrayFixture::SetUp();
    // Only an account that runs a tray program may post the route.
    ASSERT_NE(StartTray(TrayArgs(user_)), 0);
    const std::wstring user(user_.begin(), user_.end());
    ASSERT_TRUE(velo::test::WaitFor(
        [&] { return CVelotrayManager::GetInstance()->GetTrayPorts().count(user) == 1; }, 10000));
    // Every slice waits long enough that the jobs run through each test.
    std::string why;
    ASSERT_TRUE(server_.server->SetFaults(R"({"rules":[{"action":"attachFile","delayMs":15000}]})", why)) << why;
    source_ = root_.path() / "held.bin";
    velo::test::WriteFile(source_, velo::test::RandomText(64 * 1024, 3));
  }
  void TearDown() override {
    server_.server->ClearFaults();
    CSendLogTransferManager::ReleaseInstance();
    TrayFixture::TearDown();
    env_.reset();
    // The jobs are gone: the tray link's session threads, some made by a
    // job on its way out, end here rather than unjoined at the process's exit.
    CWebsocketTrayClient::GetInstance()->Stop();
    CRelayFileListManagerThread::ReleaseInstance();
  }

  static std::string Request(const std::vector<std::pair<std::string, std::string>>& fields,
                             const std::string& extraHeaders = "") {
    const std::string body = velo::test::FormBody(fields);
    return "POST /trayTransferResult HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders +
           "Content-Type: multipart/form-data; boundary=B0undary\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
  static std::vector<std::pair<std::string, std::string>> ResultFields(const std::string& action,
                                                                       const std::string& kind,
                                                                       const std::string& id) {
    return {{"_action", action}, {"_transferType", kind}, {"_transferId", id}, {"_param", "{}"}};
  }
  // A post as this account's tray makes it; with extra headers (a page's)
  // from the test itself.
  static std::string Post(const std::vector<std::pair<std::string, std::string>>& fields,
                          const std::string& extraHeaders = "") {
    if (extraHeaders.empty()) return velo::test::TrayHeldExchange(httpPort_, Request(fields));
    velo::test::RawHttpClient client(httpPort_);
    return client.Exchange(Request(fields, extraHeaders));
  }
  static std::string Result(const std::string& action, const std::string& kind, const std::string& id,
                            const std::string& extraHeaders = "") {
    return Post(ResultFields(action, kind, id), extraHeaders);
  }
  static std::string Ok(const std::string& body = "") { return SuccessReplyText("", body); }
  static std::string Failure() { return FailureReplyText(""); }

  boost::shared_ptr<CActivateTransferThread> CommandUpload(const std::string& id) {
    env_->manager->PushUpload(velo::test::UploadRequest(id, server_.server->url(), velo::test::FilesOf(source_)));
    if (!env_->Drain()) return {};
    return env_->manager->FindUploadThread(id);
  }
  boost::shared_ptr<CWebpageUploadTransferThread> PageUpload(const std::string& id) {
    auto info = boost::make_shared<CWebpageTransferInfo>(id);
    info->requestParams = Utf8ToWide(R"({"action":"upload","transferID":)" + JsonQuote(id) + R"(,"transferServer":)" +
                                     JsonQuote(server_.server->url()) + R"(,"files":[{"filePath":)" +
                                     JsonQuote(source_.string()) + R"(}],"sliceSize":262144,"attachFileSize":-1})");
    info->requester = velo::platform::FileAccount::Service();
    if (!info->ParseWebpageRequest()) return {};
    env_->manager->PushWebpageUpload(info);
    if (!env_->Drain()) return {};
    const auto thread = env_->manager->FindWebpageUploadThread(id);
    // Its job has begun (and is held by the slow server) before a result
    // changes its state.
    if (!thread || !WaitUntil([&] { return thread->GetWebpageTransferState() == CWebpageUploadTransferThread::kTransferring; }, 30s))
      return {};
    return thread;
  }
  // The drain's marker is a page download that stays registered.
  boost::shared_ptr<CActivateDownloadTransferThread> CommandDownload(const std::string& id,
                                                                     const std::string& marker = "drain-marker") {
    env_->manager->PushDownload(velo::test::DownloadRequest(id));
    if (!env_->Drain(marker)) return {};
    return env_->manager->FindDownloadThread(id);
  }

  // The bytes of the file of that name the server holds, empty if none.
  static std::string ServerFile(const velo::test::ServerUnderTest& server, const std::string& name) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(server.root(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() == name && it->is_regular_file()) return velo::test::ReadFile(it->path());
    return {};
  }

  std::unique_ptr<velo::test::ActivateEnvironment> env_;
  velo::test::ServerUnderTest server_{velo::test::VerifyingServer()};
  fs::path source_;
};

TEST(TrayTransferModule, TransferTypeTextsThatAreNoNumberAreKindZero) {
  const struct {
    const wchar_t* text;
    int kind;
  } cases[] = {{L"3", 3}, {L"1", 1}, {L"x", 0}, {L"", 0}, {L"3x", 0}, {L" 2", 0}};
  for (const auto& c : cases) EXPECT_EQ(CVeloTrayTransferModule::ParseTransferType(c.text), c.kind) << c.text;
}

TEST_F(TrayTransferResult, ResultsAndPausesReachOnlyRegisteredThreadsOfTheirKind) {
  const auto upload = CommandUpload("up-1");
  const auto page = PageUpload("page-1");
  const auto download = CommandDownload("down-1");
  ASSERT_TRUE(upload && page && download);
  ASSERT_TRUE(upload->IsRunning() && page->IsRunning() && download->IsRunning());

  const struct {
    const char* why;
    const char* action;
    const char* kind;
    const char* id;
    bool answered;
  } cases[] = {
      {"a page upload's completion", "resultCompleted", "3", "page-1", true},
      {"a start counts as completion", "resultStart", "3", "page-1", true},
      {"a result for an unregistered id", "resultCompleted", "3", "nobody", false},
      {"a result of the wrong kind", "resultCompleted", "4", "page-1", false},
      {"a kind that is no number", "resultStart", "x", "page-1", false},
      {"a command upload's cancel", "resultCancel", "1", "up-1", true},
      {"a command download's cancel", "resultCancel", "2", "down-1", true},
      {"a pause of a page upload", "resultPause", "3", "page-1", false},
      {"a pause of a page download kind", "resultPause", "4", "page-1", false},
      {"a pause of an unregistered upload", "resultPause", "1", "nobody", false},
      {"an unknown action", "resultSomething", "1", "up-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Result(c.action, c.kind, c.id), c.answered ? Ok() : Failure());
  }
  EXPECT_EQ(page->GetWebpageTransferState(), CWebpageUploadTransferThread::kComplete);
  EXPECT_TRUE(page->IsRunning()) << "a page transfer takes no pause from this route";

  // The tray paused the command transfers: they no longer run.
  EXPECT_EQ(Result("resultPause", "1", "up-1"), Ok());
  EXPECT_EQ(Result("resultPause", "2", "down-1"), Ok());
  EXPECT_FALSE(upload->IsRunning());
  EXPECT_FALSE(download->IsRunning());
  // Running again, so that the test's end stops their jobs.
  upload->SetRunning(true);
  download->SetRunning(true);
}

TEST_F(TrayTransferResult, CancelAndErrorSetAPageUploadsState) {
  const auto page = PageUpload("page-2");
  ASSERT_TRUE(page);
  EXPECT_EQ(Result("resultCancel", "3", "page-2"), Ok());
  EXPECT_EQ(page->GetWebpageTransferState(), CWebpageUploadTransferThread::kCancel);
  EXPECT_EQ(Result("resultError", "3", "page-2"), Ok());
  EXPECT_EQ(page->GetWebpageTransferState(), CWebpageUploadTransferThread::kError);
}

TEST_F(TrayTransferResult, GetDownloadTransferIdsAnswersTheOtherDownloads) {
  EXPECT_EQ(Result("getDownloadTransferIds", "2", "b"), Ok()) << "none registered";
  // Command downloads a and c, and the drains' marker b, a page download.
  for (const char* id : {"a", "c"}) ASSERT_TRUE(CommandDownload(id, "b")) << id;
  EXPECT_EQ(Result("getDownloadTransferIds", "2", "b"), Ok("'a','c'"));
  EXPECT_EQ(Result("getDownloadTransferIds", "x", "a"), Ok("'b','c'")) << "whatever the kind";
}

// The error also wakes the log uploader. It sleeps on an empty queue from
// before the job starts; a log row that another queue object writes to the
// same store (as a second process would) wakes nobody, so only the error's
// wake-up sends that log to its server.
TEST_F(TrayTransferResult, AnErrorAndTheEraseHandACommandUploadToTheRetryScheduler) {
  velo::test::ServerUnderTest logServer;
  const auto logs = CSendLogTransferManager::GetInstance();
  logs->rootFolder = env_->data.string();
  ASSERT_TRUE(logs->OpenLogDB());
  logs->Start();
  ASSERT_TRUE(CommandUpload("up-err"));

  const std::string logBytes = velo::test::RandomText(20000, 5);
  const fs::path log = root_.path() / "earlier-job.log";
  velo::test::WriteFile(log, logBytes);
  CSendLogTransferManager writer;
  writer.rootFolder = env_->data.string();
  ASSERT_TRUE(writer.OpenLogDB());
  ASSERT_TRUE(writer.UpsertLogInfo("earlier-job", Utf8ToWide(logServer.server->url()), Utf8ToWide(log.string())));

  EXPECT_EQ(Result("resultError", "1", "up-err"), Ok());
  ASSERT_TRUE(WaitUntil([&] { return ServerFile(logServer, "earlier-job.log") == logBytes; }, 30s))
      << "the woken uploader sends the waiting log";
  EXPECT_EQ(Result("eraseTransferThread", "1", "up-err"), Ok());
  ASSERT_TRUE(env_->Drain());
  EXPECT_FALSE(env_->manager->HasUploadThread("up-err"));
  EXPECT_TRUE(CRetryTransferManagerThread::GetInstance()->FindRetryTransfer(L"up-err"));

  // An erase without an error only drops the thread.
  ASSERT_TRUE(CommandUpload("up-done"));
  EXPECT_EQ(Result("eraseTransferThread", "1", "up-done"), Ok());
  ASSERT_TRUE(env_->Drain());
  EXPECT_FALSE(env_->manager->HasUploadThread("up-done"));
  EXPECT_FALSE(CRetryTransferManagerThread::GetInstance()->FindRetryTransfer(L"up-done"));
}

TEST_F(TrayTransferResult, TheEraseHandsTheTransfersRelayListToTheRelayListManager) {
  velo::testkit::NoticeReceiver receiver;
  auto relay = boost::make_shared<CRelayFileList>("up-relay", Utf8ToWide(receiver.url("/relay")),
                                                  L"{\"transferId\":\"up-relay\"}", 0);
  ASSERT_TRUE(env_->store->ReplaceRelayFileList(relay));
  ASSERT_TRUE(CommandUpload("up-relay"));
  EXPECT_EQ(Result("eraseTransferThread", "1", "up-relay"), Ok());
  const auto relays = CRelayFileListManagerThread::GetInstance();
  EXPECT_EQ(relays->GetPendingCount(), 1u);
  // Due a minute after it was taken: the manager's clock moves past that.
  relays->SetClock([] { return boost::posix_time::microsec_clock::local_time() + boost::posix_time::minutes(2); });
  ASSERT_TRUE(receiver.WaitForRequests(1, 30s, "/relay"));
  EXPECT_NE(receiver.Requests("/relay")[0].body.find(R"({"transferId":"up-relay"})"), std::string::npos);
  ASSERT_TRUE(env_->Drain());
  EXPECT_FALSE(env_->manager->HasUploadThread("up-relay"));
}

TEST_F(TrayTransferResult, APostFromAPageChangesNothing) {
  const auto page = PageUpload("page-3");
  ASSERT_TRUE(page);
  const std::string origin = std::string("Origin: ") + velo::test::kTrayFixturePageOrigin + "\r\n";
  const std::string referer = std::string("Referer: ") + velo::test::kTrayFixturePageOrigin + "/app\r\n";
  EXPECT_EQ(Result("resultCompleted", "3", "page-3", origin), kPlainFailure);
  EXPECT_EQ(Result("resultError", "3", "page-3", referer), kPlainFailure);
  EXPECT_EQ(Result("eraseTransferThread", "3", "page-3", origin), kPlainFailure);
  ASSERT_TRUE(env_->Drain());
  EXPECT_EQ(env_->manager->FindWebpageUploadThread("page-3"), page);
  EXPECT_NE(page->GetWebpageTransferState(), CWebpageUploadTransferThread::kComplete);
  EXPECT_NE(page->GetWebpageTransferState(), CWebpageUploadTransferThread::kError);
}

TEST_F(TrayTransferResult, APostFromAProcessThatIsNoInstalledTrayChangesNothing) {
  const auto page = PageUpload("page-4");
  ASSERT_TRUE(page);
  // The tray program's own bytes under its own name, but not the installed
  // file; and a process of this account that is no tray at all.
  const fs::path elsewhere = root_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms(0755));
  const fs::path copy = elsewhere / "velotray";
  fs::copy_file(velo::test::TrayProgramPath(), copy);
  fs::permissions(copy, fs::perms(0755));
  for (const char* action : {"resultCancel", "resultError", "eraseTransferThread"}) {
    const std::string request = Request(ResultFields(action, "3", "page-4"));
    EXPECT_EQ(velo::test::TrayHeldExchange(httpPort_, request, "", copy), kPlainFailure) << action;
    velo::test::RawHttpClient client(httpPort_);
    EXPECT_EQ(client.Exchange(request), kPlainFailure) << action;
  }
  ASSERT_TRUE(env_->Drain());
  EXPECT_EQ(env_->manager->FindWebpageUploadThread("page-4"), page);
  EXPECT_NE(page->GetWebpageTransferState(), CWebpageUploadTransferThread::kCancel);
  EXPECT_NE(page->GetWebpageTransferState(), CWebpageUploadTransferThread::kError);
  // The installed tray of this account is heard.
  EXPECT_EQ(Result("resultError", "3", "page-4"), Ok());
  EXPECT_EQ(page->GetWebpageTransferState(), CWebpageUploadTransferThread::kError);
}

TEST_F(TrayTransferResult, ATrayOfAnotherAccountSteersNoJobOfThisOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "a tray of another account needs root";
  fs::create_directories(root_.path() / "homes");
  fs::permissions(root_.path() / "homes", fs::perms(0755));
  velo::test::ScopedAccount other(root_.path() / "homes");
  if (!other.Made()) GTEST_SKIP() << "no account for the test: " << other.failure();
  const auto page = PageUpload("page-5");
  ASSERT_TRUE(page);
  const auto upload = CommandUpload("up-5");
  ASSERT_TRUE(upload);
  struct Case {
    const char* action;
    const char* kind;
    const char* id;
  } cases[] = {{"resultError", "3", "page-5"}, {"resultCancel", "3", "page-5"}, {"eraseTransferThread", "3", "page-5"},
               {"resultError", "1", "up-5"}, {"eraseTransferThread", "1", "up-5"}};
  for (const Case& c : cases)
    EXPECT_EQ(velo::test::TrayHeldExchange(httpPort_, Request(ResultFields(c.action, c.kind, c.id)), other.name()),
              Failure())
        << c.action << " " << c.id;
  ASSERT_TRUE(env_->Drain());
  EXPECT_EQ(env_->manager->FindWebpageUploadThread("page-5"), page);
  EXPECT_NE(page->GetWebpageTransferState(), CWebpageUploadTransferThread::kCancel);
  EXPECT_NE(page->GetWebpageTransferState(), CWebpageUploadTransferThread::kError);
  EXPECT_EQ(env_->manager->FindUploadThread("up-5"), upload);
  EXPECT_FALSE(upload->terminated);
  // This account's tray is heard on the same job.
  EXPECT_EQ(Result("resultCancel", "3", "page-5"), Ok());
  EXPECT_EQ(page->GetWebpageTransferState(), CWebpageUploadTransferThread::kCancel);
}

}  // namespace
