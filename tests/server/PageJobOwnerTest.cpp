// A page job is its account's alone: velosvc, installed on a fresh root and
// running as root, takes an upload from a desktop account made for the
// test (page_client running as it). Another account, the unprivileged user
// 65534 (page_client) and root itself (a raw HTTP client of this test),
// asking about that job's transferID over "/webpage" or the WebSocket
// server, gets byte for byte the answer of a transferID never used; its
// pause and cancel change nothing, and the owner still reads the job's
// final state and gets its files across. Starting the transferID again from
// another account is refused while the job, its stored state or its logs
// remain, also after velosvc was killed and started again, and the refused
// start sends nothing anywhere (no log of the earlier job reaches the new
// request's "sendLogUrl"). A paused upload is not resumed by another
// account's start of its transferID.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "store/SqliteFile.h"
#include "tests/server/RawHttpClient.h"
#include "tests/support/AccountProcess.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/RunningVelosvc.h"
#include "tests/support/ScopedAccount.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TrayProgram.h"
#include "tests/testkit/FakeServerTestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velo::test;

namespace {

constexpr char kOrigin[] = "http://page.test:8000";
constexpr uint64_t kFileSize = 1ull << 20;

using Reply = PageClientReply;

std::string StateWord(const std::string& body) {
  const std::string key = R"("transferState":")";
  const size_t at = body.find(key);
  if (at == std::string::npos) return "<" + body + ">";
  return body.substr(at + key.size(), body.find('"', at + key.size()) - at - key.size());
}

std::string IdParam(const std::string& action, const std::string& id, const std::string& more = std::string()) {
  return R"({"action":")" + action + R"(","transferID":)" + JsonQuote(id) + more + "}";
}

class PageJobOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the agent must run as root to act for several accounts";
    owner_ = ScopedAccount::BelowRoot(root_.path());
    if (!owner_->Made()) GTEST_SKIP() << "no account for the test: " << owner_->failure();
    // Readable by every account: who may act on the job is the question
    // here, not who may read its file.
    files_ = root_.path() / "files";
    fs::create_directories(files_);
    fs::permissions(files_, fs::perms(0755));
    file_ = files_ / "page.bin";
    WriteFile(file_, RandomText(kFileSize, 21));
    fs::permissions(file_, fs::perms(0644));

    port_ = static_cast<int>(FreePort());
    wsPort_ = static_cast<int>(FreePort());
    std::string failure;
    const fs::path data = InstallUnwatchedAgent(port_, kOrigin, &failure);
    ASSERT_FALSE(data.empty()) << failure;
    data_ = data;
    velo::test::RemoveTrayProgram();
    WriteFile(data / "server.conf", R"({"listening_ports":")" + std::to_string(port_) +
                                        R"(","ssl_port":"0","websocket_server_port":)" + std::to_string(wsPort_) +
                                        R"(,"fallback_ports":false,"allowed_origins":[")" + kOrigin + "\"]}");
    StartAgent();
  }

  void StartAgent() {
    velosvc_.reset();
    const fs::path out = root_.path() / ("velosvc-" + std::to_string(++runs_) + ".out");
    velosvc_ = std::make_unique<RunningVelosvc>(out);
    ASSERT_TRUE(velosvc_->Started() && WaitUntil([&] { return CanConnect(port_) && CanConnect(wsPort_); }, 60s))
        << "velosvc does not listen: " << ReadFile(out);
  }

  std::string Diagnosis() const { return ReadFile(root_.path() / ("velosvc-" + std::to_string(runs_) + ".out")); }

  // page_client as the account ("uid:gid"): an action over "/webpage"
  // (mode "http") or a message to the WebSocket server (mode "ws").
  Reply Client(const std::string& account, const std::vector<std::string>& args) const {
    return RunPageClient(args, account);
  }
  Reply Http(const std::string& account, const std::string& action, const std::string& param) const {
    return Client(account, {"http", std::to_string(port_), action, param});
  }
  Reply Ws(const std::string& account, const std::string& message) const {
    return Client(account, {"ws", std::to_string(wsPort_), message});
  }
  // The whole raw reply to an action asked by root, as the listed page.
  std::string AsRoot(const std::string& action, const std::string& param) const {
    return RawHttpClient(port_).Exchange(PageActionPost(action, param, kOrigin));
  }

  // The upload's parameters: the one readable file, to `server`.
  std::string Upload(const std::string& id, const ServerUnderTest& server,
                     const std::string& more = std::string()) const {
    return R"({"action":"upload","transferID":)" + JsonQuote(id) + R"(,"transferServer":)" +
           JsonQuote(server.server->url()) + R"(,"files":[{"filePath":)" + JsonQuote(file_.string()) +
           R"(}],"sliceSize":131072,"sessionCount":1,"attachFileSize":-1)" + more + "}";
  }

  std::string OwnerState(const std::string& id) const {
    return StateWord(Http(owner_->Ids(), "uploadState", IdParam("uploadState", id)).body);
  }
  // The owner polls until the upload reads `state` or is final.
  std::string OwnerPollsUntil(const std::string& id, const std::string& state) const {
    std::string word;
    WaitUntil(
        [&] {
          word = OwnerState(id);
          return word == state || word == "Complete" || word == "Error" || word == "Cancel";
        },
        90s);
    return word;
  }

  uint64_t Held(const std::string& id) const {
    const auto report = server_.server->FileReportOf(id, "", "page.bin");
    return report ? report->heldBytes : 0;
  }
  void SlowServer() {
    std::string why;
    ASSERT_TRUE(server_.server->SetFaults(
        R"({"rules":[{"action":"attachFile","fileName":"page.bin","rateBytesPerSecond":131072}]})", why))
        << why;
  }

  // What another account is answered about `id`: exactly what it is
  // answered about a transferID nobody ever used, over both APIs, for
  // every action that names a job.
  void ExpectNotThereForOthers(const std::string& id, bool upload) {
    const std::string unused = "never-used-" + id;
    const std::vector<std::string> actions =
        upload ? std::vector<std::string>{"uploadState", "uploadPause", "uploadCancel", "addUploadFiles"}
               : std::vector<std::string>{"downloadState", "downloadPause", "downloadCancel"};
    for (const std::string& action : actions) {
      const std::string more = action == "addUploadFiles"
                                   ? R"(,"files":[{"filePath":)" + JsonQuote(file_.string()) + "}]"
                                   : std::string();
      const std::string rootUnused = AsRoot(action, IdParam(action, unused, more));
      ASSERT_FALSE(rootUnused.empty()) << action;
      EXPECT_EQ(AsRoot(action, IdParam(action, id, more)), rootUnused) << action << " asked by root";
      const Reply nobodyUnused = Http(kNobodyAccount, action, IdParam(action, unused, more));
      const Reply nobody = Http(kNobodyAccount, action, IdParam(action, id, more));
      EXPECT_EQ(nobody.answered, nobodyUnused.answered) << action;
      EXPECT_EQ(nobody.body, nobodyUnused.body) << action << " asked by 65534";
      const std::string uuid = R"(,"uuid":"q-1")";
      const Reply wsUnused = Ws(kNobodyAccount, IdParam(action, unused, more + uuid));
      const Reply ws = Ws(kNobodyAccount, IdParam(action, id, more + uuid));
      EXPECT_EQ(ws.body, wsUnused.body) << action << " asked by 65534 over the WebSocket server";
    }
  }

  // The transfer's log folder (<log root>/VELOTRA/<id>); empty when none.
  fs::path LogFolder(const std::string& id) const {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root_.path(), ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory() && it->path().filename() == id && it->path().parent_path().filename() == "VELOTRA")
        return it->path();
    return {};
  }

  // The transferIDs the transfer store holds an owner record of.
  std::vector<std::string> OwnerRecords() const {
    std::vector<std::string> ids;
    CSqliteFile file;
    SqlRows rows;
    if (file.OpenExisting((data_ / "transferInfo" / "transferInfo").string(), "") &&
        file.Query("SELECT transferId FROM transferOwner_table", {}, rows))
      for (const auto& row : rows.rows) ids.push_back(row[0].value_or(""));
    return ids;
  }

  // Waits until the finished job is no longer held in memory: its owner
  // is answered as about a transferID never used.
  bool JobLeftMemory(const std::string& id) const {
    const Reply unused = Http(owner_->Ids(), "uploadState", IdParam("uploadState", "never-used"));
    return WaitUntil(
        [&] {
          const Reply reply = Http(owner_->Ids(), "uploadState", IdParam("uploadState", id));
          return reply.answered == unused.answered && reply.body == unused.body;
        },
        30s);
  }

  ScopedVeloRoot root_;
  std::unique_ptr<ScopedAccount> owner_;
  ServerUnderTest server_;
  fs::path data_;
  fs::path files_, file_;
  int port_ = 0;
  int wsPort_ = 0;
  int runs_ = 0;
  std::unique_ptr<RunningVelosvc> velosvc_;
};

