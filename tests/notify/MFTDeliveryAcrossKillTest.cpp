// The real velosvc delivering stored MFT messages to the fake MFT server,
// with the messages queued by mft_soak_driver (a process of its own, as
// jobs store them): two transfers left in the store go out one wholly
// before the other, and a seeded soak kills velosvc with SIGKILL while it
// delivers and starts it again, after which every queued message has
// arrived, in queue order per transfer, repeated only when it was the one
// in flight at a kill.
//
// The soak's seed is printed; VELO_MFT_SOAK_SEED=<seed> runs the same plan,
// kill moments and server delays again.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ServiceRunState.h"
#include "testkit/transfer/FakeMftServer.h"
#include "tests/store/StoreTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/RunningVelosvc.h"

namespace {

using namespace std::chrono_literals;
using namespace velo::test;
namespace fs = std::filesystem;
namespace vp = velo::platform;

// One queued event: its transfer and its number in the driver's plan.
struct Event {
  std::string transferId;
  long number = -1;
  bool operator==(const Event& other) const { return transferId == other.transferId && number == other.number; }
};

Event EventOf(const velo::testkit::MftRequest& request) {
  static const std::regex id("\"TransferId\":\"([^\"]*)\"");
  static const std::regex bytes("\"TransferBytes\":\"?([0-9]+)");
  const std::string json = request.Field("_jsonData");
  Event event;
  std::smatch match;
  if (std::regex_search(json, match, id)) event.transferId = match[1];
  if (std::regex_search(json, match, bytes)) event.number = std::stol(match[1]);
  return event;
}

class MFTDeliveryAcrossKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = WriteAgentSettings(root_.path());
    // The agent's first start empties its state folders once; this root had
    // it, so the messages stored before the start stay.
    WriteFile(data_ / "reset", "");
    const ProcessResult installed = Velosvc("-install");
    ASSERT_EQ(installed.exitCode, 0) << installed.output;
  }
  void TearDown() override {
    velo::test::KillServiceProcesses();
  }

  static ProcessResult Velosvc(const char* option) { return RunProcess(BinDir() / "velosvc", {option}); }
  static vp::ServiceProcessId Live() {
    vp::ServiceProcessId id;
    return vp::ReadServicePid(L"Velosvc", &id) && vp::IsServiceProcessAlive(id) ? id : vp::ServiceProcessId{};
  }
  // Starts velosvc and returns its process.
  vp::ServiceProcessId Start() {
    const ProcessResult started = Velosvc("-start");
    EXPECT_EQ(started.exitCode, 0) << started.output;
    const vp::ServiceProcessId id = Live();
    EXPECT_NE(id.pid, 0);
    return id;
  }
  static void Kill(const vp::ServiceProcessId& id) {
    ASSERT_EQ(::kill(id.pid, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return !vp::IsServiceProcessAlive(id); }, 10s));
  }

  ProcessResult Driver(const std::vector<std::string>& args) const {
    return RunProcess(BinDir() / "mft_soak_driver", args);
  }
  std::vector<std::string> QueueArgs(const std::string& url, unsigned seed, int transfers, int events) const {
    return {"queue",       "--url",    url,  "--log", Events().string(), "--seed", std::to_string(seed), "--transfers",
            std::to_string(transfers), "--events", std::to_string(events)};
  }
  fs::path Events() const { return root_.path() / "queued.txt"; }
  // The queue order the driver wrote.
  std::vector<Event> Queued() const {
    std::vector<Event> events;
    std::istringstream lines(ReadFile(Events()));
    Event event;
    while (lines >> event.transferId >> event.number) events.push_back(event);
    return events;
  }

  int Count(const std::string& file, const std::string& table) const {
    const fs::path path = data_ / "mftInfo" / file;
    if (!fs::exists(path)) return 0;
    return std::stoi(Sqlite3(path, "SELECT count(*) FROM " + table));
  }
  int StoredMessages() const { return Count("mftInfo", "mft_main_table"); }
  int StoredSettings() const { return Count("propertyDataInfo", "mft_propertyData_table"); }
  // The agent's error logs and MFT transfer logs, for a failure's message.
  std::string Logs() const {
    std::string text;
    for (const fs::path& folder : {root_.path() / "logs", root_.path() / "Logs"})
      for (const auto& name : ListTree(folder))
        if (name.find("ERROR") != std::string::npos || name.find("MFT") != std::string::npos)
          if (fs::is_regular_file(folder / name)) text += name + ":\n" + ReadFile(folder / name);
    return text;
  }

  ScopedVeloRoot root_;
  fs::path data_;
};

