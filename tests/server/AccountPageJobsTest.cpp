// What one account's page jobs may take of the service: velosvc, installed
// on a fresh root and running as root, takes a flood of small page uploads
// from page_client running as the unprivileged user 65534, whose server
// never answers their files, so each stays running. The account gets its
// bound of running jobs and no more: every start past it is answered as a
// start that cannot run (taken, then unknown to the state answers), and
// velosvc's descriptors and threads stay within the account's share of its
// plan. Meanwhile a second account (made for the test) uploads 3 MB, which
// ends "Complete" with every byte at the transfer server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tests/server/RawHttpClient.h"
#include "tests/support/AccountProcess.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/RunningVelosvc.h"
#include "tests/support/ScopedAccount.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TrayProgram.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "page/upload/ActivateTransferManagerThread.h"
#include "transfer/job/JobResourcePlan.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velo::test;

namespace {

constexpr char kOrigin[] = "http://page.test:8000";
constexpr size_t kLargeSize = 3 * 1024 * 1024;
// More than the bound, so that the flood meets it.
constexpr int kFlood = CActivateTransferManagerThread::kPageJobsRunningPerAccount + 16;

std::string IdParam(const std::string& action, const std::string& id) {
  return R"({"action":")" + action + R"(","transferID":)" + JsonQuote(id) + "}";
}

// A number of velosvc's /proc status ("Threads") or limits ("Max open
// files", its soft limit); -1 when it cannot be read.
long long ProcNumber(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    const size_t digit = line.find_first_of("0123456789", key.size());
    return digit == std::string::npos ? -1 : std::stoll(line.substr(digit));
  }
  return -1;
}

long long OpenDescriptors(pid_t pid) {
  long long count = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++count;
  return count;
}

class AccountPageJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the agent must run as root to act for several accounts";
    second_ = ScopedAccount::BelowRoot(root_.path());
    if (!second_->Made()) GTEST_SKIP() << "no second account for the test: " << second_->failure();
    files_ = root_.path() / "files";
    fs::create_directories(files_);
    fs::permissions(files_, fs::perms(0755));
    WriteFile(files_ / "flood.bin", RandomText(4096, 31));
    WriteFile(files_ / "large.bin", RandomText(kLargeSize, 32));
    for (const char* name : {"flood.bin", "large.bin"}) fs::permissions(files_ / name, fs::perms(0644));

    port_ = static_cast<int>(FreePort());
    std::string failure;
    ASSERT_FALSE(InstallUnwatchedAgent(port_, kOrigin, &failure).empty()) << failure;
    velo::test::RemoveTrayProgram();
    out_ = root_.path() / "velosvc.out";
    velosvc_ = std::make_unique<RunningVelosvc>(out_);
    ASSERT_TRUE(velosvc_->Started() && WaitUntil([&] { return CanConnect(port_); }, 60s))
        << "velosvc does not listen: " << ReadFile(out_);
  }

  PageClientReply Http(const std::string& account, const std::string& action, const std::string& param) const {
    return RunPageClient({"http", std::to_string(port_), action, param}, account);
  }
  // The action with kFlood parameters, asked by 65534 eight at a time;
  // the replies in order.
  template <class Param>
  std::vector<PageClientReply> Flood(const std::string& action, Param param) const {
    std::vector<PageClientReply> replies;
    for (int first = 0; first < kFlood; first += 8) {
      std::vector<std::future<PageClientReply>> asked;
      for (int i = first; i < std::min(first + 8, kFlood); ++i)
        asked.push_back(std::async(std::launch::async, [&, i] { return Http(kNobodyAccount, action, param(i)); }));
      for (auto& reply : asked) replies.push_back(reply.get());
    }
    return replies;
  }
  std::string Upload(const std::string& id, const std::string& file, const std::string& more = "") const {
    return R"({"action":"upload","transferID":)" + JsonQuote(id) + R"(,"transferServer":)" +
           JsonQuote(server_.server->url()) + R"(,"files":[{"filePath":)" + JsonQuote((files_ / file).string()) +
           R"(}],"sliceSize":262144,"attachFileSize":-1)" + more + "}";
  }

  ScopedVeloRoot root_;
  std::unique_ptr<ScopedAccount> second_;
  ServerUnderTest server_;
  fs::path files_, out_;
  int port_ = 0;
  std::unique_ptr<RunningVelosvc> velosvc_;
};