TEST_F(PageJobOwnerTest, AnotherAccountMeetsTheJobAsAnUnknownIdAndTheOwnerGetsItsResult) {
  SlowServer();
  const std::string id = "owned-1";
  ASSERT_EQ(Http(owner_->Ids(), "upload", Upload(id, server_)).body, R"({"value":true})") << Diagnosis();
  ASSERT_TRUE(WaitUntil([&] { return Held(id) > 0; }, 60s)) << Diagnosis();

  ExpectNotThereForOthers(id, true);

  // None of that paused, cancelled or released the job: its owner reads it
  // to its end, and the file arrived whole.
  EXPECT_EQ(OwnerPollsUntil(id, "Complete"), "Complete") << Diagnosis();
  EXPECT_TRUE(ReadFile(server_.server->FilePath(id, "", "page.bin")) == ReadFile(file_));
  // Finished and answered, it is still the owner's: nobody else may start
  // the transferID again; the owner may.
  EXPECT_EQ(Http(kNobodyAccount, "upload", Upload(id, server_)).body, R"({"value":false,"error":3})");
  EXPECT_NE(AsRoot("upload", Upload(id, server_)).find(R"({"value":false,"error":3})"), std::string::npos);
  const Reply ws = Ws(kNobodyAccount, Upload(id, server_, R"(,"uuid":"up-2")"));
  EXPECT_EQ(ws.body.find(R"("success":true)"), std::string::npos) << ws.body;
  EXPECT_EQ(Http(owner_->Ids(), "upload", Upload(id, server_)).body, R"({"value":true})");
  EXPECT_EQ(OwnerPollsUntil(id, "Complete"), "Complete") << Diagnosis();
}

