// Whole upload jobs against a transfer server whose getFileInfo answer
// carries a hostile resume record (both forms): negative offsets, a held
// slice off the slice grid, ranges named twice, gaps, ranges past the end,
// text that is not JSON, a record far larger than any file's. The server
// holds nothing of the file, so a record that keeps any byte from being
// sent leaves the server's copy short, and the server refuses the close.
// Every job ends: complete with the server's copy byte-identical to the
// source, or (where the record lies about a range it could hold) failed
// with an error record; never complete with another file.
//
// And against a server whose answers bring no byte (cut before their body,
// or nothing at all) or are as large as the agent takes: each job retries
// within its count and after its pause, and ends complete or with the
// transport's record.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "testkit/transfer/PeerCipher.h"
#include "tests/support/TestSupport.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "tests/transfer/job/JobStory.h"
#include "tests/transfer/job/JobTestManager.h"
#include "tests/transfer/upload/UploadJobHarness.h"
#include "transfer/model/AdditionFileInfo.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/upload/UploadManagerThread.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kSlice = 16 * 1024;
constexpr int64_t kFileSize = 100000;  // six whole slices and a short one
const char kFileName[] = "hostile.bin";

enum class Outcome {
  kIdentical,        // complete, the server's copy is the source
  kErrorRecord,      // failed with an error record
  kIdenticalOrError  // either, never complete with another file
};

struct Case {
  const char* name;
  // The file_resumeinfo text for the job's transfer id.
  std::function<std::string(const std::string& transferId)> record;
  Outcome outcome;
};

// A resume object of this file (transfer, name and size match) with the
// slice list given.
std::string Object(const std::string& transferId, const std::string& sliceList) {
  return R"({"transferId":")" + transferId + R"(","fileName":")" + kFileName +
         R"(","fileSize":)" + std::to_string(kFileSize) + R"(,"fileSliceList":)" + sliceList + "}";
}

// A slice object: start as written (any JSON number), held bytes, flag.
std::string Slice(const std::string& start, int64_t held, bool completed) {
  return R"({"transferStartOffset":)" + start + R"(,"totalTransferBytes":)" + std::to_string(held) +
         R"(,"transferCompleted":)" + (completed ? "true" : "false") + "}";
}

std::vector<Case> Cases() {
  const std::string whole = std::to_string(kSlice);
  const auto object = [](std::string list) { return [list](const std::string& id) { return Object(id, list); }; };
  const auto fixed = [](std::string text) { return [text](const std::string&) { return text; }; };
  // Parts of more than 4 MiB: every part is the first one, held whole.
  std::string huge = "[";
  for (int i = 0; huge.size() < 5 * 1024 * 1024; ++i)
    huge += std::string(i ? "," : "") + R"({"partNum":1,"eTag":"e)" + std::to_string(i) + R"(","size":)" + whole + "}";
  huge += "]";
  return {
      // A negative start read leniently is 0: the first slice never went.
      {"object: negative start offsets",
       object("[" + Slice("-16384", kSlice, true) + "," + Slice("-1", kSlice, true) + "," +
              Slice("-9223372036854775808", kSlice, true) + "]"),
       Outcome::kIdentical},
      {"parts: negative and zero part numbers",
       fixed(R"([{"partNum":-1,"eTag":"a","size":16384},{"partNum":0,"eTag":"b","size":16384}])"),
       Outcome::kIdentical},
      // Off the slice grid: bytes 0-999 and the slice itself were lost.
      {"object: a held slice starting at 1000", object("[" + Slice("1000", kSlice, true) + "]"),
       Outcome::kIdentical},
      {"object: held slices off the grid after a true first slice",
       object("[" + Slice("0", 0, false) + "," + Slice("16385", kSlice, true) + "," + Slice("40000", kSlice, true) +
              "]"),
       Outcome::kIdentical},
      // One range named twice says two things: neither is believed.
      {"object: the first slice named twice",
       object("[" + Slice("0", kSlice, true) + "," + Slice("0", 0, false) + "]"), Outcome::kIdentical},
      {"parts: the first part named twice",
       fixed(R"([{"partNum":1,"eTag":"a","size":16384},{"partNum":1,"eTag":"b","size":16384}])"),
       Outcome::kIdentical},
      // Nothing cuts a slice before the first one the record names.
      {"object: gaps before and between unfinished slices",
       object("[" + Slice("16384", 100, false) + "," + Slice("65536", 0, false) + "]"), Outcome::kIdentical},
      {"parts: gaps before and between unfinished parts",
       fixed(R"([{"partNum":2,"eTag":"a","size":10},{"partNum":5,"eTag":"b","size":0}])"), Outcome::kIdentical},
      {"object: ranges past the end of the file",
       object("[" + Slice("100000", kSlice, true) + "," + Slice("4611686018427387904", kSlice, true) + "," +
              Slice("18446744073709551615", kSlice, true) + "," + Slice("1e300", kSlice, true) + "]"),
       Outcome::kIdentical},
      {"parts: parts past the end of the file",
       fixed(R"([{"partNum":8,"eTag":"a","size":16384},{"partNum":2147483647,"eTag":"b","size":16384}])"),
       Outcome::kIdentical},
      {"object: starts of the wrong kind",
       object(R"([{"transferStartOffset":"-16384","totalTransferBytes":16384,"transferCompleted":true},)"
              R"({"transferStartOffset":0.5,"totalTransferBytes":16384,"transferCompleted":true},)"
              R"({"transferStartOffset":null,"totalTransferBytes":16384,"transferCompleted":true},)"
              R"({"totalTransferBytes":16384,"transferCompleted":true}])"),
       Outcome::kIdentical},
      {"garbage: cut JSON", fixed(R"({"transferId":"x","fileSliceList":[{)"), Outcome::kIdentical},
      {"garbage: nested past any bound", fixed(std::string(100000, '[') + std::string(100000, ']')),
       Outcome::kIdentical},
      {"garbage: not JSON at all", fixed("the server holds everything"), Outcome::kIdentical},
      {"garbage: a record of another transfer",
       [](const std::string&) { return Object("another-transfer", "[" + Slice("0", kSlice, true) + "]"); },
       Outcome::kIdentical},
      // Far beyond any file's record: refused by the answer's bound, or
      // read and the duplicates dropped.
      {"huge: a parts list of more than 4 MiB", fixed(huge), Outcome::kIdenticalOrError},
      // A range on the grid that the server says it holds and does not: the
      // agent cannot know, the server's close check refuses the file.
      {"lie: a whole first slice the server does not hold", object("[" + Slice("0", kSlice, true) + "]"),
       Outcome::kErrorRecord},
  };
}

class HostileResumeUploadJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogRoot("C:\\Logs\\");
    SmallSliceJobOptions(*options, kSlice, 2);
    options->retryTransferCount = 1;
    options->retryTransferDelay = 1;
  }
  void TearDown() override { SetLogRoot("C:\\Logs\\"); }

  // The job of one file; its transfer id is the job's own on the server.
  boost::shared_ptr<CUploadManagerThread> Job(const std::string& transferId, const fs::path& source) {
    options->transferId = transferId;
    options->resumeInfoPath = Utf8ToWide((dir.path() / transferId / "resume").string());
    const std::string url = server.server->url();
    options->SetTransferServers(Utf8ToWide(url));
    auto queue = boost::make_shared<CAdditionFileInfoQueue>();
    QueueFiles(*queue, url, {source});
    auto manager =
        boost::make_shared<CUploadManagerThread>(options, boost::make_shared<CFileInfoList>(), queue, nullptr);
    manager->SetTransferCompleteCallback([this] { story.Add("complete"); });
    manager->SetTransferErrorCallback([this] { story.Add("error"); });
    manager->SetTransferCancelCallback([this] { story.Add("cancel"); });
    return manager;
  }

  // What the server keeps of the file for the transfer; empty when none.
  std::string ServerCopy(const std::string& transferId) { return ServerFilesOf(server, transferId)[kFileName]; }

  ScopedVeloRoot root_;
  TempDir dir;
  ServerUnderTest server;
  boost::shared_ptr<CPropertyDataBase> options = boost::make_shared<CPropertyDataBase>();
  JobStory story;
};

TEST_F(HostileResumeUploadJobTest, EveryJobEndsIdenticalOrFailedNeverCompleteWithAnotherFile) {
  const std::string content = RandomText(static_cast<size_t>(kFileSize), 46);
  const std::string sourceDigest = velo::testkit::Sha256Hex(content);
  int index = 0;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    story.Reset();
    const std::string transferId = "hostile-resume-" + std::to_string(++index);
    const fs::path source = dir.path() / transferId / kFileName;
    fs::create_directories(source.parent_path());
    WriteFile(source, content);
    // The record is applied: the answer does not ask for a new upload.
    const std::string script = R"({"rules":[{"action":"getFileInfo","tags":{"file_neednewupload":"0",)"
                               R"("file_resumeinfo":)" +
                               JsonQuote(c.record(transferId)) + "}}]}";
    std::string why;
    ASSERT_TRUE(server.server->SetFaults(script, why)) << why;

    auto manager = Job(transferId, source);
    ASSERT_TRUE(manager->Start(false, true));
    ASSERT_TRUE(FinishesWithin([&] { manager->Join(); }, 60s)) << WholeJobLog(*manager);
    const bool complete = story.Has("complete");
    const bool failed = story.Has("error");
    EXPECT_NE(complete, failed) << WholeJobLog(*manager);
    const std::string held = ServerCopy(transferId);
    if (complete) {
      EXPECT_EQ(velo::testkit::Sha256Hex(held), sourceDigest)
          << "complete, but the server holds " << held.size() << " other bytes\n"
          << WholeJobLog(*manager);
      EXPECT_NE(c.outcome, Outcome::kErrorRecord) << WholeJobLog(*manager);
    } else {
      EXPECT_NE(c.outcome, Outcome::kIdentical) << WholeJobLog(*manager);
      EXPECT_NE(manager->GetErrorInfo().code, 0);
    }
    server.server->ClearFaults();
  }
}

