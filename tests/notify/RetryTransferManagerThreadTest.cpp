// The retry scheduler with a clock of the test's own and a receiver that
// records what it is handed, over a real transfer state store: delays by
// count, the retry limit marked in the store, the order of equal due times,
// replacement, the stored transfers loaded at start, remote restart, stop
// and remove during the wait, and the release while the scheduler waits or
// its loader reads.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/StringConvert.h"
#include "notify/RetryTransferManagerThread.h"
#include "notify/RetryTransferReceiver.h"
#include "service/VelosvcConfig.h"
#include "store/TransferInfoDBManager.h"
#include "tests/common/LogTestSupport.h"
#include "tests/notify/NotifyServiceTest.h"
#include "tests/support/TestSupport.h"
#include "transfer/model/TransferDownloadInfo.h"
#include "transfer/model/TransferInfo.h"
#include "transfer/model/WebpageDownloadTransferInfo.h"

namespace {

using namespace velo::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace pt = boost::posix_time;

const pt::ptime kBase(boost::gregorian::date(2026, 12, 1), pt::hours(10));

// What the scheduler handed over, as it was at that moment.
struct Launch {
  bool upload = false;
  std::string transferId;
  boost::shared_ptr<CTransferBaseInfo> record;
  int32_t count = 0;
  pt::ptime lastTransferTime;
};

class RecordingReceiver : public CRetryTransferReceiver {
 public:
  void PushUpload(const boost::shared_ptr<CTransferBaseInfo>& info) override { Record(true, info); }
  void PushDownload(const boost::shared_ptr<CTransferBaseInfo>& info) override { Record(false, info); }

  std::vector<Launch> Launches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return launches_;
  }
  // Waits until the transfer was handed over; its launch, or an empty one.
  Launch WaitFor(const std::string& transferId) {
    Launch found;
    WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mutex_);
          for (const Launch& launch : launches_)
            if (launch.transferId == transferId) {
              found = launch;
              return true;
            }
          return false;
        },
        20s);
    return found;
  }
  // Runs on the scheduler's thread at each hand-over, before it is recorded.
  std::function<void(const Launch&)> onPush;

  bool Launched(const std::string& transferId) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Launch& launch : launches_)
      if (launch.transferId == transferId) return true;
    return false;
  }

 private:
  void Record(bool upload, const boost::shared_ptr<CTransferBaseInfo>& info) {
    const Launch launch{upload, info->GetTransferId(), info, info->retryTransferCount, info->lastTransferTime};
    // Before the launch shows: a test that sees it sees what onPush did.
    if (onPush) onPush(launch);
    std::lock_guard<std::mutex> lock(mutex_);
    launches_.push_back(launch);
  }

  std::mutex mutex_;
  std::vector<Launch> launches_;
};

// A request of that class that last ran at `last` and was retried `count`
// times.
template <class Info>
boost::shared_ptr<CTransferBaseInfo> Ran(const std::string& id, int32_t count, pt::ptime last) {
  auto info = boost::make_shared<Info>(id);
  info->retryTransferCount = count;
  info->firstTransferTime = last;
  info->lastTransferTime = last;
  return info;
}

boost::shared_ptr<CTransferBaseInfo> Download(const std::string& id, int32_t count, pt::ptime last = kBase) {
  return Ran<CTransferDownloadInfo>(id, count, last);
}

boost::shared_ptr<CTransferBaseInfo> Upload(const std::string& id, int32_t count, pt::ptime last = kBase) {
  return Ran<CTransferInfo>(id, count, last);
}

size_t Count(const std::string& text, const std::string& part) { return CountOf(text, part); }