TEST_F(PageJobOwnerTest, AnotherAccountsStartDoesNotResumeAPausedUpload) {
  SlowServer();
  const std::string id = "paused-1";
  ASSERT_EQ(Http(owner_->Ids(), "upload", Upload(id, server_)).body, R"({"value":true})") << Diagnosis();
  ASSERT_TRUE(WaitUntil([&] { return Held(id) > 0; }, 60s)) << Diagnosis();
  ASSERT_EQ(Http(owner_->Ids(), "uploadPause", IdParam("uploadPause", id)).body,
            R"({"value":true,"hasTransferID":"true"})");
  ASSERT_EQ(OwnerPollsUntil(id, "Pause"), "Pause") << Diagnosis();
  ASSERT_LT(Held(id), kFileSize) << "the upload ended before its pause";
  // The slices already under way when the pause came may still arrive:
  // the paused job is still once the server's count stays put a while.
  uint64_t settled = Held(id);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const uint64_t before = settled;
        settled = Held(id);
        return settled == before && !WaitUntil([&] { return Held(id) != before; }, 2s);
      },
      60s))
      << "the paused upload kept sending";

  // Another account's start of the same transferID is refused, over both
  // APIs, and the job stays paused: nothing more reaches the server.
  EXPECT_EQ(Http(kNobodyAccount, "upload", Upload(id, server_)).body, R"({"value":false,"error":3})");
  const Reply ws = Ws(kNobodyAccount, Upload(id, server_, R"(,"uuid":"up-3")"));
  EXPECT_EQ(ws.body.find(R"("success":true)"), std::string::npos) << ws.body;
  const uint64_t held = Held(id);
  EXPECT_FALSE(WaitUntil([&] { return Held(id) > held; }, 3s)) << "another account's start resumed the upload";
  EXPECT_EQ(OwnerState(id), "Pause");

  // The owner's own start resumes it.
  ASSERT_EQ(Http(owner_->Ids(), "upload", Upload(id, server_, R"(,"resume":true)")).body, R"({"value":true})");
  EXPECT_EQ(OwnerPollsUntil(id, "Complete"), "Complete") << Diagnosis();
  EXPECT_TRUE(ReadFile(server_.server->FilePath(id, "", "page.bin")) == ReadFile(file_));
}

TEST_F(PageJobOwnerTest, AReusedIdOfAnotherAccountIsRefusedAndGetsNoLogOfTheEarlierJob) {
  // The owner's upload fails: its server refuses every slice.
  std::string why;
  ASSERT_TRUE(server_.server->SetFaults(R"({"rules":[{"action":"attachFile","status":500,"body":"no"}]})", why))
      << why;
  const std::string id = "failed-1";
  ASSERT_EQ(Http(owner_->Ids(), "upload",
                 Upload(id, server_, R"(,"retryCount":0,"sendLogUrl":)" + JsonQuote(server_.server->url())))
                .body,
            R"({"value":true})")
      << Diagnosis();
  EXPECT_EQ(OwnerPollsUntil(id, "Error"), "Error") << Diagnosis();
  ASSERT_FALSE(LogFolder(id).empty()) << "the failed job left no logs";

  // Another account's start of the transferID, with a log address of its
  // own, is refused before anything runs: no job, and its server hears
  // nothing; also after the agent was killed and started again.
  ServerUnderTest theirs;
  const std::string param = Upload(id, theirs, R"(,"sendLogUrl":)" + JsonQuote(theirs.server->url()));
  for (int run = 0; run < 2; ++run) {
    if (run == 1) StartAgent();
    EXPECT_EQ(Http(kNobodyAccount, "upload", param).body, R"({"value":false,"error":3})") << "run " << run;
    EXPECT_NE(AsRoot("upload", param).find(R"({"value":false,"error":3})"), std::string::npos) << "run " << run;
    EXPECT_EQ(Http(kNobodyAccount, "uploadState", IdParam("uploadState", id)).body,
              Http(kNobodyAccount, "uploadState", IdParam("uploadState", "never-used")).body);
  }
  EXPECT_TRUE(theirs.LogLines().empty()) << theirs.LogLines().front();

  // Logs that no record gives to anyone (left by an earlier version) are
  // the service's own: only root may start their transferID.
  const fs::path legacy = LogFolder(id).parent_path() / "legacy-1";
  fs::create_directories(legacy);
  WriteFile(legacy / "BASIC.log", "an earlier run's names of files");
  ServerUnderTest fresh;
  EXPECT_EQ(Http(kNobodyAccount, "upload", Upload("legacy-1", fresh)).body, R"({"value":false,"error":3})");
  EXPECT_EQ(Http(owner_->Ids(), "upload", Upload("legacy-1", fresh)).body, R"({"value":false,"error":3})");
  EXPECT_NE(AsRoot("upload", Upload("legacy-1", fresh)).find(R"({"value":true})"), std::string::npos);
}

