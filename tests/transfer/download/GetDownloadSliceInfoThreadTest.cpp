// The relay slice-info thread against the fake transfer server's scripted
// relay answers: the "_retry" and "_fileIds" fields, files and slices taken
// from an answer, refused entries, and the end on "finish".
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "common/StringConvert.h"
#include "tests/transfer/download/DownloadJobTest.h"
#include "transfer/download/DownloadListing.h"
#include "transfer/download/DownloadScheduleThread.h"
#include "transfer/download/GetDownloadSliceInfoThread.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileSlice.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;

// A field's value in a request-log line, JSON escapes undone; "<absent>"
// when the request had no such field.
std::string FieldValue(const std::string& line, const std::string& name) {
  rapidjson::Document doc;
  doc.Parse(line.c_str());
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("fields")) return "<absent>";
  for (const auto& field : doc["fields"].GetArray())
    if (field["name"].GetString() == name) return field["value"].GetString();
  return "<absent>";
}

class GetDownloadSliceInfoThreadTest : public DownloadJobTest {
 protected:
  void TearDown() override {
    if (thread) thread->StopAndJoin();
    DownloadJobTest::TearDown();
  }

  void Start(const std::string& script) {
    StartJob("relay");
    std::filesystem::create_directories(peer->root() / "relay");
    WriteFile(peer->root() / "relay" / "r1.json", script);
    // The page hands over the whole poll URL, action included.
    options->downloadSliceInfoUrl = Utf8ToWide(peer->server->baseUrl() + "/?_action=receive_filesliceinfo");
    options->relayTransferId = "r1";
    options->deviceId = "device-7";
    // A schedule that takes the queued slices; its workers are not started,
    // so the queue keeps them for the test to read.
    schedule = boost::make_shared<CDownloadScheduleThread>(manager.get(), options, fileList,
                                                           &manager->GetTransferItemQueue());
    manager->RunSchedule(schedule, 0, 1048576);
    thread = boost::make_shared<CGetDownloadSliceInfoThread>(manager.get(), options);
    manager->UseFileInfoThread(thread);
  }

  // Runs the thread until its body ends.
  void RunToEnd() {
    ASSERT_TRUE(thread->Run());
    ASSERT_TRUE(WaitFor([&] { return thread->IsStop() && !thread->IsInWork(); }));
  }

  std::vector<std::string> Polls() const { return LinesOf("receive_filesliceinfo"); }

  boost::shared_ptr<CDownloadScheduleThread> schedule;
  boost::shared_ptr<CGetDownloadSliceInfoThread> thread;
};

TEST_F(GetDownloadSliceInfoThreadTest, RetryUntilTheFirstAnswerThenFileIdsOnce) {
  Start(R"(["", "finish"])");
  RunToEnd();
  EXPECT_TRUE(fileList->IsFileListCompleted());
  auto polls = Polls();
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(LoggedFieldNames(polls[0]), (std::vector<std::string>{"_relayTransferId", "_deviceId", "_retry"}));
  EXPECT_EQ(LoggedFieldValue(polls[0], "_relayTransferId"), "r1");
  EXPECT_EQ(LoggedFieldValue(polls[0], "_deviceId"), "device-7");
  EXPECT_EQ(LoggedFieldValue(polls[0], "_retry"), "true");
  EXPECT_EQ(LoggedFieldValue(polls[1], "_retry"), "false");
  EXPECT_EQ(LoggedFieldValue(polls[1], "_fileIds"), "<absent>");
  EXPECT_TRUE(Has(polls[0], "[\"Cache-Control\",\"no-cache\"]")) << polls[0];

  // Asked again for a file: the next run sends its id once.
  thread->AddFileId("a1");
  RunToEnd();
  polls = Polls();
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(FieldValue(polls[2], "_fileIds"), "[\"a1\"]") << polls[2];
  EXPECT_EQ(LoggedFieldValue(polls[2], "_retry"), "true");
}

