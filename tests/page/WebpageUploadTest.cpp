// Page uploads run by the activation manager against the fake transfer
// server: the phases and states a polling page sees, the resume-list row,
// the final-state handshake in both orders, later file batches, and the
// speed the page is shown.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "common/JsonValue.h"
#include "common/StringConvert.h"
#include "ecm/KarmoECMUploadManagerThread.h"
#include "page/upload/WebpageUploadTransferThread.h"
#include "testkit/transfer/FakeMftServer.h"
#include "testkit/transfer/PeerCipher.h"
#include "tests/page/ActivateTestSupport.h"
#include "tests/page/MftReportSupport.h"
#include "transfer/upload/UploadManagerThread.h"
#include "transfer/model/WebpageTransferInfo.h"

namespace {

using namespace velo::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kDomain[] = "pages.example.test";
constexpr char kResumeId[] = "resume-1";

// A page request as the page module hands it over: the request text, the
// page's origin and the user of its connection.
boost::shared_ptr<CWebpageTransferInfo> PageRequest(const std::string& transferId, const std::string& serverUrl,
                                                    const std::string& filesJson, const std::string& extra = "") {
  auto info = boost::make_shared<CWebpageTransferInfo>(transferId);
  info->requestParams = Utf8ToWide(R"({"transferServer":)" + JsonQuote(serverUrl) + R"(,"files":)" + filesJson +
                                   R"(,"boxId":"box-7","domain":")" + kDomain + R"(","resumeId":")" + kResumeId +
                                   R"(","sliceSize":262144,"sessionCount":2,"attachFileSize":-1)" + extra + "}");
  info->userName = L"page-user";
  info->requester = velo::platform::FileAccount::Service();
  if (!info->ParseWebpageRequest()) return {};
  return info;
}

std::string EntryOf(const fs::path& path, const std::string& row = "r1") {
  return R"({"filePath":)" + JsonQuote(path.string()) + R"(,"rowID":")" + row + R"("})";
}

struct Answer {
  bool known = false;
  std::string state;
  std::string resource;
  WJsonDocument document;
};

class WebpageUploadTest : public ::testing::Test {
 protected:
  Answer Poll(const std::string& transferId) {
    Answer answer;
    std::wstring text;
    answer.known = env.manager->GetWebpageUploadState(transferId, text);
    if (text.empty()) return answer;
    answer.document.Parse(text.c_str());
    answer.state = WJsonValueToString(WJsonMember(answer.document, L"transferState"), "");
    answer.resource = WJsonValueToString(WJsonMember(answer.document, L"resourceID"), "");
    return answer;
  }
  bool HasResumeRow(const std::string& transferId) {
    std::string storedId;
    std::wstring files;
    return env.store->SelectDomainInfo(kDomain, storedId, files, kResumeId, L"page-user", true) &&
           storedId == transferId;
  }
  void ExpectArrived(const std::string& transferId, const fs::path& source) {
    const auto report = server.server->FileReportOf(transferId, "", source.filename().string());
    ASSERT_TRUE(report) << source;
    EXPECT_TRUE(report->completed) << source;
  }
  // The first slice of the job is answered late, so a poll sees it run.
  void SlowFirstSlice(int delayMs) {
    std::string why;
    ASSERT_TRUE(server.server->SetFaults(
        R"({"rules":[{"action":"attachFile","nth":[1],"delayMs":)" + std::to_string(delayMs) + "}]}", why))
        << why;
  }

  ServerUnderTest server;
  ActivateEnvironment env;
};

