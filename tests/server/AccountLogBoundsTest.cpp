// What one account's requests write into root's logs is bounded: velosvc,
// installed on a fresh root and running as root, takes "addUploadFiles"
// batches of 8 MiB (each a text of many short lines) from page_client
// running as the unprivileged user 65534, for its own waiting upload and
// for a transferID it has none of. The ERROR log grows by a few KiB, the
// job still takes the batches, and the upload completes once the last
// batch comes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/RawHttpClient.h"
#include "tests/support/AccountProcess.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/RunningVelosvc.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TrayProgram.h"
#include "tests/testkit/FakeServerTestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velo::test;

namespace {

constexpr char kOrigin[] = "http://page.test:8000";

PageClientReply Client(const std::vector<std::string>& args) { return RunPageClient(args, kNobodyAccount); }

class AccountLogBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the agent must run as root to act for another account";
    fs::permissions(root_.path(), fs::perms(0755));
    port_ = static_cast<int>(FreePort());
    std::string failure;
    const fs::path data = InstallUnwatchedAgent(port_, kOrigin, &failure);
    ASSERT_FALSE(data.empty()) << failure;
    velo::test::RemoveTrayProgram();
  }

  // The bytes of every ERROR log under the root.
  uintmax_t ErrorLogBytes() const {
    uintmax_t bytes = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root_.path(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code sizeError;
      if (name.find("_VELOTRA_ERROR.LOG") != std::string::npos) bytes += fs::file_size(it->path(), sizeError);
    }
    return bytes;
  }

  // The ends of the log files under the root (a failure's account).
  std::string LogTails() const {
    std::string text;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root_.path(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".LOG" && it->path().extension() != ".log") continue;
      const std::string body = ReadFile(it->path());
      text += "\n== " + it->path().string() + "\n" + body.substr(body.size() > 3000 ? body.size() - 3000 : 0);
    }
    return text;
  }

  ScopedVeloRoot root_;
  ServerUnderTest server_;
  int port_ = 0;
};

TEST_F(AccountLogBoundsTest, EightLargeBatchesGrowTheErrorLogByAFewKiB) {
  const fs::path out = root_.path() / "velosvc.out";
  RunningVelosvc velosvc(out);
  ASSERT_TRUE(velosvc.Started());
  ASSERT_TRUE(WaitUntil([&] { return CanConnect(port_); }, 60s)) << ReadFile(out);

  const fs::path files = root_.path() / "files";
  fs::create_directories(files);
  fs::permissions(files, fs::perms(0755));
  const fs::path first = files / "first.bin";
  const fs::path added = files / "added.bin";
  WriteFile(first, RandomText(64 * 1024, 21));
  WriteFile(added, RandomText(32 * 1024, 22));
  for (const fs::path& file : {first, added}) fs::permissions(file, fs::perms(0644));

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
  bool answered = false;
  WaitUntil(
      [&] {
        const PageClientReply reply = Client({"http", std::to_string(port_), "uploadState",
                                              R"({"action":"uploadState","transferID":)" + JsonQuote(id) + "}"});
        answered = reply.answered;
        state = reply.body;
        std::lock_guard<std::mutex> lock(polledLock);
        if (!polledFinal.empty()) state = polledFinal;
        return state.find("\"Complete\"") != std::string::npos || state.find("\"Error\"") != std::string::npos;
      },
      60s);
  EXPECT_NE(state.find("\"Complete\""), std::string::npos)
      << (answered ? "answered: " : "no answer: ") << state << ReadFile(out) << LogTails();
  EXPECT_TRUE(ReadFile(server_.server->FilePath(id, "", "added.bin")) == ReadFile(added));
}

}  // namespace