TEST_F(GetDownloadSliceInfoThreadTest, AnswerFilesAndSlicesAreQueuedAndHostileOnesRefused) {
  Start(R"([[{"fileId":"a1","downloadUrl":"http://127.0.0.1:1/files/a","printFileName":"a.bin","fileSize":100,)"
        R"("subFolder":"sub","slice":[{"startOffset":0,"sliceSize":60,"integrityType":"md5","integrityValue":"x"},)"
        R"({"startOffset":60,"sliceSize":40},{"startOffset":100,"sliceSize":0}]},)"
        R"({"fileId":"b2","printFileName":"b.bin","fileSize":10,"subFolder":"..\\..\\up",)"
        R"("slice":[{"startOffset":0,"sliceSize":10}]},)"
        R"({"fileId":"c3","printFileName":"c.bin","fileSize":-5},)"
        R"({"fileId":"d4","printFileName":"../../x","fileSize":3,"slice":[{"startOffset":0,"sliceSize":3}]}],)"
        R"("finish"])");
  RunToEnd();

  const auto a1 = boost::dynamic_pointer_cast<CDownloadFileInfo>(fileList->FindFileInfo("a1"));
  ASSERT_TRUE(a1);
  EXPECT_EQ(fs::path(a1->GetFilePath()), downloads / "sub" / "a.bin");
  EXPECT_EQ(a1->GetFileSliceCount(), 2);
  const auto first = boost::dynamic_pointer_cast<CDownloadFileSlice>(a1->FindFileSlice(0));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetTransferEndOffset(), 59);
  EXPECT_EQ(first->GetIntegrityType(), L"md5");
  EXPECT_EQ(first->GetIntegrityValue(), L"x");
  // Two slices of a1 are queued; each refused target one request, through
  // which the schedule reports it and passes the file over.
  EXPECT_EQ(schedule->GetQueuedRequestCount(), 4);
  EXPECT_EQ(manager->GetTotalBytes(), 113u);

  for (const char* id : {"b2", "d4"}) {
    const auto file = boost::dynamic_pointer_cast<CDownloadFileInfo>(fileList->FindFileInfo(id));
    ASSERT_TRUE(file) << id;
    EXPECT_TRUE(file->IsShouldTransferPass()) << id;
    EXPECT_TRUE(file->GetFilePath().empty()) << id;
    EXPECT_EQ(file->GetFileSliceCount(), 0) << id;
  }
  EXPECT_FALSE(fileList->FindFileInfo("c3"));
  const std::string log = manager->WholeJobLog();
  EXPECT_TRUE(Has(log, "c3\tc.bin\trefused\t\"fileSize\" is not a size")) << log;
  EXPECT_TRUE(Has(log, "a1\ta.bin\tslice refused\t\"sliceSize\" is 0")) << log;
  EXPECT_TRUE(Has(log, "b2\tb.bin\trefused")) << log;
  EXPECT_TRUE(Has(log, "d4\t../../x\trefused")) << log;
  EXPECT_TRUE(fs::is_empty(downloads));
}

// Names at and past the bounds of a local name: 256 bytes a part, a folder
// of nearly 4,096 and of 4,097 bytes in all. A name within them is the file's (250
// bytes: its partial file's name takes five more); one past them is kept
// only as its marked start and the file is passed over with the reason.
TEST_F(GetDownloadSliceInfoThreadTest, NamesPastTheBoundsOfALocalNameArePassedOverAsTheyAreRead) {
  // Parts of 255 bytes joined by "/", `bytes` long in all.
  const auto folderOf = [](size_t bytes) {
    std::string folder;
    while (folder.size() < bytes) {
      if (!folder.empty()) folder += "/";
      folder += std::string(std::min<size_t>(255, bytes - folder.size()), 'f');
    }
    return folder;
  };
  // The download folder's own path counts in a target's whole length: a
  // folder that leaves room for it and the partial file's name.
  const size_t room = 4096 - downloads.string().size() - 128;
  const auto entry = [](const std::string& id, const std::string& name, const std::string& folder) {
    return R"({"fileId":")" + id + R"(","printFileName":")" + name + R"(","fileSize":3,"subFolder":")" + folder +
           R"(","slice":[{"startOffset":0,"sliceSize":3}]})";
  };
  const std::string big(1024 * 1024, 'n');
  Start("[[" + entry("n250", std::string(250, 'n'), "") + "," + entry("n256", std::string(256, 'n'), "") + "," +
        entry("nbig", big, "") + "," + entry("fok", "a.bin", folderOf(room)) + "," +
        entry("f4097", "a.bin", folderOf(4097)) + R"(],"finish"])");
  RunToEnd();

  struct Case {
    const char* id;
    bool passed;          // passed over with its record
    const char* problem;  // in that record's reason
  };
  for (const Case& c : std::vector<Case>{{"n250", false, ""},
                                         {"n256", true, "has a part longer than 255 bytes"},
                                         {"nbig", true, "has a part longer than 255 bytes"},
                                         {"fok", false, ""},
                                         {"f4097", true, "is longer than 4096 bytes"}}) {
    SCOPED_TRACE(c.id);
    const auto file = boost::dynamic_pointer_cast<CDownloadFileInfo>(fileList->FindFileInfo(c.id));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->IsShouldTransferPass(), c.passed) << WideToUtf8(file->GetErrorMessage()).substr(0, 300);
    EXPECT_EQ(file->GetFilePath().empty(), c.passed);
    // Whatever the server sent, the record keeps at most a few KiB of it.
    EXPECT_LE(WideToUtf8(file->GetFileName()).size(), 4100u);
    EXPECT_LE(WideToUtf8(file->GetFolderName()).size(), 4100u);
    if (c.passed) {
      EXPECT_TRUE(Has(WideToUtf8(file->GetErrorMessage()), c.problem)) << WideToUtf8(file->GetErrorMessage());
    } else {
      EXPECT_EQ(file->GetFileSliceCount(), 1);
    }
  }
  EXPECT_TRUE(fs::is_empty(downloads));
}