TEST_F(AccountPageJobsTest, AFloodOfPageUploadsMeetsItsBoundAndAnotherAccountsUploadCompletes) {
  // The flood's files are never answered: its jobs stay running.
  std::string why;
  ASSERT_TRUE(server_.server->SetFaults(R"({"rules":[{"action":"getFileInfo","fileName":"flood.bin","stall":true}]})",
                                        why))
      << why;
  const pid_t pid = velosvc_->pid();
  const long long baseThreads = ProcNumber(pid, "status", "Threads:");
  const long long baseDescriptors = OpenDescriptors(pid);
  const long long fileLimit = ProcNumber(pid, "limits", "Max open files");
  ASSERT_GT(baseThreads, 0);
  ASSERT_GT(fileLimit, 0);

  // The flood, a few at a time as a page's scripts would send it.
  for (const PageClientReply& reply : Flood("upload", [this](int i) {
         return Upload("flood-" + std::to_string(i), "flood.bin", R"(,"sessionCount":1,"socketTimeoutSecond":600)");
       })) {
    // A start past the bound is answered as any start the service takes.
    EXPECT_EQ(reply.body, R"({"value":true})") << ReadFile(out_);
  }

  // The second account's upload, while the flood holds.
  const std::string large = "large-1";
  ASSERT_EQ(Http(second_->Ids(), "upload", Upload(large, "large.bin", R"(,"sessionCount":2)")).body,
            R"({"value":true})");

  // Exactly the bound of the flood's jobs is known to its account; the
  // others read as a transferID never started.
  const std::string unknown = Http(kNobodyAccount, "uploadState", IdParam("uploadState", "never-started")).body;
  int known = 0;
  for (const PageClientReply& state :
       Flood("uploadState", [](int i) { return IdParam("uploadState", "flood-" + std::to_string(i)); })) {
    ASSERT_TRUE(state.answered);
    if (state.body.find("\"transferState\"") != std::string::npos)
      ++known;
    else
      EXPECT_EQ(state.body, unknown);
  }
  EXPECT_EQ(known, CActivateTransferManagerThread::kPageJobsRunningPerAccount);

  // What velosvc holds stays within the account's share of its plan.
  const CJobResourcePlan plan({fileLimit, 1LL << 40});
  const long long descriptors = OpenDescriptors(pid);
  EXPECT_LE(descriptors, baseDescriptors + plan.Share().descriptors) << descriptors << " descriptors";
  const long long threads = ProcNumber(pid, "status", "Threads:");
  EXPECT_LE(threads, baseThreads + CActivateTransferManagerThread::kPageJobsRunningPerAccount *
                                       CJobResourcePlan::UploadRun(1).threads)
      << threads << " threads";

  // The second account's upload ends complete, with every byte sent.
  std::string state;
  ASSERT_TRUE(WaitUntil(
      [&] {
        state = Http(second_->Ids(), "uploadState", IdParam("uploadState", large)).body;
        return state.find("\"Complete\"") != std::string::npos || state.find("\"Error\"") != std::string::npos ||
               state.find("\"Cancel\"") != std::string::npos;
      },
      120s))
      << state << ReadFile(out_);
  EXPECT_NE(state.find("\"transferState\":\"Complete\""), std::string::npos) << state;
  EXPECT_NE(state.find("\"totalBytes\":" + std::to_string(kLargeSize)), std::string::npos) << state;
  EXPECT_TRUE(ReadFile(server_.server->FilePath(large, "", "large.bin")) == ReadFile(files_ / "large.bin"));
}

}  // namespace
