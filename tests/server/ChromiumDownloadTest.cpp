// Headless Chromium opens the testkit download page from a listed origin and
// downloads a 64 MiB generated file of the fake transfer server through the
// agent with 4 sessions: "download", then "downloadState" every 200 ms. The
// agent hands the download to the velotray stand-in, which runs it.
//
// In the test program: the page reads Transferring, then Complete, the file
// is the generator's to the byte, no partial file is left and a later poll
// finds no job.
//
// A folder of the document server (ECM) the same way: every document of it
// and of its sub-folders arrives byte-identical, and the page's callback
// hears the completion.
//
// Across a crash of the agent: velosvc as scripts/install.sh lays it down,
// killed with SIGKILL once a quarter of the bytes were served (each range
// answer slowed, so the kill lands mid-file) and started again. The page's
// polls reach nobody meanwhile (the agent is started again once the page
// has told one such poll to its own server); its next poll finds no job, it
// posts "download" again under the same transferID and polls to Complete.
// The tray went on downloading all along: every byte was served once.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "common/JsonValue.h"
#include "common/StringConvert.h"
#include "testkit/transfer/NoticeReceiver.h"
#include "tests/ecm/EcmTestSupport.h"
#include "tests/page/ActivateTestSupport.h"
#include "tests/page/DownloadTestSupport.h"
#include "tests/page/TrayRunDownloadScene.h"
#include "tests/server/ChromiumPageFixture.h"
#include "tests/server/HeadlessChromium.h"
#include "tests/server/RawHttpClient.h"
#include "tests/server/StaticPageServer.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/RunningVelosvc.h"
#include "tests/support/TestSupport.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "tests/tray/TrayFixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velo::test;

namespace {

constexpr uint64_t kSize = 64ull << 20;
constexpr uint64_t kSliceSize = 1ull << 20;
constexpr uint64_t kSeed = 72;
constexpr char kDownloadPage[] = "download.html";

// Where the page finds the generated file, below the server's URL.
std::string GeneratedPath() { return "/gen/" + std::to_string(kSeed) + "/" + std::to_string(kSize) + "/"; }

// The page's URL for the generated file into the folder, polled every
// 200 ms, the page's load held until it is done.
std::string PageUrl(const std::string& pageOrigin, int httpPort, const std::string& serverUrl,
                    const fs::path& folder, const std::string& id) {
  return pageOrigin + "/download.html?hold&http=" + std::to_string(httpPort) + "&url=" + serverUrl +
         GeneratedPath() + "big.bin&size=" + std::to_string(kSize) + "&folder=" + folder.string() + "&id=" + id +
         "&slice=" + std::to_string(kSliceSize) + "&sessions=4&poll=200";
}

// The text the page shows in its <span id="...">; "<absent>" without one.
std::string Shown(const std::string& dom, const std::string& id) {
  const std::string open = "<span id=\"" + id + "\">";
  const size_t at = dom.find(open);
  if (at == std::string::npos) return "<absent>";
  const size_t from = at + open.size();
  return dom.substr(from, dom.find("</span>", from) - from);
}

// The file arrived whole and alone, and the page followed it to its end.
void ExpectDownloadedWhole(const std::string& dom, const fs::path& folder) {
  EXPECT_EQ(Shown(dom, "download"), "started") << dom;
  EXPECT_EQ(Shown(dom, "state"), "Complete") << dom;
  EXPECT_EQ(Shown(dom, "after"), "gone") << "a later poll finds no job\n" << dom;
  EXPECT_EQ(FileSha256(folder / "big.bin"), GeneratedSha256(kSeed, kSize));
  EXPECT_TRUE(PartialFiles(folder).empty());
}

class ChromiumDownload : public ChromiumPageFixture<kDownloadPage, TrayLinkFixture> {
 protected:
  ChromiumDownload() : ChromiumPageFixture(5000) {}
  void SetUp() override {
    if (ChromiumMissing()) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
    env_ = std::make_unique<ActivateEnvironment>();
    TrayLinkFixture::SetUp();
    scene_ = std::make_unique<TrayRunDownloadScene>(root_.path());
    WriteScript(kTrayRunsDownloadsScript);
  }
  void TearDown() override {
    if (!env_) return;
    TrayLinkFixture::TearDown();
    env_.reset();
    scene_.reset();
  }

