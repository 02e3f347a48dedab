// The relay file list manager with a clock of the test's own, over the real
// store and against the notice receiver: a list is first due a minute after
// it is added, a failed attempt is stored with its count and time and waits
// the delay of its count, a delivered list leaves the table and the store,
// stored lists load with their counts (one past the scenario never sent),
// which statuses deliver, a new manager sends what the last one stored, and
// a release with an attempt waiting on a silent server.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <mutex>
#include <string>

#include "common/StringConvert.h"
#include "notify/RelayFileListManagerThread.h"
#include "testkit/transfer/NoticeReceiver.h"
#include "tests/notify/NotifyServiceTest.h"

namespace {

using namespace velo::test;
using namespace std::chrono_literals;
using velo::testkit::NoticeReceiver;
using velo::testkit::RecordedRequest;
namespace pt = boost::posix_time;

const pt::ptime kBase(boost::gregorian::date(2026, 12, 1), pt::hours(10));

class RelayFileListManagerTest : public NotifyServiceTest {
 protected:
  void SetUp() override {
    NotifyServiceTest::SetUp();
    StartManager();
  }
  void TearDown() override {
    manager_.reset();
    CRelayFileListManagerThread::ReleaseInstance();
    NotifyServiceTest::TearDown();
  }

  void StartManager() {
    manager_ = CRelayFileListManagerThread::GetInstance();
    ASSERT_TRUE(manager_);
    manager_->SetClock([this] {
      std::lock_guard<std::mutex> lock(clockMutex_);
      return now_;
    });
  }
  void StopManager() {
    manager_.reset();
    CRelayFileListManagerThread::ReleaseInstance();
  }

  void SetNow(pt::ptime now) {
    {
      std::lock_guard<std::mutex> lock(clockMutex_);
      now_ = now;
    }
    manager_->Notify();
  }

  size_t EntryLines() const { return CountOf(ServiceLog("DEBUG"), "CRelayFileListManagerThread::Entry()\r\n"); }

  // Returns once the manager has gone through its loop with the table and
  // clock as they are now: two wake-ups, each seen as a new "Entry()" line;
  // the second comes only after the first pass has decided.
  void Settle() {
    for (int round = 0; round < 2; ++round) {
      const size_t seen = EntryLines();
      manager_->Notify();
      ASSERT_TRUE(WaitUntil([&] { return EntryLines() > seen; }, 20s)) << "the manager did not wake";
    }
  }

  // Stores a list as an upload job does and returns it.
  boost::shared_ptr<CRelayFileList> Stored(const std::string& id, const std::string& url, int32_t retry,
                                           pt::ptime last = pt::ptime()) {
    auto list = boost::make_shared<CRelayFileList>(id, Utf8ToWide(url),
                                                   L"{\"transferId\":\"" + Utf8ToWide(id) + L"\",\"n\":\"\u00e9\"}",
                                                   retry);
    list->firstTransferTime = kBase;
    list->lastTransferTime = last;
    EXPECT_TRUE(store_->ReplaceRelayFileList(list));
    return list;
  }

  bool AttemptsEnded() { return WaitUntil([&] { return manager_->GetRunningAttemptCount() == 0; }, 20s); }

