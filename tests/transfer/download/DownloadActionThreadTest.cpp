// The slice notices of a download job against the fake transfer server: one
// downloadFileSliceCompleted per written slice with its fields, failures
// only logged, the manager's pool started only when the job asks for it,
// and every worker ending on close.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <string>
#include <vector>

#include "common/StringConvert.h"
#include "tests/transfer/download/DownloadJobTest.h"
#include "transfer/download/DownloadActionThread.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileSlice.h"

namespace {

using namespace velo::test;

// Start has to run first in each test, since it makes the server, options and manager that the
// helpers and pools use.
class DownloadActionThreadTest : public DownloadJobTest {
 protected:
  // The extra values are set after StartJob, which replaces options. Only a pre-signed file's
  // notice carries relay-7, while _job=j closes the field list of both kinds.
  void Start() {
    StartJob("actions");
    options->relayTransferId = "relay-7";
    options->postDataMap[L"_job"] = L"j";
  }

  // No file is served or written for the record: it only supplies what a notice reports. The
  // presigned flag decides whether the notice also names the relay transfer and the file id.
  boost::shared_ptr<CDownloadFileInfo> MakeFile(const std::string& id, int64_t size, bool presigned) {
    auto file = boost::dynamic_pointer_cast<CDownloadFileInfo>(CFileInfoList::CreateDownloadFileInfo(0, nullptr, nullptr));
    file->SetUniqueId(id);
    file->SetUrl(Utf8ToWide(peer->server->baseUrl() + "/files/" + id + ".bin"));
    file->SetFileName(Utf8ToWide(id) + L".bin");
    file->SetFilePath(downloads.wstring() + L"/" + Utf8ToWide(id) + L".bin");
    file->SetFileSize(size);
    file->SetUsePresignedUrl(presigned);
    return file;
  }
  // Both offsets are inclusive, so 1048576 to 2097151 is a slice of 1 MiB.
  static boost::shared_ptr<CFileSlice> Slice(int64_t start, int64_t end) {
    auto slice = boost::make_shared<CDownloadFileSlice>();
    slice->SetTransferStartOffset(start);
    slice->SetTransferEndOffset(end);
    return slice;
  }
  // Returns at count or more, so a surplus notice goes unseen here; a test that needs the exact
  // number compares it after the workers are joined.
  bool WaitNotices(size_t count) {
    return WaitFor([&] { return LinesOf("downloadFileSliceCompleted").size() >= count; });
  }
};

TEST_F(DownloadActionThreadTest, OneNoticePerSliceWithItsFields) {
  Start();
  // 6 GiB, and the slice below starts at 4294967296, which is 2 to the 32nd: a size or offset cut
  // to 32 bits would show up as another number in the notice.
  const int64_t big = 6LL * 1024 * 1024 * 1024;
  const auto plain = MakeFile("p1", big, false);
  const auto presigned = MakeFile("s1", 2097152, true);
  auto pool = boost::make_shared<CDownloadActionThread>(options, *manager);
  pool->Run(3);
  ASSERT_EQ(pool->GetThreadCount(), 3);
  pool->PushActionInfo(plain, Slice(4294967296LL, big - 1));
  pool->PushActionInfo(presigned, Slice(1048576, 2097151));
  ASSERT_TRUE(WaitNotices(2));
  pool->Close(3);
  ASSERT_TRUE(FinishesWithin([&] { pool->JoinThreads(); }, std::chrono::seconds(10)));

  // With three workers the two notices can arrive in either order, so the lines are told apart by
  // file name instead of position.
  std::string plainLine, presignedLine;
  for (const auto& line : LinesOf("downloadFileSliceCompleted"))
    (LoggedFieldValue(line, "_fileName") == "p1.bin" ? plainLine : presignedLine) = line;
  ASSERT_FALSE(plainLine.empty());
  ASSERT_FALSE(presignedLine.empty());
  EXPECT_EQ(LoggedFieldNames(plainLine),
            (std::vector<std::string>{"_action", "_fileName", "_fileSize", "_filePath", "_transferId", "_start_offset",
                                      "_end_offset", "_job"}));
  EXPECT_EQ(LoggedFieldValue(plainLine, "_fileSize"), std::to_string(big));
  EXPECT_EQ(LoggedFieldValue(plainLine, "_transferId"), "actions");
  EXPECT_EQ(LoggedFieldValue(plainLine, "_start_offset"), "4294967296");
  EXPECT_EQ(LoggedFieldValue(plainLine, "_end_offset"), std::to_string(big - 1));
  EXPECT_EQ(LoggedFieldNames(presignedLine),
            (std::vector<std::string>{"_action", "_fileName", "_fileSize", "_filePath", "_transferId", "_start_offset",
                                      "_end_offset", "_relayTransferId", "_fileId", "_job"}));
  EXPECT_EQ(LoggedFieldValue(presignedLine, "_relayTransferId"), "relay-7");
  EXPECT_EQ(LoggedFieldValue(presignedLine, "_fileId"), "s1");
  EXPECT_EQ(LoggedFieldValue(presignedLine, "_start_offset"), "1048576");
  EXPECT_TRUE(Has(manager->WholeJobLog(), "SendDownloadFileSliceCompleted\t" + peer->server->baseUrl() +
                                              "/files/s1.bin\ts1.bin\t1048576\t2097151\r\n"));
}

TEST_F(DownloadActionThreadTest, FailedNoticesAreOnlyLogged) {
  Start();
  std::string why;
  ASSERT_TRUE(peer->server->SetFaults(R"({"rules":[
      {"action":"downloadFileSliceCompleted","nth":1,"status":204,"body":""},
      {"action":"downloadFileSliceCompleted","nth":2,"status":404,"body":"gone"},
      {"action":"downloadFileSliceCompleted","nth":3,"status":301,"body":"moved"}]})",
                                      why))
      << why;
  const auto file = MakeFile("f1", 3145728, false);
  auto pool = boost::make_shared<CDownloadActionThread>(options, *manager);
  // One worker sends the notices one after another, so the rules for the first, second and third
  // request meet the slices in the order they are pushed.
  pool->Run(1);
  for (int i = 0; i < 3; ++i) pool->PushActionInfo(file, Slice(i * 1048576LL, i * 1048576LL + 1048575));
  // Close may come while notices are still queued; the count of three below holds only if the
  // worker sends those before it ends.
  pool->Close(1);
  ASSERT_TRUE(FinishesWithin([&] { pool->JoinThreads(); }, std::chrono::seconds(10)));
  EXPECT_EQ(LinesOf("downloadFileSliceCompleted").size(), 3u) << "no notice is sent twice";
  // A 404 and a 301 each leave their status in the log, while the 204 counts as success despite
  // its empty body.
  const std::string log = manager->WholeJobLog();
  EXPECT_TRUE(Has(log, " HttpStatusCode : 404Http error")) << log;
  EXPECT_TRUE(Has(log, " HttpStatusCode : 301Http error")) << log;
  EXPECT_FALSE(Has(log, " HttpStatusCode : 204")) << log;
}

