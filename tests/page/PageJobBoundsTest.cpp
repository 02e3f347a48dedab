// What page jobs hold of the service, run by the activation manager against
// the fake transfer server: a run that ended (complete, cancelled, paused)
// holds no descriptor, connection or share of the plan while its page has
// not read its end, and reads it afterwards all the same; a start past the
// account's bound of page jobs, or past its share of the service's
// descriptors and threads, cannot run and is answered as a transferID never
// started, while other accounts start theirs; and a job whose files the
// service could not open (out of descriptors) ends in error, never as
// complete.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/JsonValue.h"
#include "common/StringConvert.h"
#include "page/download/WebpageDownloadTransferThread.h"
#include "page/upload/WebpageUploadTransferThread.h"
#include "platform/FileFaults.h"
#include "tests/page/ActivateTestSupport.h"
#include "transfer/job/JobResourcePlan.h"
#include "transfer/job/TransferManagerBaseThread.h"
#include "transfer/model/WebpageTransferInfo.h"

namespace {

using namespace velo::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using velo::platform::FileAccount;
using PageClaim = CActivateTransferManagerThread::PageClaim;

const FileAccount kFirst = FileAccount::User(70101, 70101, {70101});
const FileAccount kSecond = FileAccount::User(70102, 70102, {70102});

boost::shared_ptr<CWebpageTransferInfo> PageUpload(const std::string& transferId, const std::string& serverUrl,
                                                   const fs::path& source, const FileAccount& requester) {
  auto info = boost::make_shared<CWebpageTransferInfo>(transferId);
  info->requestParams = Utf8ToWide(R"({"transferServer":)" + JsonQuote(serverUrl) + R"(,"files":[{"filePath":)" +
                                   JsonQuote(source.string()) +
                                   R"(}],"sliceSize":131072,"sessionCount":2,"attachFileSize":-1})");
  info->userName = L"page-user";
  info->requester = requester;
  if (!info->ParseWebpageRequest()) return {};
  return info;
}

// The descriptors of this process that lead into the folder.
int OpenFilesUnder(const fs::path& folder) {
  int count = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link;
    const std::string target = fs::read_symlink(it->path(), link).string();
    if (!link && target.rfind(folder.string() + "/", 0) == 0) ++count;
  }
  return count;
}

class PageJobBoundsTest : public ::testing::Test {
 protected:
  // The jobs write their logs, whose files a run that ended must not hold.
  void SetUp() override { WriteFile(env.data / "property.conf", R"({"logLevel":3})"); }
  std::string State(const std::string& transferId, const FileAccount& account, bool* known = nullptr) {
    std::wstring text;
    const bool found = env.manager->GetWebpageUploadState(transferId, account, text);
    if (known) *known = found;
    WJsonDocument document;
    if (text.empty() || document.Parse(text.c_str()).HasParseError()) return found ? "Ready" : "";
    return WJsonValueToString(WJsonMember(document, L"transferState"), "");
  }
  fs::path Source(const std::string& name, size_t bytes) {
    const fs::path path = env.root.path() / name;
    WriteFile(path, RandomText(bytes, static_cast<int>(bytes % 97)));
    return path;
  }
  // What the transfer's run holds here: its stores and log files, and the
  // server's connections (the sessions keep theirs while they live).
  void ExpectHoldsNothing(const std::string& transferId, const char* when) {
    EXPECT_EQ(OpenFilesUnder(env.data / "transferInfo" / transferId), 0) << when;
    EXPECT_EQ(OpenFilesUnder(env.root.path() / "Logs" / "VELOTRA" / transferId), 0) << when;
    EXPECT_TRUE(WaitUntil([&] { return server.server->OpenConnectionCount() == 0; }, 10s))
        << when << ": " << server.server->OpenConnectionCount() << " connections";
    // The drains' page downloads hold theirs a moment.
    EXPECT_TRUE(WaitUntil([] { return CJobResourcePlan::Instance().Held(FileAccount::Service()).threads == 0; }, 10s))
        << when;
  }

  ServerUnderTest server;
  ActivateEnvironment env;
};

