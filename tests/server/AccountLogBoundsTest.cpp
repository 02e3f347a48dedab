// What one account's requests and jobs write into root's logs is bounded:
// velosvc, installed on a fresh root and running as root, takes from
// page_client running as the unprivileged user 65534
// - "addUploadFiles" batches of 8 MiB (each a text of many short lines),
//   for its own waiting upload and for a transferID it has none of: the
//   ERROR log grows by a few KiB, the job still takes the batches, and the
//   upload completes once the last batch comes;
// - an upload naming 20,001 paths that do not exist and a folder of 4,000
//   files: what its job writes, into the service's logs and its own, stays
//   within the account's log budget while the job works through them, and
//   no line of it is longer than a cut line.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/VeloLog.h"
#include "common/VeloLogRepeats.h"
#include "tests/server/OtherAccountAgentTest.h"
#include "tests/server/RawHttpClient.h"
#include "tests/support/TestSupport.h"
#include "tests/testkit/FakeServerTestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velo::test;

namespace {

PageClientReply Client(const std::vector<std::string>& args) { return RunPageClient(args, kNobodyAccount); }

class AccountLogBoundsTest : public OtherAccountAgentTest {
 protected:
  // The bytes of every log file under the root whose name holds `kind`
  // (every kind for "_VELOTRA_").
  uintmax_t LogBytes(const std::string& kind) const {
    uintmax_t bytes = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root_.path(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code sizeError;
      if (name.find(kind) != std::string::npos) bytes += fs::file_size(it->path(), sizeError);
    }
    return bytes;
  }
  uintmax_t ErrorLogBytes() const { return LogBytes("_VELOTRA_ERROR.LOG"); }
  // Every log file under the root, joined.
  std::string AllLogs() const { return ReadFilesEndingWith(root_.path(), ".LOG"); }
};

TEST_F(AccountLogBoundsTest, EightLargeBatchesGrowTheErrorLogByAFewKiB) {
  ASSERT_TRUE(StartAgent()) << ReadFile(AgentOutput());
  const fs::path files = SharedFolder("files");
  const fs::path first = SharedFile(files / "first.bin", RandomText(64 * 1024, 21));
  const fs::path added = SharedFile(files / "added.bin", RandomText(32 * 1024, 22));

  const std::string id = "log-bounds";
  const std::string upload = R"({"action":"upload","transferID":)" + JsonQuote(id) + R"(,"transferServer":)" +
                             JsonQuote(server_.server->url()) + R"(,"files":[{"filePath":)" +
                             JsonQuote(first.string()) +
                             R"(}],"sliceSize":131072,"sessionCount":1,"attachFileSize":-1,"lastFiles":false})";
  ASSERT_EQ(Client({"http", std::to_string(port_), "upload", upload}).body, R"({"value":true})");
  ASSERT_TRUE(WaitUntil(
      [&] {
        const PageClientReply state = Client({"http", std::to_string(port_), "uploadState",
                                    R"({"action":"uploadState","transferID":)" + JsonQuote(id) + "}"});
        return state.body.find("transferState") != std::string::npos;
      },
      30s));

  // The page keeps polling, as a page does: an upload whose page stops
  // polling is cancelled. The job's final state is answered once, to
  // whichever poll comes first, so the poller keeps what it read.
  std::atomic<bool> polling{true};
  std::mutex polledLock;
  std::string polledFinal;
  std::thread poller([&] {
    while (polling) {
      const std::string body = Client({"http", std::to_string(port_), "uploadState",
                                       R"({"action":"uploadState","transferID":)" + JsonQuote(id) + "}"})
                                   .body;
      if (body.find("\"Complete\"") != std::string::npos || body.find("\"Error\"") != std::string::npos) {
        std::lock_guard<std::mutex> lock(polledLock);
        polledFinal = body;
      }
      for (int i = 0; i < 20 && polling; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  struct Joined {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~Joined() {
      flag = false;
      thread.join();
    }
  } joined{polling, poller};

  // 8 MiB of short lines: a log that cut only long lines would keep them.
  std::string padding;
  padding.reserve(8 * 1024 * 1024 + 64);
  while (padding.size() < 8 * 1024 * 1024) padding += "1234567,\r\n";
  padding += "0";
  const uintmax_t before = ErrorLogBytes();
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const bool own = i % 2 == 0;
    const std::string batch = R"({"action":"addUploadFiles","transferID":)" +
                              JsonQuote(own ? id : "none-" + std::to_string(i)) +
                              R"(,"files":[],"lastFiles":false,"padding":[)" + padding + "]}";
    const fs::path param = root_.path() / "batch.json";
    WriteFile(param, batch);
    const PageClientReply reply =
        Client({"--param-file", param.string(), "http", std::to_string(port_), "addUploadFiles"});
    ASSERT_TRUE(reply.answered);
    EXPECT_EQ(reply.body, own ? R"({"value":true})" : R"({"value":false})");
  }
  const uintmax_t grown = ErrorLogBytes() - before;
  EXPECT_LT(grown, 64u * 1024) << grown << " bytes";

  // The job took the batches and still takes its last one.
  const std::string last = R"({"action":"addUploadFiles","transferID":)" + JsonQuote(id) +
                           R"(,"files":[{"filePath":)" + JsonQuote(added.string()) + R"(}],"lastFiles":true})";
  EXPECT_EQ(Client({"http", std::to_string(port_), "addUploadFiles", last}).body, R"({"value":true})");
  std::string state;
  WaitUntil(
      [&] {
        std::string polled;
        {
          std::lock_guard<std::mutex> lock(polledLock);
          polled = polledFinal;
        }
        state = !polled.empty() ? polled : PollUploadState(port_, id, kNobodyAccount, 2s);
        return state.find("\"Complete\"") != std::string::npos || state.find("\"Error\"") != std::string::npos;
      },
      60s);
  EXPECT_NE(state.find("\"Complete\""), std::string::npos) << state << ReadFile(AgentOutput());
  EXPECT_TRUE(ReadFile(server_.server->FilePath(id, "", "added.bin")) == ReadFile(added));
}

// A job that names 20,001 paths that do not exist and a folder of 4,000
// small files writes a line or more per file it walks and sends; every
// one counts against the account's log budget, in the service's logs and
// the job's own alike. Once the account has had over a thousand lines left
// out, the logs have grown by no more than the budget allows for the time,
// and no line is longer than a cut line.
TEST_F(AccountLogBoundsTest, AJobNamingTwentyThousandPathsWritesWithinItsAccountsBudget) {
  ASSERT_TRUE(StartAgent()) << ReadFile(AgentOutput());
  const fs::path files = SharedFolder("files");
  const fs::path many = SharedFolder("files/many");
  for (int i = 0; i < 4000; ++i) SharedFile(many / ("f" + std::to_string(i) + ".txt"), "x");
  std::string list = R"([{"filePath":)" + JsonQuote(many.string()) + "}";
  for (int i = 0; i < 20001; ++i)
    list += R"(,{"filePath":)" + JsonQuote((files / "missing" / std::to_string(i)).string()) + "}";
  list += "]";
  const std::string upload = R"({"action":"upload","transferID":"many-paths","transferServer":)" +
                             JsonQuote(server_.server->url()) + R"(,"files":)" + list +
                             R"(,"sliceSize":131072,"sessionCount":1,"attachFileSize":-1})";
  const fs::path param = root_.path() / "upload.json";
  WriteFile(param, upload);

  const uintmax_t before = LogBytes("_VELOTRA_");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Client({"--param-file", param.string(), "http", std::to_string(port_), "upload"}).body,
            R"({"value":true})");
  // The lines left out so far, from the counts the written lines carry.
  const std::regex note(R"(\((\d+) lines of this account left out before\))");
  const auto leftOut = [&] {
    const std::string text = AllLogs();
    uint64_t sum = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), note), end; it != end; ++it)
      sum += std::stoull((*it)[1].str());
    return sum;
  };
  ASSERT_TRUE(WaitUntil([&] { return leftOut() > 1000; }, 180s)) << AllLogs().substr(0, 4000);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uintmax_t grown = LogBytes("_VELOTRA_") - before;
  // The budget's burst and rate for the time, and room for the service's
  // own lines of the while (a tray look-up, the start of the job).
  const double allowed = CVeloLogBudget::kBurstBytes + CVeloLogBudget::kBytesPerSecond * seconds + 16 * 1024;
  EXPECT_LT(static_cast<double>(grown), allowed) << grown << " bytes in " << seconds << " s";

  size_t longest = 0;
  std::istringstream lines(AllLogs());
  for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size());
  EXPECT_LT(longest, CVeloLog::kMaxLineLength + 128) << "a line is longer than a cut one";
}

}  // namespace
