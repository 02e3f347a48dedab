// The relay slice notifier over the real store and against the notice
// receiver: its own table as the sqlite3 command line sees it, a relayed
// transfer from "startDownload" (sent again until accepted) through the
// posted rows to the finishing message after which its records are gone,
// an empty relay URL, stored transfers resumed after a restart by their
// started flag, and a release while a sender waits on a silent server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/StringConvert.h"
#include "notify/SendRelayFileSliceManager.h"
#include "testkit/transfer/NoticeReceiver.h"
#include "tests/notify/NotifyServiceTest.h"
#include "tests/store/StoreTestSupport.h"

namespace {

using namespace velo::test;
using namespace std::chrono_literals;
using velo::testkit::NoticeReceiver;
using velo::testkit::RecordedRequest;
namespace fs = std::filesystem;

// Drives the relay notifier from stored rows to the messages a local receiver records, and reads
// its table through the sqlite3 command so that the checks do not rest on the notifier's own
// queries. A transfer is first registered with ReplaceRelayFileSlice, then handed to a sender with
// AddRelayFileSlice; LoadRelayFileSlices does the second step for the stored ones. The senders run
// in the background, so tests poll with a time limit before they look at messages, rows or sender
// state. Tests share data_ and store_ from the base fixture, and the notifier is a singleton that
// has to be released between tests.
class SendRelayFileSliceTest : public NotifyServiceTest {
 protected:
  void SetUp() override {
    NotifyServiceTest::SetUp();
    OpenManager();
  }
  void TearDown() override {
    // The fixture gives up its own reference before the singleton is released, and the base
    // fixture goes last because the notifier works on its data_ and store_.
    manager_.reset();
    CSendRelayFileSliceManager::ReleaseInstance();
    NotifyServiceTest::TearDown();
  }

  void OpenManager() {
    manager_ = CSendRelayFileSliceManager::GetInstance();
    // A failed assertion here leaves only this helper. GoogleTest skips the test body when that
    // happens during SetUp, but a test that calls the helper itself runs on.
    ASSERT_TRUE(manager_->OpenRelayFileSliceDB(data_.string()));
  }

  fs::path SliceFile() const { return data_ / "transferInfo" / "relayFileSlice"; }
  fs::path SendRelayFile(const std::string& id) const { return data_ / "transferInfo" / id / "sendRelayFileSlice"; }

  // Rows as the upload writes them: entries of files fileIds, in order.
  void WriteRows(const std::string& id, const std::vector<std::string>& fileIds) {
    ASSERT_TRUE(store_->OpenSendRelayFileSliceDB(id));
    for (const std::string& fileId : fileIds)
      ASSERT_TRUE(store_->UpsertSendRelayFile(id, fileId, L"n-" + Utf8ToWide(fileId), 7, false, false));
  }
  // The JSON list the rows make now.
  std::string RowsJson(const std::string& id) {
    std::string json;
    // The result of the query is not passed on, so a caller should check that the text holds an
    // expected fileId before comparing with it; two empty strings would match.
    store_->SelectSendRelayFileSlices(id, &json);
    return json;
  }

  // The receiver's requests about a transfer, in order.
  std::vector<RecordedRequest> About(const std::string& id) {
    std::vector<RecordedRequest> found;
    // One receiver serves several transfers at once, so requests are told apart by their
    // _transferId part; the order among those kept is the order of arrival.
    for (const auto& request : receiver_.Requests())
      if (PartBody(request, "_transferId") == id) found.push_back(request);
    return found;
  }
  bool WaitForMessages(const std::string& id, size_t n) {
    // Waits for at least n messages, since a sender may post more between two polls. Tests may
    // therefore index the first n but not rely on the total.
    return WaitUntil([&] { return About(id).size() >= n; }, 20s);
  }
  bool SenderEnds(const std::string& id) {
    // A sender that cannot be found does not count as ended, so this times out unless
    // AddRelayFileSlice or a load has made one.
    return WaitUntil(
        [&] {
          const auto sender = manager_->FindSender(id);
          return sender && !sender->IsRunning();
        },
        20s);
  }

