// Whole download jobs whose partial-file writes fail on purpose, through the
// platform layer's file-fault seam: the n-th write the job makes fails, and
// the owner has the block written again or ends the job, which a new job
// then resumes from the slices it stored. What arrives in the end is
// byte-identical to what the server serves.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "platform/FileFaults.h"
#include "tests/support/TestSupport.h"
#include "tests/transfer/download/WholeDownloadJobTest.h"
#include "transfer/model/FileRecordKeys.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferFileInfo.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;
using velo::platform::FileStep;

class WriteFaultDownloadJobTest : public WholeDownloadJobTest {
 protected:
  void SetUp() override {
    WholeDownloadJobTest::SetUp();
    // Only the partial files write through the file layer: no job log.
    options->basicLog = false;
    // A slice's bytes reach the file in one write per receive block: small
    // slices give the files below some tens of writes.
    options->dss = 64 * 1024;
  }

  // One slice as the state store keeps it: its record keys and values.
  using SliceRecord = std::map<std::string, std::string>;

  // The file's slices as the store would keep them when the job ends.
  std::map<int64_t, SliceRecord> StoredSlices() const {
    std::map<int64_t, SliceRecord> stored;
    const auto file = boost::dynamic_pointer_cast<CTransferFileInfo>(fileList->GetFileInfoAt(0));
    file->WithFileSlicesLocked([&](const auto& slices) {
      for (const auto& [start, slice] : slices)
        stored[start] = {{KEY_TRANSFER_START_OFFSET, std::to_string(slice->GetTransferStartOffset())},
                         {KEY_TRANSFER_END_OFFSET, std::to_string(slice->GetTransferEndOffset())},
                         {KEY_TOTAL_TRANSFER_BYTES, std::to_string(slice->GetTotalTransferBytes())},
                         {KEY_SLICE_TRANSFER_BYTES, std::to_string(slice->GetTransferBytes())},
                         {KEY_SLICE_IS_TRANSFER_COMPLETED, slice->IsTransferCompleted() ? "1" : "0"}};
    });
    return stored;
  }

  // The next job resumes the file from the stored slices.
  void ResumeFrom(const std::map<int64_t, SliceRecord>& stored) {
    manager->SetDuplicateFileCallback(
        [](boost::shared_ptr<CFileInfoList>, CTransferManagerBaseThread::FileInfoPtr, int& resume, int&) {
          resume = 1;
          return true;
        });
    manager->SetSaveFileCallback([stored](CTransferManagerBaseThread::FileInfoPtr, uint64_t start) {
      const auto it = stored.find(static_cast<int64_t>(start));
      if (it == stored.end()) return CTransferManagerBaseThread::SlicePtr();
      auto slice = boost::make_shared<CDownloadFileSlice>();
      for (const auto& [key, value] : it->second) slice->SetValue(key.c_str(), value);
      return CTransferManagerBaseThread::SlicePtr(slice);
    });
  }

  // Runs the job until it ends, within a bound: a job that never ends is
  // stopped, with what its file's slices hold, and the test fails.
  void RunJobWithinBound() {
    ASSERT_TRUE(manager->Start(false, true));
    const bool ended = WaitUntil([&] { return Saw("end"); }, std::chrono::seconds(120));
    std::string state;
    if (!ended) {
      state = SliceState();
      manager->Stop(false);
    }
    manager->Join();
    ASSERT_TRUE(ended) << "the job never ended; its slices: " << state;
  }

  std::string SliceState() const {
    std::string text = "buffered " + std::to_string(manager->GetBufferedBytes()) + ", open files " +
                       std::to_string(manager->GetOpenFileCount()) + "\n";
    const auto file = boost::dynamic_pointer_cast<CTransferFileInfo>(fileList->GetFileInfoAt(0));
    if (!file) return text + "no file";
    file->WithFileSlicesLocked([&](const auto& slices) {
      for (const auto& [start, slice] : slices)
        text += std::to_string(start) + ": total " + std::to_string(slice->GetTotalTransferBytes()) + " of " +
                std::to_string(slice->GetTransferEndOffset() - slice->GetTransferStartOffset() + 1) +
                (slice->IsTransferCompleted() ? " completed" : "") + "\n";
    });
    return text;
  }

