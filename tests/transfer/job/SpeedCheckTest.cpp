// The speed check and the virtual-file tests against the fake transfer
// server: the measured speed beside the server's own count, the 413 and
// redirect rules, stream-mode URLs, the virtual upload and download and
// their failures.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/VeloLog.h"
#include "tests/common/LogTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "testkit/transfer/FakeTransferServer.h"
#include "transfer/job/SpeedCheck.h"
#include "transfer/model/FileInfo.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;

// One request as the fake server logged it.
struct Logged {
  std::string action, target, method;
  int status = 0;
  uint64_t bodyBytes = 0;
  std::vector<uint64_t> partBytes;
  // The whole JSON line, kept so that Field() and the header checks can look up what has no member
  // of its own here.
  std::string line;
  std::string Field(const std::string& name) const { return LoggedFieldValue(line, name); }
};

// Returns the requests in the order of the log, all of them when `action` is empty. Lines that are
// not JSON objects are skipped, and a member that is missing or of another type leaves its
// default, so a status of 0 can mean that none was logged.
std::vector<Logged> Requests(const ServerUnderTest& peer, const std::string& action = "") {
  std::vector<Logged> out;
  for (const auto& line : peer.LogLines()) {
    rapidjson::Document entry;
    entry.Parse(line.c_str(), line.size());
    if (entry.HasParseError() || !entry.IsObject()) continue;
    Logged logged;
    logged.line = line;
    // Checks presence before type because rapidjson's operator[] must not be used with a name the
    // object does not have.
    auto text = [&entry](const char* name) {
      return entry.HasMember(name) && entry[name].IsString() ? std::string(entry[name].GetString()) : std::string();
    };
    logged.action = text("action");
    logged.target = text("target");
    logged.method = text("method");
    if (entry.HasMember("status") && entry["status"].IsInt()) logged.status = entry["status"].GetInt();
    if (entry.HasMember("bodyBytes") && entry["bodyBytes"].IsUint64()) logged.bodyBytes = entry["bodyBytes"].GetUint64();
    if (entry.HasMember("parts") && entry["parts"].IsArray())
      for (const auto& part : entry["parts"].GetArray())
        if (part.HasMember("bytes") && part["bytes"].IsUint64()) logged.partBytes.push_back(part["bytes"].GetUint64());
    if (action.empty() || logged.action == action) out.push_back(logged);
  }
  return out;
}

bool Contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

void SetFaults(ServerUnderTest& server, const std::string& json) {
  std::string why;
  // ASSERT_TRUE needs a function returning void and leaves only this helper: the test is marked as
  // failed but its remaining lines still run.
  ASSERT_TRUE(server.server->SetFaults(json, why)) << why;
}

class SpeedCheckTest : public ::testing::Test {
 protected:
  // Sends the logs to this fixture's own directory, so BasicLog() finds only what the running test
  // wrote.
  void SetUp() override { SetLogRoot(logs.path().string()); }
  // Runs before the members are destroyed, so the log root no longer points at `logs` when that
  // directory object goes.
  void TearDown() override { SetLogRoot("C:\\Logs\\"); }

  // Turns on the basic log that BasicLog() reads. Each call gives a new object, so a test can
  // change its options freely.
  boost::shared_ptr<CPropertyDataBase> Options() {
    auto options = boost::make_shared<CPropertyDataBase>();
    options->basicLog = true;
    options->httpLog = true;
    return options;
  }
  // The upload tests leave the size at 0. The download tests must give one, since the range they
  // expect depends on it.
  boost::shared_ptr<CFileInfo> FileRecord(const std::string& url, int64_t size = 0) {
    auto file = boost::make_shared<CFileInfo>();
    file->SetUrl(Utf8ToWide(url));
    file->SetFileSize(size);
    return file;
  }
  std::string BasicLog() const { return ReadFile(fs::path(CVeloLog::LogFolderA()) / TodayLogName("BASIC")); }

  TempDir logs;
  // GoogleTest builds a new fixture for each test, so the request log and counters start empty and
  // the tests can check exact counts.
  ServerUnderTest peer;
};

