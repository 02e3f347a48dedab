// The slice-list schedule against the fake transfer server: slices named by
// the relay's answers or by file-info records are fetched by the sessions
// (through the relay when the file has one) into a test file writer; a
// failed request is queued again with its slice; the record table of
// ParseFileInfo; the schedule's own rules.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/BoundedJson.h"
#include "common/StringConvert.h"
#include "tests/transfer/download/DownloadJobTest.h"
#include "transfer/download/DownloadSliceScheduleThread.h"
#include "transfer/download/DownloadTransferThread.h"
#include "transfer/download/GetDownloadSliceInfoThread.h"
#include "transfer/model/DecryptFileInfo.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferItem.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;

constexpr int64_t kSize = 3000000;

class DownloadSliceScheduleTest : public DownloadJobTest {
 protected:
  void TearDown() override {
    if (relay) relay->StopAndJoin();
    if (manager) {
      manager->GetTransferItemQueue().Stop(static_cast<int>(sessions.size()));
      for (const auto& session : sessions) session->Join();
    }
    sessions.clear();
    DownloadJobTest::TearDown();
  }

  void Start() {
    StartJob("slices");
    content = RandomText(kSize, 11);
    fs::create_directories(peer->root() / "serve");
    WriteFile(peer->root() / "serve" / "big.bin", content);
    WriteFile(peer->root() / "serve" / "small.bin", content.substr(0, 1000));
  }
  // The job's error handling goes on and lets the failing step try again.
  void RetryFailures() {
    manager->SetErrorStop(true);
    manager->errorReportCallback = [](TransferErrorInfo&) { return true; };
  }
  std::wstring Url(const std::string& path) const { return Utf8ToWide(peer->server->baseUrl() + path); }

  // A listed file of the job; the relay names it by id.
  boost::shared_ptr<CDownloadFileInfo> ListFile(const std::string& id, const std::string& name, int64_t size) {
    DownloadFileEntry entry;
    entry.uniqueId = id;
    entry.url = Url("/files/" + name);
    entry.fileName = Utf8ToWide(name);
    entry.fileSize = static_cast<uint64_t>(size);
    entry.downloadPath = downloads.wstring();
    EXPECT_TRUE(fileList->AddDownloadFileInfoEx(entry));
    manager->IncreaseTotalFileCount();
    return boost::dynamic_pointer_cast<CDownloadFileInfo>(fileList->FindFileInfo(id));
  }

  void RunSchedule(int workers) {
    schedule = boost::make_shared<CDownloadSliceScheduleThread>(manager.get(), options, fileList,
                                                                &manager->GetTransferItemQueue());
    manager->RunSchedule(schedule, workers, 1048576);
  }
  void RunSessions(int count) {
    for (int i = 0; i < count; ++i)
      sessions.push_back(boost::make_shared<CDownloadTransferThread>(i, *manager, options, fileList,
                                                                     &manager->GetTransferItemQueue()));
  }
  // The relay answers of relayTransferId "r1", one per poll.
  void RunRelay(const std::string& script) {
    fs::create_directories(peer->root() / "relay");
    WriteFile(peer->root() / "relay" / "r1.json", script);
    options->downloadSliceInfoUrl = Url("/?_action=receive_filesliceinfo");
    options->relayTransferId = "r1";
    relay = boost::make_shared<CGetDownloadSliceInfoThread>(manager.get(), options);
    manager->UseFileInfoThread(relay);
    ASSERT_TRUE(relay->Run());
  }
  bool ImageIs(const std::string& id, const std::string& expected) {
    return WaitFor([&] { return manager->Image(id) == expected; }, std::chrono::milliseconds(20000));
  }

  std::string content;
  boost::mutex recordLock;
  std::vector<TransferErrorInfo> records;  // recordLock
  boost::shared_ptr<CDownloadSliceScheduleThread> schedule;
  boost::shared_ptr<CGetDownloadSliceInfoThread> relay;
  std::vector<boost::shared_ptr<CDownloadTransferThread>> sessions;
};

// Three slices of 3,000,000 bytes as a relay answer names them.
const char* kBigSlices =
    R"([{"startOffset":0,"sliceSize":1048576},{"startOffset":1048576,"sliceSize":1048576},)"
    R"({"startOffset":2097152,"sliceSize":902848}])";

