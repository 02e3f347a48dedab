// Command downloads run by their job thread: whole jobs through the
// activation manager against the fake transfer and MFT servers, a pause kept
// in the state store, stops at the start and destruction mid-run; the
// options and callback address as tables; the file list's date folder and
// refused names; the size probe by HEAD.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/make_shared.hpp>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/PropertyDataBase.h"
#include "page/download/ActivateDownloadTransferThread.h"
#include "page/download/DownloadActivation.h"
#include "testkit/transfer/FakeMftServer.h"
#include "tests/page/ActivateTestSupport.h"
#include "tests/page/DownloadJobSupport.h"
#include "tests/page/DownloadTestSupport.h"
#include "transfer/job/TransferManagerBaseThread.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileInfoList.h"

namespace {

using namespace velo::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs download jobs against local servers at two levels: through the activation manager, where
// requests are queued and finished jobs erased, and directly on a job object, where single steps
// are called or the worker is held at its entry. In the first case a parsed request becomes a
// stored row and a job thread, which builds options and a file list and then a transfer manager
// that fetches the ranges. Jobs run in the background, so tests slow the range answers and poll
// for a state before acting on it. Steps called directly need MakePropertyData before
// ParseFileList or the size probe.
constexpr uint64_t kSliceSize = 262144;

// Serve has to run before ExpectArrivedWhole, because it fills names, the list of files that check
// goes through. Nothing clears names, so a second Serve in one test would add to it and reuse the
// same file names.
class ActivateDownloadJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    served = server.root() / "serve" / "docs";
    fs::create_directories(served);
    target = env.root.path() / "downloads";
    fs::create_directories(target);
    mft.Start();
  }
  void TearDown() override { mft.Stop(); }

  // Files of the given sizes served by the fake server; their entries.
  std::string Serve(const std::vector<uint64_t>& sizes) {
    std::string entries;
    for (size_t i = 0; i < sizes.size(); ++i) {
      const std::string name = "file" + std::to_string(i) + ".bin";
      // Each file gets its own seed, so two files that swapped contents would be noticed. For
      // three sizes the entries are f0 to f2, the names file0.bin to file2.bin and the seeds 40 to
      // 42.
      WriteFile(served / name, RandomText(sizes[i], static_cast<unsigned>(40 + i)));
      names.push_back(name);
      entries += std::string(entries.empty() ? "" : ",") +
                 FileEntry("f" + std::to_string(i), server.server->baseUrl() + "/files/docs/" + name, name, sizes[i]);
    }
    return "[" + entries + "]";
  }
  // The extra text is pasted in before the closing brace, so it must be empty or begin with a
  // comma.
  std::string Request(const std::string& files, const std::string& extra = "") {
    return R"({"rootpath":)" + JsonQuote(target.string()) + R"(,"files":)" + files + R"(,"monitorServer":)" +
           JsonQuote(mft.Url()) + R"(,"sliceSize":)" + std::to_string(kSliceSize) + R"(,"sessionCount":2)" + extra +
           "}";
  }
  // Each range answer waits, so a job runs long enough to be looked at.
  void SlowRanges(int delayMs) {
    std::string why;
    ASSERT_TRUE(server.server->SetFaults(
        R"({"rules":[{"action":"rangeSlice","delayMs":)" + std::to_string(delayMs) + "}]}", why))
        << why;
  }
  void ExpectArrivedWhole() {
    for (const std::string& name : names) {
      ASSERT_TRUE(fs::exists(target / name)) << name;
      // Whole contents are compared as a boolean and only the first differing position is printed;
      // an equality check on the strings would dump megabytes on failure.
      const std::string arrived = ReadFile(target / name), sent = ReadFile(served / name);
      EXPECT_EQ(arrived.size(), sent.size()) << name;
      EXPECT_TRUE(arrived == sent) << name << " differs from byte " << FirstDifference(arrived, sent);
    }
    EXPECT_TRUE(PartialFiles(target).empty());
  }
  // Looks only at requests received so far, so a report that may still be on its way has to be
  // polled for.
  bool MftSaw(const std::string& text) {
    for (const auto& request : mft.Requests())
      if (request.Field("_jsonData").find(text) != std::string::npos) return true;
    return false;
  }

  ActivateEnvironment env;
  ServerUnderTest server;
  velo::testkit::FakeMftServer mft{velo::testkit::FakeMftServerOptions{}};
  fs::path served, target;
  std::vector<std::string> names;
};