class RetrySchedulerTest : public NotifyServiceTest {
 protected:
  void SetUp() override {
    NotifyServiceTest::SetUp();
    receiver_->onPush = [this](const Launch& launch) {
      if (launch.transferId.rfind("!marker", 0) != 0) return;
      // The marker's own wake-up is counted before the hand-over ends: the
      // scheduler may take the marker between its insertion and that wake,
      // which then came late and ran one more pass.
      std::unique_lock<std::mutex> lock(markerMutex_);
      EXPECT_TRUE(markerAdded_.wait_for(lock, 20s, [this] { return markerReturned_; })) << launch.transferId;
      linesAtMarker_ = EntryLines();
    };
    SetRetryTransferReceiver(receiver_);
    scheduler_ = CRetryTransferManagerThread::GetInstance();
    ASSERT_TRUE(scheduler_);
    scheduler_->SetClock([this] {
      std::lock_guard<std::mutex> lock(clockMutex_);
      return now_;
    });
  }
  void TearDown() override {
    scheduler_.reset();
    CRetryTransferManagerThread::ReleaseInstance();
    SetRetryTransferReceiver({});
    NotifyServiceTest::TearDown();
  }

  // Moves the test's clock and lets the scheduler look at it.
  void SetNow(pt::ptime now) {
    {
      std::lock_guard<std::mutex> lock(clockMutex_);
      now_ = now;
    }
    scheduler_->WakeScheduler();
  }
  pt::ptime Now() {
    std::lock_guard<std::mutex> lock(clockMutex_);
    return now_;
  }

  // Queues a marker due now and waits until it is handed over and the
  // scheduler waits again: everything due before the clock's time was
  // handed over before it, and nothing that is not due was. Returns the
  // number of the scheduler's "Entry()" lines then (each later wake-up adds
  // one).
  size_t Drain() {
    // Of equal due times the later transferId goes first: the marker's key
    // sorts before every test's own, so a record due at the same moment is
    // handed over before it, not after.
    const std::string marker = "!marker-" + std::to_string(++markers_);
    auto info = boost::make_shared<CTransferDownloadInfo>(marker);
    info->retryTransferCount = -1;
    info->lastTransferTime = Now();
    {
      std::lock_guard<std::mutex> lock(markerMutex_);
      markerReturned_ = false;
    }
    scheduler_->AddRetryTransfer(info);
    {
      std::lock_guard<std::mutex> lock(markerMutex_);
      markerReturned_ = true;
    }
    markerAdded_.notify_all();
    EXPECT_TRUE(receiver_->WaitFor(marker).record) << marker;
    // After the hand-over the loop starts once more and then waits.
    const size_t idle = linesAtMarker_ + 1;
    EXPECT_TRUE(WaitUntil([&] { return EntryLines() == idle; }, 20s)) << EntryLines() << " lines, not " << idle;
    return idle;
  }

  void ExpectStoredUnmarked(const std::string& id, int32_t count) {
    const auto stored = store_->SelectTransferInfo(id);
    ASSERT_TRUE(stored) << id;
    EXPECT_FALSE(stored->isStopRetry) << id;
    EXPECT_EQ(stored->retryTransferCount, count) << id;
  }

  boost::shared_ptr<CTransferBaseInfo> Queued(const std::string& id) {
    return scheduler_->FindRetryTransfer(Utf8ToWide(id));
  }

  std::string DebugLog() const { return ServiceLog("DEBUG"); }
  size_t EntryLines() const { return Count(DebugLog(), "CRetryTransferManagerThread::Entry()\r\n"); }

  boost::shared_ptr<RecordingReceiver> receiver_ = boost::make_shared<RecordingReceiver>();
  boost::shared_ptr<CRetryTransferManagerThread> scheduler_;
  std::mutex clockMutex_;
  pt::ptime now_ = kBase;
  int markers_ = 0;
  std::atomic<size_t> linesAtMarker_{0};
  std::mutex markerMutex_;
  std::condition_variable markerAdded_;
  bool markerReturned_ = true;
};

