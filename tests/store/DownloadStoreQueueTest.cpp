// The background writer of a download's file and slice rows: what Drain
// waits for, what is written once though pushed again, what is written
// after Stop, and rows pushed by several threads at once into a real
// transfer state store, each stored and its complete slices sealed.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/StringConvert.h"
#include "store/DownloadStoreQueue.h"
#include "tests/store/StoreTestSupport.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileSlice.h"

namespace {

namespace fs = std::filesystem;
using velo::test::Sqlite3;

boost::shared_ptr<CDownloadFileSlice> Slice(int64_t start, int64_t size, bool done) {
  boost::shared_ptr<CDownloadFileSlice> slice(new CDownloadFileSlice);
  slice->SetTransferStartOffset(start);
  slice->SetTransferEndOffset(start + size - 1);
  slice->SetTotalTransferBytes(done ? size : size / 2);
  slice->SetTransferBytes(done ? size : size / 2);
  slice->SetTransferCompleted(done);
  return slice;
}

boost::shared_ptr<CDownloadFileInfo> File(const fs::path& folder, const std::string& uniqueId) {
  boost::shared_ptr<CDownloadFileInfo> file(new CDownloadFileInfo);
  file->SetUniqueId(uniqueId);
  file->SetRowId(uniqueId);
  file->SetFileName(Utf8ToWide(uniqueId + ".bin"));
  file->SetNewFileName(Utf8ToWide(uniqueId + ".bin"));
  file->SetDownloadPath(Utf8ToWide(folder.string()));
  file->SetVelotraFileName(Utf8ToWide(uniqueId + ".bin.vtx0"));
  return file;
}

// What the writers were handed, pass by pass.
struct Passes {
  std::mutex lock;
  std::vector<std::string> lines;
  void Add(std::string line) {
    std::lock_guard<std::mutex> guard(lock);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(lock);
    return lines;
  }
};

TEST(DownloadStoreQueueTest, DrainWaitsForWhatWasPushedBeforeItAndARecordPushedAgainIsWrittenOnce) {
  const fs::path folder = "/nowhere";
  const auto a = File(folder, "a");
  const auto b = File(folder, "b");
  const auto first = Slice(0, 100, true);
  const auto second = Slice(100, 100, false);
  Passes passes;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::promise<void> entered;
  std::atomic<bool> held{true};
  CDownloadStoreQueue queue(
      [&](const CDownloadStoreQueue::FilePtr& file) {
        passes.Add("file " + file->GetUniqueId());
        // The first pass stays in its writer until the test lets it go.
        if (held.exchange(false)) {
          entered.set_value();
          opened.wait();
        }
      },
      [&](const CDownloadStoreQueue::SliceRows& rows) {
        std::string line = "slices";
        for (const auto& row : rows)
          line += " " + row.file->GetUniqueId() + "@" + std::to_string(row.slice->GetTransferStartOffset());
        passes.Add(line);
      });

  queue.PushFile(a);
  entered.get_future().wait();
  // Pushed while the first pass writes: the next pass, each record once.
  queue.PushFile(b);
  queue.PushSlice(a, first);
  queue.PushFile(b);
  queue.PushSlice(a, second);
  queue.PushSlice(a, first);
  queue.PushFile(a);
  auto drained = std::async(std::launch::async, [&] { queue.Drain(); });
  EXPECT_EQ(drained.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "Drain returned while a row pushed before it was still unwritten";
  gate.set_value();
  ASSERT_EQ(drained.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(passes.Take(), (std::vector<std::string>{"file a", "file b", "file a", "slices a@0 a@100"}));

  // With nothing pushed, Drain returns at once; after Stop a push is
  // written on the pushing thread before the push returns.
  queue.Drain();
  queue.Stop();
  const auto self = std::this_thread::get_id();
  std::thread::id writtenOn;
  CDownloadStoreQueue stopped([&](const CDownloadStoreQueue::FilePtr&) { writtenOn = std::this_thread::get_id(); },
                              [&](const CDownloadStoreQueue::SliceRows&) {});
  stopped.Stop();
  stopped.PushFile(a);
  EXPECT_EQ(writtenOn, self);
  stopped.Drain();
}

// Rows pushed one after another wait for one pass, which a Drain, and
// likewise a Stop, starts at once: with a gathering time far beyond the
// test's bounds, neither returns unless it cuts the wait short.
TEST(DownloadStoreQueueTest, RowsPushedTogetherShareOnePassThatDrainAndStopStartAtOnce) {
  const fs::path folder = "/nowhere";
  const auto a = File(folder, "a");
  const auto b = File(folder, "b");
  Passes passes;
  const auto fileWriter = [&](const CDownloadStoreQueue::FilePtr& file) { passes.Add("file " + file->GetUniqueId()); };
  const auto sliceWriter = [&](const CDownloadStoreQueue::SliceRows& rows) {
    std::string line = "slices";
    for (const auto& row : rows)
      line += " " + row.file->GetUniqueId() + "@" + std::to_string(row.slice->GetTransferStartOffset());
    passes.Add(line);
  };
  const std::chrono::hours never(1);
  for (const bool byStop : {false, true}) {
    SCOPED_TRACE(byStop ? "Stop" : "Drain");
    CDownloadStoreQueue queue(fileWriter, sliceWriter, never);
    for (int s = 0; s < 4; ++s) {
      queue.PushFile(a);
      queue.PushSlice(a, Slice(s * 100, 100, true));
    }
    queue.PushFile(b);
    auto ended = std::async(std::launch::async, [&] { byStop ? queue.Stop() : queue.Drain(); });
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(passes.Take(), (std::vector<std::string>{"file a", "file b", "slices a@0 a@100 a@200 a@300"}));
    queue.Stop();
    passes.lines.clear();
  }
}

class DownloadStoreQueueStoreTest : public velo::test::StoreTest {};

// Four threads stand for the file writers of four files, a fifth drains
// meanwhile as the job's other threads do; each file's slices and its row
// reach the store, and the complete slices are sealed once stored.
TEST_F(DownloadStoreQueueStoreTest, RowsPushedByManyThreadsAreAllStoredAndTheCompleteSlicesSealed) {
  constexpr int kFiles = 4;
  constexpr int kSlices = 64;
  const fs::path folder = veloRoot_.path() / "down";
  fs::create_directories(folder);
  const auto store = NewStore();
  ASSERT_TRUE(store->OpenTransferDownloadFileInfoDB("T"));
  ASSERT_TRUE(store->OpenTransferDownloadFileSliceDB("T"));

  std::vector<boost::shared_ptr<CDownloadFileInfo>> files;
  for (int f = 0; f < kFiles; ++f) {
    files.push_back(File(folder, "file" + std::to_string(f)));
    for (int s = 0; s < kSlices; ++s) files.back()->AddFileSlice(Slice(s * 1000, 1000, s % 4 != 3));
  }
  {
    CDownloadStoreQueue queue(
        [&](const CDownloadStoreQueue::FilePtr& file) { store->UpsertTransferDownloadFileInfo("T", "run", file); },
        [&](const CDownloadStoreQueue::SliceRows& rows) { store->UpsertTransferDownloadFileSliceBatch("T", rows); });
    std::atomic<bool> pushing{true};
    std::thread drainer([&] {
      while (pushing) {
        queue.Drain();
        std::this_thread::yield();
      }
    });
    std::vector<std::thread> writers;
    for (int f = 0; f < kFiles; ++f)
      writers.emplace_back([&, f] {
        const auto& file = files[f];
        for (int s = 0; s < kSlices; ++s) {
          queue.PushFile(file);
          queue.PushSlice(file, boost::dynamic_pointer_cast<CDownloadFileSlice>(file->GetFileSliceAt(s)));
        }
      });
    for (auto& writer : writers) writer.join();
    pushing = false;
    drainer.join();
    queue.Drain();
    for (const auto& file : files)
      for (int s = 0; s < kSlices; ++s) EXPECT_EQ(file->GetFileSliceAt(s)->isSealed, s % 4 != 3) << s;
  }
  const fs::path slices = root_ / "transferInfo" / "T" / "transferDownloadFileSlice";
  EXPECT_EQ(Sqlite3(slices, "SELECT COUNT(*), SUM(isTransferCompleted) FROM transferDownloadFileSlice_table"),
            std::to_string(kFiles * kSlices) + "|" + std::to_string(kFiles * kSlices * 3 / 4));
  EXPECT_EQ(Sqlite3(root_ / "transferInfo" / "T" / "transferDownloadFileInfo",
                    "SELECT COUNT(*) FROM transferDownloadFileInfo_table"),
            std::to_string(kFiles));
}

}  // namespace