  ServerUnderTest server_;
  std::unique_ptr<ActivateEnvironment> env_;
  std::unique_ptr<TrayRunDownloadScene> scene_;
};

TEST_F(ChromiumDownload, ThePageReadsTransferringThenCompleteAndTheFileArrivesWhole) {
  // Each range answer is paced (1 MiB at 8 MiB/s), so the download lasts
  // about 2 s and the page's polls, every 200 ms, find it transferring: an
  // optimised agent can fetch the whole file before the first poll.
  std::string why;
  ASSERT_TRUE(server_.server->SetFaults(R"({"rules":[{"action":"rangeSlice","rateBytesPerSecond":8388608}]})", why))
      << why;
  const std::string dom = RunHeadlessChromium(
      root_.path(), PageUrl(Page()->Origin(), httpPort_, server_.server->baseUrl(), scene_->folder(), "chrome-dl"));
  ExpectDownloadedWhole(dom, scene_->folder());
  EXPECT_NE((" " + Shown(dom, "states") + " ").find(" Transferring "), std::string::npos) << dom;
  EXPECT_EQ(Shown(dom, "unreached"), "0") << dom;
  EXPECT_EQ(Shown(dom, "restarts"), "0") << dom;
  EXPECT_EQ(Events("start").size(), 1u) << "one tray ran the download";
}

// A folder of the document server (ECM) chosen on the page: the tray lists
// it through the ECM download manager (its documents, then its sub-folders
// depth first) and fetches every document from the fake ECM server into
// the local folders the server's paths give, byte-identical; the page reads
// Complete and its callback hears the start and the completion, every
// document "complete" in it.
TEST_F(ChromiumDownload, APageDownloadsAFolderOfTheDocumentServer) {
  const auto ecm = StartEcmServer(root_.path() / "ecm");
  const fs::path store = root_.path() / "ecm" / "store";
  // Documents by their path below the chosen folder; one spans several
  // slices.
  const std::map<std::string, std::string> documents = {
      {"big.bin", RandomText(3 * 262144 + 4321, 81)},
      {"note.txt", RandomText(700, 82)},
      {"Sub/inner.bin", RandomText(90000, 83)},
      {"Sub/Deep/deep.bin", RandomText(5000, 84)},
  };
  for (const auto& [path, bytes] : documents) {
    fs::create_directories((store / "root" / "Reports" / path).parent_path());
    WriteFile(store / "root" / "Reports" / path, bytes);
  }
  fs::create_directories(store / "root" / "Reports" / "Empty");
  const std::string folderId = ecm->RegisterFolder("/root/Reports");
  ASSERT_FALSE(folderId.empty());
  velo::testkit::NoticeReceiver callback;

  const fs::path folder = scene_->folder();
  const std::string dom = RunHeadlessChromium(
      root_.path(), Page()->Origin() + "/download.html?hold&http=" + std::to_string(httpPort_) + "&ecm=" +
                        ecm->BaseUrl() + "&ecmFolder=" + folderId + "&name=Reports&user=alice&base=/root&sub=ECM" +
                        "&folder=" + folder.string() + "&id=chrome-ecm&callback=" + callback.url("/cb") +
                        "&slice=262144&sessions=4&poll=200");
  EXPECT_EQ(Shown(dom, "download"), "started") << dom;
  EXPECT_EQ(Shown(dom, "state"), "Complete") << dom;
  EXPECT_EQ(Shown(dom, "after"), "gone") << "a later poll finds no job\n" << dom;
  EXPECT_EQ(Shown(dom, "restarts"), "0") << dom;

  const fs::path chosen = folder / "ECM" / "Reports";
  for (const auto& [path, bytes] : documents) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(fs::exists(chosen / path));
    EXPECT_TRUE(ReadFile(chosen / path) == bytes);
  }
  EXPECT_TRUE(fs::is_directory(chosen / "Empty"));
  EXPECT_TRUE(PartialFiles(folder).empty());
  for (const auto& request : ecm->Requests("fileList")) EXPECT_EQ(request.Field("user"), "alice");
  EXPECT_EQ(ecm->Requests("folderList").front().Field("folder"), folderId);

  // The callback: the start, then the completion with every document.
  ASSERT_TRUE(callback.WaitForRequests(2, 20s, "/cb"));
  std::vector<std::string> results;
  std::map<std::string, std::string> states;  // file name -> state
  for (const auto& request : callback.Requests("/cb")) {
    ASSERT_EQ(request.parts.size(), 1u);
    WJsonDocument notice;
    notice.Parse(Utf8ToWide(request.parts[0].body).c_str());
    ASSERT_FALSE(notice.HasParseError()) << request.parts[0].body;
    results.push_back(WideToUtf8(WJsonValueToWString(WJsonMember(notice, L"transferResult"), L"")));
    EXPECT_EQ(WideToUtf8(WJsonValueToWString(WJsonMember(notice, L"transferId"), L"")), "chrome-ecm");
    const WJsonValue& files = WJsonMember(notice, L"files");
    if (results.back() != "transferCompleted" || !files.IsArray()) continue;
    for (const auto& file : files.GetArray())
      states[WideToUtf8(WJsonValueToWString(WJsonMember(file, L"fileName"), L""))] =
          WideToUtf8(WJsonValueToWString(WJsonMember(file, L"fileState"), L""));
  }
  EXPECT_EQ(results, (std::vector<std::string>{"transferStart", "transferCompleted"}));
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"big.bin", "complete"},
                                                        {"note.txt", "complete"},
                                                        {"inner.bin", "complete"},
                                                        {"deep.bin", "complete"},
                                                        {"Empty", "complete"}}));
  ecm->Stop();
}