TEST_F(WebpageUploadTest, APolledUploadGoesReadyTransferringCompleteAndLeavesAfterTheFinalAnswer) {
  const fs::path source = env.root.path() / "page.bin";
  WriteFile(source, RandomText(700 * 1024, 3));
  SlowFirstSlice(1500);
  const auto info = PageRequest("page-one", server.server->url(), "[" + EntryOf(source) + "]");
  ASSERT_TRUE(info);
  env.manager->PushWebpageUpload(info);

  std::vector<std::string> states;
  std::vector<std::string> phases;
  bool rowWhileRunning = false;
  Answer last;
  ASSERT_TRUE(WaitUntil(
      [&] {
        last = Poll("page-one");
        EXPECT_TRUE(last.known);
        if (!last.state.empty() && (states.empty() || states.back() != last.state)) states.push_back(last.state);
        if (!last.resource.empty() && (phases.empty() || phases.back() != last.resource))
          phases.push_back(last.resource);
        if (last.state == "Transferring") rowWhileRunning = rowWhileRunning || HasResumeRow("page-one");
        return last.state == "Complete";
      },
      60s));
  // The list phases come in order before the job's run; the job manager's
  // own phases (in the order of its work) follow them.
  const auto rank = [](const std::string& phase) {
    if (phase == "transferPreparation") return 0;
    if (phase == "makeTransferList") return 1;
    if (phase == "finishTransferList") return 2;
    const std::set<std::string> jobPhases = {"encrypt", "decrypt", "transferring", "workingServer",
                                             "transferCompleted"};
    return jobPhases.count(phase) ? 3 : -1;
  };
  int at = 0;
  for (const auto& phase : phases) {
    ASSERT_GE(rank(phase), at) << phase << " out of order";
    at = rank(phase);
  }
  EXPECT_GE(at, 2) << "the list never finished";
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), "Complete");
  EXPECT_NE(std::find(states.begin(), states.end(), "Transferring"), states.end());
  EXPECT_TRUE(rowWhileRunning);
  ExpectArrived("page-one", source);

  const WJsonValue& files = WJsonMember(last.document, L"files");
  ASSERT_TRUE(files.IsArray());
  ASSERT_EQ(files.Size(), 1u);
  EXPECT_EQ(WJsonValueToString(WJsonMember(files[0], L"fileState"), ""), "complete");
  EXPECT_EQ(WJsonValueToString(WJsonMember(files[0], L"rowID"), ""), "r1");
  EXPECT_EQ(WJsonValueToString(WJsonMember(files[0], L"clientFilePath"), ""), source.string());
  EXPECT_EQ(WJsonValueToString(WJsonMember(files[0], L"fileExt"), ""), "bin");
  EXPECT_EQ(WJsonValueToString(WJsonMember(last.document, L"controlID"), ""), "box-7");
  EXPECT_TRUE(WJsonMember(last.document, L"customError").IsNull());
  // Completed: the resume row went with the answer.
  EXPECT_FALSE(HasResumeRow("page-one"));
  // Either the erase came first (dropped at the answer) or it comes now.
  EXPECT_TRUE(WaitUntil([&] { return !env.manager->HasWebpageUploadThread("page-one"); }, 30s));
  EXPECT_FALSE(Poll("page-one").known);
}

TEST_F(WebpageUploadTest, AFinalAnswerBeforeTheEraseKeepsTheThreadUntilTheEraseComes) {
  const fs::path source = env.root.path() / "late.bin";
  WriteFile(source, RandomText(300 * 1024, 4));
  SlowFirstSlice(1500);
  const auto info = PageRequest("page-late", server.server->url(), "[" + EntryOf(source) + "]");
  ASSERT_TRUE(info);
  env.manager->PushWebpageUpload(info);
  boost::shared_ptr<CWebpageUploadTransferThread> thread;
  ASSERT_TRUE(WaitUntil(
      [&] {
        thread = env.manager->FindWebpageUploadThread("page-late");
        return thread && thread->GetWebpageTransferState() == CWebpageUploadTransferThread::kTransferring;
      },
      30s));
  // The tray's result route marks a state the same way; the job still runs.
  thread->SetStateComplete();
  EXPECT_EQ(Poll("page-late").state, "Complete");
  EXPECT_TRUE(env.manager->HasWebpageUploadThread("page-late"));
  EXPECT_FALSE(thread->IsEraseRequested());
  // The job's own end asks for the erase, which now drops the thread.
  ASSERT_TRUE(WaitUntil([&] { return !env.manager->HasWebpageUploadThread("page-late"); }, 60s));
  ExpectArrived("page-late", source);
}

