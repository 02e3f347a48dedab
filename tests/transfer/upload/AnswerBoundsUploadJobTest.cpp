// Whole upload jobs against a transfer server whose answers carry values
// at and past the sizes where they stop making sense: a file name of 255
// and 256 bytes a part, 4,096 and 4,097 bytes in all, a tag value of 64 KiB
// and one byte more, 100,000 nested tags. A value within its bound is
// taken and the job completes with the server's copy identical; one past
// it ends the file (getFileInfo) or the slice (attachFile) with the
// request's error for an answer it cannot read. A long server path that is
// taken goes back with each slice no more often than the protocol names
// it, and an error record keeps no more than 64 KiB of an answer.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/VeloLog.h"
#include "request/AnswerBounds.h"
#include "tests/support/TestSupport.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "tests/transfer/job/JobStory.h"
#include "tests/transfer/job/JobTestManager.h"
#include "tests/transfer/upload/UploadJobHarness.h"
#include "transfer/model/AdditionFileInfo.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/TransferErrorInfo.h"
#include "transfer/upload/UploadManagerThread.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kSlice = 64 * 1024;
constexpr int64_t kFileSize = 200000;  // three whole slices and a short one
const char kFileName[] = "bounded.bin";

// A path of parts of 255 bytes joined by "/", `bytes` long in all.
std::string PathOf(size_t bytes) {
  std::string path;
  while (path.size() < bytes) {
    if (!path.empty()) path += '/';
    path += std::string(std::min<size_t>(kMaxNameComponentBytes, bytes - path.size()), 'n');
  }
  return path;
}

// A tagged answer of code 0 whose tags nest `depth` deep; each value holds
// every tag inside it.
std::string NestedTags(size_t depth) {
  static const char* const kNames[] = {"file_code", "file_savepath", "file_origfilename", "file_customvalue",
                                       "server_id"};
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += std::string("<") + kNames[i % 5] + ">";
  text += "0";
  for (size_t i = depth; i-- > 0;) text += std::string("</") + kNames[i % 5] + ">";
  return text;
}

class AnswerBoundsUploadJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogRoot("C:\\Logs\\");
    SmallSliceJobOptions(*options, kSlice, 2);
    options->retryTransferCount = 1;
    options->retryTransferDelay = 1;
    content = RandomText(static_cast<size_t>(kFileSize), 52);
  }
  void TearDown() override { SetLogRoot("C:\\Logs\\"); }

  // Runs the job of one file under the fault rules given and waits for its
  // end; story tells how it ended.
  boost::shared_ptr<CUploadManagerThread> Run(const std::string& transferId, const std::string& rules) {
    std::string why;
    EXPECT_TRUE(server.server->SetFaults(R"({"rules":[)" + rules + "]}", why)) << why;
    story.Reset();
    const fs::path source = dir.path() / transferId / kFileName;
    fs::create_directories(source.parent_path());
    WriteFile(source, content);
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
    manager->SetErrorReportCallback([this](TransferErrorInfo& error) {
      story.AddError(error);
      return true;
    });
    EXPECT_TRUE(manager->Start(false, true));
    EXPECT_TRUE(FinishesWithin([&] { manager->Join(); }, 60s)) << WholeJobLog(*manager);
    server.server->ClearFaults();
    return manager;
  }

  // What the server keeps of the file for the transfer; empty when none.
  std::string ServerCopy(const std::string& transferId) { return ServerFilesOf(server, transferId)[kFileName]; }

  // The request-log lines of one action of one transfer.
  std::vector<std::string> LinesOf(const std::string& action, const std::string& transferId) {
    std::vector<std::string> lines;
    for (const std::string& line : LogLinesOf(server, action))
      if (LoggedFieldValue(line, "_transferId") == transferId) lines.push_back(line);
    return lines;
  }

  ScopedVeloRoot root_;
  TempDir dir;
  ServerUnderTest server;
  boost::shared_ptr<CPropertyDataBase> options = boost::make_shared<CPropertyDataBase>();
  JobStory story;
  std::string content;
};

struct BoundCase {
  const char* name;
  std::string rules;
  int code;          // 0: complete, the server's copy identical; else the job's error code
  const char* step;  // the failing request
};