TEST(SpeedCheckFigures, UpperSampleMeanDiscountAndStreamRange) {
  struct Row {
    std::vector<uint64_t> samples;
    int exclude;
    uint64_t mean;
  };
  // The share to leave out is held within 0 to 100: 150 acts like 100, which drops all samples and
  // gives 0, and -5 acts like 0, which gives (10 + 20 + 30) / 3 = 20. The samples of the long row
  // are out of order on purpose: the highest four are 70, 60, 50 and 40, and 220 / 4 = 55.
  const Row rows[] = {
      {{}, 0, 0},
      {{100, 300}, 0, 200},
      // 7 x 50 / 100 = 3 lowest dropped, the mean of the highest four.
      {{70, 10, 60, 20, 50, 30, 40}, 50, 55},
      {{10, 20, 30}, 100, 0},
      {{10, 20, 30}, 150, 0},
      {{10, 20, 30}, -5, 20},
  };
  for (const auto& row : rows) {
    // A copy, so the row stays as written whatever the call does with its list.
    std::vector<uint64_t> samples = row.samples;
    EXPECT_EQ(AverageUpperSamples(samples, row.exclude), row.mean)
        << row.samples.size() << " samples, exclude " << row.exclude;
  }

  // 1000000 x (100 - 10) / 100 = 900000. A discount of 100 leaves nothing, and a negative one
  // counts as none instead of raising the speed.
  EXPECT_EQ(DiscountSpeed(1000000, 10), 900000u);
  EXPECT_NEAR(900000.0 / 1024 / 1024, 0.858, 0.001);
  EXPECT_EQ(DiscountSpeed(1000000, 0), 1000000u);
  EXPECT_EQ(DiscountSpeed(1000000, 100), 0u);
  EXPECT_EQ(DiscountSpeed(1000000, -10), 1000000u);

  struct UrlRow {
    std::wstring url, expected;
  };
  // The joining character depends on the URL: "?" when it has no query, "&" after an existing
  // query, and nothing when it already ends in "?". The end offset is inclusive, so 0 to 99 asks
  // for 100 bytes.
  const UrlRow urls[] = {
      {L"http://h/f", L"http://h/f?_StartOffset=0&_EndOffset=99"},
      {L"http://h/f?a=1", L"http://h/f?a=1&_StartOffset=0&_EndOffset=99"},
      {L"http://h/f?", L"http://h/f?_StartOffset=0&_EndOffset=99"},
  };
  for (const auto& row : urls) EXPECT_EQ(AppendStreamRange(row.url, 0, 99), row.expected) << WideToUtf8(row.url);
}