TEST_F(RetrySchedulerTest, DueTimeFollowsTheRetryCount) {
  const struct {
    int32_t count;
    int32_t delay;  // -1: not queued
  } cases[] = {{-1, 0}, {0, 60}, {10, 60}, {11, 600}, {40, 3600}, {41, -1}};
  for (const auto& c : cases) {
    const std::string id = "count" + std::to_string(c.count);
    const auto info = Download(id, c.count);
    ASSERT_TRUE(store_->ReplaceTransferBaseInfo(info)) << id;
    scheduler_->AddRetryTransfer(info);
  }
  Drain();
  for (const auto& c : cases) {
    const std::string id = "count" + std::to_string(c.count);
    if (c.delay == 0) {
      // Due at once: handed over with its count raised, at the clock's time.
      const Launch launch = receiver_->WaitFor(id);
      ASSERT_TRUE(launch.record) << id;
      EXPECT_FALSE(launch.upload);
      EXPECT_EQ(launch.count, 0);
      EXPECT_EQ(launch.lastTransferTime, kBase);
      EXPECT_FALSE(Queued(id)) << id;
    } else if (c.delay > 0) {
      const auto queued = Queued(id);
      ASSERT_TRUE(queued) << id;
      EXPECT_EQ(queued->nextTransferTime, kBase + pt::seconds(c.delay)) << id;
      EXPECT_FALSE(receiver_->Launched(id)) << id;
    } else {
      // Past the scenario: neither queued nor marked, kept as stored.
      EXPECT_FALSE(Queued(id)) << id;
      ExpectStoredUnmarked(id, 41);
    }
  }
}

TEST_F(RetrySchedulerTest, TheRetryLimitStopsATransferInTheStore) {
  const struct {
    const char* id;
    int32_t max;
    int32_t count;
    bool launched;
  } cases[] = {{"max10-count8", 10, 8, true},   {"max10-count9", 10, 9, false}, {"max10-count12", 10, 12, false},
               {"max1-count0", 1, 0, false},    {"max2-count0", 2, 0, true},    {"max0-count30", 0, 30, true},
               {"max-5-count30", -5, 30, true}};
  for (const auto& c : cases) {
    const auto info = Download(c.id, c.count);
    info->maxRetryTransferCount = c.max;
    ASSERT_TRUE(store_->ReplaceTransferBaseInfo(info)) << c.id;
    scheduler_->AddRetryTransfer(info);
  }
  // Past every due time of these counts.
  SetNow(kBase + pt::hours(2));
  Drain();
  for (const auto& c : cases) {
    const auto stored = store_->SelectTransferInfo(c.id);
    ASSERT_TRUE(stored) << c.id;
    EXPECT_FALSE(Queued(c.id)) << c.id;
    if (c.launched) {
      const Launch launch = receiver_->WaitFor(c.id);
      ASSERT_TRUE(launch.record) << c.id;
      EXPECT_EQ(launch.count, c.count + 1) << c.id;
      EXPECT_FALSE(stored->isStopRetry) << c.id;
    } else {
      EXPECT_FALSE(receiver_->Launched(c.id)) << c.id;
      EXPECT_TRUE(stored->isStopRetry) << c.id;
    }
  }
}

TEST_F(RetrySchedulerTest, EarliestDueFirstAndOfEqualTimesTheLaterTransferId) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, int32_t>> records;  // id, count
    std::vector<std::string> order;
  } cases[] = {
      {"equal times", {{"a", 0}, {"b", 0}, {"c", 5}}, {"c", "b", "a"}},
      {"earlier first", {{"z", 11}, {"a", 0}}, {"a", "z"}},
      // In UTF-16 order U+10000 (a surrogate pair) sorts before U+FFFD.
      {"UTF-16 order", {{"\xF0\x90\x80\x80", 0}, {"\xEF\xBF\xBD", 0}}, {"\xEF\xBF\xBD", "\xF0\x90\x80\x80"}},
  };
  pt::ptime base = kBase;
  for (const auto& c : cases) {
    SetNow(base);
    for (const auto& [id, count] : c.records) scheduler_->AddRetryTransfer(Upload(id, count, base));
    // The scheduler has chosen among all of them before the time passes.
    Drain();
    const size_t before = receiver_->Launches().size();
    SetNow(base + pt::seconds(601));
    ASSERT_TRUE(WaitUntil([&] { return receiver_->Launches().size() == before + c.order.size(); }, 20s)) << c.name;
    const std::vector<Launch> launches = receiver_->Launches();
    for (size_t i = 0; i < c.order.size(); ++i) {
      EXPECT_EQ(launches[before + i].transferId, c.order[i]) << c.name << " #" << i;
      EXPECT_TRUE(launches[before + i].upload) << c.name;
    }
    base += pt::hours(1);
  }
}