  // Lives until after TearDown, so the receiver can still answer while ReleaseInstance ends the
  // senders.
  NoticeReceiver receiver_;
  boost::shared_ptr<CSendRelayFileSliceManager> manager_;
};

TEST_F(SendRelayFileSliceTest, TableKeepsTheUrlProtectedAndValuesBound) {
  EXPECT_EQ(Sqlite3(SliceFile(), "SELECT sql FROM sqlite_master WHERE name = 'relayFileSlice_table'"),
            "CREATE TABLE relayFileSlice_table(transferId TEXT PRIMARY KEY, url TEXT, started INTEGER DEFAULT 0, "
            "finish INTEGER DEFAULT 0, retry INTEGER DEFAULT 0)");
  EXPECT_EQ(Mode(SliceFile()), 0600u);
  // The apostrophe would close a quoted SQL literal, so the calls below succeed only if the id is
  // bound or escaped as a value.
  const std::string id = "it's-1";
  ASSERT_TRUE(manager_->ReplaceRelayFileSlice(id, L"http://relay.example.test/x"));
  EXPECT_FALSE(manager_->IsRelayFileSliceStarted(id));
  ASSERT_TRUE(manager_->SetRelayFileSliceStarted(id));
  EXPECT_TRUE(manager_->IsRelayFileSliceStarted(id));
  ASSERT_TRUE(manager_->SetRelayFileSliceFinish(id));
  const std::string row = Sqlite3(SliceFile(), "SELECT transferId, url, started, finish, retry FROM relayFileSlice_table");
  // The sqlite3 output joins the columns with bars, as in "it's-1|stored url|1|1|0". A find at
  // position 0 tests the beginning, and the last six characters are started, finish and retry.
  EXPECT_EQ(row.rfind("it's-1|", 0), 0u) << row;
  EXPECT_EQ(row.find("relay.example.test"), std::string::npos) << row;
  EXPECT_EQ(row.substr(row.size() - 6), "|1|1|0") << row;
  // A new registration starts the row over.
  ASSERT_TRUE(manager_->ReplaceRelayFileSlice(id, L"http://relay.example.test/x"));
  EXPECT_FALSE(manager_->IsRelayFileSliceStarted(id));
  ASSERT_TRUE(manager_->DeleteRelayFileSlice(id));
  EXPECT_EQ(Sqlite3(SliceFile(), "SELECT count(*) FROM relayFileSlice_table"), "0");
  EXPECT_TRUE(manager_->ReplaceRelayFileSlice("empty", L"")) << "nothing to store";
  EXPECT_EQ(Sqlite3(SliceFile(), "SELECT count(*) FROM relayFileSlice_table"), "0");

  // This notifier has had no OpenRelayFileSliceDB, so each call has to report false.
  CSendRelayFileSliceManager closed;
  EXPECT_FALSE(closed.ReplaceRelayFileSlice(id, L"http://x/"));
  EXPECT_FALSE(closed.SetRelayFileSliceFinish(id));
  EXPECT_FALSE(closed.LoadRelayFileSlices());
}

TEST_F(SendRelayFileSliceTest, RelayedTransferFromStartToFinish) {
  const std::string id = "r-1";
  const std::wstring url = Utf8ToWide(receiver_.url("/slices"));
  // The first request gets the 500, which makes the expected sequence startDownload, startDownload
  // again, then addDownloadFiles: three messages for one refusal.
  receiver_.Script("/slices", 500, 1, "not yet");
  WriteRows(id, {"f1", "f2"});
  // Taken before the sender exists, because rows are removed once they have been posted and the
  // list could not be rebuilt for the comparison.
  const std::string json = RowsJson(id);
  ASSERT_NE(json.find("\"fileId\":\"f2\""), std::string::npos) << json;

  ASSERT_TRUE(manager_->ReplaceRelayFileSlice(id, url));
  manager_->AddRelayFileSlice(id, url, false);
  ASSERT_TRUE(WaitForMessages(id, 3));
  ASSERT_TRUE(WaitUntil([&] { return store_->GetSendRelayFileSliceCount(id) == 0; }, 20s));
  auto messages = About(id);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(PartBody(messages[i], "_action"), "startDownload") << i;
    // Both parts are accounted for, _action and _transferId, so the start message carries no file
    // list.
    EXPECT_EQ(messages[i].parts.size(), 2u) << i;
  }
  EXPECT_EQ(PartBody(messages[2], "_action"), "addDownloadFiles");
  EXPECT_EQ(PartBody(messages[2], "_fileList"), json);
  EXPECT_EQ(PartBody(messages[2], "_finish"), "false");
  EXPECT_EQ(messages[2].Header("Cache-Control"), "no-cache");
  // The test never sets started in this transfer; the sender does so once its startDownload has
  // been accepted.
  EXPECT_EQ(Sqlite3(SliceFile(), "SELECT started, finish FROM relayFileSlice_table"), "1|0");
  EXPECT_NE(ServiceLog("ERROR").find("SendRelayFileSliceThread Send\t500\r\nnot yet Failed\r\n"), std::string::npos);

