// The per-file download actions against the fake transfer server: the
// action URLs, when they are sent at all, the answer table (refusal codes,
// custom values, the size correction), redirects and failures; and in
// whole jobs: start before complete on every file, and a cancelled job
// that tells only the files it started.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <string>
#include <vector>

#include "common/StringConvert.h"
#include "tests/transfer/download/DownloadJobTest.h"
#include "tests/transfer/download/WholeDownloadJobTest.h"
#include "transfer/download/DownloadFileActions.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileInfoList.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;

// Calls the manager's send methods directly, with no job running, so each test sees the effect of
// one answer on one file record and its TransferErrorInfo.
class DownloadFileActionsTest : public DownloadJobTest {
 protected:
  // The file is entered in the list and its 1024 bytes in the job's total, as the size correction
  // changes both the record and that total. The new name differs from the file name so a test can
  // tell which of them an error reports.
  void Start(bool enabled = true) {
    StartJob("actions");
    options->isDownloadAction = enabled;
    options->cookie = "sid=secret-cookie";
    file = boost::dynamic_pointer_cast<CDownloadFileInfo>(CFileInfoList::CreateDownloadFileInfo(0, nullptr, nullptr));
    file->SetUniqueId("a1");
    file->SetUrl(Utf8ToWide(peer->server->baseUrl() + "/gen/1/1024/a.bin"));
    file->SetFileName(L"a.bin");
    file->SetNewFileName(L"a (1).bin");
    file->SetDownloadPath(downloads.wstring());
    file->SetFileSize(1024);
    fileList->AddFileInfo(file);
    manager->AddTotalBytes(1024);
  }

  // Takes the bare rule objects and adds the surrounding JSON. A failed ASSERT leaves only this
  // helper, not the test that called it.
  void Script(const std::string& rules) {
    std::string why;
    ASSERT_TRUE(peer->server->SetFaults("{\"rules\":[" + rules + "]}", why)) << why;
  }

  // The targets the server saw for the action.
  std::vector<std::string> Targets(const std::string& action) {
    std::vector<std::string> out;
    for (const auto& line : LinesOf(action)) {
      const size_t at = line.find("\"target\":\"");
      if (at == std::string::npos) continue;
      // The 10 is the length of the key with its colon and opening quote. For "target":"/x" found
      // at 0, the text starts at 10, the closing quote is at 12, and 12 - 0 - 10 gives the 2
      // characters.
      out.push_back(line.substr(at + 10, line.find('"', at + 10) - at - 10));
    }
    return out;
  }

  boost::shared_ptr<CDownloadFileInfo> file;
};