  void ClearRecords() {
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
    errors.clear();
  }
};

// The first write, one soon after and one deep into the file fail in turn.
// The writer reports each as the file's Write error; the owner lets the job
// go on, the block is written again when its request comes round, and the
// file completes identical with no partial file left.
TEST_F(WriteFaultDownloadJobTest, AFailedNthWriteIsWrittenAgainAndTheFileArrivesIdentical) {
  const std::string content = Serve("seam.bin", 3000000 + 12345, 81);
  for (const int nth : {1, 2, 7, 40}) {
    SCOPED_TRACE("failed write " + std::to_string(nth));
    ClearRecords();
    fs::remove(downloads / "seam.bin");
    // Each job takes its files from a queue of its own (a job ends its queue).
    queue = boost::make_shared<CAdditionFileInfoQueue>();
    AddPlain("/files/seam.bin", content.size(), "seam.bin");
    Job(false);
    {
      velo::platform::ScopedFileFault fault(FileStep::kWrite, nth);
      RunJobWithinBound();
      ASSERT_GE(velo::platform::FileStepCount(FileStep::kWrite), nth) << "the fault was never reached";
    }
    EXPECT_TRUE(Saw("complete")) << JobLog();
    const auto seen = Errors();
    ASSERT_EQ(seen.size(), 1u) << JobLog();
    EXPECT_EQ(seen[0].type, L"FileAccess");
    EXPECT_EQ(seen[0].code, 20004);
    EXPECT_EQ(fs::file_size(downloads / "seam.bin"), content.size());
    EXPECT_TRUE(ReadFile(downloads / "seam.bin") == content);
    EXPECT_TRUE(NoPartialFiles());
    EXPECT_EQ(manager->GetOpenFileCount(), 0);
    EXPECT_EQ(manager->GetBufferedBytes(), 0u);
  }
}

// The owner ends the job at the failed write: the job fails with the Write
// record and keeps the partial file; a new job resumes from the slices the
// first stored and the file ends identical.
TEST_F(WriteFaultDownloadJobTest, AJobEndedAtAFailedWriteIsResumedIdentical) {
  const std::string content = Serve("resumed.bin", 4000000 + 777, 82);
  options->dsc = 2;
  AddPlain("/files/resumed.bin", content.size(), "resumed.bin");
  Job(false);
  StopOnError();
  {
    velo::platform::ScopedFileFault fault(FileStep::kWrite, 60);
    RunJobWithinBound();
    ASSERT_GE(velo::platform::FileStepCount(FileStep::kWrite), 60) << "the fault was never reached";
  }
  EXPECT_TRUE(Saw("error")) << JobLog();
  ASSERT_FALSE(Errors().empty()) << JobLog();
  EXPECT_EQ(Errors().front().type, L"FileAccess");
  EXPECT_EQ(Errors().front().code, 20004);
  ASSERT_TRUE(fs::exists(downloads / "resumed.bin.vtx0"));
  const auto stored = StoredSlices();
  uint64_t written = 0;
  for (const auto& [start, record] : stored) written += std::stoull(record.at(KEY_SLICE_TRANSFER_BYTES));
  EXPECT_GT(written, 0u) << "nothing was kept to resume from";
  EXPECT_LT(written, content.size());

  ClearRecords();
  queue = boost::make_shared<CAdditionFileInfoQueue>();
  AddPlain("/files/resumed.bin", content.size(), "resumed.bin");
  Job(false);
  ResumeFrom(stored);
  RunJobWithinBound();

  EXPECT_TRUE(Saw("complete")) << JobLog();
  EXPECT_TRUE(Errors().empty());
  EXPECT_EQ(fs::file_size(downloads / "resumed.bin"), content.size());
  EXPECT_TRUE(ReadFile(downloads / "resumed.bin") == content);
  EXPECT_TRUE(NoPartialFiles());
}

}  // namespace