TEST_F(WebpageUploadTest, TheListPhaseCountsTheEntriesAndABrokenListEndsTheThreadInReady) {
  // "files" that is no array: the list fails, the thread asks for its
  // erase and stays (not final) until a new start replaces it.
  const auto broken = PageRequest("page-broken", server.server->url(), R"({"a":1})");
  ASSERT_TRUE(broken);
  env.manager->PushWebpageUpload(broken);
  ASSERT_TRUE(env.Drain());
  boost::shared_ptr<CWebpageUploadTransferThread> thread;
  ASSERT_TRUE(WaitUntil(
      [&] {
        thread = env.manager->FindWebpageUploadThread("page-broken");
        return thread && thread->IsEraseRequested();
      },
      30s));
  const Answer answer = Poll("page-broken");
  EXPECT_EQ(answer.state, "Ready");
  EXPECT_EQ(answer.resource, "makeTransferList");
  EXPECT_EQ(WJsonValueToInt64(WJsonMember(answer.document, L"transferBytes"), -1), 0);
  EXPECT_TRUE(env.manager->HasWebpageUploadThread("page-broken"));

  // A new start of the same id takes the erased thread's place.
  const fs::path source = env.root.path() / "fixed.bin";
  WriteFile(source, RandomText(1000, 5));
  env.manager->PushWebpageUpload(PageRequest("page-broken", server.server->url(), "[" + EntryOf(source) + "]"));
  ASSERT_TRUE(env.Drain());
  const auto replaced = env.manager->FindWebpageUploadThread("page-broken");
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced, thread);
  ASSERT_TRUE(WaitUntil([&] { return Poll("page-broken").state == "Complete"; }, 60s));
  ExpectArrived("page-broken", source);
}