TEST_F(AnswerBoundsUploadJobTest, ValuesPastTheirBoundEndTheFileOrSliceAsAnAnswerThatCannotBeRead) {
  const auto fileInfo = [](const std::string& tag, const std::string& value) {
    return R"({"action":"getFileInfo","tags":{")" + tag + R"(":)" + JsonQuote(value) + "}}";
  };
  const std::string tagBound(kMaxAnswerTagBytes, 'v');
  const std::vector<BoundCase> cases = {
      {"a saved name of 255 bytes", fileInfo("file_savefilename", std::string(255, 'n')), 0, ""},
      {"a saved name of 256 bytes", fileInfo("file_savefilename", std::string(256, 'n')), 40000, "getFileInfo"},
      {"a saved name of 4,096 bytes in parts of 255", fileInfo("file_savefilename", PathOf(4096)), 0, ""},
      {"a saved name of 4,097 bytes in parts of 255", fileInfo("file_savefilename", PathOf(4097)), 40000,
       "getFileInfo"},
      // A name in the peer's Windows form is split at "\" too.
      {"a saved name with a part of 256 bytes after a \\",
       fileInfo("file_savefilename", "dir\\" + std::string(256, 'n')), 40000, "getFileInfo"},
      {"a server path of 64 KiB", fileInfo("file_savepath", tagBound), 0, ""},
      {"a server path of 64 KiB and a byte", fileInfo("file_savepath", tagBound + "v"), 40000, "getFileInfo"},
      {"a custom value of 64 KiB and a byte", fileInfo("file_customvalue", tagBound + "v"), 40000, "getFileInfo"},
      {"100,000 nested tags", R"({"action":"getFileInfo","status":200,"body":)" + JsonQuote(NestedTags(100000)) + "}",
       40000, "getFileInfo"},
      // A message that an accepted slice's answer does not need.
      {"a slice's answer with a message of 64 KiB",
       R"({"action":"attachFile","tags":{"file_custommsg":)" + JsonQuote(tagBound) + "}}", 0, ""},
      {"a slice's answer with a message of 64 KiB and a byte",
       R"({"action":"attachFile","tags":{"file_custommsg":)" + JsonQuote(tagBound + "v") + "}}", 50000, "attachFile"},
  };
  int index = 0;
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string transferId = "bound-" + std::to_string(++index);
    const auto manager = Run(transferId, c.rules);
    const std::string log = WholeJobLog(*manager);
    if (c.code == 0) {
      EXPECT_TRUE(story.Has("complete")) << log.substr(0, 4096);
      EXPECT_EQ(ServerCopy(transferId), content);
      continue;
    }
    EXPECT_TRUE(story.Has("error")) << log.substr(0, 4096);
    EXPECT_FALSE(story.Has("complete"));
    const TransferErrorInfo error = manager->GetErrorInfo();
    EXPECT_EQ(error.code, c.code) << WideToUtf8(error.message).substr(0, 300);
    EXPECT_EQ(WideToUtf8(error.step), c.step);
    EXPECT_EQ(WideToUtf8(error.fileText), kFileName);
    // The file is not completed on the server.
    EXPECT_NE(ServerCopy(transferId), content);
    // The line that says why names the tag and its bound.
    EXPECT_NE(log.find("answer tag"), std::string::npos) << log.substr(0, 4096);
    // The file's failure is reported first, with that same record.
    const auto reported = story.Errors();
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.front().code, c.code);
  }
}

TEST_F(AnswerBoundsUploadJobTest, ALongServerPathGoesBackWithEachSliceOnlyWhereTheProtocolNamesIt) {
  // Within the bound, with a folder part, so that both fields that carry
  // it ("_serverpath" and "_unique_filepath") are as long as it.
  const std::string serverPath = std::string(kMaxAnswerTagBytes - 1, 'p') + "/";
  const auto manager = Run("long-path", R"({"action":"getFileInfo","tags":{"file_savepath":)" +
                                            JsonQuote(serverPath) + "}}");
  ASSERT_TRUE(story.Has("complete")) << WholeJobLog(*manager).substr(0, 4096);
  EXPECT_EQ(ServerCopy("long-path"), content);
  const std::vector<std::string> slices = LinesOf("attachFile", "long-path");
  ASSERT_EQ(slices.size(), 4u);
  for (const std::string& line : slices) {
    EXPECT_EQ(LoggedFieldValue(line, "_serverpath"), serverPath);
    const auto at = line.find("\"bodyBytes\":");
    ASSERT_NE(at, std::string::npos) << line.substr(0, 300);
    const uint64_t body = std::stoull(line.substr(at + 12));
    // The slice, the path twice and the other fields (a few KiB).
    EXPECT_LE(body, static_cast<uint64_t>(kSlice) + 2 * serverPath.size() + 16 * 1024);
  }
}

TEST_F(AnswerBoundsUploadJobTest, AnErrorRecordKeepsAtMost64KiBOfTheAnswer) {
  // A 200 answer of 1 MiB whose code cannot be read: it is the record's
  // message and detail, cut; the job log's lines stay cut too.
  const std::string body = "<file_code>not a number</file_code>" + std::string(1024 * 1024, 'x');
  const auto manager = Run("cut-record", R"({"action":"getFileInfo","status":200,"body":)" + JsonQuote(body) + "}");
  ASSERT_TRUE(story.Has("error")) << WholeJobLog(*manager).substr(0, 4096);
  const TransferErrorInfo error = manager->GetErrorInfo();
  EXPECT_EQ(error.code, 40000);
  for (const std::wstring* text : {&error.message, &error.detail}) {
    const std::string utf8 = WideToUtf8(*text);
    EXPECT_GE(utf8.size(), 64u * 1024);
    EXPECT_LE(utf8.size(), TransferErrorInfo::kMaxTextBytes);
    EXPECT_EQ(utf8.rfind("<file_code>not a number</file_code>", 0), 0u);
    EXPECT_NE(utf8.find("bytes in all]"), std::string::npos);
  }
  const auto reported = story.Errors();
  ASSERT_FALSE(reported.empty());
  EXPECT_LE(WideToUtf8(reported.back().detail).size(), TransferErrorInfo::kMaxTextBytes);
  size_t longest = 0;
  const std::string log = WholeJobLog(*manager);
  for (size_t start = 0; start < log.size();) {
    const size_t end = std::min(log.find('\n', start), log.size());
    longest = std::max(longest, end - start);
    start = end + 1;
  }
  EXPECT_LE(longest, CVeloLog::kMaxLineLength + 128);
}

}  // namespace