TEST_F(RetrySchedulerTest, WebPageTransfersAreNotQueuedButWakeTheScheduler) {
  size_t lines = Drain();
  const boost::shared_ptr<CTransferBaseInfo> pages[] = {
      [] {
        auto info = boost::make_shared<CTransferBaseInfo>("page-upload");
        info->transferInfoType = TRANSFER_INFO_WEBPAGE_UPLOAD;
        return info;
      }(),
      boost::make_shared<CWebpageDownloadTransferInfo>("page-download")};
  for (const auto& page : pages) {
    // Idle: the wake-up writes the loop's first line once more.
    scheduler_->AddRetryTransfer(page);
    EXPECT_TRUE(WaitUntil([&] { return EntryLines() == lines + 1; }, 20s)) << page->transferInfoType;
    lines = EntryLines();
    EXPECT_FALSE(Queued(page->GetTransferId()));
  }
  SetNow(kBase + pt::hours(5));
  Drain();
  EXPECT_FALSE(receiver_->Launched("page-upload"));
  EXPECT_FALSE(receiver_->Launched("page-download"));
}

TEST_F(RetrySchedulerTest, AddingAQueuedTransferAgainReplacesAndReschedulesIt) {
  const auto first = Upload("again", 0);
  scheduler_->AddRetryTransfer(first);
  ASSERT_EQ(Queued("again"), first);
  const auto second = Upload("again", 11, kBase + pt::seconds(30));
  scheduler_->AddRetryTransfer(second);
  ASSERT_EQ(Queued("again"), second);
  EXPECT_EQ(second->nextTransferTime, kBase + pt::seconds(630));

  // The first record's due time passes: nothing is handed over.
  SetNow(kBase + pt::seconds(61));
  Drain();
  EXPECT_FALSE(receiver_->Launched("again"));
  EXPECT_EQ(Queued("again"), second);

  SetNow(kBase + pt::seconds(631));
  const Launch launch = receiver_->WaitFor("again");
  ASSERT_TRUE(launch.record);
  EXPECT_EQ(launch.record, second);
  EXPECT_EQ(launch.count, 12);
  EXPECT_EQ(receiver_->Launches().size(), 2u) << "the marker and the second record";
}

TEST_F(RetrySchedulerTest, AStoredFailedDownloadIsLoadedAndHandedOverWhenDue) {
  auto stored = boost::make_shared<CTransferDownloadInfo>("failed-download");
  stored->InitTransferTimes();  // UTC, as a job's first run writes it
  ASSERT_TRUE(store_->ReplaceTransferBaseInfo(stored));
  const pt::ptime last = store_->SelectTransferInfo("failed-download")->lastTransferTime;
  SetNow(last);

  scheduler_->LoadTransfer();
  ASSERT_TRUE(WaitUntil([&] { return static_cast<bool>(Queued("failed-download")); }, 20s));
  const auto queued = Queued("failed-download");
  EXPECT_EQ(queued->nextTransferTime, last + pt::seconds(60));
  EXPECT_EQ(queued->transferInfoType, TRANSFER_INFO_DOWNLOAD);

  SetNow(last + pt::seconds(59));
  Drain();
  EXPECT_FALSE(receiver_->Launched("failed-download"));

  const pt::ptime launchTime = last + pt::seconds(60) + pt::milliseconds(1);
  SetNow(launchTime);
  const Launch launch = receiver_->WaitFor("failed-download");
  ASSERT_TRUE(launch.record);
  EXPECT_FALSE(launch.upload);
  EXPECT_EQ(launch.record, queued) << "the very record that was queued";
  EXPECT_EQ(launch.count, 1);
  EXPECT_EQ(launch.lastTransferTime, launchTime);
  EXPECT_FALSE(Queued("failed-download"));
}

