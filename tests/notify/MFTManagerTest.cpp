// The MFT manager and its senders against the fake MFT server on
// 127.0.0.1, with the message store on real SQLite files below a temporary
// VELOTRA_ROOT: the posts as the server reads them, which answers deliver,
// the failure count and back-off, the registry's rules, the poller and the
// stop.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "notify/MFTManager.h"
#include "notify/MFTTransferThread.h"
#include "service/VelosvcConfig.h"
#include "testkit/transfer/FakeMftServer.h"
#include "tests/store/StoreTestSupport.h"
#include "tests/support/TestSupport.h"
#include "transfer/job/MFTTransferInfo.h"

namespace {

using namespace std::chrono_literals;
using velo::testkit::FakeMftServer;
using velo::testkit::MftAnswer;
using velo::test::WaitUntil;

// Runs the manager end to end for one test at a time, on a configuration and a manager instance
// that are released again afterwards. A typical test stores settings and messages through the
// manager, starts a sender with AddMFTInfo or the poller with RetryAllMftTransfer, and then judges
// the outcome from the requests the server recorded and the rows left in the store. Sending
// happens in the background, so checks first wait with a deadline and compare exact counts only
// after that.
class MFTManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings are written below root_ before Parse reads them, and the manager is fetched
    // last, with the configuration and the server already up.
    data_ = velo::test::WriteAgentSettings(root_.path());
    config_ = CVelosvcConfig::GetInstance();
    config_->Parse();
    server_.Start();
    manager_ = CMFTManager::GetInstance();
  }
  void TearDown() override {
    // The fixture drops its own reference before ReleaseInstance, and the manager goes before the
    // server and the configuration, the reverse of SetUp.
    manager_.reset();
    CMFTManager::ReleaseInstance();
    server_.Stop();
    config_.reset();
    CVelosvcConfig::ReleaseInstance();
  }

  boost::shared_ptr<CPropertyDataBase> Settings() const {
    auto o = boost::make_shared<CPropertyDataBase>();
    o->MFTServerURL = Utf8ToWide(server_.Url());
    o->userAgent = "Agent/1.0";
    o->cookie = "C=cookie";
    // This value differs from cookie, so the header check in the delivery test can tell which of
    // the two is sent: it expects this one.
    o->JSessionId = "JSESSIONID=session";
    o->origin = "https://origin.test";
    o->referer = "https://origin.test/page";
    o->socketTimeoutSecond = 10;
    return o;
  }
  // A status message of the transfer with the given action, as the reporter
  // stores it.
  static boost::shared_ptr<CMFTTransferInfo> Status(const std::string& id, int action, int percent) {
    auto m = boost::make_shared<CMFTTransferStatusInfo>(true);
    m->action = action;
    m->transferStatus = action == MFT_ACTION_TRANSFER_COMPLETE ? 2 : 1;
    m->transferId = id;
    m->transferPercent = percent;
    // Runs last, once the fields are set, so that the JSON is written from their final values.
    m->WriteJson();
    return m;
  }
  std::string Sql(const std::string& file, const std::string& sql) const {
    // Reads the database file directly instead of asking the manager, so a check sees what reached
    // the disk.
    return velo::test::Sqlite3(std::filesystem::path(config_->GetLogPath()) / "mftInfo" / file, sql);
  }
  int Stored(const std::string& id) { return manager_->GetMFTInfoCount(id); }
  bool HasSettings(const std::string& id) { return static_cast<bool>(manager_->GetStore().SelectPropertyData(id)); }
  std::vector<velo::testkit::MftRequest> RequestsOf(const std::string& id) const {
    std::vector<velo::testkit::MftRequest> of;
    for (const auto& r : server_.Requests())
      if (r.Field("_jsonData").find("\"" + id + "\"") != std::string::npos) of.push_back(r);
    return of;
  }

  // Members are destroyed in reverse order of declaration, so the temporary root declared first
  // outlives the configuration, server and manager members below it.
  velo::test::ScopedVeloRoot root_;
  std::filesystem::path data_;
  boost::shared_ptr<CVelosvcConfig> config_;
  FakeMftServer server_{velo::testkit::FakeMftServerOptions{}};
  boost::shared_ptr<CMFTManager> manager_;
};