// Whatever way a run ends, its page may come for its end much later: the
// job keeps its entry and its answers, not what its run held.
TEST_F(PageJobBoundsTest, ARunThatEndedHoldsNothingTillItsPageReadsItsEnd) {
  const fs::path source = Source("ends.bin", 900 * 1024);
  struct Case {
    const char* id;
    const char* end;  // "Complete", "Cancel" or "Pause"
  };
  const Case cases[] = {{"ends-complete", "Complete"}, {"ends-cancel", "Cancel"}, {"ends-pause", "Pause"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::string why;
    // Slow enough to be stopped while it sends.
    ASSERT_TRUE(server.server->SetFaults(R"({"rules":[{"action":"attachFile","rateBytesPerSecond":262144}]})", why))
        << why;
    env.manager->PushWebpageUpload(PageUpload(c.id, server.server->url(), source, FileAccount::Service()));
    ASSERT_TRUE(env.Drain());
    const auto thread = env.manager->FindWebpageUploadThread(c.id);
    ASSERT_TRUE(thread);
    ASSERT_TRUE(WaitUntil([&] { return thread->GetWebpageTransferState() == CWebpageUploadTransferThread::kTransferring; },
                          30s));
    if (std::string(c.end) == "Cancel") thread->StopTransfer(false);
    if (std::string(c.end) == "Pause") thread->StopTransfer(true);
    server.server->ClearFaults();
    ASSERT_TRUE(WaitUntil([&] { return !thread->IsRunning(); }, 60s));
    // Its end waits for the page: the entry stays (a paused one stays for
    // its resume).
    ASSERT_TRUE(WaitUntil([&] { return std::string(c.end) == "Pause" || thread->IsEraseRequested(); }, 30s));
    ASSERT_TRUE(env.Drain("drain-" + std::string(c.id)));
    EXPECT_TRUE(env.manager->HasWebpageUploadThread(c.id));
    ExpectHoldsNothing(c.id, "before the page read its end");

    EXPECT_EQ(State(c.id, FileAccount::Service()), c.end);
    ExpectHoldsNothing(c.id, "after the page read its end");
    if (std::string(c.end) != "Pause") {
      EXPECT_FALSE(env.manager->HasWebpageUploadThread(c.id));
      continue;
    }
    // The paused job starts again from its store and completes whole.
    env.manager->PushWebpageUpload(PageUpload(c.id, server.server->url(), source, FileAccount::Service()));
    std::string state;
    ASSERT_TRUE(WaitUntil(
        [&] {
          state = State(c.id, FileAccount::Service());
          return state == "Complete" || state == "Error";
        },
        60s))
        << state << ReadLogsUnder(env.root.path() / "Logs" / "VELOTRA" / c.id, "_VELOTRA_BASIC.LOG");
    EXPECT_EQ(state, "Complete");
    EXPECT_TRUE(ReadFile(server.server->FilePath(c.id, "", "ends.bin")) == ReadFile(source));
  }
}

TEST_F(PageJobBoundsTest, AnAccountStartsNoMoreThanItsBoundOfRunningPageJobs) {
  // Queued starts are running jobs: claims alone fill the bound.
  const int bound = CActivateTransferManagerThread::kPageJobsRunningPerAccount;
  for (int i = 0; i < bound; ++i)
    ASSERT_EQ(env.manager->ClaimPageTransferId("run-" + std::to_string(i), kFirst), PageClaim::kClaimed) << i;
  EXPECT_EQ(env.manager->ClaimPageTransferId("run-over", kFirst), PageClaim::kBound);
  // A start of a transferID it holds adds no job.
  EXPECT_EQ(env.manager->ClaimPageTransferId("run-3", kFirst), PageClaim::kClaimed);
  // The same user with other groups is the same account; another account
  // is not touched.
  EXPECT_EQ(env.manager->ClaimPageTransferId("run-over", FileAccount::User(70101, 70101, {70101, 4})),
            PageClaim::kBound);
  EXPECT_EQ(env.manager->ClaimPageTransferId("second-1", kSecond), PageClaim::kClaimed);
  // One start less, one more may come.
  env.manager->RemovePageTransferId("run-0");
  EXPECT_EQ(env.manager->ClaimPageTransferId("run-over", kFirst), PageClaim::kClaimed);
}

TEST_F(PageJobBoundsTest, JobsWhoseEndIsUnreadCountTowardTheAccountsBound) {
  // Page downloads that end at once (no tray program takes them) and whose
  // end nobody reads: the account holds them all.
  const int bound = CActivateTransferManagerThread::kPageJobsPerAccount;
  for (int i = 0; i < bound; ++i) {
    auto info = PageDownloadRequest("kept-" + std::to_string(i));
    info->requester = kFirst;
    env.manager->PushWebpageDownload(info);
  }
  ASSERT_TRUE(env.Drain());
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (int i = 0; i < bound; ++i) {
          const auto thread = env.manager->FindWebpageDownloadThread("kept-" + std::to_string(i));
          if (!thread || thread->IsRunning()) return false;
        }
        return true;
      },
      120s));
  EXPECT_EQ(env.manager->ClaimPageTransferId("kept-over", kFirst), PageClaim::kBound);
  EXPECT_EQ(env.manager->ClaimPageTransferId("second-1", kSecond), PageClaim::kClaimed);
  // The page reads one end: that job goes (once its own erase request is
  // in too), and a new one may start.
  std::wstring answer;
  ASSERT_TRUE(env.manager->GetWebpageDownloadState("kept-7", kFirst, answer));
  EXPECT_NE(answer.find(L"\"transferState\":\"Error\""), std::wstring::npos);
  ASSERT_TRUE(WaitUntil([&] { return !env.manager->HasWebpageDownloadThread("kept-7"); }, 30s));
  EXPECT_EQ(env.manager->ClaimPageTransferId("kept-over", kFirst), PageClaim::kClaimed);
}