// A transferID is held only while its job, its stored state or its logs
// remain, each alone holding it against another account; once the last of
// them went, another account starts the transferID as its own. An owner
// record whose job left nothing is cleared when velosvc starts.
TEST_F(PageJobOwnerTest, AnIdIsHeldWhileItsJobStateOrLogsRemainAndIsFreeAfter) {
  SlowServer();
  const std::string id = "held-1";
  ServerUnderTest theirs;
  const std::string theirUpload = Upload(id, theirs);
  ASSERT_EQ(Http(owner_->Ids(), "upload", Upload(id, server_)).body, R"({"value":true})") << Diagnosis();
  ASSERT_TRUE(WaitUntil([&] { return Held(id) > 0; }, 60s)) << Diagnosis();
  ASSERT_EQ(Http(owner_->Ids(), "uploadPause", IdParam("uploadPause", id)).body,
            R"({"value":true,"hasTransferID":"true"})");
  ASSERT_EQ(OwnerPollsUntil(id, "Pause"), "Pause") << Diagnosis();

  // Its stored state alone: the agent started again holds no job, and
  // its logs went.
  StartAgent();
  ASSERT_FALSE(LogFolder(id).empty());
  fs::remove_all(LogFolder(id));
  ASSERT_TRUE(fs::is_directory(data_ / "transferInfo" / id)) << "the paused upload's state is stored";
  EXPECT_EQ(Http(kNobodyAccount, "upload", theirUpload).body, R"({"value":false,"error":3})") << "stored state";

  // The owner takes it up again to its end: its state goes, its logs stay.
  server_.server->ClearFaults();
  ASSERT_EQ(Http(owner_->Ids(), "upload", Upload(id, server_, R"(,"resume":true)")).body, R"({"value":true})");
  ASSERT_EQ(OwnerPollsUntil(id, "Complete"), "Complete") << Diagnosis();
  ASSERT_TRUE(JobLeftMemory(id)) << Diagnosis();
  EXPECT_FALSE(fs::exists(data_ / "transferInfo" / id));
  ASSERT_FALSE(LogFolder(id).empty());
  EXPECT_EQ(Http(kNobodyAccount, "upload", theirUpload).body, R"({"value":false,"error":3})") << "logs";

  // Its logs gone too (as the log removal takes them a day on): the other
  // account's start is its own, run to its end, and holds the transferID
  // against the first.
  fs::remove_all(LogFolder(id));
  ASSERT_EQ(Http(kNobodyAccount, "upload", theirUpload).body, R"({"value":true})") << Diagnosis();
  std::string word;
  WaitUntil(
      [&] {
        word = StateWord(Http(kNobodyAccount, "uploadState", IdParam("uploadState", id)).body);
        return word == "Complete" || word == "Error" || word == "Cancel";
      },
      60s);
  EXPECT_EQ(word, "Complete") << Diagnosis();
  EXPECT_TRUE(ReadFile(theirs.server->FilePath(id, "", "page.bin")) == ReadFile(file_));
  EXPECT_EQ(Http(owner_->Ids(), "upload", Upload(id, server_)).body, R"({"value":false,"error":3})");

  // A record whose job left nothing behind does not outlast a start.
  const std::string gone = "gone-1";
  ASSERT_EQ(Http(owner_->Ids(), "upload", Upload(gone, server_)).body, R"({"value":true})");
  ASSERT_EQ(OwnerPollsUntil(gone, "Complete"), "Complete") << Diagnosis();
  ASSERT_TRUE(JobLeftMemory(gone)) << Diagnosis();
  fs::remove_all(LogFolder(gone));
  velosvc_.reset();
  auto records = OwnerRecords();
  ASSERT_NE(std::find(records.begin(), records.end(), gone), records.end()) << "recorded while it ran";
  StartAgent();
  EXPECT_TRUE(WaitUntil(
      [&] {
        records = OwnerRecords();
        return std::find(records.begin(), records.end(), gone) == records.end();
      },
      30s))
      << "not cleared at the start";
  EXPECT_NE(std::find(records.begin(), records.end(), id), records.end()) << "the other's, whose logs remain";
}

}  // namespace