TEST_F(MFTManagerTest, DeliversStoredMessagesInOrderAsTheServerExpects) {
  const std::string id = "transfer-order";
  ASSERT_TRUE(manager_->SavePropertyData(false, id, Settings()));
  std::vector<boost::shared_ptr<CMFTTransferInfo>> messages = {
      Status(id, MFT_ACTION_TRANSFER_STATUS, 10), Status(id, MFT_ACTION_TRANSFER_STATUS, 50),
      Status(id, MFT_ACTION_TRANSFER_COMPLETE, 100)};
  for (const auto& m : messages) ASSERT_TRUE(manager_->InsertMFTInfo(m));
  // All three rows are stored before the sender starts, so the order of the posts comes from the
  // store and not from the timing of the inserts.
  EXPECT_TRUE(manager_->AddMFTInfo(false, false, id));
  ASSERT_TRUE(server_.WaitForRequests(3, 20s));
  const auto requests = server_.Requests();
  // A message posted twice by now would make this four and fail before the loop indexes the list.
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& r = requests[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_TRUE(r.multipart);
    EXPECT_EQ(r.Field("_action"), "TransferStatus");
    // Request i must carry the text of message i, which checks content and order together: 10, 50,
    // then 100 percent.
    EXPECT_EQ(r.Field("_jsonData"), WideToUtf8(messages[i]->jsonText));
    EXPECT_EQ(r.fieldOrder, (std::vector<std::string>{"_action", "_jsonData"}));
    EXPECT_EQ(r.Header("origin"), "https://origin.test");
    EXPECT_EQ(r.Header("referer"), "https://origin.test/page");
    EXPECT_EQ(r.Header("user-agent"), "Agent/1.0");
    EXPECT_EQ(r.Header("cookie"), "JSESSIONID=session");
    EXPECT_EQ(r.Header("cache-control"), "no-cache");
    EXPECT_EQ(r.Header("accept"),
              "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/x-shockwave-flash, "
              "application/vnd.ms-excel, application/vnd.ms-powerpoint, application/msword, */*");
  }
  // The completed message ends the sender and removes the settings row.
  EXPECT_TRUE(WaitUntil([&] { return Stored(id) == 0 && !HasSettings(id) && !manager_->ExistTransferThread(id); },
                        10s));
  EXPECT_EQ(Sql("mftInfo", "SELECT count(*) FROM mft_main_table"), "0");
}

// Each answer is a case of its own: a refused one runs all 101 tries.
struct AnswerCase {
  // Used twice: as the suffix of the test's name, where gtest wants unique names of plain letters
  // and digits, and in the transfer id, for example "answer-Ok".
  const char* name;
  int status;
  const char* body;
  // True expects one request and no row left; false expects 101 requests and the row still stored.
  bool delivered;
};

// gtest finds this overload by argument lookup and uses it in failure messages, which would
// otherwise show the struct as raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.status << ' ' << c.body; }

class MFTManagerAnswerTest : public MFTManagerTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(MFTManagerAnswerTest, OnlyA2xxSuccessAnswerDelivers) {
  const AnswerCase& c = GetParam();
  const std::string id = std::string("answer-") + c.name;
  server_.SetAnswer({c.status, c.body, 0, false});
  const size_t before = server_.RequestCount();
  ASSERT_TRUE(manager_->SavePropertyData(false, id, Settings()));
  ASSERT_TRUE(manager_->InsertMFTInfo(Status(id, MFT_ACTION_TRANSFER_STATUS, 1)));
  EXPECT_TRUE(manager_->AddMFTInfo(false, false, id));
  if (c.delivered) {
    EXPECT_TRUE(WaitUntil([&] { return Stored(id) == 0; }, 10s));
    // The row is gone after a single post, so that one answer was enough to have it deleted.
    EXPECT_EQ(server_.RequestCount(), before + 1);
  } else {
    // Refused 101 times in a row, then the back-off: the row stays.
    EXPECT_TRUE(server_.WaitForRequests(before + 101, 30s));
    EXPECT_EQ(Stored(id), 1);
    // Stopping the senders first makes the count below final. It also has to cut the back-off
    // short without one more post, or the count would be 102.
    manager_->StopAllTransferThreads();
    EXPECT_EQ(server_.RequestCount(), before + 101);
  }
}