// The installed agent has no configured user and the machine no active one:
// its start-up asks for the tray of no name until it has a port, and finds
// the tray it started for the page's user. That tray must keep running,
// before and after the kill.
TEST(ChromiumDownloadAgentKill, TheTrayKeepsDownloadingAndThePageStartsTheDownloadAgainOnTheNewAgent) {
  if (!fs::exists(kChromium)) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
  ScopedVeloRoot root;
  StaticPageServer page(ReadFile(fs::path(VELO_SOURCE_DIR) / "testkit" / "page" / kDownloadPage));
  const int port = static_cast<int>(FreePort());
  std::string failure;
  const fs::path data = InstallUnwatchedAgent(port, page.Origin(), &failure);
  ASSERT_FALSE(data.empty()) << failure;
  // The service passes the tray's script on to the tray it starts: the
  // tray's store and its record are the test's.
  TrayRunDownloadScene scene(root.path());
  const fs::path trayLog = root.path() / "tray.jsonl";
  const fs::path script = root.path() / "tray-script.json";
  WriteFile(script, "{\"log\":" + JsonQuote(trayLog.string()) + "," + scene.StateFolderMember() + "," +
                        kTrayRunsDownloadsScript + "}");
  ScopedEnvironment trayScript("VELOTRAY_SCRIPT", script.c_str());

  ServerUnderTest server;
  std::string why;
  // Each slice is held 400 ms: the 64 slices over four sessions take at
  // least 6.4 s, so the kill at a quarter and the polls of the agent that is
  // down fall inside the download.
  ASSERT_TRUE(server.server->SetFaults(R"({"rules":[{"action":"rangeSlice","delayMs":400}]})", why)) << why;
  const auto served = [&] { return server.server->CountersOf("rangeSlice").bytesSent; };

  auto velosvc = std::make_unique<RunningVelosvc>(root.path() / "velosvc-1.out");
  ASSERT_TRUE(velosvc->Started());
  ASSERT_TRUE(WaitUntil([&] { return CanConnect(port); }, 60s)) << ReadFile(root.path() / "velosvc-1.out");
  std::future<std::string> dom = std::async(std::launch::async, [&] {
    return RunHeadlessChromium(root.path(), PageUrl(page.Origin(), port, server.server->baseUrl(), scene.folder(),
                                                    "agent-kill-1"));
  });
  ASSERT_TRUE(WaitUntil([&] { return served() >= kSize / 4; }, 120s)) << ReadFile(root.path() / "velosvc-1.out");
  velosvc.reset();
  ASSERT_LT(served(), kSize) << "the kill came after the last byte";
  // The agent comes back only once a poll of the page found it down: a
  // quick start could otherwise answer the page's next poll itself.
  ASSERT_TRUE(WaitUntil([&] { return page.Unreached() > 0; }, 60s)) << "no poll of the page failed";

  velosvc = std::make_unique<RunningVelosvc>(root.path() / "velosvc-2.out");
  ASSERT_TRUE(velosvc->Started());
  ASSERT_TRUE(WaitUntil([&] { return CanConnect(port); }, 60s)) << ReadFile(root.path() / "velosvc-2.out");
  const std::string shown = dom.get();
  ExpectDownloadedWhole(shown, scene.folder());
  EXPECT_NE(Shown(shown, "unreached"), "0") << "no poll failed while the agent was down\n" << shown;
  EXPECT_EQ(Shown(shown, "restarts"), "1") << shown;

  // One tray ran the download from start to end: each slice was asked for
  // once and every byte served once.
  EXPECT_EQ(Occurrences(ReadFile(trayLog), "\"event\":\"start\""), 1u);
  std::map<uint64_t, int> asked;
  for (const auto& range : AskedRangesBelow(server.LogLines(), GeneratedPath())) ++asked[range.second];
  EXPECT_EQ(asked.size(), kSize / kSliceSize);
  for (const auto& [first, times] : asked) EXPECT_EQ(times, 1) << "the range at " << first;
  EXPECT_EQ(served(), kSize);
}

}  // namespace