TEST_F(ActivateDownloadJobTest, AStoredRequestDownloadsEveryFileAndIsErased) {
  SlowRanges(150);
  // At 262144 bytes a slice the sizes cover several cases: 700000 needs three slices, the last of
  // 175712 bytes, 300000 needs two, and the single byte fits in one.
  const auto info = ParsedDownload("down-whole", Request(Serve({700000, 300000, 1})));
  ASSERT_TRUE(info);
  env.manager->PushDownload(info);
  boost::shared_ptr<CActivateDownloadTransferThread> thread;
  // The job is registered before its worker has made a manager, so both are waited for. The
  // assignment inside the condition keeps the job alive for the checks that follow.
  ASSERT_TRUE(WaitUntil([&] { return (thread = env.manager->FindDownloadThread("down-whole")) && thread->GetManager(); },
                        60s));
  // While the manager runs: the request row is stored, and the file rows
  // carry this run's insert id.
  const auto stored = env.store->SelectTransferInfo("down-whole");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->transferInfoType, TRANSFER_INFO_DOWNLOAD);
  EXPECT_TRUE(WaitUntil([&] { return env.store->GetTransferDownloadFileInfoCount("down-whole", thread->GetInsertId()) == 3; },
                        30s));
  // The count is narrowed by insert id, so rows of one run are not taken for those of another.
  EXPECT_EQ(env.store->GetTransferDownloadFileInfoCount("down-whole", "another-run"), 0);
  // The test's reference goes first, so it cannot keep the job object alive while the activation
  // manager removes it.
  thread.reset();

  ASSERT_TRUE(WaitUntil([&] { return !env.manager->HasDownloadThread("down-whole"); }, 120s));
  ExpectArrivedWhole();
  // Polled because the reports are seen by another server than the files. The text after the
  // stream operator is put together only if the expectation fails, and then lists all requests
  // received.
  EXPECT_TRUE(WaitUntil([&] { return MftSaw("StartTransfer") && MftSaw("\"TransferStatus\":\"transferComplete\""); }, 30s)) << [&] {
    std::string all;
    for (const auto& request : mft.Requests()) all += request.Field("_action") + " " + request.Field("_jsonData") + "\n";
    return all;
  }();
  // A completed job leaves nothing to resume.
  EXPECT_FALSE(env.store->SelectTransferInfo("down-whole"));
}

TEST_F(ActivateDownloadJobTest, APausePushedThroughTheManagerKeepsTheJobAndAResumeFinishesIt) {
  SlowRanges(300);
  // 3000000 bytes make 12 slices of 262144 at most. With two sessions and 300 ms an answer that is
  // nearly two seconds of work, enough for the pause to land in the middle.
  const auto info = ParsedDownload("down-paused", Request(Serve({3000000})));
  ASSERT_TRUE(info);
  env.manager->PushDownload(info);
  boost::shared_ptr<CActivateDownloadTransferThread> thread;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // A line in the server's log shows that the run has reached the server, so the pause meets
        // a transfer under way and not one still starting up.
        return (thread = env.manager->FindDownloadThread("down-paused")) && thread->GetManager() &&
               !server.LogLines().empty();
      },
      60s));
  env.manager->PushDownloadPause(info);
  ASSERT_TRUE(WaitUntil([&] { return !thread->IsRunning(); }, 60s));
  EXPECT_TRUE(thread->IsPauseRequested());
  EXPECT_TRUE(thread->GetManager()->IsPause());
  const auto stored = env.store->SelectTransferInfo("down-paused");
  ASSERT_TRUE(stored);
  // The pause is recorded in the stored request itself, which a completed job would have lost.
  EXPECT_TRUE(stored->isStopRetry);
  // The paused job stays registered for its resume.
  ASSERT_TRUE(env.Drain());
  // The queue has been drained by now, so an erase requested by the ending worker would already
  // have shown here.
  EXPECT_TRUE(env.manager->HasDownloadThread("down-paused"));

  // The delay is lifted so that the resumed run need not crawl through the remaining ranges.
  SlowRanges(0);
  env.manager->PushDownloadResume(info);
  thread.reset();
  ASSERT_TRUE(WaitUntil([&] { return !env.manager->HasDownloadThread("down-paused"); }, 120s));
  ExpectArrivedWhole();
  EXPECT_FALSE(env.store->SelectTransferInfo("down-paused"));
}

