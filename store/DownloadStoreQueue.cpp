/*
 * Collects changed file and slice records under one lock and writes them in batches on a worker
 * thread. Two counters tie callers to passes: a push raises one, a finished pass sets the other to
 * the count it took, and a drain waits until the second reaches what it saw in the first.
 */
#include "store/DownloadStoreQueue.h"

#include <algorithm>
#include <exception>

#include "store/StoreStatements.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileSlice.h"

CDownloadStoreQueue::CDownloadStoreQueue(FileWriter fileWriter, SliceWriter sliceWriter,
                                         std::chrono::milliseconds gather)
    : fileWriter_(std::move(fileWriter)), sliceWriter_(std::move(sliceWriter)), gather_(gather) {
  thread_ = std::thread([this] { Run(); });
  threadId_ = thread_.get_id();
}

CDownloadStoreQueue::~CDownloadStoreQueue() { Stop(); }

void CDownloadStoreQueue::PushFile(const FilePtr& file) {
  if (!file) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!ended_) {
      // Counted even when the record is already pending, so a later Drain also waits for the pass
      // that covers this repeated push.
      ++pushed_;
      if (std::find(files_.begin(), files_.end(), file) == files_.end()) files_.push_back(file);
      wake_.notify_one();
      return;
    }
  }
  Write({file}, {});
}

void CDownloadStoreQueue::PushSlice(const FilePtr& file, const SlicePtr& slice) {
  if (!file || !slice) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!ended_) {
      ++pushed_;
      const bool pending = std::any_of(slices_.begin(), slices_.end(), [&](const auto& row) { return row.slice == slice; });
      if (!pending) slices_.push_back({file, slice});
      wake_.notify_one();
      return;
    }
  }
  Write({}, {{file, slice}});
}

void CDownloadStoreQueue::Drain() {
  if (std::this_thread::get_id() == threadId_) return;
  std::unique_lock<std::mutex> guard(lock_);
  // With pushed_ at 5 and done_ at 3, the wait ends after a pass that took at least 5; later
  // pushes do not raise the ticket.
  const uint64_t ticket = pushed_;
  ++draining_;
  wake_.notify_one();
  written_.wait(guard, [&] { return done_ >= ticket || ended_; });
  --draining_;
}

void CDownloadStoreQueue::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    wake_.notify_one();
  }
  if (thread_.joinable() && threadId_ != std::this_thread::get_id()) thread_.join();
}

void CDownloadStoreQueue::Run() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    wake_.wait(guard, [&] { return stopping_ || !files_.empty() || !slices_.empty(); });
    if (files_.empty() && slices_.empty()) break;  // stopping, all written
    wake_.wait_for(guard, gather_, [&] { return stopping_ || draining_ > 0; });
    std::vector<FilePtr> files;
    SliceRows slices;
    files.swap(files_);
    slices.swap(slices_);
    // Read under the same lock as the swaps, so it covers exactly the pushes taken so far. A push
    // made during the write goes beyond it and is left for the next pass.
    const uint64_t taken = pushed_;
    guard.unlock();
    Write(files, slices);
    guard.lock();
    done_ = taken;
    written_.notify_all();
  }
  // The lock is held from the empty check to here, so a push is either seen by the loop or finds
  // ended_ set and writes for itself.
  ended_ = true;
  written_.notify_all();
}

void CDownloadStoreQueue::Write(const std::vector<FilePtr>& files, const SliceRows& slices) {
  // A row that could not be written is a row the store lacks, as when the
  // write fails in the store: the next write of the record, or the save of
  // the whole list, brings it up to date. The thread goes on either way.
  try {
    for (const FilePtr& file : files) fileWriter_(file);
    if (!slices.empty()) sliceWriter_(slices);
  } catch (const std::exception& error) {
    WriteStoreErrorLog(std::string("CDownloadStoreQueue: a row write failed: ") + error.what());
  } catch (...) {
    WriteStoreErrorLog("CDownloadStoreQueue: a row write failed");
  }
}