TEST_F(WebpageUploadTest, ACancelledJobKeepsItsResumeRowAndEndsItsBatchesAtOnce) {
  const fs::path source = env.root.path() / "owed.bin";
  WriteFile(source, RandomText(600 * 1024, 8));
  SlowFirstSlice(3000);
  // The page still owes its last batch when the job is cancelled.
  const auto info = PageRequest("page-owed", server.server->url(), "[" + EntryOf(source) + "]", R"(,"lastFiles":false)");
  ASSERT_TRUE(info);
  auto thread = boost::make_shared<CWebpageUploadTransferThread>(info);
  ASSERT_TRUE(thread->Start());
  ASSERT_TRUE(WaitUntil([&] { return thread->GetWebpageTransferState() == CWebpageUploadTransferThread::kTransferring; },
                        30s));
  thread->StopTransfer(false);
  ASSERT_TRUE(WaitUntil([&] { return !thread->IsRunning(); }, 30s));
  EXPECT_EQ(thread->GetWebpageTransferState(), CWebpageUploadTransferThread::kCancel);
  EXPECT_TRUE(HasResumeRow("page-owed"));
  EXPECT_EQ(thread->GetListedFileCount(), 1);
  EXPECT_FALSE(thread->AddUploadFiles("{\"files\":[],\"lastFiles\":true}"));
  const auto before = std::chrono::steady_clock::now();
  thread.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

// A page that names its site by its bare host has its resume row kept
// under its origin, and the row an earlier version kept for the transfer
// under the bare host itself gives way to it.
TEST_F(WebpageUploadTest, ABareHostsResumeRowIsKeptUnderThePagesOrigin) {
  const std::string origin = std::string("http://") + kDomain + ":8000";
  ASSERT_TRUE(env.store->UpsertDomainInfo(kDomain, "page-site", L"[]", kResumeId, L"page-user", true));
  const fs::path source = env.root.path() / "site.bin";
  WriteFile(source, RandomText(600 * 1024, 9));
  SlowFirstSlice(3000);
  const auto info = PageRequest("page-site", server.server->url(), "[" + EntryOf(source) + "]");
  ASSERT_TRUE(info);
  info->SetOrigin(origin);
  auto thread = boost::make_shared<CWebpageUploadTransferThread>(info);
  ASSERT_TRUE(thread->Start());
  ASSERT_TRUE(WaitUntil([&] { return thread->GetWebpageTransferState() == CWebpageUploadTransferThread::kTransferring; },
                        30s));
  std::string storedId;
  std::wstring files;
  EXPECT_TRUE(env.store->SelectDomainInfo(origin, storedId, files, kResumeId, L"page-user", true));
  EXPECT_EQ(storedId, "page-site");
  EXPECT_FALSE(HasResumeRow("page-site")) << "no row without a site any more";
  thread->StopTransfer(false);
  ASSERT_TRUE(WaitUntil([&] { return !thread->IsRunning(); }, 30s));
}

// A later batch joins the running job: each kind of entry reaches the
// server before the job ends, as the page described it.
TEST_F(WebpageUploadTest, ABatchAddedToARunningJobArrivesWholeBeforeTheJobEnds) {
  const fs::path first = env.root.path() / "first.bin";
  const fs::path added = env.root.path() / "added.bin";
  WriteFile(first, RandomText(500 * 1024, 11));
  WriteFile(added, RandomText(900 * 1024 + 17, 12));
  const std::string renamedEntry =
      R"({"filePath":)" + JsonQuote(added.string()) + R"(,"rowID":"r2","uniqueFileName":"renamed.bin"})";
  const struct {
    const char* id;
    std::string extra;
    std::string own;      // the request's own entry
    std::string batch;    // the later batch's entry
    std::string newName;  // the name added.bin is announced under, when renamed
  } cases[] = {
      {"batch-file", "", EntryOf(first), EntryOf(added, "r2"), ""},
      {"batch-renamed", "", EntryOf(first), renamedEntry, "renamed.bin"},
      // The same name given in the request itself goes the same way.
      {"own-renamed", "", renamedEntry, EntryOf(first, "r1"), "renamed.bin"},
      {"batch-virtual", R"(,"virtualTransfer":true)", R"({"fileSize":300000})", R"({"fileSize":500017})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const bool virtualFiles = !c.extra.empty();
    const auto info = PageRequest(c.id, server.server->url(), "[" + c.own + "]", R"(,"lastFiles":false)" + c.extra);
    ASSERT_TRUE(info);
    env.manager->PushWebpageUpload(info);
    // The job runs (bytes went out); without its last batch it cannot end.
    ASSERT_TRUE(WaitUntil(
        [&] {
          const Answer answer = Poll(c.id);
          return answer.state == "Transferring" &&
                 WJsonValueToInt64(WJsonMember(answer.document, L"transferBytes"), 0) > 0;
        },
        30s));
    const std::string batch = R"({"files":[)" + c.batch + R"(],"lastFiles":true})";
    // A batch from another account than the upload's is refused: its files
    // would be read with the upload's rights.
    EXPECT_FALSE(env.manager->AddWebpageUploadFiles(c.id, batch,
                                                    velo::platform::FileAccount::User(65534, 65534, {})));
    ASSERT_TRUE(env.manager->AddWebpageUploadFiles(c.id, batch, velo::platform::FileAccount::Service()));
    Answer last;
    ASSERT_TRUE(WaitUntil(
        [&] {
          last = Poll(c.id);
          return last.state == "Complete" || last.state == "Error" || last.state == "Cancel";
        },
        60s));
    EXPECT_EQ(last.state, "Complete");
    const WJsonValue& files = WJsonMember(last.document, L"files");
    ASSERT_TRUE(files.IsArray());
    ASSERT_EQ(files.Size(), 2u);
    std::set<std::string> rows;
    std::multiset<uint64_t> sizes;
    for (const auto& file : files.GetArray()) {
      const std::string name = WJsonValueToString(WJsonMember(file, L"clientFileName"), "");
      const auto size = static_cast<uint64_t>(WJsonValueToInt64(WJsonMember(file, L"fileSize"), -1));
      rows.insert(WJsonValueToString(WJsonMember(file, L"rowID"), ""));
      sizes.insert(size);
      SCOPED_TRACE(name);
      EXPECT_EQ(WJsonValueToString(WJsonMember(file, L"fileState"), ""), "complete");
      const auto report = server.server->FileReportOf(c.id, "", name);
      ASSERT_TRUE(report);
      EXPECT_TRUE(report->completed);
      EXPECT_EQ(report->size, size);
      if (virtualFiles) continue;
      const fs::path source = WJsonValueToString(WJsonMember(file, L"clientFilePath"), "");
      EXPECT_EQ(velo::testkit::Sha256Hex(ReadFile(server.server->FilePath(c.id, "", name))),
                velo::testkit::Sha256Hex(ReadFile(source)));
    }
    if (virtualFiles) {
      // Virtual entries are known by their sizes only.
      EXPECT_EQ(sizes, (std::multiset<uint64_t>{300000, 500017}));
    } else {
      EXPECT_EQ(rows, (std::set<std::string>{"r1", "r2"})) << "the batch's entry keeps the page's row";
    }
    if (!c.newName.empty()) {
      int announced = 0;
      for (const auto& line : server.LogLines())
        if (LoggedFieldValue(line, "_action") == "getFileInfo" && LoggedFieldValue(line, "_transferId") == c.id &&
            LoggedFieldValue(line, "_orig_filename") == added.filename().string()) {
          EXPECT_EQ(LoggedFieldValue(line, "_newname"), c.newName);
          ++announced;
        }
      EXPECT_GT(announced, 0);
    }
    EXPECT_TRUE(WaitUntil([&] { return !env.manager->HasWebpageUploadThread(c.id); }, 30s));
  }
}

// The Complete answer lists every file of the job as complete, whether the
// job keeps its files in the store ("useDb") or in memory only, and for a
// virtual transfer, whose job runs with its store switched off.
TEST_F(WebpageUploadTest, TheCompleteAnswerListsEveryFileWhereverTheJobKeepsThem) {
  std::string entries;
  for (int i = 0; i < 4; ++i) {
    const fs::path source = env.root.path() / ("kept" + std::to_string(i) + ".bin");
    // Several slices each: the schedule asks for more work after the first
    // files finished, and then sweeps them.
    WriteFile(source, RandomText(3 * 262144 + i, 70 + i));
    entries += (i ? "," : "") + EntryOf(source, "r" + std::to_string(i));
  }
  const std::string virtualEntries = R"({"fileSize":786432},{"fileSize":786433},{"fileSize":786434},{"fileSize":786435})";
  const struct {
    const char* id;
    std::string files;
    std::string extra;
  } cases[] = {
      {"kept-stored", entries, ""},
      {"kept-in-memory", entries, R"(,"useDb":false)"},
      {"kept-virtual", virtualEntries, R"(,"virtualTransfer":true)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    env.manager->PushWebpageUpload(PageRequest(c.id, server.server->url(), "[" + c.files + "]", c.extra));
    Answer last;
    ASSERT_TRUE(WaitUntil(
        [&] {
          last = Poll(c.id);
          return last.state == "Complete" || last.state == "Error" || last.state == "Cancel";
        },
        60s));
    ASSERT_EQ(last.state, "Complete");
    const WJsonValue& files = WJsonMember(last.document, L"files");
    ASSERT_TRUE(files.IsArray());
    EXPECT_EQ(files.Size(), 4u) << WideToUtf8(WJsonToText(files));
    for (const auto& file : files.GetArray())
      EXPECT_EQ(WJsonValueToString(WJsonMember(file, L"fileState"), ""), "complete")
          << WideToUtf8(WJsonToText(file));
  }
}

TEST_F(WebpageUploadTest, AStartedRunKeepsItsThreadWhenTheSameIdIsStartedAgain) {
  const fs::path source = env.root.path() / "running.bin";
  const fs::path other = env.root.path() / "other.bin";
  WriteFile(source, RandomText(400 * 1024, 14));
  WriteFile(other, RandomText(1000, 15));
  SlowFirstSlice(1500);
  env.manager->PushWebpageUpload(PageRequest("page-twice", server.server->url(), "[" + EntryOf(source) + "]"));
  boost::shared_ptr<CWebpageUploadTransferThread> thread;
  ASSERT_TRUE(WaitUntil(
      [&] {
        thread = env.manager->FindWebpageUploadThread("page-twice");
        return thread && thread->GetWebpageTransferState() == CWebpageUploadTransferThread::kTransferring;
      },
      30s));
  // A second "upload" of the id while the first runs changes nothing.
  env.manager->PushWebpageUpload(PageRequest("page-twice", server.server->url(), "[" + EntryOf(other) + "]"));
  ASSERT_TRUE(env.Drain());
  EXPECT_EQ(env.manager->FindWebpageUploadThread("page-twice"), thread);
  ASSERT_TRUE(WaitUntil([&] { return Poll("page-twice").state == "Complete"; }, 60s));
  ExpectArrived("page-twice", source);
  EXPECT_FALSE(server.server->FileReportOf("page-twice", "", other.filename().string()));
}

TEST_F(WebpageUploadTest, APageUploadWithAnMftServerReportsItsStartAndStatuses) {
  velo::testkit::FakeMftServer mft{velo::testkit::FakeMftServerOptions{}};
  mft.Start();
  const fs::path source = env.root.path() / "monitored.bin";
  const size_t size = 500 * 1024 + 3;
  WriteFile(source, RandomText(size, 16));
  const auto info = PageRequest("page-mft", server.server->url(), "[" + EntryOf(source) + "]",
                                R"(,"monitorServer":)" + JsonQuote(mft.Url()));
  ASSERT_TRUE(info);
  env.manager->PushWebpageUpload(info);
  ASSERT_TRUE(WaitUntil([&] { return Poll("page-mft").state == "Complete"; }, 60s));
  ExpectArrived("page-mft", source);
  ASSERT_TRUE(WaitUntil([&] { return !env.manager->HasWebpageUploadThread("page-mft"); }, 30s));

  ExpectDeliveredReports(mft, env.data, "page-mft", size);
}

// The page's list of a running job, kept in the store or (without "useDb")
// only in memory, goes out whole and in the page's order, past the store's
// pages of a thousand (a full page and a part page).
TEST_F(WebpageUploadTest, ATransferringAnswerListsEveryOneOfManyFilesInThePagesOrder) {
  constexpr int kFiles = 1200;
  const fs::path folder = env.root.path() / "many";
  fs::create_directories(folder);
  std::string files = "[";
  std::vector<std::string> rows;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d.txt", i);
    const fs::path path = folder / name;
    WriteFile(path, name);
    rows.push_back("r" + std::to_string(i));
    files += (i ? "," : "") + EntryOf(path, rows.back());
  }
  files += "]";
  for (const bool useDb : {true, false}) {
    SCOPED_TRACE(useDb ? "from the store" : "from memory");
    // No slice is answered while the answer is read.
    std::string why;
    ASSERT_TRUE(server.server->SetFaults(R"({"rules":[{"action":"attachFile","delayMs":60000}]})", why)) << why;
    const std::string id = useDb ? "many-stored" : "many-memory";
    const auto info = PageRequest(id, server.server->url(), files,
                                  std::string(R"(,"showTransferFileStatus":true,"useDb":)") + (useDb ? "true" : "false"));
    ASSERT_TRUE(info);
    auto thread = boost::make_shared<CWebpageUploadTransferThread>(info);
    ASSERT_TRUE(thread->Start());
    WJsonDocument answer;
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::wstring text;
          if (thread->MakeStateJson(text) != CWebpageUploadTransferThread::kTransferring) return false;
          answer.Parse(text.c_str());
          return true;
        },
        180s));
    const WJsonValue& listed = WJsonMember(answer, L"files");
    ASSERT_TRUE(listed.IsArray());
    std::vector<std::string> answered;
    for (const auto& file : listed.GetArray()) answered.push_back(WJsonValueToString(WJsonMember(file, L"rowID"), ""));
    EXPECT_EQ(answered, rows);
    thread->StopTransfer(false);
    // The stop does not cut a slice request in flight: a new server lets the
    // held one go at once instead of after its delay.
    server.Restart();
    ASSERT_TRUE(WaitUntil([&] { return !thread->IsRunning(); }, 60s));
  }
}

