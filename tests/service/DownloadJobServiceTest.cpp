// Command downloads run by velosvc itself: a request left in the transfer
// state store (count -1) is launched at the start through the retry
// scheduler; the service is ended mid-download, by SIGKILL or by the
// system's stop, and started again, and the new job resumes from the stored
// slices. The fake transfer server's log shows which ranges each run asked
// for: the second run asks for none that the store held as written, each
// range once, and the files end byte-identical with no partial file left.
// The stop ends the service cleanly (its sanitizers report nothing) and
// keeps the request for the retry.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/page/DownloadTestSupport.h"
#include "tests/store/StoreTestSupport.h"
#include "tests/support/RunningVelosvc.h"
#include "tests/support/StoreSession.h"

namespace {

using namespace velo::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace pt = boost::posix_time;

constexpr uint64_t kSliceSize = 262144;
constexpr int kSessions = 2;
constexpr char kTransferId[] = "svc-down";

using Range = AskedRange;

class DownloadJobServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = WriteAgentSettings(root.path());
    // The agent's one-time reset of its state folders is behind this root.
    WriteFile(data / "reset", "");
    served = server.root() / "serve" / "docs";
    fs::create_directories(served);
    target = root.path() / "downloads";
    fs::create_directories(target);
  }

  // Serves files of the given sizes and stores a request for them with count
  // -1, which the retry scheduler launches as soon as the service starts.
  void StoreRequest(const std::vector<uint64_t>& sizes) {
    std::string entries;
    for (size_t i = 0; i < sizes.size(); ++i) {
      const std::string name = "file" + std::to_string(i) + ".bin";
      WriteFile(served / name, RandomText(sizes[i], static_cast<unsigned>(70 + i)));
      files[name] = sizes[i];
      idOf[name] = "f" + std::to_string(i);
      entries += std::string(entries.empty() ? "" : ",") +
                 FileEntry(idOf[name], server.server->baseUrl() + "/files/docs/" + name, name, sizes[i]);
    }
    const std::string json = R"({"rootpath":)" + JsonQuote(target.string()) + R"(,"files":[)" + entries +
                             R"(],"sliceSize":)" + std::to_string(kSliceSize) +
                             R"(,"sessionCount":)" + std::to_string(kSessions) + "}";
    StoreSession session(data);
    const auto info = ParsedDownload(kTransferId, json);
    ASSERT_TRUE(info);
    info->retryTransferCount = -1;
    ASSERT_TRUE(session.store->ReplaceTransferBaseInfo(info));
  }

  // Each range answer waits, so that a run can be ended mid-way.
  void SlowRanges(int delayMs) {
    std::string why;
    ASSERT_TRUE(server.server->SetFaults(
        R"({"rules":[{"action":"rangeSlice","delayMs":)" + std::to_string(delayMs) + "}]}", why))
        << why;
  }

  // The ranges of the served files the server was asked for.
  std::vector<Range> Asked() const { return AskedRanges(server.LogLines(), "docs"); }
  uint64_t TotalBytes() const {
    uint64_t total = 0;
    for (const auto& [name, size] : files) total += size;
    return total;
  }
  // The bytes of the ranges asked for so far (a range's slice size, the
  // last one of a file shorter).
  uint64_t AskedBytes() const {
    uint64_t bytes = 0;
    for (const auto& [name, first] : Asked()) bytes += std::min<uint64_t>(kSliceSize, files.at(name) - first);
    return bytes;
  }

  // The slices the store holds as completely written, while the service is
  // down.
  std::set<Range> StoredCompleteSlices() const {
    std::map<std::string, std::string> nameOf;
    for (const auto& [name, id] : idOf) nameOf[id] = name;
    std::set<Range> complete;
    // The transfer's own slice file in the transfer state folder.
    const fs::path slices = data / "transferInfo" / kTransferId / "transferDownloadFileSlice";
    if (!fs::exists(slices)) return complete;
    std::istringstream rows(Sqlite3(slices,
                                    "SELECT uniqueId || ' ' || transferStartOffset FROM "
                                    "transferDownloadFileSlice_table WHERE isTransferCompleted = 1"));
    std::string id;
    uint64_t first = 0;
    while (rows >> id >> first)
      if (nameOf.count(id)) complete.emplace(nameOf[id], first);
    return complete;
  }

  bool RequestStored() const {
    StoreSession session(data);
    return static_cast<bool>(session.store->SelectTransferInfo(kTransferId));
  }

  bool ArrivedWhole() const {
    if (!PartialFiles(target).empty()) return false;
    for (const auto& [name, size] : files) {
      std::error_code error;
      if (fs::file_size(target / name, error) != size || error) return false;
    }
    return true;
  }
  void ExpectIdentical() const {
    for (const auto& [name, size] : files) {
      const std::string arrived = ReadFile(target / name), sent = ReadFile(served / name);
      EXPECT_EQ(arrived.size(), sent.size()) << name;
      EXPECT_TRUE(arrived == sent) << name << " differs from byte " << FirstDifference(arrived, sent);
    }
    EXPECT_TRUE(PartialFiles(target).empty());
  }
  std::string Output(int run) const { return ReadFile(root.path() / ("velosvc-" + std::to_string(run) + ".out")); }

  // The first run was ended: the request is kept, due again (its last
  // launch, which the test moves into the past, counts from the first
  // retry), and the store's written slices are noted. Then the second run
  // resumes it to the end.
  void ResumeAfterTheEnd(const std::vector<Range>& firstRun) {
    std::set<Range> stored;
    {
      StoreSession session(data);
      const auto request = session.store->SelectTransferInfo(kTransferId);
      ASSERT_TRUE(request) << "the ended run keeps its request";
      EXPECT_EQ(request->retryTransferCount, 0);
      EXPECT_FALSE(request->isStopRetry);
      request->lastTransferTime -= pt::minutes(5);
      ASSERT_TRUE(session.store->ReplaceTransferBaseInfo(request));
      stored = StoredCompleteSlices();
    }
    ASSERT_FALSE(stored.empty()) << "nothing of the first run was stored";
    SlowRanges(0);
    const size_t before = Asked().size();
    {
      RunningVelosvc velosvc(root.path() / "velosvc-2.out");
      ASSERT_TRUE(velosvc.Started());
      // Whole on disk is not yet done: the job removes its request after
      // its last file, and a stop that came between would keep it for a
      // retry.
      ASSERT_TRUE(WaitUntil([&] { return ArrivedWhole() && !RequestStored(); }, 120s)) << Output(2);
      const std::optional<int> status = velosvc.Stop(60s);
      ASSERT_TRUE(status) << "velosvc did not end after its stop\n" << Output(2);
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << Output(2);
    }
    ExpectIdentical();

    const std::vector<Range> all = Asked();
    const std::vector<Range> secondRun(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    std::set<Range> seen;
    size_t again = 0;
    const std::set<Range> first(firstRun.begin(), firstRun.end());
    for (const Range& range : secondRun) {
      EXPECT_TRUE(seen.insert(range).second) << range.first << " at " << range.second << " asked twice";
      EXPECT_EQ(stored.count(range), 0u) << range.first << " at " << range.second << " was stored as written";
      if (first.count(range)) ++again;
    }
    // Asked again: only the slices in flight at the end of the first run,
    // which the store did not hold as written.
    std::set<Range> unstored;
    for (const Range& range : first)
      if (!stored.count(range)) unstored.insert(range);
    EXPECT_LE(again, unstored.size());
    EXPECT_LE(unstored.size(), static_cast<size_t>(2 * kSessions)) << "the store lagged behind the fetches";
    // The finished transfer leaves nothing to resume.
    StoreSession session(data);
    EXPECT_FALSE(session.store->SelectTransferInfo(kTransferId));
  }

  // The first run: velosvc launches the stored request of three files
  // against a server that answers each range slowly, and `end` ends it once
  // a quarter of the bytes was asked for.
  void FirstRun(const std::function<void(RunningVelosvc&)>& end) {
    StoreRequest({2 * 1024 * 1024, 1024 * 1024 + 17, 300000});
    SlowRanges(250);
    if (HasFatalFailure()) return;
    RunningVelosvc velosvc(root.path() / "velosvc-1.out");
    ASSERT_TRUE(velosvc.Started());
    ASSERT_TRUE(WaitUntil([&] { return AskedBytes() >= TotalBytes() / 4; }, 120s)) << Output(1);
    end(velosvc);
    // The server is done with the first run once its connections are: a
    // range asked just before the end is logged only after its answer's
    // delay, and would otherwise count as asked by the second run.
    ASSERT_TRUE(WaitUntil([&] { return server.server->OpenConnectionCount() == 0; }, 30s));
  }

  ScopedVeloRoot root;
  fs::path data;
  ServerUnderTest server;
  fs::path served, target;
  std::map<std::string, uint64_t> files;
  std::map<std::string, std::string> idOf;
};

TEST_F(DownloadJobServiceTest, AKilledServiceResumesTheStoredDownloadFromItsSlices) {
  FirstRun([](RunningVelosvc& velosvc) { velosvc.Kill(); });
  if (HasFatalFailure()) return;
  EXPECT_LT(AskedBytes(), TotalBytes());
  ResumeAfterTheEnd(Asked());
}

TEST_F(DownloadJobServiceTest, AStoppedServiceEndsCleanlyAndKeepsTheDownloadForItsRetry) {
  FirstRun([this](RunningVelosvc& velosvc) {
    const std::optional<int> status = velosvc.Stop(60s);
    ASSERT_TRUE(status) << "velosvc did not end after its stop\n" << Output(1);
    // A clean end: no sanitizer report (a leak makes the exit status other
    // than 0).
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << Output(1);
    EXPECT_EQ(Output(1).find("Sanitizer"), std::string::npos) << Output(1);
  });
  if (HasFatalFailure()) return;
  EXPECT_LT(AskedBytes(), TotalBytes());
  EXPECT_FALSE(ArrivedWhole());
  ResumeAfterTheEnd(Asked());
}

}  // namespace
