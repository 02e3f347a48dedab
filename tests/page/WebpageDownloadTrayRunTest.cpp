// Page downloads that the velotray stand-in runs itself, followed through
// "/webpage" as a page follows them: the files arrive byte-identical from
// the fake transfer server and the page reads Transferring, then Complete;
// a pause and a new "download" go on with the same file; a cancel reads
// Cancel; a tray killed mid-file is started again by the page's next
// "download" and fetches only what its store does not hold as written.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "common/JsonValue.h"
#include "common/StringConvert.h"
#include "testkit/transfer/NoticeReceiver.h"
#include "tests/page/ActivateTestSupport.h"
#include "tests/page/DownloadTestSupport.h"
#include "tests/page/TrayRunDownloadScene.h"
#include "tests/server/RawHttpClient.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "tests/tray/TrayFixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velo::test::JsonQuote;
using velo::test::kTrayFixturePageOrigin;
using velo::test::RawHttpClient;
using velo::test::WaitUntil;

namespace {

// Each state poll is an exchange with the tray; on a loaded machine one took
// close to five seconds, and a failed one drops the job.
constexpr int kExchangeMs = 30000;
constexpr uint64_t kSliceSize = 262144;

// What a state answer says.
struct PageState {
  std::string state;  // empty: no state answer
  uint64_t bytes = 0;
  uint64_t total = 0;
};

PageState ReadState(const std::string& reply) {
  static const std::regex state(R"re("transferState":"([A-Za-z]+)")re");
  static const std::regex bytes(R"re("transferBytes":([0-9]+))re");
  static const std::regex total(R"re("totalBytes":([0-9]+))re");
  PageState read;
  std::smatch m;
  if (std::regex_search(reply, m, state)) read.state = m[1];
  if (std::regex_search(reply, m, bytes)) read.bytes = std::stoull(m[1]);
  if (std::regex_search(reply, m, total)) read.total = std::stoull(m[1]);
  return read;
}

class WebpageDownloadTrayRun : public velo::test::TrayLinkFixture {
 protected:
  WebpageDownloadTrayRun() : TrayLinkFixture(kExchangeMs) {}
  void SetUp() override {
    env_ = std::make_unique<velo::test::ActivateEnvironment>();
    TrayLinkFixture::SetUp();
    // The tray keeps its store below the test's root, never in a home.
    scene_ = std::make_unique<velo::test::TrayRunDownloadScene>(root_.path());
    folder_ = scene_->folder();
    served_ = server_.root() / "serve" / "docs";
    fs::create_directories(served_);
    WriteScript(velo::test::kTrayRunsDownloadsScript);
  }
  void TearDown() override {
    TrayLinkFixture::TearDown();
    env_.reset();
    scene_.reset();
  }