TEST_F(WebpageUploadTest, TheDocumentServerFlagMakesTheEcmJobManager) {
  const fs::path source = env.root.path() / "document.bin";
  WriteFile(source, RandomText(64 * 1024, 17));
  for (const bool karmo : {false, true}) {
    SCOPED_TRACE(karmo);
    std::string why;
    ASSERT_TRUE(server.server->SetFaults(R"({"rules":[{"action":"*","delayMs":60000}]})", why)) << why;
    const auto info = PageRequest(karmo ? "ecm-page" : "plain-page", server.server->url(), "[" + EntryOf(source) + "]",
                                  std::string(R"(,"karmoECM":)") + (karmo ? "true" : "false"));
    ASSERT_TRUE(info);
    auto thread = boost::make_shared<CWebpageUploadTransferThread>(info);
    ASSERT_TRUE(thread->Start());
    ASSERT_TRUE(WaitUntil([&] { return thread->GetManager() != nullptr; }, 30s));
    const auto job = thread->GetManager();
    EXPECT_TRUE(boost::dynamic_pointer_cast<CUploadManagerThread>(job));
    EXPECT_EQ(boost::dynamic_pointer_cast<CKarmoECMUploadManagerThread>(job) != nullptr, karmo);
    // The ECM job takes both of the thread's queues.
    EXPECT_EQ(thread->GetKarmoAdditionQueue() != nullptr, karmo);
    thread->StopTransfer(false);
    // The stop does not cut a request in flight, which the server holds for
    // its delay: a new server lets it go at once.
    server.Restart();
    ASSERT_TRUE(WaitUntil([&] { return !thread->IsRunning(); }, 60s));
  }
}

TEST(WebpageUploadSpeed, TheAnsweredSpeedFallsGentlyWhenSmoothed) {
  const struct {
    bool smooth;
    std::vector<uint64_t> speeds;
    std::vector<uint64_t> answers;
  } cases[] = {
      {true, {1000, 950}, {1000, 950}},
      {true, {1000, 800, 800}, {1000, 980, 960}},
      {true, {1000, 1200, 100}, {1000, 1200, 1176}},
      {false, {1000, 800, 800}, {1000, 800, 800}},
  };
  for (const auto& c : cases) {
    uint64_t last = 0;
    for (size_t i = 0; i < c.speeds.size(); ++i)
      EXPECT_EQ(SmoothTransferSpeed(c.speeds[i], last, c.smooth), c.answers[i]) << i;
  }
}

}  // namespace
