// velosvc itself on a transfer state store that holds a due upload request
// and one stopped for good: the start launches the first (it reaches the fake
// transfer server) and never the second; after kill -9 the next start loads
// the first again and it arrives whole.
#include <gtest/gtest.h>

#include <chrono>

#include "testkit/transfer/PeerCipher.h"
#include "tests/page/ActivateTestSupport.h"
#include "tests/support/RunningVelosvc.h"
#include "tests/support/StoreSession.h"

namespace {

using namespace velo::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace pt = boost::posix_time;

constexpr uint64_t kSize = 6ull * 1024 * 1024;
constexpr uint64_t kSliceSize = 262144;

TEST(RetryAtServiceStartTest, ADueRequestIsLaunchedAtStartAndLoadedAgainAfterAKill) {
  ScopedVeloRoot root;
  const fs::path data = WriteAgentSettings(root.path());
  WriteFile(data / "reset", "");  // the one-time reset of the stores is behind it
  ServerUnderTest server;
  const fs::path source = root.path() / "due.bin";
  WriteFile(source, RandomText(kSize, 51));
  // From the middle on the server reads slowly, so the first run is still
  // going when it is killed.
  std::string rules;
  for (uint64_t offset = kSize / 2; offset < kSize; offset += kSliceSize)
    rules += std::string(rules.empty() ? "" : ",") + R"({"action":"attachFile","offset":)" + std::to_string(offset) +
             R"(,"rateBytesPerSecond":16384})";
  std::string why;
  ASSERT_TRUE(server.server->SetFaults(R"({"rules":[)" + rules + "]}", why)) << why;

  // Sliced requests: velosvc has no verify key without a dispatch server.
  const std::string extra = R"(,"isSliceTransfer":true)";
  {
    StoreSession session(data);
    const auto due = UploadRequest("due", server.server->url(), FilesOf(source), kSliceSize, extra);
    const auto stopped = UploadRequest("stopped", server.server->url(), FilesOf(source), kSliceSize, extra);
    ASSERT_TRUE(due && stopped);
    for (const auto& info : {due, stopped}) {
      info->InitTransferTimes();
      info->lastTransferTime -= pt::minutes(5);
    }
    stopped->isStopRetry = true;
    ASSERT_TRUE(session.store->ReplaceTransferBaseInfo(due));
    ASSERT_TRUE(session.store->ReplaceTransferBaseInfo(stopped));
  }
  const auto held = [&](const std::string& id) {
    const auto report = server.server->FileReportOf(id, "", "due.bin");
    return report ? report->heldBytes : 0;
  };

  {
    RunningVelosvc velosvc(root.path() / "velosvc-1.out");
    ASSERT_TRUE(velosvc.Started());
    ASSERT_TRUE(WaitUntil([&] { return held("due") >= kSize / 3; }, 120s))
        << ReadFile(root.path() / "velosvc-1.out");
    velosvc.Kill();
  }
  EXPECT_LT(held("due"), kSize);
  {
    // The launched run stored itself as the first retry; it is due again a
    // minute after that launch, which the test moves into the past.
    StoreSession session(data);
    const auto stored = session.store->SelectTransferInfo("due");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->retryTransferCount, 1);
    EXPECT_FALSE(stored->isStopRetry);
    stored->lastTransferTime -= pt::minutes(5);
    ASSERT_TRUE(session.store->ReplaceTransferBaseInfo(stored));
  }
  ASSERT_TRUE(server.server->SetFaults(R"({"rules":[]})", why)) << why;

  RunningVelosvc velosvc(root.path() / "velosvc-2.out");
  ASSERT_TRUE(velosvc.Started());
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto report = server.server->FileReportOf("due", "", "due.bin");
        return report && report->completed;
      },
      120s))
      << ReadFile(root.path() / "velosvc-2.out");
  EXPECT_EQ(velo::testkit::Sha256Hex(ReadFile(server.server->FilePath("due", "", "due.bin"))),
            velo::testkit::Sha256Hex(ReadFile(source)));
  EXPECT_FALSE(server.server->FileReportOf("stopped", "", "due.bin")) << "a transfer stopped for good never runs";
  for (const auto& line : server.LogLines()) EXPECT_EQ(line.find("\"stopped\""), std::string::npos) << line;
}

}  // namespace
