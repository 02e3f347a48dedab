// The tray for an ordinary desktop account: an account made by the test
// (useradd, its home below the test's root) is the configured user of
// velosvc, installed by scripts/install.sh and running as root, and every
// page request comes from a process of that account (page_client drops to
// it before it connects). What the agent starts for the account is the
// installed velotray, as the account, with the account's own state.
//
// The five roads of a page: a download arrives whole and is the account's;
// a tray killed mid-download is started again by the page's next
// "download", which fetches only what it lacked and leaves no second file
// and no partial; an upload completes; a file dialog is answered by a tray
// process of the account; velosvc killed and started again mid-download
// finds the same tray, which finishes it. Beside them: a tray whose own
// store cannot be written never runs a download (the page reads "Error"),
// and a tray the account cannot run is logged once with its reason; a
// page download of a document server's folder whose listing never ends is
// ended by the job's bound on listed entries, in "Error".
//
// Skipped, with the reason, where the test does not run as root.
#include "tests/server/DesktopAccountTrayFixture.h"

#include "ecm/CreateKarmoECMDownloadFileInfoThread.h"
#include "tests/ecm/EcmTestSupport.h"

namespace {

using namespace velo::test::desktop;
using namespace velo::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(DesktopAccountTray, APageDownloadArrivesWholeAndIsTheAccounts) {
  StartAgent(1);
  constexpr uint64_t kSize = 8ull << 20;
  ASSERT_NE(Page("download", DownloadParam("dl-1", "page.bin", 81, kSize)).find(R"({"value":true})"),
            std::string::npos)
      << Diagnosis();
  const PageState end = PollUntil("dl-1", "Complete");
  ASSERT_EQ(end.state, "Complete") << end.text << "\n" << Diagnosis();
  ExpectArrivedAlone("page.bin", 81, kSize);
  // The tray that ran it is the installed program, running as the account,
  // with its store, the store's secret and its log in the account's state
  // folder.
  const std::vector<TrayEvent> starts = TrayEvents("start");
  ASSERT_EQ(starts.size(), 1u) << Diagnosis();
  EXPECT_TRUE(RunsAsTheAccount(starts.front().pid));
  EXPECT_NE(starts.front().line.find("\"user\":" + JsonQuote(account_->name())), std::string::npos);
  for (const fs::path& own : {stateFolder_, stateFolder_ / "keys" / "record.key"}) {
    struct stat info {};
    ASSERT_EQ(::stat(own.c_str(), &info), 0) << own;
    EXPECT_EQ(info.st_uid, account_->uid()) << own;
    EXPECT_EQ(info.st_mode & 0777, fs::is_directory(own) ? 0700u : 0600u) << own;
  }
  EXPECT_TRUE(fs::is_directory(stateFolder_ / "Logs" / "VELOTRA"));
  // Nothing of the tray's lies in the service's folders, and nothing of the
  // service's is open to the account.
  EXPECT_EQ(fs::status(data_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(TrayPortFolder()).permissions() & fs::perms::all, fs::perms(0711));
  EXPECT_EQ(fs::status(TrayPortFolder() / account_->name()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DesktopAccountTray, ATrayKilledMidDownloadIsStartedAgainAndTheSameFileIsFinished) {
  // After 8 slices every session waits 10 s: the kill comes while they do.
  SlowRanges(100, 8, 4, 10000);
  StartAgent(1);
  constexpr uint64_t kSize = 48ull << 20;
  const std::string param = DownloadParam("kill-1", "big.bin", 82, kSize);
  ASSERT_NE(Page("download", param).find(R"({"value":true})"), std::string::npos) << Diagnosis();
  ASSERT_TRUE(WaitUntil([&] { return DownloadState("kill-1").bytes >= 6 * kSliceSize; }, 60s)) << Diagnosis();
  const std::vector<pid_t> trays = RunningTrays();
  ASSERT_EQ(trays.size(), 1u) << Diagnosis();
  ASSERT_TRUE(RunsAsTheAccount(trays.front()));
  const auto asked = [&] { return AskedRangesBelow(server_.LogLines(), GeneratedPath(82, kSize)); };
  const size_t askedBeforeKill = asked().size();
  ASSERT_TRUE(velo::platform::KillProcess(trays.front()));
  ASSERT_TRUE(velo::platform::WaitProcessEnd(trays.front(), 5000));
  // The page's polls find the tray gone; the service drops the job.
  ASSERT_TRUE(WaitUntil([&] { return DownloadState("kill-1").state.empty(); }, 60s)) << Diagnosis();

  // The page's next "download" of the same transfer: a new tray of the
  // account goes on from the slices its store kept.
  ASSERT_NE(Page("download", param).find(R"({"value":true})"), std::string::npos) << Diagnosis();
  const PageState end = PollUntil("kill-1", "Complete", 180s);
  ASSERT_EQ(end.state, "Complete") << end.text << "\n" << Diagnosis();
  ExpectArrivedAlone("big.bin", 82, kSize);
  EXPECT_EQ(TrayEvents("start").size(), 2u);
  // Only the slices in flight at the kill were fetched again.
  std::map<uint64_t, int> times;
  for (const AskedRange& range : asked()) ++times[range.second];
  EXPECT_EQ(times.size(), kSize / kSliceSize);
  int again = 0;
  for (const auto& [first, count] : times) again += count - 1;
  EXPECT_LT(again, static_cast<int>(askedBeforeKill)) << "asked before the kill: " << askedBeforeKill;
}

TEST_F(DesktopAccountTray, AnUploadOfTheAccountsFileCompletes) {
  StartAgent(1);
  const fs::path file = home_ / "upload.bin";
  WriteFile(file, RandomText(3 * kSliceSize + 321, 83));
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(account_->Own(file));
  const std::string param = R"({"action":"upload","transferID":"up-1","transferServer":)" +
                            JsonQuote(server_.server->url()) + R"(,"files":[{"filePath":)" +
                            JsonQuote(file.string()) + R"(}],"sliceSize":1048576,"sessionCount":2,)" +
                            R"("attachFileSize":-1})";
  ASSERT_NE(Page("upload", param).find(R"({"value":true})"), std::string::npos) << Diagnosis();
  std::string state;
  ASSERT_TRUE(WaitUntil(
      [&] {
        state = ReadState(Page("uploadState", IdParam("uploadState", "up-1"))).state;
        return state == "Complete" || state == "Error" || state == "Cancel";
      },
      120s));
  EXPECT_EQ(state, "Complete") << Diagnosis();
  EXPECT_EQ(ReadFile(server_.root() / "up-1" / "files" / "upload.bin"), ReadFile(file));
}

TEST_F(DesktopAccountTray, AFileDialogIsAnsweredByATrayOfTheAccount) {
  StartAgent(1);
  const std::string reply = Page("openFileDialog", R"({"action":"openFileDialog","uuid":"U1"})");
  EXPECT_NE(reply.find(R"([{"filePath":"/home/chosen.txt"}])"), std::string::npos) << reply << "\n" << Diagnosis();
  // The tray that was asked, and that posted the list, runs as the account.
  std::vector<pid_t> asked;
  for (const TrayEvent& request : TrayEvents("request"))
    if (request.line.find("openFileDialog") != std::string::npos) asked.push_back(request.pid);
  ASSERT_EQ(asked.size(), 1u) << Diagnosis();
  EXPECT_TRUE(RunsAsTheAccount(asked.front()));
  bool posted = false;
  for (const TrayEvent& post : TrayEvents("post"))
    posted = posted || (post.pid == asked.front() && post.line.find("\"status\":200") != std::string::npos &&
                        post.line.find("/response") != std::string::npos);
  EXPECT_TRUE(posted) << Diagnosis();
}

TEST_F(DesktopAccountTray, VelosvcKilledMidDownloadFindsTheSameTrayWhichFinishesIt) {
  // Each slice is held 300 ms: the kill at a quarter and the restart fall
  // inside the download.
  std::string why;
  ASSERT_TRUE(server_.server->SetFaults(R"({"rules":[{"action":"rangeSlice","delayMs":300}]})", why)) << why;
  StartAgent(1);
  constexpr uint64_t kSize = 32ull << 20;
  const std::string param = DownloadParam("restart-1", "kept.bin", 84, kSize);
  ASSERT_NE(Page("download", param).find(R"({"value":true})"), std::string::npos) << Diagnosis();
  ASSERT_TRUE(WaitUntil([&] { return DownloadState("restart-1").bytes >= kSize / 4; }, 60s)) << Diagnosis();
  const std::vector<pid_t> trays = RunningTrays();
  ASSERT_EQ(trays.size(), 1u) << Diagnosis();
  velosvc_->Kill();
  const uint64_t served = server_.server->CountersOf("rangeSlice").bytesSent;
  ASSERT_LT(served, kSize) << "the kill came after the last byte";

  StartAgent(2);
  // The restarted agent knows no job: the page starts the download again
  // under its transferID, and the tray that runs it takes it as its own.
  ASSERT_TRUE(WaitUntil([&] { return DownloadState("restart-1").state.empty(); }, 30s));
  ASSERT_NE(Page("download", param).find(R"({"value":true})"), std::string::npos) << Diagnosis();
  const PageState end = PollUntil("restart-1", "Complete", 180s);
  ASSERT_EQ(end.state, "Complete") << end.text << "\n" << Diagnosis();
  ExpectArrivedAlone("kept.bin", 84, kSize);
  // One tray process, started once, ran the download from start to end:
  // every slice was asked for once.
  EXPECT_EQ(TrayEvents("start").size(), 1u) << Diagnosis();
  EXPECT_TRUE(velo::platform::IsProcessRunning(trays.front()));
  std::map<uint64_t, int> times;
  for (const AskedRange& range : AskedRangesBelow(server_.LogLines(), GeneratedPath(84, kSize))) ++times[range.second];
  EXPECT_EQ(times.size(), kSize / kSliceSize);
  for (const auto& [first, count] : times) EXPECT_EQ(count, 1) << "the range at " << first;
}

// A download the tray could not record would be lost to a resume: a tray
// whose store cannot be opened or written refuses it, and the page reads
// "Error" (with the refusal's code), never "Complete".
TEST_F(DesktopAccountTray, ATrayWhoseStoreCannotBeWrittenRunsNoDownload) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* logged;  // in the tray's own error log; null: it has none
  };
  const fs::path keys = stateFolder_ / "keys";
  const auto make = [&](const fs::path& folder, bool owned) {
    fs::create_directories(folder);
    for (fs::path at = folder; at != home_; at = at.parent_path())
      if (owned) ASSERT_TRUE(account_->Own(at));
  };
  const std::vector<Case> cases = {
      {"the state folder is another account's",
       [&] {
         make(stateFolder_.parent_path(), true);
         fs::create_directories(stateFolder_);
         fs::permissions(stateFolder_, fs::perms(0755));
       },
       nullptr},
      {"the store's secret is damaged",
       [&] {
         make(keys, true);
         WriteFile(keys / "record.key", "short");
         ASSERT_TRUE(account_->Own(keys / "record.key"));
       },
       "the store's secret cannot be made or read"},
      {"the store's folder takes no file",
       [&] {
         make(stateFolder_, true);
         fs::create_directories(stateFolder_ / "transferInfo");
         fs::permissions(stateFolder_ / "transferInfo", fs::perms(0755));
       },
       "the transfer state store does not open"},
  };
  StartAgent(1);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The next tray starts on the spoiled state.
    for (const pid_t pid : RunningTrays()) {
      velo::platform::KillProcess(pid);
      velo::platform::WaitProcessEnd(pid, 5000);
    }
    fs::remove_all(home_ / ".local");
    c.spoil();
    const std::string id = "refused-" + std::to_string(++n);
    Page("download", DownloadParam(id, "refused.bin", 85, 2 * kSliceSize));
    std::vector<std::string> seen;
    PageState last;
    WaitUntil(
        [&] {
          last = DownloadState(id);
          if (!last.state.empty() && (seen.empty() || seen.back() != last.state)) seen.push_back(last.state);
          return last.state == "Error" || last.state == "Complete";
        },
        60s);
    ASSERT_FALSE(seen.empty()) << Diagnosis();
    EXPECT_EQ(seen.back(), "Error") << Diagnosis();
    for (const std::string& state : seen) EXPECT_NE(state, "Complete");
    EXPECT_NE(last.text.find(R"("resourceID":"errorSocket","resourceCode":"0")"), std::string::npos) << last.text;
    EXPECT_FALSE(fs::exists(downloads_ / "refused.bin"));
    EXPECT_TRUE(PartialFiles(downloads_).empty());
    EXPECT_EQ(server_.server->CountersOf("rangeSlice").requests, 0u) << "no byte was fetched";
    const std::string trayErrors = ReadFilesEndingWith(stateFolder_ / "Logs", "_ERROR.LOG");
    if (c.logged != nullptr) {
      EXPECT_NE(trayErrors.find("transfer " + id + " not run: "), std::string::npos) << trayErrors;
      EXPECT_NE(trayErrors.find(c.logged), std::string::npos) << trayErrors;
    }
  }
}

// A tray program the account may not run: the service's launcher and every
// page request that needs the tray try again, and the service's error log
// holds the failure with its reason once.
TEST_F(DesktopAccountTray, ATrayTheAccountCannotRunIsLoggedOnceWithItsReason) {
  fs::permissions(TrayProgramPath(), fs::perms::owner_all);
  StartAgent(1);
  const std::string reason = "velotray not started as " + account_->name() + ": execve " +
                             TrayProgramPath().string() + ": Permission denied";
  ASSERT_TRUE(WaitUntil([&] { return ServiceErrors().find(reason) != std::string::npos; }, 30s)) << ServiceErrors();
  const size_t before = Occurrences(ServiceErrors(), "\n");
  // Each request tries to start the tray, and fails as the launcher does.
  for (int i = 0; i < 5; ++i) Page("openFileDialog", R"({"action":"openFileDialog","uuid":"E)" + std::to_string(i) + "\"}");
  const std::string errors = ServiceErrors();
  EXPECT_EQ(Occurrences(errors, reason), 1u) << errors;
  EXPECT_EQ(Occurrences(errors, "couldn't execute velotray"), 1u) << errors;
  EXPECT_LE(Occurrences(errors, "\n"), before + 2) << errors;
  EXPECT_TRUE(TrayEvents("start").empty());
}

}  // namespace