TEST_F(SpeedCheckTest, UploadSpeedMatchesWhatTheServerCounted) {
  auto options = Options();
  options->speedCheckTime = 1500;
  // The last argument chooses the direction: true for upload here, false in the download tests.
  CSpeedCheck check(options, FileRecord(peer.server->url()), true);
  double mbyte = 0, mbit = 0;
  int responseTime = -1;
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(check.CheckSpeed(2, 200, mbyte, mbit, responseTime, 0, 0));
  // Rounded up, so that the time taken is never understated when it serves as an upper limit for
  // the response time.
  const auto tookMs = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  // The fast probe's whole milliseconds (1 for one under a millisecond)
  // shared over the two sessions and truncated: 0 is a true figure on
  // loopback, and it can never exceed what the whole check took.
  EXPECT_GE(responseTime, 0);
  // Multiplied by 2 to undo the sharing over two sessions. A figure of 3 ms, for example, stands
  // for at least 6 ms of probing, which the whole check must have lasted.
  EXPECT_LE(responseTime * 2, std::max<int64_t>(tookMs, 1));
  EXPECT_DOUBLE_EQ(mbit, mbyte * 8);

  const velo::testkit::ActionCounters counted = peer.server->CountersOf("speedCheck");
  // Stops the test before the division below, which needs a time span above 0.
  ASSERT_GT(counted.lastByteMs, counted.firstByteMs);
  // Bytes x 1000 / milliseconds gives bytes per second over the span in which the server was
  // really receiving, so setup time does not lower the figure.
  const double serverRate =
      static_cast<double>(counted.bytesReceived) * 1000.0 / static_cast<double>(counted.lastByteMs - counted.firstByteMs);
  // Back from units of 1024 x 1024 bytes to bytes per second, to match the server's rate. The 20 %
  // allowed covers the two sides timing different moments of the same transfer.
  const double measured = mbyte * 1024 * 1024;
  EXPECT_NEAR(measured, serverRate, serverRate * 0.2) << "measured " << measured << " B/s, server " << serverRate;

  // Two probe sessions and the fast probe reached the sink. A probe cut at
  // its time limit is logged when the server sees the connection close,
  // which can come after the fast probe's answer, so the fast probe is
  // found by what it is (answered, no body), not by its place in the log.
  const auto requests = Requests(peer, "speedCheck");
  ASSERT_GE(requests.size(), 3u);
  const auto answeredWithoutBody = std::count_if(requests.begin(), requests.end(), [](const Logged& logged) {
    return logged.status == 200 && logged.bodyBytes < 1024;
  });
  EXPECT_EQ(answeredWithoutBody, 1) << "the fast probe posts no body";
  const std::string log = BasicLog();
  EXPECT_TRUE(Contains(log, "CSpeedCheck\tTransfer Speed : ")) << log;
  EXPECT_TRUE(Contains(log, "checkSpeedFromPacket\t" + peer.server->url())) << log;
  EXPECT_TRUE(Contains(log, "CheckFastSpeedFromPacket\t" + peer.server->url())) << log;
}

TEST_F(SpeedCheckTest, RefusedSizeIsPostedAgainToTheSameUrl) {
  // Only the first post is refused; the second meets no rule and gets the normal answer.
  SetFaults(peer, R"({"rules":[{"action":"speedCheck","nth":[1],"status":413,"body":"too large"}]})");
  auto options = Options();
  // As the callers do for a 5000 ms probe: the whole request may take
  // the probe's time and a second more.
  options->speedCheckTimeout = 6;
  CSpeedCheck check(options);
  int transferTime = 0;
  uint64_t bytes = 0, perSecond = 0;
  std::wstring error;
  // The query is there to show that the repeated post keeps it: both targets must read
  // "/transfer?probe=1".
  const std::string url = peer.server->url() + "?probe=1";
  ASSERT_TRUE(check.checkSpeedFromPacket(Utf8ToWide(url), 5000, transferTime, bytes, perSecond, error))
      << WideToUtf8(error);
  EXPECT_TRUE(error.empty()) << WideToUtf8(error);

  const auto requests = Requests(peer, "speedCheck");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].status, 413);
  EXPECT_EQ(requests[1].status, 200);
  EXPECT_EQ(requests[0].target, requests[1].target);
  EXPECT_EQ(requests[0].target, "/transfer?probe=1");
  // The reported bytes are those of the measured post only.
  EXPECT_GT(bytes, 0u);
  EXPECT_LE(bytes, CSpeedCheck::kPacketBodySize);
  EXPECT_GT(perSecond, 0u);
}

