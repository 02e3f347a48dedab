// The file writer on its own, fed the way sessions feed it (blocks queued on
// their slices, one write request per block): how it lengthens a partial
// file, and a request for a file that already left the job.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/shared_array.hpp>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/StringConvert.h"
#include "platform/FileFaults.h"
#include "tests/transfer/download/DownloadJobTest.h"
#include "transfer/download/FileWriteThread.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileSlice.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;

constexpr int64_t kSlice = 65536;
constexpr int64_t kSize = 3 * kSlice + 10;

class FileWriteThreadTest : public DownloadJobTest {
 protected:
  void TearDown() override {
    if (writer) {
      writer->Close();
      writer->Join();
    }
    DownloadJobTest::TearDown();
  }

  // A file "f1" of kSize bytes in three slices, whose partial file holds
  // `partial`; the slices listed in `done` count as written before.
  void MakeFile(const std::string& partial, const std::vector<int>& done) {
    content = RandomText(static_cast<size_t>(kSize), 5);
    WriteFile(downloads / "f.bin.vtx0", partial);
    file = boost::dynamic_pointer_cast<CDownloadFileInfo>(CFileInfoList::CreateDownloadFileInfo(0, nullptr, nullptr));
    file->SetUniqueId("f1");
    file->SetFileName(L"f.bin");
    file->SetNewFileName(L"f.bin");
    file->MakeVelotraFileName(VELOTRA_FILE_SUFFIX);
    file->SetDownloadPath(downloads.wstring());
    file->SetFileSize(kSize);
    file->SetSliceSize(kSlice);
    slices.clear();
    for (int i = 0; i < 3; ++i) {
      auto slice = boost::make_shared<CDownloadFileSlice>();
      slice->SetTransferStartOffset(i * kSlice);
      slice->SetTransferEndOffset(i == 2 ? kSize - 1 : (i + 1) * kSlice - 1);
      for (const int d : done)
        if (d == i) {
          slice->SetTotalTransferBytes(slice->GetTransferEndOffset() - slice->GetTransferStartOffset() + 1);
          slice->SetTransferCompleted(true);
        }
      file->AddFileSlice(slice);
      slices.push_back(slice);
    }
    file->SetAllSlicesCreated(true);
    fileList->AddFileInfo(file);
    ASSERT_TRUE(file->OpenWriteFile(file->GetVelotraFilePath()));
    manager->IncreaseOpenFileCount();
    writer = boost::make_shared<CFileWriteThread>(*manager, options, fileList);
  }

  // Queues the slice's bytes as one block and announces it, as a session
  // does.
  void Receive(int index) {
    const auto& slice = slices[static_cast<size_t>(index)];
    const int64_t start = slice->GetTransferStartOffset();
    const int64_t size = slice->GetTransferEndOffset() - start + 1;
    boost::shared_array<char> data(new char[static_cast<size_t>(size)]);
    std::memcpy(data.get(), content.data() + start, static_cast<size_t>(size));
    slice->AddBuffer(data, size);
    Announce("f1", static_cast<uint64_t>(size));
  }
  void Announce(const std::string& key, uint64_t bytes) {
    manager->AddBufferedBytes(bytes);
    writer->PushRequest(FileWriteRequest{CFileWriteThread::kWrite, key, bytes});
  }

  bool WaitCompleted() {
    return WaitFor([&] { return file->IsTransferCompleted(); }, std::chrono::milliseconds(20000));
  }

  std::string content;
  boost::shared_ptr<CDownloadFileInfo> file;
  std::vector<boost::shared_ptr<CDownloadFileSlice>> slices;
  boost::shared_ptr<CFileWriteThread> writer;
};