TEST_F(DownloadActionThreadTest, ClosingEndsEveryWaitingWorker) {
  Start();
  auto pool = boost::make_shared<CDownloadActionThread>(options, *manager);
  // Nothing is pushed, so the workers have only the close to end on.
  pool->Run(3);
  ASSERT_EQ(pool->GetThreadCount(), 3);
  pool->Close(3);
  EXPECT_TRUE(FinishesWithin([&] { pool->JoinThreads(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(LinesOf("downloadFileSliceCompleted").empty());
}

TEST_F(DownloadActionThreadTest, ManagerStartsThePoolOnlyWhenTheJobAsks) {
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "asked" : "not asked");
    Start();
    options->isDownloadFileSliceCompleted = asked;
    ASSERT_TRUE(manager->RunDownloadActionThread(2));
    const auto file = MakeFile("f1", 1048576, false);
    // Posted in both passes: without a pool the call sends nothing, and RunDownloadActionThread
    // has still returned true.
    manager->PostSliceCompletedAction(file, Slice(0, 1048575));
    if (asked) {
      ASSERT_TRUE(WaitNotices(1));
    }
    manager->StopTransferThreads();
    ASSERT_TRUE(FinishesWithin([&] { manager->JoinDownloadActionThread(); }, std::chrono::seconds(10)));
    EXPECT_EQ(LinesOf("downloadFileSliceCompleted").size(), asked ? 1u : 0u);
    // Run by hand so this pass's schedule is stopped before Start builds the next one. The reset
    // then makes the call that googletest adds at the end skip the manager.
    TearDown();
    manager.reset();
  }
}

}  // namespace