TEST(DownloadFileActionUrlTest, QueriesOfTheFourActions) {
  const std::map<std::wstring, std::wstring> one = {{L"a", L"1"}};
  // The space and the ampersand have to be escaped, or the value would split into a second pair at
  // the ampersand. The map is sorted by key, so k comes before n in the expected URL.
  const std::map<std::wstring, std::wstring> spaced = {{L"k", L"x y&z"}, {L"n", L"2"}};
  struct Case {
    DownloadAction action;
    std::wstring url;
    std::map<std::wstring, std::wstring> values;
    std::wstring expected;
  };
  // Start ignores the custom values and puts its action behind an ampersand in both rows, hence
  // the "?&" when the URL had no query. The other actions use "?" or "&" as the URL needs and
  // append the values after the action.
  const std::vector<Case> cases = {
      {DownloadAction::kStart, L"http://h/f", one, L"http://h/f?&_Action=DownloadStart"},
      {DownloadAction::kStart, L"http://h/f?x=1", {}, L"http://h/f?x=1&_Action=DownloadStart"},
      {DownloadAction::kComplete, L"http://h/f", {}, L"http://h/f?_Action=DownloadComplete"},
      {DownloadAction::kComplete, L"http://h/f", one, L"http://h/f?_Action=DownloadComplete&a=1"},
      {DownloadAction::kCancel, L"http://h/f?x=1", one, L"http://h/f?x=1&_Action=DownloadCancel&a=1"},
      {DownloadAction::kError, L"http://h/f", spaced, L"http://h/f?_Action=DownloadError&k=x%20y%26z&n=2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, CDownloadFileActions::ActionUrl(c.action, c.url, c.values)) << WideToUtf8(c.url);
}

TEST_F(DownloadFileActionsTest, NothingIsSentUnlessEnabledForDirectDownloads) {
  Start(false);
  TransferErrorInfo error;
  // A skipped action returns true, so the caller goes on as after a success; that nothing went out
  // shows only in the empty request lists below.
  EXPECT_TRUE(manager->SendStartDownloadFile(file, error));
  EXPECT_TRUE(manager->SendCompleteDownloadFile(file, error));
  options->isDownloadAction = true;
  // The action is now enabled, so the download type alone has to hold the requests back.
  options->downloadType = "stream";
  EXPECT_TRUE(manager->SendStartDownloadFile(file, error));
  manager->SendCancelDownloadFile(file);
  EXPECT_TRUE(LinesOf("DownloadStart").empty());
  EXPECT_TRUE(LinesOf("DownloadComplete").empty());
  EXPECT_TRUE(LinesOf("DownloadCancel").empty());
}

TEST_F(DownloadFileActionsTest, StartAndCompleteReachTheFileUrl) {
  Start();
  TransferErrorInfo error;
  ASSERT_TRUE(manager->SendStartDownloadFile(file, error));
  file->SetCustomValue(L"{\"a\":\"1\"}");
  ASSERT_TRUE(manager->SendCompleteDownloadFile(file, error));
  manager->SendCancelDownloadFile(file);
  manager->SendErrorDownloadFile(file);
  // The request layer's URL normaliser drops the empty pair of "?&".
  EXPECT_EQ(std::vector<std::string>{"/gen/1/1024/a.bin?_Action=DownloadStart"}, Targets("DownloadStart"));
  EXPECT_EQ(std::vector<std::string>{"/gen/1/1024/a.bin?_Action=DownloadComplete&a=1"}, Targets("DownloadComplete"));
  EXPECT_EQ(1u, Targets("DownloadCancel").size());
  EXPECT_EQ(1u, Targets("DownloadError").size());
  // A GET with the job's cookie and no form.
  const auto lines = LinesOf("DownloadStart");
  EXPECT_TRUE(Has(lines[0], "secret-cookie")) << lines[0];
  EXPECT_TRUE(Has(lines[0], "\"method\":\"GET\"")) << lines[0];
  const std::string log = manager->WholeJobLog();
  // The job log keeps the URL as it was built, with the "?&" that the server no longer sees.
  EXPECT_TRUE(Has(log, "Download Start Action\t" + peer->server->baseUrl() + "/gen/1/1024/a.bin?&_Action=DownloadStart\tCompleted"))
      << log;
  EXPECT_TRUE(Has(log, "Download Complete Action\r\n\r\n")) << log;
}

TEST_F(DownloadFileActionsTest, TheStartAnswerCorrectsTheSizeAndAddsValues) {
  Start();
  Script(R"({"action":"DownloadStart","tags":{"file_customvalue":"{\"fileSize\":\"2048\",\"k\":\"v\"}",)"
         R"("mrt_customvalue":"{\"m\":\"1\"}"}})");
  const uint64_t totalBefore = manager->GetTotalBytes();
  TransferErrorInfo error;
  ASSERT_TRUE(manager->SendStartDownloadFile(file, error));
  EXPECT_EQ(2048, file->GetFileSize());
  // Only the difference is added: 2048 - 1024 = 1024. Adding the whole new size would count the
  // first 1024 bytes twice.
  EXPECT_EQ(totalBefore + 1024, manager->GetTotalBytes());
  EXPECT_EQ(L"v", file->GetCustomValueItem(L"k"));
  EXPECT_TRUE(Has(file->GetMrtInfoJson(), "\"m\"")) << file->GetMrtInfoJson();

  // The complete action takes values but never a size.
  Script(R"({"action":"DownloadComplete","tags":{"file_customvalue":"{\"fileSize\":\"10\"}"}})");
  ASSERT_TRUE(manager->SendCompleteDownloadFile(file, error));
  EXPECT_EQ(2048, file->GetFileSize());
  EXPECT_EQ(totalBefore + 1024, manager->GetTotalBytes());
}