  static std::string Ask(const std::string& action, const std::string& param) {
    return RawHttpClient(httpPort_).Exchange(velo::test::PageActionPost(action, param, kTrayFixturePageOrigin));
  }
  static std::string IdParam(const std::string& action, const std::string& id) {
    return R"({"action":")" + action + R"(","transferID":)" + JsonQuote(id) + "}";
  }
  // Every state read is kept in the trail a failure shows.
  PageState State(const std::string& id) {
    const PageState read = ReadState(Ask("downloadState", IdParam("downloadState", id)));
    trail_ += " " + id + "@" +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start_).count()) +
              ":" + (read.state.empty() ? "-" : read.state) + "/" + std::to_string(read.bytes);
    return read;
  }
  // Polls every 200 ms until the page reads the state; the states read on
  // the way are kept.
  bool PollUntil(const std::string& id, const std::string& state, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const PageState read = State(id);
      if (!read.state.empty()) seen_.insert(read.state);
      if (read.state == state) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // The states read so far and the tray's record, for a failure's message.
  std::string SeenStates() const {
    std::string text = "states read:" + trail_;
    const std::string service = ServiceLogs();
    return text + "\ntray record:\n" + velo::test::ReadFile(log_) + "\nservice log (end):\n" +
           service.substr(service.size() > 8000 ? service.size() - 8000 : 0);
  }

  // A file of the size served by the fake server; its entry.
  std::string Serve(const std::string& name, uint64_t size, unsigned seed) {
    velo::test::WriteFile(served_ / name, velo::test::RandomText(size, seed));
    return velo::test::FileEntry("f-" + name, server_.server->baseUrl() + "/files/docs/" + name, name, size);
  }
  // More request members may follow (`extra`, beginning with a comma).
  std::string DownloadParam(const std::string& id, const std::string& files, const std::string& extra = "") const {
    return R"({"action":"download","transferID":)" + JsonQuote(id) + R"(,"controlID":"ctl-)" + id +
           R"(","downloadPath":)" + JsonQuote(folder_.string()) + R"(,"files":[)" + files +
           R"(],"sliceSize":)" + std::to_string(kSliceSize) + R"(,"sessionCount":4)" + extra + "}";
  }
  // Every range answers delayMs late. The `held` ranges after the first
  // `fast` ones answer holdMs late, once each: a download that has received
  // `fast` slices stays at work for holdMs with every session waiting,
  // however slowly the page's polls and steps come on a loaded machine.
  void SlowRanges(int delayMs, int fast = 0, int held = 0, int holdMs = 0) {
    std::string rules = R"({"action":"rangeSlice","delayMs":)" + std::to_string(delayMs) + "}";
    if (held > 0) {
      std::string nth;
      for (int n = fast + 1; n <= fast + held; ++n) nth += (nth.empty() ? "" : ",") + std::to_string(n);
      rules = R"({"action":"rangeSlice","nth":[)" + nth + R"(],"delayMs":)" + std::to_string(holdMs) + "}," + rules;
    }
    std::string why;
    ASSERT_TRUE(server_.server->SetFaults(R"({"rules":[)" + rules + "]}", why)) << why;
  }
  void ExpectArrived(const std::string& name) {
    ASSERT_TRUE(fs::exists(folder_ / name)) << name;
    const std::string arrived = velo::test::ReadFile(folder_ / name), sent = velo::test::ReadFile(served_ / name);
    ASSERT_EQ(arrived.size(), sent.size()) << name;
    EXPECT_TRUE(arrived == sent) << name << " differs at " << velo::test::FirstDifference(arrived, sent);
  }
  // The results the trays posted to "/trayTransferResult", in order, with
  // the status the service answered.
  std::vector<std::pair<std::string, int>> ResultPosts() const {
    std::vector<std::pair<std::string, int>> posts;
    std::istringstream lines(velo::test::ReadFile(log_));
    for (std::string line; std::getline(lines, line);) {
      static const std::regex post(R"re("event":"post".*"path":"/trayTransferResult","action":"([A-Za-z]+)","status":([0-9]+))re");
      std::smatch m;
      if (std::regex_search(line, m, post)) posts.emplace_back(m[1], std::stoi(m[2]));
    }
    return posts;
  }
  bool WaitPost(const std::string& action) const {
    return WaitUntil(
        [&] {
          for (const auto& post : ResultPosts())
            if (post.first == action && post.second == 200) return true;
          return false;
        },
        20s);
  }

  velo::test::ServerUnderTest server_;
  std::unique_ptr<velo::test::ActivateEnvironment> env_;
  std::unique_ptr<velo::test::TrayRunDownloadScene> scene_;
  fs::path folder_;
  fs::path served_;
  std::set<std::string> seen_;
  std::string trail_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