TEST_F(RetrySchedulerTest, TheLoaderQueuesWhatIsStoredAndNotStopped) {
  ASSERT_TRUE(store_->ReplaceTransferBaseInfo(Upload("load-upload", 2)));
  ASSERT_TRUE(store_->ReplaceTransferBaseInfo(Download("load-download", 0)));
  const auto stopped = Download("load-stopped", 0);
  stopped->isStopRetry = true;
  ASSERT_TRUE(store_->ReplaceTransferBaseInfo(stopped));
  ASSERT_TRUE(store_->ReplaceTransferBaseInfo(Download("load-exhausted", 41)));

  std::mutex seenMutex;
  std::vector<std::string> seen;
  scheduler_->beforeLoadRecord = [&](const std::string& id) {
    std::lock_guard<std::mutex> lock(seenMutex);
    seen.push_back(id);
  };
  scheduler_->LoadTransfer();
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(seenMutex);
        return seen.size() == 4;
      },
      20s));
  ASSERT_TRUE(WaitUntil([&] { return Queued("load-upload") && Queued("load-download"); }, 20s));
  EXPECT_FALSE(Queued("load-stopped"));
  EXPECT_FALSE(Queued("load-exhausted"));
  // The one past the scenario stays stored as it was, and is offered again
  // at every start.
  ExpectStoredUnmarked("load-exhausted", 41);
}

TEST_F(RetrySchedulerTest, RemoveDuringTheWaitDeletesTheStoredStateAndNothingIsLaunched) {
  const struct {
    const char* id;
    bool upload;
  } cases[] = {{"remove-upload", true}, {"remove-download", false}};
  for (const auto& c : cases) {
    const auto info = c.upload ? Upload(c.id, 0) : Download(c.id, 0);
    ASSERT_TRUE(store_->ReplaceTransferBaseInfo(info)) << c.id;
    if (c.upload) {
      ASSERT_TRUE(store_->OpenTransferUploadFileInfoDB(c.id));
      ASSERT_TRUE(store_->OpenTransferUploadFileSliceDB(c.id));
      ASSERT_TRUE(store_->OpenSendRelayFileSliceDB(c.id));
      ASSERT_TRUE(store_->OpenLastFolderDB(c.id));
    } else {
      ASSERT_TRUE(store_->OpenTransferDownloadFileInfoDB(c.id));
      ASSERT_TRUE(store_->OpenTransferDownloadFileSliceDB(c.id));
    }
    const fs::path folder = data_ / "transferInfo" / c.id;
    ASSERT_TRUE(fs::is_directory(folder) && !fs::is_empty(folder)) << c.id;
    scheduler_->AddRetryTransfer(info);
    ASSERT_TRUE(Queued(c.id));

    scheduler_->RemoveRetryTransfer(Utf8ToWide(c.id));
    EXPECT_FALSE(Queued(c.id)) << c.id;
    EXPECT_FALSE(store_->SelectTransferInfo(c.id)) << c.id;
    EXPECT_FALSE(fs::exists(folder)) << c.id;
  }
  SetNow(kBase + pt::hours(1));
  Drain();
  for (const auto& c : cases) EXPECT_FALSE(receiver_->Launched(c.id)) << c.id;

  // A transfer that is not queued keeps its stored state.
  ASSERT_TRUE(store_->ReplaceTransferBaseInfo(Download("not-queued", 41)));
  scheduler_->AddRetryTransfer(store_->SelectTransferInfo("not-queued"));
  scheduler_->RemoveRetryTransfer(L"not-queued");
  EXPECT_TRUE(store_->SelectTransferInfo("not-queued"));
}

TEST_F(RetrySchedulerTest, RestartStoresCountMinusOneAndLaunchesAtOnce) {
  const auto info = Upload("restart", 7);
  info->isStopRetry = true;
  ASSERT_TRUE(store_->ReplaceTransferBaseInfo(info));
  SetNow(kBase + pt::seconds(1));

  EXPECT_FALSE(scheduler_->RestartRetryTransfer("never-stored"));
  ASSERT_TRUE(scheduler_->RestartRetryTransfer("restart"));
  const Launch launch = receiver_->WaitFor("restart");
  ASSERT_TRUE(launch.record);
  EXPECT_TRUE(launch.upload);
  EXPECT_EQ(launch.count, 0);
  EXPECT_TRUE(launch.record->isRetryTransfer);
  EXPECT_FALSE(launch.record->isStopRetry);
  EXPECT_EQ(launch.lastTransferTime, kBase + pt::seconds(1));

  const auto stored = store_->SelectTransferInfo("restart");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->retryTransferCount, -1);
  EXPECT_FALSE(stored->isStopRetry);
  EXPECT_TRUE(stored->isRetryTransfer);
}