// A run the account's share of the service's descriptors and threads
// cannot hold does not start: the start is answered as one that cannot
// run, a transferID never started, while another account's job runs.
TEST_F(PageJobBoundsTest, ARunPastTheAccountsShareOfTheServiceDoesNotStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "the jobs read their files with other accounts' rights only as root";
  // The accounts read the file: the root is passable, the file readable.
  fs::permissions(env.root.path(), fs::perms(0755));
  CJobResourcePlan& plan = CJobResourcePlan::Instance();
  // The account's share, all but less than one page upload, held.
  const CJobResourcePlan::Cost share = plan.Share();
  const CJobResourcePlan::Cost run = CJobResourcePlan::UploadRun(2);
  auto held = plan.Take(kFirst, {share.threads - run.threads + 1, 0});
  ASSERT_TRUE(held);
  const fs::path source = Source("share.bin", 200 * 1024);
  fs::permissions(source, fs::perms(0644));

  env.manager->PushWebpageUpload(PageUpload("share-first", server.server->url(), source, kFirst));
  env.manager->PushWebpageUpload(PageUpload("share-second", server.server->url(), source, kSecond));
  ASSERT_TRUE(env.Drain());
  bool known = true;
  State("share-first", kFirst, &known);
  EXPECT_FALSE(known);
  EXPECT_FALSE(env.manager->HasWebpageUploadThread("share-first"));
  ASSERT_TRUE(WaitUntil([&] { return State("share-second", kSecond) == "Complete"; }, 60s));

  // With its share back, the first account's start runs.
  held.reset();
  env.manager->PushWebpageUpload(PageUpload("share-first", server.server->url(), source, kFirst));
  ASSERT_TRUE(WaitUntil([&] { return State("share-first", kFirst) == "Complete"; }, 60s));
  EXPECT_TRUE(ReadFile(server.server->FilePath("share-first", "", "share.bin")) == ReadFile(source));
}

// Opens of the source fail as in a service out of descriptors: while the
// list is made, or once the job sends. Either way the job ends in error
// with the open-files failure; nothing is complete at the server.
TEST_F(PageJobBoundsTest, AJobThatCouldNotOpenItsFilesEndsInErrorNeverComplete) {
  struct Case {
    const char* id;
    bool whileSending;
  };
  const Case cases[] = {{"open-listing", false}, {"open-sending", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const fs::path source = Source(std::string(c.id) + ".bin", 1024 * 1024);
    std::unique_ptr<velo::platform::ScopedOpenFault> fault;
    if (!c.whileSending) {
      fault = std::make_unique<velo::platform::ScopedOpenFault>(source.string(), EMFILE);
    } else {
      std::string why;
      ASSERT_TRUE(
          server.server->SetFaults(R"({"rules":[{"action":"attachFile","rateBytesPerSecond":131072}]})", why))
          << why;
    }
    env.manager->PushWebpageUpload(PageUpload(c.id, server.server->url(), source, FileAccount::Service()));
    ASSERT_TRUE(env.Drain(std::string("drain-") + c.id));
    const auto thread = env.manager->FindWebpageUploadThread(c.id);
    ASSERT_TRUE(thread);
    if (c.whileSending) {
      // The first slice is on its way: the opens of the later ones fail.
      ASSERT_TRUE(WaitUntil(
          [&] {
            const auto report = server.server->FileReportOf(c.id, "", source.filename().string());
            return report && report->heldBytes > 0;
          },
          30s));
      fault = std::make_unique<velo::platform::ScopedOpenFault>(source.string(), EMFILE);
    }
    ASSERT_TRUE(WaitUntil([&] { return !thread->IsRunning(); }, 60s));
    fault.reset();
    server.server->ClearFaults();
    EXPECT_EQ(State(c.id, FileAccount::Service()), "Error");
    const auto job = thread->GetManager();
    ASSERT_TRUE(job);
    const TransferErrorInfo error = job->GetErrorInfo();
    EXPECT_EQ(error.type, L"FileAccess");
    EXPECT_EQ(error.code, 20001);
    EXPECT_EQ(error.step, L"open_files");
    const auto report = server.server->FileReportOf(c.id, "", source.filename().string());
    EXPECT_TRUE(!report || !report->completed);
  }
}

}  // namespace
