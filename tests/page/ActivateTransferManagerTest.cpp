// The activation manager's registry: stop-all joins every job thread and
// ends the loop, a command cancel reaches a transfer that only waits for
// its retry, unknown request numbers are dropped, and the look-ups that
// the tray link and the download threads use.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "page/download/ActivateDownloadTransferThread.h"
#include "page/download/DownloadActivation.h"
#include "page/download/WebpageDownloadTransferThread.h"
#include "common/VeloLog.h"
#include "notify/SendLogTransferManager.h"
#include "page/upload/ActivateTransferThread.h"
#include "tests/page/ActivateTestSupport.h"
#include "tray/TrayLinkPeers.h"

namespace {

using namespace velo::test;
using namespace std::chrono_literals;

class ActivateTransferManagerTest : public ::testing::Test {
 protected:
  bool Claims(const std::string& transferId, const velo::platform::FileAccount& account) {
    return env.manager->ClaimPageTransferId(transferId, account) ==
           CActivateTransferManagerThread::PageClaim::kClaimed;
  }
  ActivateEnvironment env;
};

TEST_F(ActivateTransferManagerTest, StopAllJoinsEveryJobThreadAndDropsWhatIsQueuedBehind) {
  ServerUnderTest server(VerifyingServer());
  const auto source = env.root.path() / "slow.bin";
  WriteFile(source, RandomText(4 * 1024 * 1024, 3));
  // Every slice is read at a crawl, so the upload still runs at the stop.
  std::string why;
  ASSERT_TRUE(server.server->SetFaults(R"({"rules":[{"action":"attachFile","rateBytesPerSecond":8192}]})", why))
      << why;
  const auto upload = UploadRequest("stop-up", server.server->url(), FilesOf(source));
  ASSERT_TRUE(upload);
  env.manager->PushUpload(upload);
  env.manager->PushDownload(DownloadRequest("stop-down"));
  env.manager->PushWebpageDownload(PageDownloadRequest("stop-page"));
  ASSERT_TRUE(env.Drain());
  const auto uploadThread = env.manager->FindUploadThread("stop-up");
  const auto downloadThread = env.manager->FindDownloadThread("stop-down");
  const auto pageThread = env.manager->FindWebpageDownloadThread("stop-page");
  ASSERT_TRUE(uploadThread && downloadThread && pageThread);
  ASSERT_TRUE(WaitUntil([&] { return uploadThread->GetManager() != nullptr; }, 30s));
  EXPECT_TRUE(uploadThread->IsRunning());
  EXPECT_TRUE(downloadThread->IsRunning());

  env.manager->PushStopAll();
  env.manager->PushDownload(DownloadRequest("queued-behind"));
  ASSERT_TRUE(FinishesWithin([&] { env.manager->thread.join(); }, 30s));
  // Every worker was joined before the loop ended.
  EXPECT_FALSE(uploadThread->IsRunning());
  EXPECT_FALSE(downloadThread->IsRunning());
  EXPECT_FALSE(pageThread->IsRunning());
  EXPECT_FALSE(env.manager->HasUploadThread("stop-up"));
  EXPECT_FALSE(env.manager->HasDownloadThread("stop-down"));
  EXPECT_FALSE(env.manager->HasWebpageDownloadThread("stop-page"));
  EXPECT_EQ(env.manager->GetDownloadTransferIds(""), "");
  EXPECT_FALSE(env.manager->HasDownloadThread("queued-behind"));
  const auto report = server.server->FileReportOf("stop-up", "", "slow.bin");
  EXPECT_TRUE(!report || !report->completed);

  // The continue starts the loop again; what was queued behind the stop is
  // never handled.
  env.manager = CActivateTransferManagerThread::GetInstance();
  ASSERT_TRUE(env.manager);
  ASSERT_TRUE(env.Drain());
  EXPECT_FALSE(env.manager->HasDownloadThread("queued-behind"));
}

TEST_F(ActivateTransferManagerTest, StopAllWithAnEmptyRegistryEndsTheLoop) {
  env.manager->PushStopAll();
  env.manager->PushDownload(DownloadRequest("after-stop"));
  ASSERT_TRUE(FinishesWithin([&] { env.manager->thread.join(); }, 30s));
  EXPECT_FALSE(env.manager->HasDownloadThread("after-stop"));
}

// A command cancel of a transfer that is not running but waits in the
// retry scheduler: with terminateByCommand the cancel is reported to the
// MFT server once and the transfer leaves the scheduler; without it
// nothing happens.
struct RetryCancelCase {
  const char* name;
  bool download;
  bool terminateByCommand;
};

void PrintTo(const RetryCancelCase& c, std::ostream* out) { *out << c.name; }

class RetryCancel : public ::testing::TestWithParam<RetryCancelCase> {
 protected:
  ActivateEnvironment env;
};

TEST_P(RetryCancel, ReachesTheRetrySchedulerOnlyByCommand) {
  const RetryCancelCase& c = GetParam();
  const std::string id = std::string("retry-") + c.name;
  boost::shared_ptr<CTransferBaseInfo> waiting;
  if (c.download)
    waiting = DownloadRequest(id);
  else
    waiting = UploadRequest(id, "http://127.0.0.1:9/", "[]");
  ASSERT_TRUE(waiting);
  const auto retry = CRetryTransferManagerThread::GetInstance();
  retry->AddRetryTransfer(waiting);

  // The cancel names the transfer by its id only, as the command does.
  const auto named = boost::make_shared<CTransferBaseInfo>(id);
  if (c.download)
    env.manager->PushDownloadCancel(named, c.terminateByCommand, false);
  else
    env.manager->PushUploadCancel(named, c.terminateByCommand, false);
  ASSERT_TRUE(env.Drain());

  const auto mft = CMFTManager::GetInstance();
  if (!c.terminateByCommand) {
    EXPECT_EQ(mft->GetMFTInfoCount(id), 0);
    EXPECT_EQ(retry->FindRetryTransfer(Utf8ToWide(id)), waiting);
    return;
  }
  const auto messages = mft->SelectMFTInfo(id);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, 13);
  const std::string json = WideToUtf8(messages[0].second);
  EXPECT_NE(json.find(R"("Action":"TransferStatus")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("TransferId":")" + id + "\""), std::string::npos) << json;
  EXPECT_NE(json.find(R"("TransferStatus":"transferCancel")"), std::string::npos) << json;
  EXPECT_NE(json.find(c.download ? R"("IsUpload":false)" : R"("IsUpload":true)"), std::string::npos) << json;
  EXPECT_FALSE(retry->FindRetryTransfer(Utf8ToWide(id)));
  EXPECT_FALSE(env.manager->HasUploadThread(id));
  EXPECT_FALSE(env.manager->HasDownloadThread(id));
}