  NoticeReceiver receiver_;
  boost::shared_ptr<CRelayFileListManagerThread> manager_;
  std::mutex clockMutex_;
  pt::ptime now_ = kBase;
};

TEST_F(RelayFileListManagerTest, FailedListIsStoredWithItsCountAndDeliveredAfterTheNextDelay) {
  receiver_.Script("/relay", 500, 1, "busy");
  manager_->AddRelayFileList(Stored("t-1", receiver_.url("/relay"), 0));
  Settle();
  SetNow(kBase + pt::seconds(59));
  Settle();
  EXPECT_TRUE(receiver_.Requests().empty()) << "sent before its minute";

  SetNow(kBase + pt::seconds(60));
  ASSERT_TRUE(receiver_.WaitForRequests(1, 20s));
  ASSERT_TRUE(AttemptsEnded());
  const auto first = receiver_.Requests("/relay").at(0);
  EXPECT_EQ(first.method, "POST");
  ASSERT_EQ(first.parts.size(), 1u);
  EXPECT_EQ(PartBody(first, "_param"), "{\"transferId\":\"t-1\",\"n\":\"\xc3\xa9\"}");
  EXPECT_EQ(first.Header("Cache-Control"), "no-cache");
  EXPECT_NE(first.Header("Accept").find("application/msword, */*"), std::string::npos);

  auto stored = store_->SelectRelayFileList("t-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->retry, 1);
  EXPECT_EQ(stored->lastTransferTime, kBase + pt::seconds(60));
  EXPECT_EQ(stored->firstTransferTime, kBase);
  EXPECT_NE(ServiceLog("ERROR").find("TransferCompleted\t500\r\nbusy Failed\r\n"), std::string::npos)
      << ServiceLog("ERROR");

  // The next attempt waits the delay of count 1 after the failed one.
  Settle();
  SetNow(kBase + pt::seconds(119));
  Settle();
  EXPECT_EQ(receiver_.Requests().size(), 1u) << "tried again at once";
  EXPECT_EQ(manager_->GetPendingCount(), 1u);

  SetNow(kBase + pt::seconds(120));
  ASSERT_TRUE(receiver_.WaitForRequests(2, 20s));
  ASSERT_TRUE(AttemptsEnded());
  EXPECT_FALSE(store_->SelectRelayFileList("t-1"));
  EXPECT_EQ(manager_->GetPendingCount(), 0u);
}

TEST_F(RelayFileListManagerTest, StoredListsLoadByTheirCountsAndTime) {
  const std::string url = receiver_.url("/stored");
  Stored("never", url + "?never", 41, kBase - pt::hours(24));
  Stored("due", url + "?due", 12, kBase - pt::hours(24));
  Stored("later", url + "?later", 12, kBase);
  Stored("no-url", "", 0);
  manager_->LoadRelayFileList();

  ASSERT_TRUE(receiver_.WaitForRequests(1, 20s));
  ASSERT_TRUE(AttemptsEnded());
  Settle();
  const auto requests = receiver_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/stored?due");
  EXPECT_EQ(manager_->GetPendingCount(), 1u) << "count 41 has no delay; a list without URL is not loaded";
  EXPECT_FALSE(store_->SelectRelayFileList("due"));
  EXPECT_TRUE(store_->SelectRelayFileList("later")) << "due 600 s after its last attempt";
  EXPECT_TRUE(store_->SelectRelayFileList("never"));
  EXPECT_TRUE(store_->SelectRelayFileList("no-url"));

  SetNow(kBase + pt::seconds(600));
  ASSERT_TRUE(receiver_.WaitForRequests(2, 20s));
  ASSERT_TRUE(AttemptsEnded());
  Settle();
  EXPECT_EQ(receiver_.Requests().size(), 2u);
  EXPECT_EQ(receiver_.Requests().back().target, "/stored?later");
  const auto never = store_->SelectRelayFileList("never");
  ASSERT_TRUE(never);
  EXPECT_EQ(never->retry, 41);
}

TEST_F(RelayFileListManagerTest, OnlyA2xxStatusDelivers) {
  const struct {
    int status;
    bool delivered;
  } cases[] = {{204, true}, {299, true}, {199, false}, {300, false}};
  for (const auto& c : cases) {
    RawStatusPeer peer(c.status);
    const std::string id = "s-" + std::to_string(c.status);
    manager_->AddRelayFileList(Stored(id, WideToUtf8(peer.Url()), 3, kBase - pt::hours(1)));
    ASSERT_TRUE(WaitUntil([&] { return peer.Requests() == 1; }, 20s)) << c.status;
    ASSERT_TRUE(AttemptsEnded()) << c.status;
    const auto stored = store_->SelectRelayFileList(id);
    EXPECT_EQ(!stored, c.delivered) << c.status;
    if (stored) {
      EXPECT_EQ(stored->retry, 4) << c.status;
    }
    if (c.delivered) continue;
    // Left waiting its delay: a minute after the failed attempt.
    Settle();
    EXPECT_EQ(peer.Requests(), 1) << c.status;
  }
}

TEST_F(RelayFileListManagerTest, ANewManagerSendsWhatTheLastOneStored) {
  receiver_.Script("/relay", 503, 1);
  manager_->AddRelayFileList(Stored("t-2", receiver_.url("/relay"), 0, kBase - pt::seconds(60)));
  ASSERT_TRUE(receiver_.WaitForRequests(1, 20s));
  ASSERT_TRUE(AttemptsEnded());
  StopManager();
  CloseStore();

  OpenStore();
  StartManager();
  SetNow(kBase + pt::seconds(60));
  manager_->LoadRelayFileListDB();
  ASSERT_TRUE(receiver_.WaitForRequests(2, 20s));
  ASSERT_TRUE(AttemptsEnded());
  EXPECT_FALSE(store_->SelectRelayFileList("t-2"));
  manager_->LoadRelayFileListDB();  // once per manager
  EXPECT_EQ(CountOf(ServiceLog("DEBUG"), "CRelayFileListManagerThread::LoadRelayFileList\r\n"), 1u);
}

TEST_F(RelayFileListManagerTest, ReleaseEndsAnAttemptWaitingOnASilentServerAndKeepsTheRow) {
  RawStatusPeer silent(0);
  manager_->AddRelayFileList(Stored("t-3", WideToUtf8(silent.Url()), 5, kBase - pt::hours(1)));
  ASSERT_TRUE(WaitUntil([&] { return manager_->GetRunningAttemptCount() == 1; }, 20s));
  manager_.reset();
  EXPECT_TRUE(FinishesWithin([] { CRelayFileListManagerThread::ReleaseInstance(); }, 10s));
  const auto stored = store_->SelectRelayFileList("t-3");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->retry, 6);
  EXPECT_NE(ServiceLog("DEBUG").find("CRelayFileListManagerThread::Entry End\r\n"), std::string::npos);
}

}  // namespace