TEST_F(WebpageDownloadTrayRun, ThePageReadsTransferringThenCompleteAndTheFilesArriveWhole) {
  // The first range comes 10 s late: the download is seen Transferring
  // (one poll took over 7 s at load ~38).
  SlowRanges(20, 0, 1, 10000);
  const std::string files = Serve("big.bin", 40 * kSliceSize + 1234, 7) + "," + Serve("small.bin", 1000, 8);
  ASSERT_NE(Ask("download", DownloadParam("run-1", files)).find(R"({"value":true})"), std::string::npos);
  ASSERT_TRUE(PollUntil("run-1", "Complete")) << SeenStates();
  EXPECT_TRUE(seen_.count("Transferring")) << SeenStates();
  ExpectArrived("big.bin");
  ExpectArrived("small.bin");
  EXPECT_TRUE(velo::test::PartialFiles(folder_).empty());

  // The tray reported the start, the end and asked for the erase; the job
  // goes once the page has read Complete.
  EXPECT_TRUE(WaitPost("resultStart"));
  EXPECT_TRUE(WaitPost("resultCompleted"));
  EXPECT_TRUE(WaitPost("eraseTransferThread"));
  ASSERT_TRUE(WaitUntil([&] { return !env_->manager->HasWebpageDownloadThread("run-1"); }, 20s));
  EXPECT_TRUE(State("run-1").state.empty()) << "a later poll finds no job";
  // The tray's store is its own, owner only, and keeps nothing of a
  // completed download.
  const fs::path store = scene_->store();
  ASSERT_TRUE(fs::is_directory(store));
  EXPECT_EQ(fs::status(store).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(store / "transferInfo" / "run-1"));
}

TEST_F(WebpageDownloadTrayRun, APauseAndANewDownloadGoOnWithTheSameFileAndACancelReadsCancel) {
  // After 8 slices every session waits 10 s: the pause comes while they do.
  SlowRanges(100, 8, 4, 10000);
  const std::string files = Serve("paused.bin", 24 * kSliceSize, 11);
  ASSERT_NE(Ask("download", DownloadParam("pause-1", files)).find(R"({"value":true})"), std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return State("pause-1").bytes >= 4 * kSliceSize; }, 30s));
  Ask("downloadPause", IdParam("downloadPause", "pause-1"));
  ASSERT_TRUE(PollUntil("pause-1", "Pause", 20s)) << SeenStates();
  const uint64_t held = State("pause-1").bytes;
  EXPECT_LT(held, 24 * kSliceSize);

  ASSERT_NE(Ask("download", DownloadParam("pause-1", files)).find(R"({"value":true})"), std::string::npos);
  ASSERT_TRUE(PollUntil("pause-1", "Complete")) << SeenStates();
  ExpectArrived("paused.bin");
  EXPECT_TRUE(velo::test::PartialFiles(folder_).empty());

  // Likewise the cancel comes while the sessions wait after 2 slices.
  SlowRanges(100, 2, 4, 10000);
  const std::string other = Serve("cancelled.bin", 24 * kSliceSize, 12);
  ASSERT_NE(Ask("download", DownloadParam("cancel-1", other)).find(R"({"value":true})"), std::string::npos);
  // A loaded machine can take long to hand the second download to the tray.
  ASSERT_TRUE(WaitUntil([&] { return State("cancel-1").bytes > 0; }, 90s)) << SeenStates();
  Ask("downloadCancel", IdParam("downloadCancel", "cancel-1"));
  ASSERT_TRUE(PollUntil("cancel-1", "Cancel", 20s)) << SeenStates();
  EXPECT_TRUE(WaitPost("resultCancel"));
  EXPECT_FALSE(fs::exists(folder_ / "cancelled.bin")) << "a cancelled file is never completed";
}