// Each row's `requests` counts the first request and the ones that follow it, so it pins down when
// the probe gives up and not just that it failed. Five redirects followed make 1 + 5 = 6 requests.
// A failed status or an unreadable code is not tried again, hence 1.
TEST_F(SpeedCheckTest, FastProbeRedirects) {
  struct Row {
    const char* name;
    std::string faults;
    bool ok;
    size_t requests;
  };
  const Row rows[] = {
      {"one redirect then the sink", R"({"rules":[{"action":"speedCheck","nth":[1],"redirect":"chain"}]})", true, 2},
      // Five followed; the sixth redirect answer stands as a failed status.
      {"redirects without end", R"({"rules":[{"action":"speedCheck","redirect":"chain"}]})", false, 6},
      // Followed twice, then the same URL again ends the request.
      {"the same URL again", R"({"rules":[{"action":"speedCheck","redirect":"self"}]})", false, 3},
      {"a refusing server", R"({"rules":[{"action":"speedCheck","status":500}]})", false, 1},
      {"a code that is no number", R"({"rules":[{"action":"speedCheck","tags":{"file_code":"x1"}}]})", false, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A server for each row, as rules and logged requests left over from the row before would
    // spoil the exact count.
    ServerUnderTest server;
    SetFaults(server, row.faults);
    CSpeedCheck check(Options(), FileRecord(server.server->url()), true);
    // Starts at -1 so that the 0 expected after a failure must have been written by the call.
    int responseTime = -1;
    EXPECT_EQ(check.CheckFastSpeed(responseTime), row.ok);
    EXPECT_EQ(Requests(server, "speedCheck").size(), row.requests);
    if (row.ok) {
      // Strictly above 0 here, unlike in the upload speed test, because this figure is not shared
      // over sessions.
      EXPECT_GT(responseTime, 0);
    } else {
      EXPECT_EQ(responseTime, 0);
    }
  }
}

// The fast probe asks for at most 194 bytes, offsets 0 to 193. A file of 100 bytes cuts that to 0
// to 99, its last offset. In stream mode the range travels in the URL and no Range header may be
// sent; in the other mode the URL stays untouched and the header carries the range.
TEST_F(SpeedCheckTest, DownloadProbesAskForTheirRange) {
  struct Row {
    const char* name;
    std::string query;
    std::string downloadType;
    int64_t size;
    std::string target;  // of the fast probe
    std::string range;   // its Range header
  };
  const Row rows[] = {
      {"stream, URL with a query", "?x=1", "stream", 1000, "/gen/7/1000/a.bin?x=1&_StartOffset=0&_EndOffset=193", ""},
      {"stream, URL without one", "", "stream", 1000, "/gen/7/1000/a.bin?_StartOffset=0&_EndOffset=193", ""},
      {"stream, URL ending in ?", "?", "stream", 1000, "/gen/7/1000/a.bin?_StartOffset=0&_EndOffset=193", ""},
      {"range, small file", "", "direct", 100, "/gen/7/1000/a.bin", "bytes=0-99"},
      {"range", "", "direct", 1000, "/gen/7/1000/a.bin", "bytes=0-193"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ServerUnderTest server;
    auto options = Options();
    options->downloadType = row.downloadType;
    const std::string url = server.server->baseUrl() + "/gen/7/1000/a.bin" + row.query;
    CSpeedCheck check(options, FileRecord(url, row.size), false);
    int responseTime = 0;
    ASSERT_TRUE(check.CheckFastSpeed(responseTime));
    EXPECT_GT(responseTime, 0);
    const auto requests = Requests(server);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, row.target);
    if (row.range.empty()) {
      // The server logs headers as name and value pairs, so looking for the opening of such a pair
      // shows that the header is absent whatever its value.
      EXPECT_FALSE(Contains(requests[0].line, "[\"Range\",")) << requests[0].line;
    } else {
      EXPECT_TRUE(Contains(requests[0].line, "[\"Range\",\"" + row.range + "\"]")) << requests[0].line;
    }
  }
}

TEST_F(SpeedCheckTest, DownloadSpeedInStreamMode) {
  // Large enough that no session finishes it within its time.
  const int64_t size = int64_t(1) << 36;
  const std::string url = peer.server->baseUrl() + "/gen/3/" + std::to_string(size) + "/big.bin?x=1";
  auto options = Options();
  options->downloadType = "stream";
  options->speedCheckTime = 400;
  CSpeedCheck check(options, FileRecord(url, size), false);
  double mbyte = 0, mbit = 0;
  int responseTime = 0;
  ASSERT_TRUE(check.CheckSpeed(2, 100, mbyte, mbit, responseTime, 0, 0));
  EXPECT_GT(mbyte, 0);
  const auto requests = Requests(peer);
  ASSERT_GE(requests.size(), 3u);
  // Unlike the fast probe, a speed probe names the file size itself as its end offset, not the
  // size less 1, and adds the size once more as `fileSize`.
  const std::string probeTarget =
      "/gen/3/" + std::to_string(size) + "/big.bin?x=1&_StartOffset=0&_EndOffset=" + std::to_string(size) +
      "&fileSize=" + std::to_string(size);
  size_t probes = 0;
  // Comparing the whole target leaves out the fast probe, whose range is a different one, so only
  // the speed probes of the two sessions are counted.
  for (const auto& request : requests) probes += request.target == probeTarget ? 1 : 0;
  EXPECT_GE(probes, 2u);
  EXPECT_TRUE(Contains(BasicLog(), "checkSpeedFromFile\t" + url + "&_StartOffset=0"));
}

TEST_F(SpeedCheckTest, VirtualUploadAndDownload) {
  auto options = Options();
  options->cookie = "SESSION=abc";
  const std::wstring url = Utf8ToWide(peer.server->url());
  constexpr int64_t kSlice = 1048576;
  {
    CSpeedCheck check(options);
    VirtualUploadResult result;
    // Four sessions each send one slice of kSlice bytes, and the file announced is as large as all
    // of them together: 4 x 1048576 = 4194304.
    check.StartVirtualUpload(result, url, 4, kSlice);
    ASSERT_TRUE(result.success);
    EXPECT_GT(result.serverInfoTime.count(), 0);
    EXPECT_GT(result.fileInfoTime.count(), 0);
    EXPECT_GT(result.uploadTime.count(), 0);
    EXPECT_GT(result.completedTime.count(), 0);
  }
  const auto all = Requests(peer);
  // One getServerInfo, one getFileInfo, four attachFile and one attachFileCompleted.
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[0].action, "getServerInfo");
  EXPECT_EQ(all[1].action, "getFileInfo");
  EXPECT_EQ(all[1].Field("_filesize"), "4194304");
  EXPECT_EQ(all[1].Field("_disableIO"), "1");
  EXPECT_EQ(all[1].Field("_clientpath"), "/this/is/virtual/file/path/virtualFile");
  // Taken from the first request and compared with each slice below, which shows that all the
  // steps belong to one transfer.
  const std::string transferId = all[0].Field("_transferId");
  EXPECT_EQ(transferId.size(), 36u);
  // The four slices may arrive in any order. That does not matter, because all of them carry the
  // same fields: each session sends index 0 and offsets 0 to 1048575.
  for (size_t i = 2; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].action, "attachFile");
    EXPECT_EQ(all[i].status, 200);
    EXPECT_EQ(all[i].Field("_disableIO"), "1");
    EXPECT_EQ(all[i].Field("_index"), "0");
    EXPECT_EQ(all[i].Field("_start_offset"), "0");
    EXPECT_EQ(all[i].Field("_end_offset"), "1048575");
    EXPECT_EQ(all[i].Field("_cookie"), "SESSION=abc");
    EXPECT_EQ(all[i].Field("_transferId"), transferId);
    ASSERT_EQ(all[i].partBytes.size(), 1u);
    EXPECT_EQ(all[i].partBytes[0], 1048576u);
  }
  EXPECT_EQ(all[6].action, "attachFileCompleted");
  EXPECT_EQ(all[6].Field("_sliceSize"), "1048576");
  // The closing request gives the path with backslashes and no leading separator, while
  // getFileInfo sent it with forward slashes and a leading one.
  EXPECT_EQ(all[6].Field("_filepath"), "this\\is\\virtual\\file\\path\\virtualFile");
  EXPECT_EQ(all[6].Field("_disableIO"), "1");
  // Nothing was stored.
  const fs::path stored = peer.server->FilePath(transferId, "", "virtualFile");
  // A missing file and an empty one both pass. The exists() test has to come first, since
  // file_size() throws for a path that is not there.
  EXPECT_FALSE(fs::exists(stored) && fs::file_size(stored) > 0) << stored;

  {
    CSpeedCheck check(options);
    VirtualDownloadResult result;
    check.CheckVirtualDownloadSpeed(result, url + L"?x=1", 3, kSlice);
    ASSERT_TRUE(result.success);
    EXPECT_GT(result.downloadTime.count(), 0);
  }
  // Filtered by action, because the same server's log still holds the seven upload requests.
  const auto slices = Requests(peer, "streamSlice");
  ASSERT_EQ(slices.size(), 3u);
  for (const auto& slice : slices) {
    EXPECT_EQ(slice.method, "GET");
    EXPECT_EQ(slice.target, "/transfer?x=1&_StartOffset=0&_EndOffset=1048575&_IsDisableIO=true");
    EXPECT_FALSE(Contains(slice.line, "Cache-Control")) << slice.line;
  }
  // Counts what the server really sent, 3 x 1048576 bytes, so an answer cut short would show here
  // even though its request looks right.
  EXPECT_EQ(peer.server->CountersOf("streamSlice").bytesSent, 3u * 1048576u);
}