// While the schedule holds more requests than it takes, the thread holds
// the answer's files a second at a time; a stop ends the hold at once,
// before the held file joins the job.
TEST_F(GetDownloadSliceInfoThreadTest, AStopEndsTheHoldWhileTheScheduleIsFull) {
  Start(R"([[{"fileId":"a1","downloadUrl":"http://127.0.0.1:1/files/a","printFileName":"a.bin","fileSize":10,)"
        R"("slice":[{"startOffset":0,"sliceSize":10}]}]])");
  for (int i = 0; i <= CGetDownloadSliceInfoThread::kMaxQueuedScheduleRequests; ++i) schedule->PushNextRequest("x");
  ASSERT_TRUE(thread->Run());
  // The answer reaches the job log before its files are taken.
  ASSERT_TRUE(WaitFor([&] { return Has(manager->WholeJobLog(), "a.bin"); })) << manager->WholeJobLog();
  auto joined = std::async(std::launch::async, [&] { thread->StopAndJoin(); });
  // The bound leaves room for a loaded machine, well inside the second.
  EXPECT_EQ(joined.wait_for(std::chrono::milliseconds(800)), std::future_status::ready);
  joined.wait();
  EXPECT_FALSE(fileList->FindFileInfo("a1"));
}

TEST(RelayAnswerTest, AnswersThatAreNotFileListsAreReportedNotThrown) {
  struct Case {
    const char* body;
    RelayAnswerKind kind;
  };
  for (const Case& c : std::vector<Case>{{"", RelayAnswerKind::kEmpty},
                                         {"finish", RelayAnswerKind::kFinish},
                                         {"finish\n", RelayAnswerKind::kUnusable},
                                         {"[]", RelayAnswerKind::kUnusable},
                                         {"{\"fileId\":\"a\"}", RelayAnswerKind::kUnusable},
                                         {"<html>", RelayAnswerKind::kUnusable},
                                         {"[1]", RelayAnswerKind::kFiles}}) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ParseRelaySliceAnswer(c.body).kind, c.kind);
  }
  const RelayAnswer answer = ParseRelaySliceAnswer(
      R"([1,{"printFileName":"n"},{"fileId":"f","isFolder":"yes"},{"fileId":"g","slice":[{"startOffset":-1,"sliceSize":2},)"
      R"({"startOffset":9223372036854775807,"sliceSize":2},{"startOffset":"4","sliceSize":"2"}]}])");
  ASSERT_EQ(answer.files.size(), 4u);
  EXPECT_EQ(answer.files[0].refusal, L"the entry is not an object");
  EXPECT_EQ(answer.files[1].refusal, L"\"fileId\" is empty");
  EXPECT_EQ(answer.files[2].refusal, L"\"isFolder\" is not a flag");
  ASSERT_TRUE(answer.files[3].refusal.empty());
  ASSERT_EQ(answer.files[3].slices.size(), 3u);
  EXPECT_EQ(answer.files[3].slices[0].refusal, L"\"startOffset\" is not a size");
  EXPECT_EQ(answer.files[3].slices[1].refusal, L"the slice lies beyond any file size");
  EXPECT_TRUE(answer.files[3].slices[2].refusal.empty());
  EXPECT_EQ(answer.files[3].slices[2].startOffset, 4u);

  // A name past the bounds is read as its start, marked as cut; one within
  // them whole.
  const std::string longName(3 * 1024 * 1024, 'n');
  const RelayAnswer named = ParseRelaySliceAnswer(R"([{"fileId":"a","printFileName":")" + longName +
                                                  R"(","subFolder":")" + std::string(255, 's') + R"("}])");
  ASSERT_EQ(named.files.size(), 1u);
  const std::wstring& kept = named.files[0].printFileName;
  EXPECT_EQ(kept.back(), L'\u2026');
  EXPECT_GT(kept.size(), 4096u);
  EXPECT_LE(kept.size(), 4098u);
  EXPECT_EQ(named.files[0].subFolder, std::wstring(255, L's'));
}

}  // namespace