// Parts of the file (none held) and parts past its end, up to about bytes.
std::string LargePartsList(size_t bytes) {
  std::string list = "[";
  for (int part = 1; list.size() < bytes; ++part) {
    const bool inFile = static_cast<int64_t>(part - 1) * kSlice < kFileSize;
    list += std::string(part > 1 ? "," : "") + R"({"partNum":)" + std::to_string(inFile ? part : 100000 + part) +
            R"(,"eTag":"e)" + std::to_string(part) + R"(","size":)" + (inFile ? "0" : std::to_string(kSlice)) + "}";
  }
  return list + "]";
}

struct AnswerCase {
  const char* name;
  std::string rules;
  const char* action;  // the request the faults hit
  size_t requests;     // of that action, exactly
  int pauses;          // retry pauses (1 s) the job waits at least
  int code;            // 0: complete and identical; else the failure's "Curl" code
};

TEST_F(HostileResumeUploadJobTest, AnswersWithoutAByteAreRetriedAfterThePauseAndLargeOnesAreTaken) {
  // One session: the attempts of the faulty request follow each other.
  options->usc = 1;
  const std::string content = RandomText(static_cast<size_t>(kFileSize), 47);
  const std::string large = R"({"action":"getFileInfo","tags":{"file_neednewupload":"0","file_resumeinfo":)" +
                            JsonQuote(LargePartsList(1024 * 1024)) + "}}";
  const std::vector<AnswerCase> cases = {
      {"attachFile closed before its answer's first byte", R"({"action":"attachFile","closeBeforeBody":true})",
       "attachFile", 2, 1, 18},
      {"attachFile answered with nothing", R"({"action":"attachFile","closeAfterAnswerBytes":0})", "attachFile", 2, 1,
       52},
      {"attachFile closed once", R"({"action":"attachFile","nth":1,"closeBeforeBody":true})", "attachFile", 8, 1, 0},
      {"getFileInfo closed before its answer's first byte", R"({"action":"getFileInfo","closeBeforeBody":true})",
       "getFileInfo", 2, 1, 18},
      {"getFileInfo closed once", R"({"action":"getFileInfo","nth":1,"closeBeforeBody":true})", "getFileInfo", 2, 1,
       0},
      // Taken whole and read in place; its memory at the cap (4 MiB) is
      // bench row 56's.
      {"a getFileInfo answer of 1 MiB", large, "getFileInfo", 1, 0, 0},
  };
  int index = 0;
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    story.Reset();
    const std::string transferId = "hostile-answer-" + std::to_string(++index);
    const fs::path source = dir.path() / transferId / kFileName;
    fs::create_directories(source.parent_path());
    WriteFile(source, content);
    std::string why;
    ASSERT_TRUE(server.server->SetFaults(R"({"rules":[)" + c.rules + "]}", why)) << why;
    const size_t before = LogLinesOf(server, c.action).size();

    auto manager = Job(transferId, source);
    // The owner counts the failures as a page does: the job goes on while
    // they stay within the retry count.
    int failures = 0;
    manager->SetErrorReportCallback([&](TransferErrorInfo& error) {
      story.AddError(error);
      manager->SetErrorStop(++failures <= error.retryCount);
      return true;
    });
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(manager->Start(false, true));
    ASSERT_TRUE(FinishesWithin([&] { manager->Join(); }, 60s)) << WholeJobLog(*manager);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(c.pauses))
        << "asked again without the pause\n"
        << WholeJobLog(*manager);
    EXPECT_EQ(LogLinesOf(server, c.action).size() - before, c.requests) << WholeJobLog(*manager);
    if (c.code == 0) {
      EXPECT_TRUE(story.Has("complete")) << WholeJobLog(*manager);
      EXPECT_EQ(ServerCopy(transferId), content);
    } else {
      EXPECT_TRUE(story.Has("error")) << WholeJobLog(*manager);
      const TransferErrorInfo error = manager->GetErrorInfo();
      EXPECT_EQ(error.type, L"Curl");
      EXPECT_EQ(error.code, c.code) << WideToUtf8(error.message);
    }
    server.server->ClearFaults();
  }
}

}  // namespace