// The action lists show where the chain stops. A failed getServerInfo or getFileInfo ends it at
// once. A failed slice does not hold back the other two, but attachFileCompleted is sent only when
// all three succeeded. With endless redirects getFileInfo appears 1 + 5 = 6 times.
TEST_F(SpeedCheckTest, VirtualUploadFailures) {
  struct Row {
    const char* name;
    std::string faults;
    bool success;
    std::vector<std::string> actions;  // what reached the server, in order
  };
  const std::vector<std::string> all = {"getServerInfo", "getFileInfo", "attachFile", "attachFile",
                                        "attachFile", "attachFileCompleted"};
  const Row rows[] = {
      {"every attachFile refused", R"({"rules":[{"action":"attachFile","code":5}]})", false,
       {"getServerInfo", "getFileInfo", "attachFile", "attachFile", "attachFile"}},
      {"one attachFile cut", R"({"rules":[{"action":"attachFile","nth":[2],"status":500}]})", false,
       {"getServerInfo", "getFileInfo", "attachFile", "attachFile", "attachFile"}},
      {"custom code 0 wins over file_code 5",
       R"({"rules":[{"action":"getServerInfo","tags":{"file_code":"5","file_customerrorcode":"0"}}]})", true, all},
      {"file_code that is no number", R"({"rules":[{"action":"getServerInfo","tags":{"file_code":"0x"}}]})", false,
       {"getServerInfo"}},
      {"getFileInfo redirected once", R"({"rules":[{"action":"getFileInfo","nth":[1],"redirect":"chain"}]})", true,
       {"getServerInfo", "getFileInfo", "getFileInfo", "attachFile", "attachFile", "attachFile",
        "attachFileCompleted"}},
      {"getFileInfo redirected for ever", R"({"rules":[{"action":"getFileInfo","redirect":"chain"}]})", false,
       {"getServerInfo", "getFileInfo", "getFileInfo", "getFileInfo", "getFileInfo", "getFileInfo", "getFileInfo"}},
      {"attachFileCompleted refused", R"({"rules":[{"action":"attachFileCompleted","code":3}]})", false, all},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ServerUnderTest server;
    SetFaults(server, row.faults);
    CSpeedCheck check(Options());
    VirtualUploadResult result;
    check.StartVirtualUpload(result, Utf8ToWide(server.server->url()), 3, 4096);
    EXPECT_EQ(result.success, row.success);
    if (!row.success) {
      // The closing time stays 0 even when the closing request itself was sent and refused, as in
      // the last row.
      EXPECT_EQ(result.completedTime.count(), 0);
    }
    std::vector<std::string> actions;
    for (const auto& request : Requests(server)) actions.push_back(request.action);
    // The whole order can be compared although slices run side by side: they carry the same action
    // name, so their order among themselves cannot be seen.
    EXPECT_EQ(actions, row.actions);
  }
}

// One slice out of three gets a 503. All three requests still go out, but the result counts as
// failed and its time stays 0 instead of showing a partial figure.
TEST_F(SpeedCheckTest, VirtualDownloadFailsWhenOneSliceFails) {
  SetFaults(peer, R"({"rules":[{"action":"streamSlice","nth":[2],"status":503}]})");
  CSpeedCheck check(Options());
  VirtualDownloadResult result;
  check.CheckVirtualDownloadSpeed(result, Utf8ToWide(peer.server->url()), 3, 1000);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.downloadTime.count(), 0);
  EXPECT_EQ(Requests(peer, "streamSlice").size(), 3u);
}

}  // namespace