TEST_F(MFTDeliveryAcrossKillTest, TheAgentDeliversTwoStoredTransfersOneAfterTheOther) {
  velo::testkit::FakeMftServer server{velo::testkit::FakeMftServerOptions{}};
  server.Start();
  // Queued interleaved, as two jobs running side by side store them.
  const ProcessResult queued = Driver(QueueArgs(server.Url(), 7, 2, 12));
  ASSERT_EQ(queued.exitCode, 0) << queued.output;
  const std::vector<Event> order = Queued();
  ASSERT_EQ(order.size(), 12u);
  ASSERT_EQ(StoredMessages(), 12);

  Start();
  ASSERT_TRUE(WaitUntil([&] { return StoredMessages() == 0 && StoredSettings() == 0; }, 60s));
  const ProcessResult stopped = Velosvc("-stop");
  EXPECT_EQ(stopped.exitCode, 0) << stopped.output;

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 12u) << Logs();
  std::vector<Event> arrived;
  for (const auto& r : requests) arrived.push_back(EventOf(r));
  // One transfer wholly first, each in its queue order.
  const std::string first = arrived[0].transferId;
  std::vector<Event> expected;
  for (const auto& e : order)
    if (e.transferId == first) expected.push_back(e);
  for (const auto& e : order)
    if (e.transferId != first) expected.push_back(e);
  EXPECT_EQ(arrived, expected);
}

