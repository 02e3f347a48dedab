// A relayed command upload end to end: the job registers the transfer with
// the relay slice notifier at its start and finishes it at its end, and the
// relay receiver (the notice receiver) learns the start, every uploaded
// slice and the end; afterwards no relay row and no sendRelayFileSlice file
// is left.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include <rapidjson/document.h>

#include "notify/RelayFileListManagerThread.h"
#include "notify/SendRelayFileSliceManager.h"
#include "testkit/transfer/NoticeReceiver.h"
#include "tests/notify/NotifyServiceTest.h"
#include "tests/page/ActivateTestSupport.h"
#include "tests/store/StoreTestSupport.h"

namespace {

using namespace velo::test;
using namespace std::chrono_literals;
using velo::testkit::NoticeReceiver;
namespace fs = std::filesystem;

// The steps depend on their order: the notifier's database is opened before the upload is pushed,
// and the receiver's requests are read only once both the upload thread and the sender are done.
TEST(RelayedUploadTest, TheRelayReceiverLearnsTheStartTheSlicesAndTheEnd) {
  ActivateEnvironment env;
  ServerUnderTest server{VerifyingServer()};
  NoticeReceiver receiver;
  const auto notifier = CSendRelayFileSliceManager::GetInstance();
  ASSERT_TRUE(notifier->OpenRelayFileSliceDB(env.data.string()));
  const fs::path source = env.root.path() / "relayed.bin";
  // 614407 bytes cut at 262144 give three slices, starting at 0, 262144 and 524288; the last holds
  // the remaining 90119 bytes.
  WriteFile(source, RandomText(600 * 1024 + 7, 5));
  const auto info = UploadRequest("relayed", server.server->url(), FilesOf(source), 262144,
                                  R"(,"newRelayTransfer":true,"fileListUrl":)" + JsonQuote(receiver.url("/relay")));
  ASSERT_TRUE(info);
  env.manager->PushUpload(info);
  ASSERT_TRUE(env.Drain());
  ASSERT_TRUE(WaitUntil([&] { return !env.manager->HasUploadThread("relayed"); }, 120s));
  // The end of the upload thread does not show that the notices went out, so the sender is awaited
  // separately; a sender not found counts as not finished yet.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto sender = notifier->FindSender("relayed");
        return sender && !sender->IsRunning();
      },
      30s));

  const auto requests = receiver.Requests("/relay");
  // Stops here on fewer than two, as front() needs an element and the loop below needs a notice
  // after the start.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(PartBody(requests.front(), "_action"), "startDownload");
  EXPECT_EQ(PartBody(requests.front(), "_transferId"), "relayed");
  // A set makes the check independent of how the slices are spread over the notices.
  std::set<int64_t> offsets;
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(PartBody(requests[i], "_action"), "addDownloadFiles") << i;
    // Only the last notice may say "true": of three requests, index 1 expects "false" and index 2
    // "true".
    EXPECT_EQ(PartBody(requests[i], "_finish"), i + 1 == requests.size() ? "true" : "false") << i;
    rapidjson::Document list;
    list.Parse(PartBody(requests[i], "_fileList").c_str());
    // GetArray() below requires an array, so any other body ends the test with its text.
    ASSERT_TRUE(list.IsArray()) << PartBody(requests[i], "_fileList");
    for (const auto& file : list.GetArray()) {
      EXPECT_EQ(std::string(file["fileName"].GetString()), "relayed.bin");
      for (const auto& slice : file["slice"].GetArray()) offsets.insert(slice["startOffset"].GetInt64());
    }
  }
  EXPECT_EQ(offsets, (std::set<int64_t>{0, 262144, 524288}));
  EXPECT_EQ(Sqlite3(env.data / "transferInfo" / "relayFileSlice", "SELECT count(*) FROM relayFileSlice_table"), "0");
  EXPECT_FALSE(fs::exists(env.data / "transferInfo" / "relayed" / "sendRelayFileSlice"));
  CSendRelayFileSliceManager::ReleaseInstance();
  CRelayFileListManagerThread::ReleaseInstance();
}

}  // namespace
