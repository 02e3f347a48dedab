// The file-list thread base: its flags, a second run, and the final stop.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>

#include "common/PropertyDataBase.h"
#include "tests/transfer/job/JobTestManager.h"
#include "transfer/job/CreateFileInfoBaseThread.h"

namespace {

class CountingThread : public CCreateFileInfoBaseThread {
 public:
  CountingThread() : CCreateFileInfoBaseThread(nullptr, boost::make_shared<CPropertyDataBase>()) {}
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
  thread.StopAndJoin();
  EXPECT_EQ(thread.bodies, 1);
  EXPECT_TRUE(thread.IsStop());
  EXPECT_FALSE(thread.Run());
  EXPECT_EQ(thread.bodies, 1);
}

}  // namespace