TEST_F(ActivateDownloadJobTest, AResumeRightAfterThePauseWaitsForThePausedRunAndFinishesIt) {
  SlowRanges(300);
  const auto info = ParsedDownload("down-quick", Request(Serve({3000000})));
  ASSERT_TRUE(info);
  env.manager->PushDownload(info);
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Local to the lambda, so the test holds no reference to the job when the pause and the
        // resume are pushed.
        const auto thread = env.manager->FindDownloadThread("down-quick");
        return thread && thread->GetManager() && !server.LogLines().empty();
      },
      60s));
  // The pause and the resume come one after the other, while the paused
  // run still winds down.
  env.manager->PushDownloadPause(info);
  // Pushed without waiting for the worker to end, so the resume can find the paused run still
  // active and has to be remembered until that run is over.
  env.manager->PushDownloadResume(info);
  // If the resume were dropped, the paused job would stay registered as in the test before, and
  // this wait would run out.
  ASSERT_TRUE(WaitUntil([&] { return !env.manager->HasDownloadThread("down-quick"); }, 120s))
      << "the resume that came while the paused run wound down was lost";
  ExpectArrivedWhole();
  EXPECT_FALSE(env.store->SelectTransferInfo("down-quick"));
}

// ---- jobs driven directly ----

class DownloadThreadDirectTest : public ::testing::Test {
 protected:
  boost::shared_ptr<TestDownloadThread> Make(const std::string& transferId, const std::string& json) {
    const auto info = ParsedDownload(transferId, json);
    EXPECT_TRUE(info);
    // A function with a return value cannot use the fatal assertions, so a request that fails to
    // parse is recorded as a failure and gives a null pointer, which each caller has to check.
    return info ? boost::make_shared<TestDownloadThread>(info) : boost::shared_ptr<TestDownloadThread>();
  }
  // Returns the path already quoted for JSON. It does not create the folder; tests that need it on
  // disk do so themselves.
  std::string Root() const { return JsonQuote((env.root.path() / "dl").string()); }

  DirectEnvironment env;
};

TEST_F(DownloadThreadDirectTest, AStopBeforeTheWorkersFirstCheckErasesWithoutOpeningState) {
  fs::create_directories(env.root.path() / "dl");
  const auto thread = Make("early-stop", R"({"rootpath":)" + Root() + R"(,"files":[]})");
  ASSERT_TRUE(thread);
  // The worker is held at its entry before it is started, so the stop is certain to be in place
  // when Open lets it reach its first check. Without the hold the outcome would depend on which
  // thread was faster.
  thread->HoldEntry();
  ASSERT_TRUE(thread->Start());
  thread->StopTransfer(false, false);
  thread->Open();
  ASSERT_TRUE(WaitUntil([&] { return env.activation->erases == 1; }, 30s));
  EXPECT_FALSE(thread->IsRunning());
  // Neither a file list nor a manager exists, which shows that the worker turned back before
  // preparing anything.
  EXPECT_FALSE(thread->GetFileInfoList());
  EXPECT_FALSE(thread->GetManager());
  // No per-transfer file of this transfer was made.
  std::error_code error;
  // Errors go into the error code, so a data folder that was never made simply ends the walk
  // instead of throwing.
  for (fs::recursive_directory_iterator it(env.data, error), end; !error && it != end; it.increment(error))
    EXPECT_EQ(it->path().filename().string().find("early-stop"), std::string::npos) << it->path();
}