// Each case runs as a separate test with a fixture and server of its own, named after its first
// field, for example with the ending "/Ok".
INSTANTIATE_TEST_SUITE_P(
    Answers, MFTManagerAnswerTest,
    ::testing::Values(AnswerCase{"Ok", 200, "{\"success\":true}", true},
                      AnswerCase{"Created", 201, "{\"success\":true}", true},
                      // A 204 answer carries no body, so it never says "success".
                      AnswerCase{"NoContent", 204, "{\"success\":true}", false},
                      AnswerCase{"SuccessFalse", 200, "{\"success\":false}", false},
                      AnswerCase{"NotJson", 200, "ok", false},
                      // Only a JSON true says the message was kept.
                      AnswerCase{"SuccessText", 200, "{\"success\":\"true\"}", false},
                      AnswerCase{"SuccessNumber", 200, "{\"success\":1}", false},
                      AnswerCase{"SuccessNo", 200, "{\"success\":\"no\"}", false},
                      AnswerCase{"ServerError", 500, "{\"success\":true}", false},
                      AnswerCase{"Redirect", 301, "{\"success\":true}", false}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(MFTManagerTest, ARefusedRowIsMarkedAndDeliveredAfterTheFirstBackOff) {
  const std::string id = "backoff";
  server_.SetAnswer({500, "{}", 0, false});
  ASSERT_TRUE(manager_->SavePropertyData(false, id, Settings()));
  ASSERT_TRUE(manager_->InsertMFTInfo(Status(id, MFT_ACTION_TRANSFER_STATUS, 5)));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager_->AddMFTInfo(false, false, id));
  ASSERT_TRUE(server_.WaitForRequests(101, 30s));
  // The error mark sits in the settings table, not with the message, and it is awaited on disk
  // before the server's answer changes.
  EXPECT_TRUE(WaitUntil(
      [&] { return Sql("propertyDataInfo", "SELECT transferError FROM mft_propertyData_table") == "1"; }, 10s));
  // The switch has to fall between try 101 and the end of the back-off. Made earlier, it would let
  // one of the first 101 tries succeed; made later, a further refusal would push the total past
  // 102.
  server_.SetAnswer(MftAnswer{});
  EXPECT_TRUE(WaitUntil([&] { return Stored(id) == 0; }, 20s));
  // The clock started before the sender did, so the 101 refused tries count towards these 10 s as
  // well; the upper limit comes from the 20 s wait above.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(server_.RequestCount(), 102u);
}

TEST_F(MFTManagerTest, APollerStartedSenderHandsARefusedTransferBackAtOnce) {
  const std::string id = "poller-owned";
  server_.SetAnswer({500, "{}", 0, false});
  ASSERT_TRUE(manager_->SavePropertyData(false, id, Settings()));
  ASSERT_TRUE(manager_->InsertMFTInfo(Status(id, MFT_ACTION_TRANSFER_STATUS, 5)));
  // No AddMFTInfo here: the poller finds the stored transfer and starts the sender, which is what
  // makes it retry-owned.
  manager_->RetryAllMftTransfer();
  // No back-off (which waits 10 s): the poller takes the transfer up again
  // right away.
  ASSERT_TRUE(server_.WaitForRequests(101, 30s));
  // The 8 s limit is shorter than the 10 s back-off, so a request 102 seen in time cannot have
  // come after one.
  EXPECT_TRUE(server_.WaitForRequests(102, 8s));
  EXPECT_EQ(Stored(id), 1);
}

TEST_F(MFTManagerTest, TheRegistryStartsOneSenderAndAJobKeepsItsOwn) {
  const std::string id = "registry";
  // A stored row (no settings yet) keeps the sender running whatever its
  // enable-send flag says.
  ASSERT_TRUE(manager_->InsertMFTInfo(Status(id, MFT_ACTION_TRANSFER_STATUS, 5)));
  EXPECT_TRUE(manager_->AddMFTInfo(false, false, id));
  // The result tells whether a new sender was started: true for the first call, false while one is
  // already registered for the id.
  EXPECT_FALSE(manager_->AddMFTInfo(false, false, id));
  // The poller's call on a running job sender leaves it job-owned.
  EXPECT_FALSE(manager_->AddMFTInfo(true, true, id));
  const auto sender = manager_->FindTransferThread(id);
  ASSERT_TRUE(sender);
  EXPECT_FALSE(sender->IsRetryOwned());
  EXPECT_TRUE(sender->IsRunning());
  // A job's call takes a poller-started sender over.
  sender->SetRetryOwned(true);
  EXPECT_FALSE(manager_->AddMFTInfo(false, false, id));
  EXPECT_FALSE(sender->IsRetryOwned());
  // Nothing stored: enable-send stops it and it leaves the registry.
  ASSERT_EQ(manager_->GetStore().SelectMFTInfo(-1, id, std::string()).size(), 1u);
  // The sender is stopped before its row is deleted, so the next AddMFTInfo returns true again and
  // starts a new one on an empty store.
  manager_->StopAllTransferThreads();
  ASSERT_TRUE(manager_->GetStore().DeleteMFTInfo(manager_->GetStore().SelectMFTInfo(-1, id, std::string())[0]->idx));
  EXPECT_TRUE(manager_->AddMFTInfo(false, false, id));
  // Keeps a pointer of its own, because once the sender has left the registry a lookup by id can
  // no longer give access to IsRunning.
  const auto empty = manager_->FindTransferThread(id);
  ASSERT_TRUE(empty);
  manager_->SetEnableSend(true, id);
  EXPECT_TRUE(WaitUntil([&] { return !manager_->ExistTransferThread(id) && !empty->IsRunning(); }, 5s));
  // Without a sender it does nothing.
  manager_->SetEnableSend(true, "none");
  EXPECT_FALSE(manager_->ExistTransferThread("none"));
}

TEST_F(MFTManagerTest, RowsWithoutSettingsWaitNearlyIdle) {
  const std::string id = "no-settings";
  ASSERT_TRUE(manager_->InsertMFTInfo(Status(id, MFT_ACTION_TRANSFER_STATUS, 5)));
  EXPECT_TRUE(manager_->AddMFTInfo(false, false, id));
  // A stored row keeps the sender: enable-send only sets the flag.
  manager_->SetEnableSend(true, id);
  const auto sender = manager_->FindTransferThread(id);
  ASSERT_TRUE(sender);
  EXPECT_TRUE(sender->IsEnableSend());
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  // False is the wanted result: the wait runs its full 5 s unless a request arrives or the sender
  // ends, and that time is the span measured.
  EXPECT_FALSE(WaitUntil([&] { return server_.RequestCount() > 0 || !sender->IsRunning(); }, 5s));
  getrusage(RUSAGE_SELF, &after);
  // Joins whole seconds and microseconds: 1 s and 250000 us give 1.25.
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  const double cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
                     seconds(before.ru_stime);
  // The figure is user plus system time of the whole process, test threads included. A sender
  // spinning without pause would use close to 5 s in this span, so 1 s leaves room for occasional
  // checks only.
  EXPECT_LT(cpu, 1.0);
  EXPECT_EQ(Stored(id), 1);
  // Once the settings are stored the row goes out.
  ASSERT_TRUE(manager_->SavePropertyData(false, id, Settings()));
  // AddMFTInfo is not called again: the sender that has been waiting picks the new settings up
  // itself.
  EXPECT_TRUE(WaitUntil([&] { return Stored(id) == 0; }, 10s));
}

TEST_F(MFTManagerTest, ThePollerDeliversStoredTransfersOneAfterTheOther) {
  for (const std::string id : {"retry-a", "retry-b"}) {
    ASSERT_TRUE(manager_->SavePropertyData(false, id, Settings()));
    // Three status rows and the completing one make four per transfer, hence the eight requests
    // awaited below.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(manager_->InsertMFTInfo(Status(id, MFT_ACTION_TRANSFER_STATUS, i)));
    ASSERT_TRUE(manager_->InsertMFTInfo(Status(id, MFT_ACTION_TRANSFER_COMPLETE, 100)));
  }
  // A settings row without messages is dropped without a sender.
  ASSERT_TRUE(manager_->SavePropertyData(false, "empty", Settings()));
  manager_->RetryAllMftTransfer();
  // The second call comes while the first may still be at work, and it must not send anything
  // twice: the total stays at eight.
  manager_->RetryAllMftTransfer();
  ASSERT_TRUE(server_.WaitForRequests(8, 20s));
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 8u);
  // Either transfer may be served first, so the test takes the leader from request 0 and fixes
  // only the grouping: requests 0 to 3 belong to it, 4 to 7 to the other. Interleaved transfers
  // would fail the i < 4 comparison.
  const std::string first = requests[0].Field("_jsonData").find("retry-a") != std::string::npos ? "retry-a" : "retry-b";
  for (size_t i = 0; i < 8; ++i)
    EXPECT_EQ(requests[i].Field("_jsonData").find(first) != std::string::npos, i < 4) << i;
  EXPECT_TRUE(WaitUntil([&] { return !HasSettings("retry-a") && !HasSettings("retry-b") && !HasSettings("empty"); },
                        10s));
}

TEST_F(MFTManagerTest, ReleaseWhileThePollerWaitsReturnsPromptly) {
  manager_->RetryAllMftTransfer();
  const auto started = std::chrono::steady_clock::now();
  // The fixture's reference is dropped first so that it does not keep the manager alive past
  // ReleaseInstance. TearDown later repeats both steps, on an empty pointer and with no instance
  // left.
  manager_.reset();
  CMFTManager::ReleaseInstance();
  // The limit covers the whole release, so a poller that slept out a long wait before noticing the
  // stop would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  CMFTManager::ReleaseInstance();  // no instance: nothing
}

}  // namespace