TEST_F(RetrySchedulerTest, StopDuringTheWaitMarksTheStoreAndDropsTheTransfer) {
  const auto info = Download("stop-me", 3);
  ASSERT_TRUE(store_->ReplaceTransferBaseInfo(info));
  scheduler_->AddRetryTransfer(info);
  // The scheduler waits for it (the marker passes it by).
  Drain();
  ASSERT_EQ(Queued("stop-me"), info);

  scheduler_->StopRetryTransfer("never-stored");
  scheduler_->StopRetryTransfer("stop-me");
  EXPECT_FALSE(Queued("stop-me"));
  const auto stored = store_->SelectTransferInfo("stop-me");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->retryTransferCount, 999999);
  EXPECT_TRUE(stored->isStopRetry);

  SetNow(kBase + pt::hours(1));
  Drain();
  EXPECT_FALSE(receiver_->Launched("stop-me"));
}

TEST_F(RetrySchedulerTest, ADueTransferWaitsForAReceiver) {
  const size_t lines = Drain();
  SetRetryTransferReceiver({});  // wakes the scheduler once
  ASSERT_TRUE(WaitUntil([&] { return EntryLines() == lines + 1; }, 20s));
  const auto info = Download("no-receiver", -1);
  scheduler_->AddRetryTransfer(info);
  // Due at once, but nobody takes it: it stays queued as it was, also when
  // the scheduler looks again (each look's line comes after the last look's
  // wait).
  ASSERT_TRUE(WaitUntil([&] { return EntryLines() == lines + 2; }, 20s));
  SetNow(kBase + pt::seconds(1));
  ASSERT_TRUE(WaitUntil([&] { return EntryLines() == lines + 3; }, 20s));
  EXPECT_EQ(Queued("no-receiver"), info);
  EXPECT_EQ(info->retryTransferCount, -1);

  SetRetryTransferReceiver(receiver_);
  const Launch launch = receiver_->WaitFor("no-receiver");
  ASSERT_TRUE(launch.record);
  EXPECT_EQ(launch.count, 0);
}

TEST_F(RetrySchedulerTest, ReleaseWhileTheSchedulerWaitsIsPrompt) {
  scheduler_->AddRetryTransfer(Download("far-away", 40));
  Drain();
  ASSERT_TRUE(Queued("far-away"));
  scheduler_.reset();
  EXPECT_TRUE(FinishesWithin([] { CRetryTransferManagerThread::ReleaseInstance(); }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return Count(DebugLog(), "CRetryTransferManagerThread::Entry End\r\n") == 1; }, 10s));
  EXPECT_FALSE(receiver_->Launched("far-away"));
  // The next instance starts with an empty queue.
  const auto next = CRetryTransferManagerThread::GetInstance();
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->FindRetryTransfer(L"far-away"));
}

TEST_F(RetrySchedulerTest, ReleaseWhileTheLoaderReadsEndsTheLoader) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store_->ReplaceTransferBaseInfo(Download("stored" + std::to_string(i), 0)));
  std::mutex mutex;
  std::condition_variable changed;
  int reads = 0;
  const auto scheduler = scheduler_;
  scheduler_->beforeLoadRecord = [&](const std::string&) {
    std::unique_lock<std::mutex> lock(mutex);
    ++reads;
    changed.notify_all();
    // Held in the middle of its reading until the release has begun.
    changed.wait_for(lock, 20s, [&] { return scheduler->IsStopping(); });
  };
  // LoadTransfer only starts the loader.
  EXPECT_TRUE(FinishesWithin([&] { scheduler_->LoadTransfer(); }, 10s));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return reads == 1; }));
  }
  scheduler_.reset();
  std::thread waker([&] {
    WaitUntil([&] { return scheduler->IsStopping(); }, 20s);
    std::lock_guard<std::mutex> lock(mutex);
    changed.notify_all();
  });
  EXPECT_TRUE(FinishesWithin([] { CRetryTransferManagerThread::ReleaseInstance(); }, 10s));
  waker.join();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(reads, 1) << "the loader ends at the stop flag";
}

}  // namespace