TEST_F(DownloadThreadDirectTest, DestroyingAJobWhoseManagerRunsStopsItFirst) {
  ServerUnderTest server;
  fs::create_directories(server.root() / "serve" / "docs");
  WriteFile(server.root() / "serve" / "docs" / "big.bin", RandomText(3000000, 9));
  std::string why;
  ASSERT_TRUE(server.server->SetFaults(R"({"rules":[{"action":"rangeSlice","delayMs":400}]})", why)) << why;
  fs::create_directories(env.root.path() / "dl");
  auto thread = Make("destroyed", R"({"rootpath":)" + Root() + R"(,"files":[)" +
                                      FileEntry("b", server.server->baseUrl() + "/files/docs/big.bin", "big.bin",
                                                3000000) +
                                      R"(],"sliceSize":262144,"sessionCount":2})");
  ASSERT_TRUE(thread);
  ASSERT_TRUE(thread->Start());
  ASSERT_TRUE(WaitUntil([&] { return thread->GetManager() != nullptr; }, 30s));
  // A second reference keeps the manager alive past its job, so that its cancel flag can be read
  // afterwards.
  const auto manager = thread->GetManager();
  EXPECT_TRUE(FinishesWithin([&] { thread.reset(); }, 30s));
  // Returning in time is not proof enough: 12 slices at 400 ms over two sessions would be done in
  // a few seconds anyway. The flag shows that destruction cancelled the run.
  EXPECT_TRUE(manager->IsCancel());
}

TEST_F(DownloadThreadDirectTest, APauseMidRunStopsTheManagerStoresIsStopRetryAndKeepsTheJob) {
  ServerUnderTest server;
  fs::create_directories(server.root() / "serve" / "docs");
  WriteFile(server.root() / "serve" / "docs" / "big.bin", RandomText(4000000, 11));
  std::string why;
  ASSERT_TRUE(server.server->SetFaults(R"({"rules":[{"action":"rangeSlice","delayMs":1000}]})", why)) << why;
  fs::create_directories(env.root.path() / "dl");
  const auto thread = Make("paused", R"({"rootpath":)" + Root() + R"(,"files":[)" +
                                         FileEntry("b", server.server->baseUrl() + "/files/docs/big.bin", "big.bin",
                                                   4000000) +
                                         R"(],"sliceSize":262144,"sessionCount":2})");
  ASSERT_TRUE(thread);
  ASSERT_TRUE(thread->Start());
  ASSERT_TRUE(WaitUntil([&] { return thread->GetManager() && !server.LogLines().empty(); }, 30s));
  // The first argument asks for a pause. The early stop above passes false there and leads to one
  // erase; here the count must stay at zero.
  thread->StopTransfer(true, false);
  ASSERT_TRUE(WaitUntil([&] { return !thread->IsRunning(); }, 30s));
  EXPECT_TRUE(thread->IsPauseRequested());
  EXPECT_TRUE(thread->GetManager()->IsPause());
  const auto stored = env.store->SelectTransferInfo("paused");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->isStopRetry);
  // The job stays for a resume: the worker asked for no erase.
  EXPECT_EQ(env.activation->erases, 0);
}

// ---- options and callback address ----