  // The upload ends.
  ASSERT_TRUE(manager_->SetRelayFileSliceFinish(id));
  manager_->AddRelayFileSlice(id, url, true);
  ASSERT_TRUE(SenderEnds(id));
  messages = About(id);
  // Three messages came before, so the finishing one is at least the fourth. It is read from the
  // back because its exact position is not fixed.
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(PartBody(messages.back(), "_action"), "addDownloadFiles");
  EXPECT_EQ(PartBody(messages.back(), "_fileList"), "[]");
  EXPECT_EQ(PartBody(messages.back(), "_finish"), "true");
  EXPECT_EQ(Sqlite3(SliceFile(), "SELECT count(*) FROM relayFileSlice_table"), "0");
  EXPECT_FALSE(fs::exists(SendRelayFile(id)));
  // Ended senders stay; a later registration only wakes the ended one.
  manager_->AddRelayFileSlice(id, url, true);
  EXPECT_FALSE(manager_->FindSender(id)->IsRunning());
}

// The sender is added with false and still ends with its finish flag set, since without an address
// there is nothing it could wait for.
TEST_F(SendRelayFileSliceTest, EmptyUrlSendsNothingAndSetsFinish) {
  manager_->AddRelayFileSlice("r-empty", L"", false);
  ASSERT_TRUE(SenderEnds("r-empty"));
  EXPECT_TRUE(manager_->FindSender("r-empty")->IsFinish());
  EXPECT_TRUE(receiver_.Requests().empty());
}

TEST_F(SendRelayFileSliceTest, StoredTransfersResumeByTheirStartedFlag) {
  const std::wstring url = Utf8ToWide(receiver_.url("/slices"));
  ASSERT_TRUE(manager_->ReplaceRelayFileSlice("started", url));
  ASSERT_TRUE(manager_->SetRelayFileSliceStarted("started"));
  ASSERT_TRUE(manager_->ReplaceRelayFileSlice("fresh", url));
  WriteRows("started", {"a"});
  WriteRows("fresh", {"b"});
  // A restart: the notifier and the store are made anew.
  manager_.reset();
  CSendRelayFileSliceManager::ReleaseInstance();
  // Reopening the store as well as the notifier means that whatever the load finds must have come
  // from disk.
  CloseStore();
  OpenStore();
  OpenManager();

  ASSERT_TRUE(manager_->LoadRelayFileSlices());
  ASSERT_TRUE(WaitForMessages("started", 1));
  // The fresh transfer needs two messages, its startDownload and its list, where the started one
  // goes straight to the list.
  ASSERT_TRUE(WaitForMessages("fresh", 2));
  const auto started = About("started");
  for (const auto& message : started) EXPECT_EQ(PartBody(message, "_action"), "addDownloadFiles");
  EXPECT_EQ(PartBody(started[0], "_fileList").rfind("[{\"fileId\":\"a\",", 0), 0u) << PartBody(started[0], "_fileList");
  const auto fresh = About("fresh");
  EXPECT_EQ(PartBody(fresh[0], "_action"), "startDownload");
  EXPECT_EQ(PartBody(fresh[1], "_action"), "addDownloadFiles");
  EXPECT_EQ(PartBody(fresh[1], "_finish"), "false");

  // A running sender is left as it is by a second load.
  const auto sender = manager_->FindSender("started");
  ASSERT_TRUE(manager_->LoadRelayFileSlices());
  // The same pointer proves that the second load neither replaced the sender nor added a new one
  // under this id.
  EXPECT_EQ(manager_->FindSender("started"), sender);
  EXPECT_TRUE(sender->IsRunning());
}

TEST_F(SendRelayFileSliceTest, ReleaseEndsSendersWaitingOnASilentServerAndKeepsTheirRows) {
  RawStatusPeer silent(0);
  for (const std::string id : {"w-1", "w-2"}) {
    ASSERT_TRUE(manager_->ReplaceRelayFileSlice(id, silent.Url()));
    manager_->AddRelayFileSlice(id, silent.Url(), false);
  }
  ASSERT_TRUE(WaitUntil([&] { return manager_->FindSender("w-2") && manager_->FindSender("w-2")->IsRunning(); }, 20s));
  // Held by the test so that its state can still be read after the singleton has dropped its
  // senders.
  const auto sender = manager_->FindSender("w-1");
  manager_.reset();
  // The time limit is the point here: release has to break off requests that will get no answer,
  // not wait for them.
  EXPECT_TRUE(FinishesWithin([] { CSendRelayFileSliceManager::ReleaseInstance(); }, 10s));
  EXPECT_FALSE(sender->IsRunning());
  // Both rows survive with started at 0, so a later load would begin these transfers with
  // startDownload again.
  EXPECT_EQ(Sqlite3(SliceFile(), "SELECT transferId, started FROM relayFileSlice_table ORDER BY transferId"),
            "w-1|0\nw-2|0");
}

}  // namespace