TEST_F(DownloadFileActionsTest, AnswerTable) {
  struct Case {
    std::string name;
    std::string rule;  // for DownloadStart
    std::wstring type;
    int32_t code;
    // flag1 follows the answer's confirm and flag2 its cancel, with FALSE and True read despite
    // their capitals. An answer without them gives true and false.
    bool flag1, flag2;
  };
  // A custom code in the answer decides over the HTTP status: the 404 row reports Custom 1500, the
  // 500 row without one Http 500. A file_code of 0 is a refusal too, even in a 200.
  const std::vector<Case> cases = {
      {"file_code 0 in a 200", R"({"action":"DownloadStart","code":0})", L"Custom", 0, true, false},
      {"custom refusal, confirm FALSE, cancel True",
       R"({"action":"DownloadStart","customErrorCode":1234,"customMsg":"m","customDetail":"d","confirm":"FALSE","cancel":"True"})",
       L"Custom", 1234, false, true},
      {"500 without tags", R"({"action":"DownloadStart","status":500,"body":"down"})", L"Http", 500, true, false},
      {"404 with a custom code",
       R"({"action":"DownloadStart","status":404,"body":"<file_customerrorcode>1500</file_customerrorcode><file_custommsg>no</file_custommsg>"})",
       L"Custom", 1500, true, false},
      {"self redirects", R"({"action":"DownloadStart","redirect":"self"})", L"Http", 302, true, false},
      {"redirect chain", R"({"action":"DownloadStart","redirect":"chain"})", L"Http", 302, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new server, so the request counts below start from zero.
    Start();
    Script(c.rule);
    TransferErrorInfo error(10, 5);
    EXPECT_FALSE(manager->SendStartDownloadFile(file, error));
    EXPECT_EQ(c.type, error.type);
    EXPECT_EQ(c.code, error.code);
    EXPECT_EQ(c.flag1, error.flag1);
    EXPECT_EQ(c.flag2, error.flag2);
    EXPECT_EQ(L"sendStartDownloadFile", error.step);
    EXPECT_EQ(L"a (1).bin", error.filePath);
    // The self redirect is given up after three requests and the chain after six; both then report
    // the 302 as an Http error.
    if (c.name == "self redirects") {
      EXPECT_EQ(3u, LinesOf("DownloadStart").size());
    }
    if (c.name == "redirect chain") {
      EXPECT_EQ(6u, LinesOf("DownloadStart").size());
    }
    if (c.code == 1234) {
      EXPECT_EQ(L"m", error.title);
      EXPECT_EQ(L"d", error.message);
      EXPECT_TRUE(Has(manager->WholeJobLog(), "SendStartDownloadFile\n\n file_code\t\t\t: 1234\n"));
    }
    // Stops this case's schedule before the next Start replaces the manager; googletest calls
    // TearDown once more for the last one.
    TearDown();
  }
}

TEST_F(DownloadFileActionsTest, AConnectionFailureIsACurlRecord) {
  Start();
  // A port nothing listens on: the server's, once it stopped.
  const std::string url = peer->server->baseUrl() + "/gen/1/1024/a.bin";
  peer->server.reset();
  file->SetUrl(Utf8ToWide(url));
  TransferErrorInfo error(10, 5);
  EXPECT_FALSE(manager->SendCompleteDownloadFile(file, error));
  EXPECT_EQ(L"Curl", error.type);
  // 7 is libcurl's code for a failed connect (CURLE_COULDNT_CONNECT). No HTTP status exists here,
  // so the type is Curl instead of Http.
  EXPECT_EQ(7, error.code);
  EXPECT_EQ(L"sendCompleteDownloadFile", error.step);
  EXPECT_EQ(L"a1", error.idText);
  EXPECT_TRUE(Has(manager->WholeJobLog(), "Download Complete Action\t")) << manager->WholeJobLog();
}

// Runs real jobs with the actions switched on, so the order of the requests comes from the job and
// not from the test.
class DownloadFileActionsJobTest : public WholeDownloadJobTest {
 protected:
  void SetUp() override {
    WholeDownloadJobTest::SetUp();
    options->isDownloadAction = true;
  }

  // The request targets the server saw for the action, with their order.
  std::vector<std::pair<uint64_t, std::string>> Seen(const std::string& action) const {
    std::vector<std::pair<uint64_t, std::string>> out;
    for (const auto& line : LinesOf(action)) {
      const size_t seq = line.find("\"seq\":");
      const size_t at = line.find("\"target\":\"");
      if (seq == std::string::npos || at == std::string::npos) continue;
      // The sequence number comes first so that requests of different actions can be compared by
      // order. stoull stops at the first character after the digits, and 6 is the length of the
      // key with its colon.
      out.emplace_back(std::stoull(line.substr(seq + 6)), line.substr(at + 10, line.find('"', at + 10) - at - 10));
    }
    return out;
  }
};

TEST_F(DownloadFileActionsJobTest, EveryFileIsStartedThenCompletedAndTheStartMayRaiseItsSize) {
  // Both files are announced with 1024 bytes; the start answers say 2048,
  // which is what the server holds, and hand out a value for the complete.
  AddPlain("/gen/1/2048/a.bin", 1024, "a.bin");
  AddPlain("/gen/2/2048/b.bin", 1024, "b.bin");
  std::string why;
  ASSERT_TRUE(peer.server->SetFaults(
      R"({"rules":[{"action":"DownloadStart","tags":{"file_customvalue":"{\"fileSize\":\"2048\",\"k\":\"v w\"}"}}]})",
      why))
      << why;
  Job(false);
  RunJob();

  EXPECT_TRUE(Saw("complete")) << JobLog();
  EXPECT_TRUE(Errors().empty());
  // Twice 2048: both corrections reached the job's total, as the announced sizes would give only
  // 2048.
  EXPECT_EQ(manager->GetTotalBytes(), 4096u);
  for (const std::string name : {"a.bin", "b.bin"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fs::file_size(downloads / name), 2048u);
    // 0 means not seen, so the check on started fails if no request matched. The slash and
    // question mark around the name below keep a match to the whole file name.
    uint64_t started = 0, completed = 0;
    for (const auto& [seq, target] : Seen("DownloadStart"))
      if (Has(target, "/" + name + "?")) {
        EXPECT_TRUE(Has(target, "_Action=DownloadStart")) << target;
        started = seq;
      }
    for (const auto& [seq, target] : Seen("DownloadComplete"))
      if (Has(target, "/" + name + "?")) {
        // Every pair of the start answer's custom value goes along.
        EXPECT_TRUE(Has(target, "?_Action=DownloadComplete&fileSize=2048&k=v%20w")) << target;
        completed = seq;
      }
    EXPECT_NE(started, 0u);
    EXPECT_GT(completed, started);
  }
  EXPECT_TRUE(LinesOf("DownloadCancel").empty());
  EXPECT_TRUE(LinesOf("DownloadError").empty());
}