TEST_F(DownloadThreadDirectTest, OptionsComeFromTheRequest) {
  // The configuration file supplies defaults that the request may override: downloadType stays
  // "conf-type" in the case without extras and becomes "stream" when the request asks for
  // streaming.
  WriteFile(env.data / "property.conf", R"({"downloadType":"conf-type"})");
  env.config->SetDestCallbackUrl(L"");
  const std::string key = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";  // 32 bytes
  const std::string iv = "MDEyMzQ1Njc4OWFiY2RlZg==";                           // 16 bytes
  // The extra text begins with a comma because it is appended to an open JSON object; check then
  // looks at the options made from it.
  struct Case {
    std::string name, extra;
    std::function<void(const CPropertyDataBase&)> check;
  };
  const std::vector<Case> cases = {
      {"slice and sessions with autoSetting", R"(,"sliceSize":524288,"sessionCount":3)",
       [](const CPropertyDataBase& o) {
         EXPECT_EQ(o.dss, 524288);
         EXPECT_EQ(o.dsc, 3);
         EXPECT_EQ(o.agentVersion, L"2.4.5.550");
         EXPECT_FALSE(o.reportServerInfo);
       }},
      {"no key keeps zero bytes", "",
       [](const CPropertyDataBase& o) {
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(o.fileKey), 32), std::string(32, '\0'));
         EXPECT_EQ(o.downloadType, "conf-type");
       }},
      {"full key and iv", R"(,"advanced":{"security":true,"key":")" + key + R"(","iv":")" + iv + R"("})",
       [](const CPropertyDataBase& o) {
         EXPECT_TRUE(o.isCrypt);
         // The key and the IV are plain byte arrays without an end mark, so they are compared over
         // fixed lengths of 32 and 16 bytes.
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(o.fileKey), 32), "0123456789abcdef0123456789abcdef");
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(o.fileIv), 16), "0123456789abcdef");
       }},
      {"stream", R"(,"stream":true)", [](const CPropertyDataBase& o) { EXPECT_EQ(o.downloadType, "stream"); }},
      {"json copies",
       R"(,"customHeader":{"X-A":"1","X-B":2},"postData":{"p":"v","p":"w"},"custom":{"c":true},"whiteList":["a","",3],"UserPart":"up")",
       [](const CPropertyDataBase& o) {
         EXPECT_EQ(o.customHeaderMap.at("X-A"), "1");
         // Values that are not strings are turned into text: the number 2 becomes "2", and the
         // boolean in custom becomes "true".
         EXPECT_EQ(o.customHeaderMap.at("X-B"), "2");
         // The request names p twice, with "v" and then "w"; the later value wins.
         EXPECT_EQ(o.postDataMap.at(L"p"), L"w");
         EXPECT_EQ(o.paramMap.at(L"c"), L"true");
         // UserPart stands at the top level of the request, yet it ends up in the same map as the
         // members of custom.
         EXPECT_EQ(o.paramMap.at(L"UserPart"), L"up");
         // The empty entry is dropped and the number 3 is kept as text, so three elements leave
         // two.
         EXPECT_EQ(o.whiteList, (std::set<std::string>{"a", "3"}));
       }},
      {"not objects add nothing", R"(,"customHeader":[1],"postData":"x","custom":3,"whiteList":{"a":1})",
       [](const CPropertyDataBase& o) {
         EXPECT_TRUE(o.customHeaderMap.empty());
         EXPECT_TRUE(o.postDataMap.empty());
         // One entry remains although custom contributes none here, so this map is not expected to
         // be empty like the others.
         EXPECT_EQ(o.paramMap.size(), 1u);
         EXPECT_TRUE(o.whiteList.empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto thread = Make("options", R"({"rootpath":"/nowhere","files":[],"monitorServer":"http://m.example")" + c.extra + "}");
    ASSERT_TRUE(thread);
    // The job is never started; calling the step directly tests the options without a worker or
    // any network traffic.
    thread->MakePropertyData();
    const auto options = thread->GetPropertyData();
    EXPECT_EQ(options->transferId, "options");
    EXPECT_EQ(options->MFTServerURL, L"http://m.example");
    EXPECT_EQ(options->resumeInfoPath, Utf8ToWide(env.config->GetLogPath()));
    c.check(*options);
  }
}

TEST_F(DownloadThreadDirectTest, AutoSettingOffKeepsTheOptionsSizes) {
  WriteFile(env.data / "property.conf", R"({"autoSetting":false,"dss":1048576,"dsc":4})");
  const auto thread = Make("auto-off", R"({"files":[],"sliceSize":524288,"sessionCount":3})");
  ASSERT_TRUE(thread);
  thread->MakePropertyData();
  // With autoSetting off the configured 1048576 and 4 stand, and the request's 524288 and 3 are
  // ignored. The first case of the table above shows the opposite, where the request decides.
  EXPECT_EQ(thread->GetPropertyData()->dss, 1048576);
  EXPECT_EQ(thread->GetPropertyData()->dsc, 4);
}

TEST_F(DownloadThreadDirectTest, CallbackUrlIsMadeAbsoluteAgainstTheConfiguredAddress) {
  struct Case {
    std::wstring configured, callback, expected;
  };
  const std::vector<Case> cases = {
      {L"https://cb.example", L"done", L"https://cb.example/done"},
      {L"https://cb.example/", L"/done", L"https://cb.example//done"},
      {L"https://cb.example/", L"done", L"https://cb.example/done"},
      {L"https://cb.example", L"/done", L"https://cb.example/done"},
      {L"https://cb.example", L"http://abs.example/x", L"http://abs.example/x"},
      {L"", L"https://abs.example/x", L"https://abs.example/x"},
      {L"", L"done", L"done"},
      {L"ftp://cb.example", L"done", L"done"},
      {L"HTTP://cb.example", L"done", L"done"},
      {L"https://cb.example", L"", L""},
      {L"https://cb.example", L"HTTPS://abs.example", L"https://cb.example/HTTPS://abs.example"},
  };
  for (const Case& c : cases) {
    // Set before the job is made, so the address is in place whether it is read at construction or
    // on request.
    env.config->SetDestCallbackUrl(c.configured);
    const auto thread = Make("callback", R"({"files":[],"callbackURL":)" + JsonQuote(WideToUtf8(c.callback)) + "}");
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->GetCallbackUrl(), c.expected) << WideToUtf8(c.configured) << " + " << WideToUtf8(c.callback);
  }
}

// ---- the file list ----

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The old value is copied at once, because the pointer from getenv may no longer hold after
    // setenv. hadOne tells a variable that was unset from one that was set to an empty text.
    if (const char* old = std::getenv("TZ")) previous = old, hadOne = true;
    setenv("TZ", zone, 1);
    // The C library takes over a changed TZ for local time only when told to, so both the change
    // and its reversal are followed by this call.
    tzset();
  }
  ~ScopedTimeZone() {
    if (hadOne)
      setenv("TZ", previous.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string previous;
  bool hadOne = false;
};

TEST_F(DownloadThreadDirectTest, DateFolderIsOnePlainFolderBelowTheRoot) {
  // The folder name is a local date, so the zone has to be fixed: fourteen hours ahead of UTC the
  // same instant already falls on 6 January.
  ScopedTimeZone zone("UTC");
  const std::time_t fixed = 1704456000;  // 2024-01-05 12:00 UTC
  const fs::path root = env.root.path() / "dl";
  fs::create_directories(root);
  struct Case {
    std::string name, extra;
    bool listed;
    std::wstring folder;  // the list's download folder; the stored dataSubDir below the root
    std::wstring stored;
  };
  // The mode is matched by exact case, so "DATEFOLDER" gives no date folder and files go to the
  // root. A suffix is appended to the date, but one that holds a path separator or a control
  // character fails the whole list instead of being trimmed.
  const std::vector<Case> cases = {
      {"datefolder", R"(,"target-submode":"datefolder")", true, L"20240105", L"20240105"},
      {"date with suffix", R"(,"target-submode":"date","target-submode-cus":"_a")", true, L"20240105_a", L"20240105_a"},
      {"other case", R"(,"target-submode":"DATEFOLDER")", true, L"", L""},
      {"suffix leaving", R"(,"target-submode":"date","target-submode-cus":"../x")", false, L"", L""},
      {"suffix with a control character", R"(,"target-submode":"date","target-submode-cus":"a\u0001")", false, L"",
       L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto thread =
        Make("dates", R"({"rootpath":)" + Root() + R"(,"downloadSliceInfoUrl":"http://127.0.0.1:9/s")" + c.extra + "}");
    ASSERT_TRUE(thread);
    thread->SetClock(fixed);
    thread->MakePropertyData();
    EXPECT_EQ(thread->ParseFileList(), c.listed);
    // A refused list has no folder to compare.
    if (!c.listed) continue;
    const std::wstring expected = c.folder.empty() ? root.wstring() : (root / c.folder).wstring();
    EXPECT_EQ(thread->GetFileInfoList()->downloadPath, expected);
    EXPECT_EQ(thread->GetTransferInfo()->dataSubDir, c.stored);
  }
  // A stored date folder is used on any day; one that is no plain name
  // fails the list.
  for (const auto& [stored, listed] : std::vector<std::pair<std::wstring, bool>>{{L"20231231", true}, {L"a/b", false},
                                                                                 {L"..", false}}) {
    const auto thread =
        Make("stored", R"({"rootpath":)" + Root() + R"(,"downloadSliceInfoUrl":"http://127.0.0.1:9/s","target-submode":"datefolder"})");
    ASSERT_TRUE(thread);
    // Plays a request resumed on a later day: the stored 20231231 has to win over the clock's
    // 20240105, so that a transfer does not split over two folders. The stored text is checked
    // again and not taken as it is.
    thread->GetTransferInfo()->dataSubDir = stored;
    thread->SetClock(fixed);
    thread->MakePropertyData();
    EXPECT_EQ(thread->ParseFileList(), listed) << WideToUtf8(stored);
    if (listed) {
      EXPECT_EQ(thread->GetFileInfoList()->downloadPath, (root / stored).wstring());
    }
  }
  // Nothing was created by listing.
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(DownloadThreadDirectTest, FileEntriesBecomeRecordsAndNamesLeavingTheFolderAreRefused) {
  const fs::path root = env.root.path() / "dl";
  fs::create_directories(root);
  const auto thread = Make(
      "entries", R"({"rootpath":)" + Root() + R"(,"files":[)" + FileEntry("ok", "http://127.0.0.1:9/a", "a.bin", 5) +
                     "," + FileEntry("up", "http://127.0.0.1:9/b", "../../x", 5) + "," +
                     FileEntry("abs", "http://127.0.0.1:9/c", "/etc/x", 5) +
                     R"(,{"fileId":"sub","downloadUrl":"http://127.0.0.1:9/d","printFileName":"d","fileSize":"7","subFolder":".."}]})");
  ASSERT_TRUE(thread);
  thread->MakePropertyData();
  ASSERT_TRUE(thread->ParseFileList());
  const auto list = thread->GetFileInfoList();
  // Refused entries are still counted. They stay in the list as records with an empty full path,
  // so one bad name does not fail the others.
  ASSERT_EQ(list->GetListCount(), 4u);
  const auto ok = boost::dynamic_pointer_cast<CDownloadFileInfo>(list->FindFileInfo("ok"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->GetRowId(), "row-ok");
  EXPECT_EQ(ok->GetFileSize(), 5u);
  EXPECT_EQ(ok->GetDownloadFullPath(), (root / "a.bin").wstring());
  // The three ways out of the folder are a name that climbs, an absolute name and a subfolder of
  // "..", the last with a harmless file name.
  for (const char* refused : {"up", "abs", "sub"}) {
    const auto file = boost::dynamic_pointer_cast<CDownloadFileInfo>(list->FindFileInfo(refused));
    ASSERT_TRUE(file) << refused;
    EXPECT_TRUE(file->GetDownloadFullPath().empty()) << refused;
  }
  // A second call keeps the list.
  EXPECT_TRUE(thread->ParseFileList());
  // Compared as pointers: the second call returns true without building a new list.
  EXPECT_EQ(thread->GetFileInfoList(), list);
}

TEST_F(DownloadThreadDirectTest, FilesThatAreNoArrayFailTheList) {
  const auto thread = Make("no-array", R"({"rootpath":)" + Root() + R"(,"files":{"a":1}})");
  ASSERT_TRUE(thread);
  thread->MakePropertyData();
  EXPECT_FALSE(thread->ParseFileList());
}

// ---- the size probe ----

// Answers every request with the status and Content-Length its path names
// ("/<status>/<length or none>"), no body.
class HeadServer {
 public:
  // Port 0 lets the system pick a free port, which Url reads back from the acceptor, so parallel
  // runs do not collide.
  HeadServer() : acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    worker = std::thread([this] { Serve(); });
  }
  ~HeadServer() {
    // The worker blocks in accept, so the flag is raised first and a connection then wakes it. In
    // the other order the worker could take that connection for a request and wait in read for
    // bytes that do not come.
    stopping = true;
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket poke(io);
    poke.connect(acceptor.local_endpoint(), ignored);
    // Joined before the members go, since the worker uses the acceptor, the mutex and the list.
    worker.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + path;
  }
  std::vector<std::string> Methods() {
    std::lock_guard<std::mutex> lock(mutex);
    return methods;
  }

 private:
  void Serve() {
    namespace http = boost::beast::http;
    while (!stopping) {
      boost::asio::ip::tcp::socket socket(io);
      boost::system::error_code error;
      acceptor.accept(socket, error);
      // Covers both the wake-up connection and a failed accept; the loop condition then decides
      // whether to go on.
      if (error || stopping) continue;
      boost::beast::flat_buffer buffer;
      http::request<http::empty_body> request;
      http::read(socket, buffer, request, error);
      if (error) continue;
      {
        std::lock_guard<std::mutex> lock(mutex);
        methods.push_back(std::string(request.method_string()));
      }
      const std::string target(request.target());
      // Searching from position 1 skips the leading slash. For "/200/4096" the next one is at 4,
      // which gives the status "200" and the length "4096". A path without a leading number would
      // make stoi throw.
      const size_t slash = target.find('/', 1);
      http::response<http::empty_body> answer;
      answer.result(std::stoi(target.substr(1, slash - 1)));
      const std::string length = target.substr(slash + 1);
      // The length is set as text and not as a number, so a value such as "x" can be sent as well.
      if (length != "none") answer.set(http::field::content_length, length);
      answer.keep_alive(false);
      http::response_serializer<http::empty_body> serializer(answer);
      // Only the header is written, so a length of 1073741824 can be announced without a single
      // byte of body, as is right for an answer to HEAD.
      http::write_header(socket, serializer, error);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
    }
  }

  std::mutex mutex;
  std::vector<std::string> methods;  // mutex
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor;
  std::atomic<bool> stopping{false};
  std::thread worker;
};

TEST_F(DownloadThreadDirectTest, SizeProbeReadsContentLengthOfAHeadAnswer) {
  HeadServer server;
  const auto thread = Make("probe", R"({"files":[]})");
  ASSERT_TRUE(thread);
  thread->MakePropertyData();
  // A missing length, one that is no number and an error status all give 0, even when the 404
  // announces a large size. The 204 shows that 200 is not the only status accepted.
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {"/200/1073741824", 1073741824ull}, {"/200/0", 0}, {"/200/none", 0}, {"/200/x", 0}, {"/404/1073741824", 0},
      {"/204/12", 12},
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(thread->GetFileSizeFromUrl(Utf8ToWide(server.Url(path))), expected) << path;
  EXPECT_EQ(thread->GetFileSizeFromUrl(L""), 0u);
  const auto methods = server.Methods();
  for (const std::string& method : methods) EXPECT_EQ(method, "HEAD");
  // One request for each case also shows that the empty URL above was answered with 0 without
  // contacting the server.
  EXPECT_EQ(methods.size(), cases.size());
}

TEST_F(DownloadThreadDirectTest, OnlyEntriesWithoutFileSizeAreProbed) {
  HeadServer server;
  // Entry p has no fileSize while q states 3, and the server would report 8192 for q, so a
  // needless probe would show in the size.
  const auto thread = Make(
      "probed", R"({"rootpath":)" + Root() + R"(,"files":[{"fileId":"p","downloadUrl":)" +
                    JsonQuote(server.Url("/200/4096")) + R"(,"printFileName":"p"},)" +
                    FileEntry("q", server.Url("/200/8192"), "q", 3) + "]}");
  ASSERT_TRUE(thread);
  thread->MakePropertyData();
  ASSERT_TRUE(thread->ParseFileList());
  EXPECT_EQ(thread->GetFileInfoList()->FindFileInfo("p")->GetFileSize(), 4096u);
  EXPECT_EQ(thread->GetFileInfoList()->FindFileInfo("q")->GetFileSize(), 3u);
  // The one request belongs to p, so q was not even asked about.
  EXPECT_EQ(server.Methods().size(), 1u);
}

}  // namespace