// 300 events over 8 transfers; 40 queued before the first start, the rest
// by the driver while velosvc runs; 4 kills, the last after the driver is
// done; the server answers after 0-20 ms.
TEST_F(MFTDeliveryAcrossKillTest, EveryQueuedMessageArrivesAcrossKills) {
  unsigned seed = std::random_device{}();
  if (const char* given = std::getenv("VELO_MFT_SOAK_SEED")) seed = static_cast<unsigned>(std::stoul(given));
  std::cout << "MFT soak seed " << seed << " (VELO_MFT_SOAK_SEED=" << seed << " runs it again)" << std::endl;
  RecordProperty("seed", std::to_string(seed));
  constexpr int kTransfers = 8, kEvents = 300, kBeforeStart = 40, kKills = 4;

  velo::testkit::FakeMftServerOptions options;
  options.logPath = root_.path() / "mft-server.log";
  options.delayMinMs = 0;
  options.delayMaxMs = 20;
  options.seed = seed;
  velo::testkit::FakeMftServer server(options);
  server.Start();
  std::vector<std::string> args = QueueArgs(server.Url(), seed, kTransfers, kEvents);
  {
    std::vector<std::string> before = args;
    before.insert(before.end(), {"--to", std::to_string(kBeforeStart)});
    const ProcessResult queued = Driver(before);
    ASSERT_EQ(queued.exitCode, 0) << queued.output;
  }

  std::mt19937 random(seed);
  // A kill comes once the server has taken a drawn number of further
  // requests, or after a drawn time when fewer come.
  std::uniform_int_distribution<int> requestsBeforeKill(1, 60);
  std::uniform_int_distribution<int> msBeforeKill(300, 4000);
  std::vector<size_t> boundaries;  // requests the server had taken before each restart
  vp::ServiceProcessId agent = Start();
  args.insert(args.end(), {"--from", std::to_string(kBeforeStart), "--pace-max-ms", "40"});
  auto driver = std::async(std::launch::async, [&] { return Driver(args); });
  for (int kill = 0; kill < kKills; ++kill) {
    if (kill == kKills - 1) {
      ASSERT_EQ(driver.wait_for(120s), std::future_status::ready);
      const ProcessResult queued = driver.get();
      ASSERT_EQ(queued.exitCode, 0) << queued.output;
    }
    const size_t target = server.RequestCount() + requestsBeforeKill(random);
    WaitUntil([&] { return server.RequestCount() >= target; }, std::chrono::milliseconds(msBeforeKill(random)));
    Kill(agent);
    // A request the killed agent got out is taken before the next start.
    size_t seen = server.RequestCount();
    auto quietSince = std::chrono::steady_clock::now();
    WaitUntil(
        [&] {
          if (server.RequestCount() != seen) {
            seen = server.RequestCount();
            quietSince = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - quietSince >= 200ms;
        },
        5s);
    boundaries.push_back(server.RequestCount());
    if (kill == kKills - 1) {
      const ProcessResult settled =
          Driver({"settle", "--url", server.Url(), "--transfers", std::to_string(kTransfers)});
      ASSERT_EQ(settled.exitCode, 0) << settled.output;
    }
    agent = Start();
  }
  ASSERT_TRUE(WaitUntil([&] { return StoredMessages() == 0 && StoredSettings() == 0; }, 180s))
      << StoredMessages() << " messages and " << StoredSettings() << " settings rows left; seed " << seed << "\n"
      << Logs();
  const ProcessResult stopped = Velosvc("-stop");
  EXPECT_EQ(stopped.exitCode, 0) << stopped.output;

  const std::vector<Event> queued = Queued();
  ASSERT_EQ(queued.size(), static_cast<size_t>(kEvents));
  std::map<long, std::string> transferOf;
  std::map<std::string, std::vector<long>> queueOrder;
  for (const auto& e : queued) {
    transferOf[e.number] = e.transferId;
    queueOrder[e.transferId].push_back(e.number);
  }
  ASSERT_EQ(queueOrder.size(), static_cast<size_t>(kTransfers));

  const auto requests = server.Requests();
  // The log file holds every request too, written before it was answered.
  std::istringstream logLines(ReadFile(options.logPath));
  size_t logged = 0;
  for (std::string line; std::getline(logLines, line);) ++logged;
  EXPECT_EQ(logged, requests.size());

  struct Last {
    long number = -1;
    size_t index = 0;
  };
  std::map<std::string, Last> lastOf;
  std::map<std::string, std::vector<long>> firstArrivals;
  std::map<long, bool> seen;
  std::vector<bool> charged(boundaries.size(), false);
  size_t repeats = 0;
  for (size_t r = 0; r < requests.size(); ++r) {
    const Event e = EventOf(requests[r]);
    ASSERT_TRUE(transferOf.count(e.number) && transferOf[e.number] == e.transferId)
        << "request " << r << " is no queued event: " << requests[r].Field("_jsonData") << "; seed " << seed;
    Last& last = lastOf[e.transferId];
    if (!seen[e.number]) {
      seen[e.number] = true;
      firstArrivals[e.transferId].push_back(e.number);
    } else {
      ++repeats;
      // Sent again: the transfer's message in flight at a kill, the last
      // request the killed agent got out, and nothing of the transfer since.
      EXPECT_EQ(last.number, e.number) << "request " << r << "; seed " << seed;
      bool found = false;
      for (size_t k = 0; k < boundaries.size() && !found; ++k) {
        if (charged[k] || boundaries[k] <= last.index || boundaries[k] > r) continue;
        if (EventOf(requests[boundaries[k] - 1]) == e) found = charged[k] = true;
      }
      EXPECT_TRUE(found) << "event " << e.number << " repeated at request " << r
                         << " without being in flight at a kill; seed " << seed;
    }
    last = {e.number, r};
  }
  for (const auto& [transferId, numbers] : queueOrder)
    EXPECT_EQ(firstArrivals[transferId], numbers) << transferId << "; seed " << seed;
  EXPECT_LE(repeats, static_cast<size_t>(kKills));
  std::cout << "MFT soak: " << requests.size() << " requests, " << repeats << " sent again after " << kKills
            << " kills" << std::endl;
}

}  // namespace
