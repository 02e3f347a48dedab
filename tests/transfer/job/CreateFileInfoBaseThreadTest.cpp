// The file-list thread base: its flags, a second run, and the final stop.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <string>

#include "common/PropertyDataBase.h"
#include "tests/transfer/job/JobTestManager.h"
#include "transfer/job/CreateFileInfoBaseThread.h"

namespace {

// Runs small bodies on the file-list thread base and checks what a run does to the stop flag, that
// a joined thread cannot be started again, and when the hold for the schedule lets go. Run starts
// the body on another thread, so the bodies leave what they saw in atomics that the tests poll. A
// body stores its finding before it raises the count or end mark being polled, so a test that sees
// the mark also reads the finding of that run.
class CountingThread : public CCreateFileInfoBaseThread {
 public:
  CountingThread() : CCreateFileInfoBaseThread(static_cast<CJobContext*>(nullptr), boost::make_shared<CPropertyDataBase>()) {}
  // Joins here because the body writes this class's members, which are already gone when the base
  // destructor runs.
  ~CountingThread() override { StopAndJoin(); }
  std::atomic<int> bodies{0};
  std::atomic<bool> sawStop{false};

 protected:
  void Entry() override {
    sawStop = IsStop();
    recordTaken = true;
    SetInWork(true);
    ++bodies;
    SetInWork(false);
  }
};

TEST(CreateFileInfoBaseThreadTest, EachRunClearsTheFlagsAndStartsOneBody) {
  CountingThread thread;
  thread.SetStop(true);
  ASSERT_TRUE(thread.Run());
  ASSERT_TRUE(velo::test::WaitFor([&] { return thread.bodies == 1; }));
  EXPECT_FALSE(thread.sawStop) << "Run clears the stop flag before the body";
  ASSERT_TRUE(thread.Run());
  ASSERT_TRUE(velo::test::WaitFor([&] { return thread.bodies == 2; }));
  EXPECT_FALSE(thread.IsInWork());
}

TEST(CreateFileInfoBaseThreadTest, AfterStopAndJoinNothingRunsAgain) {
  CountingThread thread;
  ASSERT_TRUE(thread.Run());
  // The body does not leave early on a stop and the join waits for it, so the count is read
  // without polling.
  thread.StopAndJoin();
  EXPECT_EQ(thread.bodies, 1);
  EXPECT_TRUE(thread.IsStop());
  EXPECT_FALSE(thread.Run());
  EXPECT_EQ(thread.bodies, 1);
}

// A file-list body that only holds back for the schedule, as every listing
// does before it takes its next record.
class HoldingThread : public CCreateFileInfoBaseThread {
 public:
  explicit HoldingThread(CJobContext* job) : CCreateFileInfoBaseThread(job, boost::make_shared<CPropertyDataBase>()) {}
  ~HoldingThread() override { StopAndJoin(); }
  std::atomic<bool> ended{false};
  std::atomic<bool> hadRoom{false};

 protected:
  void Entry() override {
    hadRoom = WaitForScheduleRoom();
    ended = true;
  }
};

// The hold ends as soon as the schedule has room or the thread stops, and
// says which.
TEST(CreateFileInfoBaseThreadTest, TheHoldForTheScheduleEndsOnRoomOrOnAStop) {
  enum class Then { kNothing, kScheduleTakesOne, kStop };
  struct Case {
    const char* name;
    int pending;
    Then then;
    bool hadRoom;
  };
  // Exactly this many pending files still counts as room; one more is full, so taking a single
  // file away reopens it.
  const int limit = CCreateFileInfoBaseThread::kMaxPendingFiles;
  const Case cases[] = {
      {"room from the start", limit, Then::kNothing, true},
      {"the schedule takes a file", limit + 1, Then::kScheduleTakesOne, true},
      {"a stop while the schedule is full", limit + 1, Then::kStop, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velo::test::TestManager job(boost::make_shared<CPropertyDataBase>(), boost::make_shared<CFileInfoList>(),
                                velo::test::FileListPlan{});
    ASSERT_TRUE(job.CreateScheduleThread());
    const auto schedule = job.GetScheduleThread();
    for (int i = 0; i < c.pending; ++i) schedule->AddPendingFile("held" + std::to_string(i));
    // Declared after the job, so it is destroyed and joined before the job it points to.
    HoldingThread thread(&job);
    ASSERT_TRUE(thread.Run());
    if (c.then == Then::kScheduleTakesOne) schedule->RemovePendingFile("held0");
    // Must follow Run, which clears the stop flag; a stop set earlier would be lost.
    if (c.then == Then::kStop) thread.SetStop(true);
    // Well inside one look-again period: neither end waits it out.
    ASSERT_TRUE(velo::test::WaitFor([&] { return thread.ended.load(); },
                                    std::chrono::milliseconds(CCreateFileInfoBaseThread::kPollMilliseconds / 2)));
    EXPECT_EQ(thread.hadRoom, c.hadRoom);
  }
}

}  // namespace