// The partial file is lengthened one slice ahead of the slice written into
// it, and only ever lengthened: a partial file taken over from an earlier
// run, already longer, keeps the bytes written then.
TEST_F(FileWriteThreadTest, PartialFileIsLengthenedAheadAndNeverShortened) {
  struct Case {
    const char* name;
    bool earlierRun;           // slices 0 and 2 were written by an earlier run
    std::vector<int> arrive;   // slices received, in this order
  };
  const std::vector<Case> cases = {
      {"fresh file, last slice first", false, {2, 0, 1}},
      {"longer file taken over, middle slice missing", true, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartJob(std::string("writer-") + (c.earlierRun ? "resume" : "fresh"));
    std::string partial;
    if (c.earlierRun) {
      partial = RandomText(static_cast<size_t>(kSize), 5);
      std::fill(partial.begin() + kSlice, partial.begin() + 2 * kSlice, '\0');
    }
    MakeFile(partial, c.earlierRun ? std::vector<int>{0, 2} : std::vector<int>{});
    // Each slice is written before the next arrives (the writer takes the
    // lowest slice holding data first).
    for (const int index : c.arrive) {
      Receive(index);
      ASSERT_TRUE(WaitFor([&] { return slices[static_cast<size_t>(index)]->IsTransferCompleted(); },
                          std::chrono::milliseconds(20000)))
          << index << "\n" << manager->WholeJobLog();
    }
    ASSERT_TRUE(WaitCompleted()) << manager->WholeJobLog();
    EXPECT_TRUE(ReadFile(downloads / "f.bin") == content) << fs::file_size(downloads / "f.bin");
    EXPECT_FALSE(fs::exists(downloads / "f.bin.vtx0"));
    EXPECT_EQ(manager->GetBufferedBytes(), 0u);
    EXPECT_EQ(manager->GetOpenFileCount(), 0);
    TearDown();
    writer.reset();
    manager.reset();
  }
}

// A block announced for a file that left the job is dropped with a log
// line; its bytes leave the memory count and the writer goes on.
TEST_F(FileWriteThreadTest, RequestForAFileThatLeftTheJobIsDropped) {
  StartJob("writer-gone");
  options->debugLog = true;
  MakeFile("", {});
  Announce("gone", 4096);
  for (const int index : {0, 1, 2}) Receive(index);
  ASSERT_TRUE(WaitCompleted()) << manager->WholeJobLog();
  EXPECT_TRUE(ReadFile(downloads / "f.bin") == content);
  EXPECT_EQ(manager->GetBufferedBytes(), 0u);
  EXPECT_TRUE(Has(manager->WholeJobLog(), "FileWriteThread\tgone\tErase FileInfo")) << manager->WholeJobLog();
}

// A session that finds its slice's blocks all taken asks for the rest from
// the bytes the slice counts as written: a block must stay queued until
// its bytes are counted, also while it is being written, or that start
// would miss it and the bytes after it would land where it belongs.
TEST_F(FileWriteThreadTest, ABlockStaysQueuedUntilItsBytesAreCounted) {
  StartJob("writer-counted");
  MakeFile("", {});
  std::mutex lock;
  std::vector<std::pair<size_t, int64_t>> atWrite;  // queued blocks, counted bytes
  velo::platform::ScopedWriteHook hook([&](size_t count) {
    if (count != static_cast<size_t>(kSlice)) return;
    std::lock_guard<std::mutex> guard(lock);
    atWrite.emplace_back(slices[0]->GetBufferCount(), slices[0]->GetTotalTransferBytes());
  });
  Receive(0);
  ASSERT_TRUE(WaitFor([&] { return slices[0]->IsTransferCompleted(); }, std::chrono::milliseconds(20000)))
      << manager->WholeJobLog();
  std::lock_guard<std::mutex> guard(lock);
  ASSERT_EQ(atWrite.size(), 1u);
  EXPECT_EQ(atWrite[0].first, 1u) << "the block left its slice before its bytes were counted";
  EXPECT_EQ(atWrite[0].second, 0);
  EXPECT_EQ(slices[0]->GetBufferCount(), 0u);
  EXPECT_EQ(slices[0]->GetTotalTransferBytes(), kSlice);
}

// A slice whose listing carries its MD5 or SHA-1 is checked against the
// digest taken while its blocks were written, not read back from the
// partial file: with the partial file's name gone (the writer still holds
// its descriptor) every slice still passes its check.
TEST_F(FileWriteThreadTest, SliceDigestsAreTakenAsTheBlocksAreWritten) {
  StartJob("writer-digests");
  MakeFile("", {});
  const char* kinds[] = {"md5", "sha1", "md5"};
  for (size_t i = 0; i < slices.size(); ++i) {
    const int64_t start = slices[i]->GetTransferStartOffset();
    const int64_t size = slices[i]->GetTransferEndOffset() - start + 1;
    CRunningDigest digest(std::string(kinds[i]) == "md5" ? CRunningDigest::Kind::kMd5 : CRunningDigest::Kind::kSha1);
    digest.Update(content.data() + start, static_cast<size_t>(size));
    slices[i]->SetIntegrityType(Utf8ToWide(kinds[i]));
    slices[i]->SetIntegrityValue(digest.Finish());
  }
  fs::remove(downloads / "f.bin.vtx0");
  for (int i = 0; i < 3; ++i) {
    // Two blocks per slice, as a session hands over a slice in pieces.
    const auto& slice = slices[static_cast<size_t>(i)];
    const int64_t start = slice->GetTransferStartOffset();
    const int64_t size = slice->GetTransferEndOffset() - start + 1;
    const int64_t half = size / 2;
    for (const auto& [from, count] : {std::pair{start, half}, std::pair{start + half, size - half}}) {
      boost::shared_array<char> data(new char[static_cast<size_t>(count)]);
      std::memcpy(data.get(), content.data() + from, static_cast<size_t>(count));
      slice->AddBuffer(data, count);
      Announce("f1", static_cast<uint64_t>(count));
    }
  }
  for (size_t i = 0; i < slices.size(); ++i)
    EXPECT_TRUE(WaitFor([&] { return slices[i]->IsTransferCompleted(); }, std::chrono::milliseconds(20000)))
        << "slice " << i << "\n" << manager->WholeJobLog();
  EXPECT_EQ(manager->WholeJobLog().find("Integrity Failed"), std::string::npos) << manager->WholeJobLog();
}

// Blocks of one slice whose requests wait one behind the other are written
// with one call, at most kMostBlocksPerWrite of them, and each request goes
// with one block: a request of another file between them ends the run, and
// a failed run is written again with every request still matched to a
// block. The writer is held at its first write while the rest is queued.
TEST_F(FileWriteThreadTest, AdjacentBlocksOfASliceAreWrittenTogether) {
  struct Case {
    const char* name;
    int failedWrite;  // the nth write fails (0: none)
  };
  const std::vector<Case> cases = {{"every write succeeds", 0}, {"the first run of blocks fails", 2}};
  constexpr size_t kMost = CFileWriteThread::kMostBlocksPerWrite;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartJob(std::string("writer-runs-") + std::to_string(c.failedWrite));
    // Only the partial file writes through the file layer.
    options->basicLog = false;
    // The owner has a failed write written again.
    manager->SetErrorStop(true);
    manager->errorReportCallback = [](TransferErrorInfo&) { return true; };
    MakeFile("", {});
    std::mutex lock;
    std::vector<size_t> writes;  // the byte count of each write, in order
    bool held = true;
    std::condition_variable released;
    velo::platform::ScopedWriteHook hook([&](size_t count) {
      std::unique_lock<std::mutex> guard(lock);
      writes.push_back(count);
      released.wait_for(guard, std::chrono::seconds(20), [&] { return !held; });
    });
    std::optional<velo::platform::ScopedFileFault> fault;
    if (c.failedWrite > 0) fault.emplace(velo::platform::FileStep::kWrite, c.failedWrite);
    // Slice 0 whole; slice 1 in kMost + 2 blocks; slice 2 in three blocks
    // with a request for a file that left the job after its first.
    const auto queueBlocks = [&](int index, int pieces, bool strangerAfterFirst) {
      const auto& slice = slices[static_cast<size_t>(index)];
      const int64_t start = slice->GetTransferStartOffset();
      const int64_t size = slice->GetTransferEndOffset() - start + 1;
      std::vector<size_t> sizes;
      for (int i = 0; i < pieces; ++i) {
        const int64_t from = start + size * i / pieces;
        const int64_t count = start + size * (i + 1) / pieces - from;
        boost::shared_array<char> data(new char[static_cast<size_t>(count)]);
        std::memcpy(data.get(), content.data() + from, static_cast<size_t>(count));
        slice->AddBuffer(data, count);
        Announce("f1", 0);
        if (strangerAfterFirst && i == 0) Announce("gone", 4096);
        sizes.push_back(static_cast<size_t>(count));
      }
      return sizes;
    };
    queueBlocks(0, 1, false);
    ASSERT_TRUE(WaitFor(
        [&] {
          std::lock_guard<std::mutex> guard(lock);
          return !writes.empty();
        },
        std::chrono::milliseconds(20000)));
    const std::vector<size_t> middle = queueBlocks(1, static_cast<int>(kMost) + 2, false);
    const std::vector<size_t> last = queueBlocks(2, 3, true);
    {
      std::lock_guard<std::mutex> guard(lock);
      held = false;
    }
    released.notify_all();
    ASSERT_TRUE(WaitCompleted()) << manager->WholeJobLog();

    const auto sum = [](const std::vector<size_t>& sizes, size_t from, size_t to) {
      size_t total = 0;
      for (size_t i = from; i < to; ++i) total += sizes[i];
      return total;
    };
    std::vector<size_t> expected = {static_cast<size_t>(kSlice), sum(middle, 0, kMost)};
    if (c.failedWrite == 0) {
      expected.push_back(sum(middle, kMost, middle.size()));
      expected.push_back(last[0]);
      expected.push_back(last[1] + last[2]);
    } else {
      // The failed run comes round again whole. Its first request went to
      // the back of the queue, so the stranger no longer parts slice 2's
      // requests: the run of slice 1's last blocks ends at the slice, and
      // slice 2 goes in one write.
      expected.push_back(sum(middle, 0, kMost));
      expected.push_back(sum(middle, kMost, middle.size()));
      expected.push_back(last[0] + last[1] + last[2]);
    }
    {
      std::lock_guard<std::mutex> guard(lock);
      EXPECT_EQ(writes, expected);
    }
    EXPECT_TRUE(ReadFile(downloads / "f.bin") == content);
    EXPECT_EQ(manager->GetBufferedBytes(), 0u);
    for (const auto& slice : slices) EXPECT_EQ(slice->GetBufferCount(), 0u);
    fault.reset();
    TearDown();
    writer.reset();
    manager.reset();
  }
}

}  // namespace