TEST_F(WebpageDownloadTrayRun, ATrayKilledMidFileIsStartedAgainAndFetchesOnlyWhatItLacks) {
  // After 6 slices every session waits 10 s: the kill comes while they do.
  SlowRanges(150, 6, 4, 10000);
  constexpr uint64_t kSlices = 24;
  const std::string files = Serve("killed.bin", kSlices * kSliceSize, 21);
  ASSERT_NE(Ask("download", DownloadParam("kill-1", files)).find(R"({"value":true})"), std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return State("kill-1").bytes >= kSlices * kSliceSize / 4; }, 30s));
  const auto starts = Events("start");
  ASSERT_EQ(starts.size(), 1u);
  const size_t askedBeforeKill = velo::test::AskedRanges(server_.LogLines(), "docs").size();
  ASSERT_EQ(::kill(starts.front().pid, SIGKILL), 0);
  // The next poll gets no tray answer and drops the job.
  ASSERT_TRUE(WaitUntil(
      [&] {
        State("kill-1");
        return !env_->manager->HasWebpageDownloadThread("kill-1");
      },
      20s));

  // The page starts it again: the service starts a new tray, which runs
  // the transfer again under the same id from its stored slices.
  ASSERT_NE(Ask("download", DownloadParam("kill-1", files)).find(R"({"value":true})"), std::string::npos);
  ASSERT_TRUE(PollUntil("kill-1", "Complete")) << SeenStates();
  EXPECT_EQ(Events("start").size(), 2u);
  ExpectArrived("killed.bin");
  EXPECT_TRUE(velo::test::PartialFiles(folder_).empty());

  // The new tray went on from its stored slices: each slice was asked for
  // once, but for those in flight at the kill: a range being answered on
  // each session, and slices received but still waiting for the writer to
  // record them (more of those on a loaded machine, so their number has no
  // fixed bound). A tray that started over would ask every slice asked
  // before the kill again.
  std::map<uint64_t, int> asked;
  for (const auto& range : velo::test::AskedRanges(server_.LogLines(), "docs")) ++asked[range.second];
  EXPECT_EQ(asked.size(), kSlices);
  int again = 0;
  for (const auto& entry : asked) again += entry.second - 1;
  EXPECT_LT(again, static_cast<int>(askedBeforeKill)) << "asked before the kill: " << askedBeforeKill;
}


// With overwrite chosen, a file whose 1,000 partial-file names are all taken
// cannot be written: it ends in error, the job's other files arrive, and
// the "transferCompleted" notice to the page's callback says so.
TEST_F(WebpageDownloadTrayRun, AFileWithoutAFreePartialNameEndsInErrorAndTheCompletedNoticeSaysSo) {
  for (int n = 0; n < 1000; ++n) velo::test::WriteFile(folder_ / ("full.bin.vtx" + std::to_string(n)), "");
  velo::testkit::NoticeReceiver callback;
  const std::string files = Serve("whole.bin", 3 * kSliceSize + 17, 31) + "," + Serve("full.bin", 1000, 32);
  ASSERT_NE(Ask("download", DownloadParam("full-1", files,
                                          R"(,"resumeType":"overwrite","callbackURL":)" +
                                              JsonQuote(callback.url("/done"))))
                .find(R"({"value":true})"),
            std::string::npos);
  ASSERT_TRUE(PollUntil("full-1", "Complete")) << SeenStates();
  ExpectArrived("whole.bin");
  EXPECT_FALSE(fs::exists(folder_ / "full.bin"));

  // The notice's files, by name: their states.
  ASSERT_TRUE(callback.WaitForRequests(2, 20s, "/done"));
  std::map<std::string, std::string> states;
  for (const auto& request : callback.Requests("/done")) {
    for (const auto& part : request.parts) {
      WJsonDocument notice;
      notice.Parse(Utf8ToWide(part.body).c_str());
      if (notice.HasParseError() || WJsonValueToWString(WJsonMember(notice, L"transferResult"), L"") != L"transferCompleted")
        continue;
      const WJsonValue& listed = WJsonMember(notice, L"files");
      if (!listed.IsArray()) continue;
      for (const auto& file : listed.GetArray())
        states[WideToUtf8(WJsonValueToWString(WJsonMember(file, L"fileName"), L""))] =
            WideToUtf8(WJsonValueToWString(WJsonMember(file, L"fileState"), L""));
    }
  }
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"whole.bin", "complete"}, {"full.bin", "error"}}));
}

}  // namespace