TEST_F(DownloadSliceScheduleTest, RelaySlicesAreFetchedThroughTheRelay) {
  Start();
  const auto file = ListFile("r1f", "big.bin", kSize);
  file->SetViaUrl(Url("/relay"));
  RunSchedule(2);
  RunSessions(2);
  RunRelay(std::string(R"(["", [{"fileId":"r1f","printFileName":"big.bin","fileSize":3000000,"slice":)") +
           kBigSlices + R"(}], "finish"])");
  ASSERT_TRUE(ImageIs("r1f", content)) << manager->Image("r1f").size();
  ASSERT_TRUE(WaitFor([&] { return manager->GetScheduledSliceCount() == 0; }));

  const auto posts = LinesOf("getFileSlice");
  ASSERT_EQ(posts.size(), 3u);
  std::set<std::string> ranges;
  for (const auto& post : posts) {
    ranges.insert(LoggedFieldValue(post, "_startOffset") + "-" + LoggedFieldValue(post, "_endOffset"));
    EXPECT_EQ(LoggedFieldValue(post, "_destination"), peer->server->baseUrl() + "/files/big.bin");
    EXPECT_FALSE(Has(post, "\"Range\"")) << post;
  }
  EXPECT_EQ(ranges, (std::set<std::string>{"0-1048575", "1048576-2097151", "2097152-2999999"}));
  EXPECT_TRUE(LinesOf("rangeSlice").empty());
  // The relayed file announced itself once, with the partial file in place.
  EXPECT_EQ(LinesOf("downloadFileInfo").size(), 1u);
  EXPECT_TRUE(fs::exists(downloads / "big.bin.vtx0"));
  EXPECT_TRUE(file->IsAllSlicesCreated());
}

TEST_F(DownloadSliceScheduleTest, FailedRequestIsQueuedAgainWithItsSlice) {
  Start();
  RetryFailures();
  std::string why;
  ASSERT_TRUE(peer->server->SetFaults(R"({"rules":[{"action":"downloadFileInfo","nth":1,"status":500,"body":"busy"}]})",
                                      why))
      << why;
  const auto file = ListFile("r1f", "big.bin", kSize);
  file->SetViaUrl(Url("/relay"));
  RunSchedule(1);
  RunSessions(2);
  RunRelay(std::string(R"([[{"fileId":"r1f","printFileName":"big.bin","fileSize":3000000,"slice":)") + kBigSlices +
           R"(}], "finish"])");
  // The first request's downloadFileInfo fails; the request comes back with
  // its slice, so the file still completes.
  ASSERT_TRUE(ImageIs("r1f", content)) << manager->Image("r1f").size();
  EXPECT_EQ(LinesOf("downloadFileInfo").size(), 2u);
  EXPECT_EQ(LinesOf("getFileSlice").size(), 3u);
  EXPECT_TRUE(Has(manager->WholeJobLog(), "\tSendDownloadFileInfo failed\r\n"));
}

TEST_F(DownloadSliceScheduleTest, FileInfoRecords) {
  Start();
  RetryFailures();
  ListFile("e1", "big.bin", kSize);
  RunSchedule(2);
  RunSessions(2);
  const auto parse = [&](const std::string& text) {
    WJsonDocument record;
    EXPECT_TRUE(ParseBoundedWJson(Utf8ToWide(text), record)) << text;
    return manager->ParseFileInfo(record);
  };
  const std::string smallUrl = peer->server->baseUrl() + "/files/small.bin";
  struct Case {
    const char* name;
    std::string record;
    bool result;
    int filesAdded;
  };
  const std::vector<Case> cases = {
      // A known id: no new file, its slices are queued.
      {"known id", std::string(R"({"fileId":"e1","slice":)") + kBigSlices + "}", true, 0},
      // No id: a fresh one, and the file is found, scheduled and completed.
      {"empty id",
       R"({"downloadUrl":")" + smallUrl +
           R"(","printFileName":"fresh.bin","fileSize":1000,"slice":[{"startOffset":0,"sliceSize":1000}]})",
       true, 1},
      {"path as id", R"({"fileId":"../x","downloadUrl":")" + smallUrl + R"(","printFileName":"x.bin","fileSize":1000})",
       false, 0},
      {"dot id", R"({"fileId":"..","printFileName":"y.bin","fileSize":1000})", false, 0},
      // "encrypt" other than 1: a plain file; no slice list: nothing queued.
      {"no slices", R"({"fileId":"n1","downloadUrl":")" + smallUrl +
                        R"(","printFileName":"n.bin","fileSize":1000,"encrypt":2})",
       true, 1},
  };
  int expectedFiles = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = fileList->GetFileInfoCount();
    EXPECT_EQ(parse(c.record), c.result);
    EXPECT_EQ(fileList->GetFileInfoCount(), before + c.filesAdded);
    expectedFiles += c.filesAdded;
    EXPECT_EQ(manager->GetTotalFileCount(), expectedFiles);
  }
  ASSERT_TRUE(ImageIs("e1", content)) << manager->Image("e1").size();
  std::string freshId;
  for (size_t i = 0; i < fileList->GetFileInfoCount(); ++i) {
    const auto file = fileList->GetFileInfoAt(static_cast<int>(i));
    if (file->GetFileName() == L"fresh.bin") freshId = file->GetUniqueId();
  }
  ASSERT_FALSE(freshId.empty());
  EXPECT_EQ(freshId.size(), 36u) << freshId;
  ASSERT_TRUE(ImageIs(freshId, content.substr(0, 1000)));
  const auto plain = fileList->FindFileInfo("n1");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(boost::dynamic_pointer_cast<CDecryptFileInfo>(plain));
  EXPECT_EQ(boost::dynamic_pointer_cast<CDownloadFileInfo>(plain)->GetFileSliceCount(), 0);
  EXPECT_FALSE(fileList->FindFileInfo("../x"));
  EXPECT_TRUE(Has(manager->WholeJobLog(), "../x\tx.bin\trefused\t\"fileId\" is not one plain name")) << manager->WholeJobLog();
  EXPECT_EQ(static_cast<int>(fileList->GetFileInfoCount()), manager->GetTotalFileCount());
  // The listed file counted when the schedule took it; the added ones here.
  EXPECT_EQ(manager->GetTotalBytes(), static_cast<uint64_t>(kSize) + 2000u);
}