INSTANTIATE_TEST_SUITE_P(Cases, RetryCancel,
                         ::testing::Values(RetryCancelCase{"UploadByCommand", false, true},
                                           RetryCancelCase{"UploadNotByCommand", false, false},
                                           RetryCancelCase{"DownloadByCommand", true, true},
                                           RetryCancelCase{"DownloadNotByCommand", true, false}),
                         [](const ::testing::TestParamInfo<RetryCancelCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(ActivateTransferManagerTest, ARequestNumberOutsideTheTableIsDropped) {
  const auto info = DownloadRequest("odd-number");
  for (const int type : {4, 9, 13, 17, 42, -1})
    env.manager->PushRequest({type, info, true, true, std::nullopt});
  ASSERT_TRUE(env.Drain());
  EXPECT_FALSE(env.manager->HasDownloadThread("odd-number"));
  EXPECT_FALSE(env.manager->HasUploadThread("odd-number"));
  EXPECT_EQ(CMFTManager::GetInstance()->GetMFTInfoCount("odd-number"), 0);
  // The loop goes on after them.
  env.manager->PushDownload(info);
  ASSERT_TRUE(env.Drain("drain-2"));
  EXPECT_TRUE(env.manager->HasDownloadThread("odd-number"));
}

TEST_F(ActivateTransferManagerTest, DownloadTransferIdsNameTheOtherRegisteredDownloads) {
  EXPECT_EQ(env.manager->GetDownloadTransferIds("a"), "");
  for (const char* id : {"c", "a", "b"}) env.manager->PushDownload(DownloadRequest(id));
  ASSERT_TRUE(env.Drain("z-marker"));
  // The page download of the drain marker is registered too.
  const struct {
    const char* except;
    const char* expected;
  } cases[] = {{"b", "'a','c','z-marker'"}, {"z-marker", "'a','b','c'"}, {"", "'a','b','c','z-marker'"}};
  for (const auto& c : cases) EXPECT_EQ(env.manager->GetDownloadTransferIds(c.except), c.expected) << c.except;

  // The download threads read the ids through the interface they declare.
  const auto activation = GetDownloadActivation();
  ASSERT_TRUE(activation);
  EXPECT_EQ(activation->GetDownloadTransferIds("a"), "'b','c','z-marker'");

  // A cancelled download leaves the set once its erase is handled.
  env.manager->PushDownloadCancel(DownloadRequest("b"), false, false);
  ASSERT_TRUE(WaitUntil([&] { return !env.manager->HasDownloadThread("b"); }, 30s));
  EXPECT_EQ(env.manager->GetDownloadTransferIds("z-marker"), "'a','c'");
}

TEST_F(ActivateTransferManagerTest, ResumeDialogAnswersReachOnlyPageDownloads) {
  env.manager->PushDownload(DownloadRequest("command-download"));
  env.manager->PushWebpageDownload(PageDownloadRequest("page-download"));
  ASSERT_TRUE(env.Drain());
  ASSERT_TRUE(env.manager->HasDownloadThread("command-download"));
  const auto page = env.manager->FindWebpageDownloadThread("page-download");
  ASSERT_TRUE(page);

  // Through the tray link's registration, as the tray session calls it.
  const auto receiver = GetTrayResumeReceiver();
  ASSERT_TRUE(receiver);
  EXPECT_FALSE(receiver->SetResumeDialogResult("command-download", L"resume"));
  EXPECT_FALSE(receiver->SetResumeDialogResult("unknown", L"resume"));
  EXPECT_TRUE(receiver->SetResumeDialogResult("page-download", L"{\"result\":\"overwrite\"} \u00e9"));
  EXPECT_EQ(page->GetResumeAnswer(), L"{\"result\":\"overwrite\"} \u00e9");
}

// A page download without a folder is refused before anything is asked:
// it ends in error, a cancel meanwhile changes nothing, and its erase, held
// until then, releases it once the page has read that state.
TEST_F(ActivateTransferManagerTest, PageDownloadRefusedForItsFolderEndsInErrorReadOnce) {
  env.manager->PushWebpageDownload(PageDownloadRequest("page-refused"));
  ASSERT_TRUE(env.Drain());
  const auto page = env.manager->FindWebpageDownloadThread("page-refused");
  ASSERT_TRUE(page);
  ASSERT_TRUE(WaitUntil([&] { return !page->IsRunning(); }, 30s));
  env.manager->PushWebpageDownloadCancel(PageDownloadRequest("page-refused"));
  ASSERT_TRUE(env.Drain("drain-2"));
  EXPECT_EQ(env.manager->FindWebpageDownloadThread("page-refused"), page);
  EXPECT_EQ(page->GetWebpageTransferState(), CWebpageDownloadTransferThread::kError);
  std::wstring answer;
  ASSERT_TRUE(env.manager->GetWebpageDownloadState("page-refused", answer));
  EXPECT_NE(answer.find(L"\"transferState\":\"Error\""), std::wstring::npos);
  EXPECT_NE(answer.find(L"\"resourceID\":\"errorSocket\",\"resourceCode\":\"0\""), std::wstring::npos);
  EXPECT_FALSE(env.manager->HasWebpageDownloadThread("page-refused"));
}

// A page download belongs to the account that started it: to any other
// account (another user, the account nobody could be found for) it is not
// there, neither registered nor queued; asking does not consume the final
// state its owner reads; the transferID cannot be claimed by another while
// the job is registered nor, through the owner recorded in the store, once
// it is gone. A pause or cancel of another account leaves the job alone.
TEST_F(ActivateTransferManagerTest, APageDownloadIsOnlyItsOwnAccounts) {
  using velo::platform::FileAccount;
  const FileAccount owner = FileAccount::User(70001, 70001, {70001});
  const FileAccount others[] = {FileAccount::User(70002, 70002, {70002}), FileAccount::Nobody(),
                                // The same user with other groups is the same account.
                                FileAccount::User(70001, 70001, {70001, 4})};
  const bool reaches[] = {false, false, true};
  ASSERT_TRUE(Claims("owned-down", owner));
  // Claimed: the queued start is the owner's alone.
  for (size_t i = 0; i < 3; ++i) {
    std::wstring answer;
    EXPECT_EQ(env.manager->GetWebpageDownloadState("owned-down", others[i], answer), reaches[i]) << i;
    EXPECT_EQ(Claims("owned-down", others[i]), reaches[i]) << i;
  }
  auto info = PageDownloadRequest("owned-down");
  info->requester = owner;
  env.manager->PushWebpageDownload(info);
  ASSERT_TRUE(env.Drain());
  const auto page = env.manager->FindWebpageDownloadThread("owned-down");
  ASSERT_TRUE(page);
  ASSERT_TRUE(WaitUntil([&] { return !page->IsRunning(); }, 30s));

  for (size_t i = 0; i < 3; ++i) {
    if (reaches[i]) continue;
    std::wstring answer;
    EXPECT_FALSE(env.manager->HasWebpageDownloadThread("owned-down", others[i])) << i;
    EXPECT_FALSE(env.manager->GetWebpageDownloadState("owned-down", others[i], answer)) << i;
    EXPECT_TRUE(answer.empty()) << i;
    EXPECT_FALSE(Claims("owned-down", others[i])) << i;
    ActivateRequest cancel;
    cancel.type = CActivateTransferManagerThread::kRequestWebpageDownloadCancel;
    cancel.info = PageDownloadRequest("owned-down");
    cancel.asker = others[i];
    env.manager->PushRequest(cancel);
    // Another account's start of the transferID (refused by its claim
    // first) does not take the job over either.
    auto start = PageDownloadRequest("owned-down");
    start->requester = others[i];
    env.manager->PushWebpageDownload(start);
  }
  ASSERT_TRUE(env.Drain("drain-2"));
  ASSERT_EQ(env.manager->FindWebpageDownloadThread("owned-down"), page);
  EXPECT_EQ(page->GetWebpageTransferState(), CWebpageDownloadTransferThread::kError);

  // The owner reads its final state, which releases the job.
  EXPECT_TRUE(env.manager->HasWebpageDownloadThread("owned-down", owner));
  std::wstring answer;
  ASSERT_TRUE(env.manager->GetWebpageDownloadState("owned-down", owner, answer));
  EXPECT_NE(answer.find(L"\"transferState\":\"Error\""), std::wstring::npos);
  EXPECT_FALSE(env.manager->HasWebpageDownloadThread("owned-down"));

  // Gone from the registry, the transferID is still the owner's while its
  // logs remain; once nothing of the job does, another account takes it.
  const std::filesystem::path logs = std::filesystem::path(CVeloLog::LogFolderA()) / "owned-down";
  std::filesystem::create_directories(logs);
  WriteFile(logs / "BASIC.LOG", "a line");
  EXPECT_FALSE(Claims("owned-down", others[0]));
  EXPECT_FALSE(Claims("owned-down", others[1]));
  EXPECT_TRUE(Claims("owned-down", owner));
  env.manager->RemovePageTransferId("owned-down");
  std::filesystem::remove_all(logs);
  EXPECT_FALSE(Claims("owned-down", others[1])) << "nobody takes nothing";
  EXPECT_TRUE(Claims("owned-down", others[0]));
  env.manager->RemovePageTransferId("owned-down");
}

// A transferID a page claimed is held by its owner record only while a job
// of it is queued or registered, or its stored state or its logs remain:
// the record goes with the last of them (each going queues a look), and a
// record whose job left nothing holds nothing against another account.
TEST_F(ActivateTransferManagerTest, AClaimedIdIsReleasedWithTheLastOfItsJob) {
  using velo::platform::FileAccount;
  const FileAccount owner = FileAccount::User(70001, 70001, {70001});
  const FileAccount other = FileAccount::User(70002, 70002, {70002});
  const auto recorded = [&](const std::string& id) { return env.store->SelectTransferOwner(id).has_value(); };
  const auto released = [&](const std::string& id) { return WaitUntil([&] { return !recorded(id); }, 30s); };

  // Queued: held until the start is no longer queued.
  ASSERT_TRUE(Claims("rel-queued", owner));
  env.manager->ReleasePageTransferId("rel-queued");
  EXPECT_TRUE(recorded("rel-queued"));
  EXPECT_FALSE(Claims("rel-queued", other));
  env.manager->RemovePageTransferId("rel-queued");
  env.manager->ReleasePageTransferId("rel-queued");
  EXPECT_FALSE(recorded("rel-queued"));
  EXPECT_TRUE(Claims("rel-queued", other));
  env.manager->RemovePageTransferId("rel-queued");

  // Stored state: held until the store lets its record go.
  ASSERT_TRUE(Claims("rel-stored", owner));
  env.manager->RemovePageTransferId("rel-stored");
  ASSERT_TRUE(env.store->ReplaceTransferBaseInfo(UploadRequest("rel-stored", "http://127.0.0.1:1/", "[]")));
  env.manager->ReleasePageTransferId("rel-stored");
  EXPECT_TRUE(recorded("rel-stored"));
  EXPECT_FALSE(Claims("rel-stored", other));
  ASSERT_TRUE(env.store->DeleteTransferInfo("rel-stored"));
  EXPECT_TRUE(released("rel-stored"));

  // Logs: held until the transfer's log folder went.
  ASSERT_TRUE(Claims("rel-logs", owner));
  env.manager->RemovePageTransferId("rel-logs");
  const std::filesystem::path logs = std::filesystem::path(CVeloLog::LogFolderA()) / "rel-logs";
  std::filesystem::create_directories(logs);
  WriteFile(logs / "BASIC.LOG", "a line");
  env.manager->ReleasePageTransferId("rel-logs");
  EXPECT_TRUE(recorded("rel-logs"));
  EXPECT_FALSE(Claims("rel-logs", other));
  std::filesystem::remove_all(logs);
  env.manager->PushReleasePageTransferId("rel-logs");
  EXPECT_TRUE(released("rel-logs"));

  // A queued upload of its logs: held until the queue let it go (its logs
  // would be sent whole when it comes).
  const auto logQueue = CSendLogTransferManager::GetInstance();
  const std::shared_ptr<void> releaseQueue(nullptr, [](void*) { CSendLogTransferManager::ReleaseInstance(); });
  logQueue->rootFolder = env.data.string();
  ASSERT_TRUE(logQueue->OpenLogDB());
  ASSERT_TRUE(Claims("rel-sendlog", owner));
  env.manager->RemovePageTransferId("rel-sendlog");
  ASSERT_TRUE(logQueue->UpsertLogInfo("rel-sendlog", L"http://127.0.0.1:1/logs", L"/nowhere/rel-sendlog"));
  env.manager->ReleasePageTransferId("rel-sendlog");
  EXPECT_TRUE(recorded("rel-sendlog"));
  EXPECT_FALSE(Claims("rel-sendlog", other));
  ASSERT_TRUE(logQueue->DeleteLogInfo("rel-sendlog"));
  EXPECT_TRUE(released("rel-sendlog"));

  // A record left behind, with nothing of its job: free to another account,
  // whose it is then; the start's sweep clears such records too.
  ASSERT_TRUE(env.store->InsertTransferOwner("rel-stale", owner.ToText()));
  EXPECT_TRUE(Claims("rel-stale", other));
  EXPECT_EQ(env.store->SelectTransferOwner("rel-stale"), other.ToText());
  env.manager->RemovePageTransferId("rel-stale");
  ASSERT_TRUE(env.store->InsertTransferOwner("rel-swept", owner.ToText()));
  ASSERT_TRUE(env.store->InsertTransferOwner("rel-kept", owner.ToText()));
  std::filesystem::create_directories(std::filesystem::path(CVeloLog::LogFolderA()) / "rel-kept");
  WriteFile(std::filesystem::path(CVeloLog::LogFolderA()) / "rel-kept" / "BASIC.LOG", "a line");
  env.manager->ReleaseUnusedPageTransferIds();
  EXPECT_FALSE(recorded("rel-swept"));
  EXPECT_FALSE(recorded("rel-stale"));
  EXPECT_TRUE(recorded("rel-kept"));
}

}  // namespace