// A document server's folder whose file list answers every page full (a
// hundred entries each time, for any page number) never says it ended. The
// tray's job takes entries up to its bound and ends in "Error" with the
// file-count error, having asked for no more pages than the bound fills;
// the entries' names may not stand below the download folder, so nothing
// is fetched and the listing runs as fast as the server answers. A real
// folder of the same server downloads afterwards.
TEST_F(DesktopAccountTray, AListingWithoutEndEndsTheDownloadWithTheFileCountError) {
  const auto ecm = StartEcmServer(root_.path() / "ecm");
  const std::string endless = ecm->RegisterFolder("/endless");
  ASSERT_FALSE(endless.empty());
  fs::create_directories(root_.path() / "ecm" / "store" / "real");
  WriteFile(root_.path() / "ecm" / "store" / "real" / "doc.txt", RandomText(4096, 7));
  const std::string real = ecm->RegisterFolder("/real");
  ASSERT_FALSE(real.empty());
  constexpr int kPage = CCreateKarmoECMDownloadFileInfoThread::kPageSize;
  std::string files;
  for (int i = 0; i < kPage; ++i)
    files += std::string(i == 0 ? "" : ",") + R"({"downloadUrl":"http://127.0.0.1:1/none","name":"..","fileId":")" +
             std::to_string(i) + R"(","contentSize":1})";
  const std::string page = R"({"status":"SUCCESS","data":{"files":[)" + files + "]}}";
  std::string why;
  ASSERT_TRUE(ecm->SetFaults(R"({"rules":[{"action":"fileList","status":200,"body":)" + JsonQuote(page) + "}]}", why))
      << why;
  const auto download = [&](const std::string& id, const std::string& folderId) {
    const std::string entry = R"({"userlvUrl":)" + JsonQuote(ecm->FolderListUrl()) + R"(,"pageUrl":)" +
                              JsonQuote(ecm->FileListUrl()) + R"(,"user":"alice","rowID":)" + JsonQuote(folderId) +
                              R"(,"printFileName":)" + JsonQuote(id) + "}";
    return Page("download", R"({"action":"download","transferID":)" + JsonQuote(id) + R"(,"downloadPath":)" +
                                JsonQuote(downloads_.string()) + R"(,"karmoECM":true,"files":[)" + entry +
                                R"(],"sliceSize":131072,"sessionCount":1})");
  };
  StartAgent(1);

  ASSERT_NE(download("endless", endless).find(R"({"value":true})"), std::string::npos) << Diagnosis();
  const PageState end = PollUntil("endless", "Error", 300s);
  ASSERT_EQ(end.state, "Error") << end.text << "\n" << Diagnosis();
  const size_t pages = ecm->Requests("fileList").size();
  EXPECT_GE(pages, CCreateFileInfoBaseThread::kMaxListedEntries / kPage);
  EXPECT_LE(pages, CCreateFileInfoBaseThread::kMaxListedEntries / kPage + 1);
  // The tray's job log, in the account's own state, says why.
  const std::string trayLogs = ReadFilesEndingWith(home_, ".LOG");
  EXPECT_NE(trayLogs.find("Max file count error.\tlisting Failed"), std::string::npos)
      << trayLogs.substr(trayLogs.size() > 4000 ? trayLogs.size() - 4000 : 0);

  ecm->ClearFaults();
  ASSERT_NE(download("real", real).find(R"({"value":true})"), std::string::npos) << Diagnosis();
  const PageState other = PollUntil("real", "Complete");
  ASSERT_EQ(other.state, "Complete") << other.text << "\n" << Diagnosis();
  const fs::path stored = root_.path() / "ecm" / "store" / "real" / "doc.txt";
  EXPECT_TRUE(ReadFile(downloads_ / "real" / "doc.txt") == ReadFile(stored)) << Diagnosis();
}