TEST_F(DownloadFileActionsJobTest, ACancelledJobTellsOnlyTheFilesItStarted) {
  // One session and a large first file: the schedule cuts its slices lazily
  // and never gets to the second file before the stop.
  options->isHighSpeed = false;
  // At the 1 MiB per second set below, the 64 MiB would take about a minute, so the stop comes
  // long before the end.
  AddPlain("/gen/5/67108864/big.bin", 67108864, "big.bin");
  AddPlain("/gen/6/1000/small.bin", 1000, "small.bin");
  std::string why;
  ASSERT_TRUE(peer.server->SetFaults(R"({"rules":[{"action":"rangeSlice","rateBytesPerSecond":1048576}]})", why))
      << why;
  Job(false);
  ASSERT_TRUE(manager->Start(false, true));
  // Stopping before the first bytes could leave no started file to tell.
  ASSERT_TRUE(WaitFor([&] { return manager->GetTransferredBytes() > 64 * 1024; }));
  manager->Stop(false);
  // The server's log is read only after the join, when the job's own threads no longer send
  // requests.
  manager->Join();

  EXPECT_TRUE(Saw("cancel"));
  const auto starts = Seen("DownloadStart");
  // small.bin was listed as well but not started, so it must get neither a start nor a cancel.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(Has(starts[0].second, "/big.bin?")) << starts[0].second;
  const auto cancels = Seen("DownloadCancel");
  ASSERT_EQ(cancels.size(), 1u) << JobLog();
  EXPECT_TRUE(Has(cancels[0].second, "/big.bin?_Action=DownloadCancel")) << cancels[0].second;
  EXPECT_GT(cancels[0].first, starts[0].first);
  EXPECT_TRUE(LinesOf("DownloadComplete").empty());
}

}  // namespace