TEST_F(DownloadSliceScheduleTest, ScheduleRules) {
  Start();
  // A listed file's slices are queued by the constructor, in start order.
  const auto listed = ListFile("l1", "big.bin", kSize);
  for (const int64_t start : {2097152LL, 0LL, 1048576LL}) {
    auto slice = boost::make_shared<CDownloadFileSlice>();
    slice->SetTransferStartOffset(start);
    slice->SetTransferEndOffset(start + 1048575);
    listed->AddFileSlice(slice);
  }
  RunSchedule(0);
  EXPECT_EQ(schedule->GetQueuedRequestCount(), 3);

  // Slice sizes: the maximum, cut to the file, rounded up for encryption.
  struct SizeCase {
    int64_t size;
    int type;
    int64_t expected;
  };
  for (const SizeCase& c : std::vector<SizeCase>{{1000001, 0, 1000001}, {1000001, 1, 1000016}, {5000000, 0, 1048576}}) {
    auto file = boost::dynamic_pointer_cast<CTransferFileInfo>(
        CFileInfoList::CreateDownloadFileInfo(c.type, options->fileKey, options->fileIv));
    file->SetFileSize(c.size);
    schedule->GetSliceSize(file);
    EXPECT_EQ(file->GetSliceSize(), c.expected) << c.size << " type " << c.type;
  }

  // Workers take the three requests; the last slice ends at the file's end.
  manager->StopSchedule();
  RunSchedule(1);
  std::vector<std::pair<int64_t, int64_t>> items;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(WaitFor([&] { return manager->GetTransferItemQueue().GetCount() > 0; }));
    const auto item = manager->GetTransferItemQueue().WaitPop();
    items.emplace_back(item->GetStartOffset(), item->GetEndOffset());
  }
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<std::pair<int64_t, int64_t>>{{0, 1048575}, {1048576, 2097151}, {2097152, 2999999}}));

  // A request for an offset the file has no slice at fails the file.
  const auto bare = ListFile("l2", "small.bin", 1000);
  manager->SetErrorStop(true);
  manager->errorReportCallback = [this](TransferErrorInfo& error) {
    boost::lock_guard<boost::mutex> lock(recordLock);
    records.push_back(error);
    error.flag3 = true;
    return true;
  };
  schedule->PushFileItem("l2", 0, 999);
  ASSERT_TRUE(WaitFor([&] {
    boost::lock_guard<boost::mutex> lock(recordLock);
    return !records.empty();
  }));
  {
    boost::lock_guard<boost::mutex> lock(recordLock);
    EXPECT_EQ(records[0].code, 100010);
    EXPECT_EQ(records[0].type, L"Runtime");
    EXPECT_EQ(records[0].step, L"create_fileslice");
  }
  EXPECT_TRUE(WaitFor([&] { return bare->IsTransferPass(); }));
}

TEST_F(DownloadSliceScheduleTest, RecreateAsksTheRelayAgain) {
  Start();
  const auto file = ListFile("r1f", "big.bin", kSize);
  RunSchedule(1);
  RunRelay(R"(["finish"])");
  ASSERT_TRUE(WaitFor([&] { return relay->IsStop() && !relay->IsInWork(); }));
  const size_t pollsBefore = LinesOf("receive_filesliceinfo").size();
  file->SetFirstSchedule(true);
  schedule->PushRecreateRequest("r1f");
  // The stopped relay thread runs again and asks for the file's slices.
  ASSERT_TRUE(WaitFor([&] { return LinesOf("receive_filesliceinfo").size() > pollsBefore; }));
  const auto polls = LinesOf("receive_filesliceinfo");
  EXPECT_TRUE(Has(polls.back(), "r1f")) << polls.back();
  EXPECT_FALSE(file->IsFirstSchedule());
  EXPECT_TRUE(Has(manager->WholeJobLog(), "RecreateFileSlice - r1f\r\n"));
}

}  // namespace
