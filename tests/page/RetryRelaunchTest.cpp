// The retry scheduler and the real activation manager: a stored upload
// request that is due is loaded, handed to the manager as a new upload and
// arrives whole on the fake transfer server.
#include <gtest/gtest.h>

#include <chrono>

#include "notify/RetryTransferManagerThread.h"
#include "testkit/transfer/PeerCipher.h"
#include "tests/page/ActivateTestSupport.h"

namespace {

using namespace velo::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(RetryRelaunchTest, AStoredUploadThatIsDueArrivesWholeThroughTheManager) {
  ActivateEnvironment env;
  ServerUnderTest server{VerifyingServer()};
  const fs::path source = env.root.path() / "relaunched.bin";
  WriteFile(source, RandomText(2 * 1024 * 1024 + 321, 41));
  const auto info = UploadRequest("relaunched", server.server->url(), FilesOf(source));
  ASSERT_TRUE(info);
  // Its first run failed two minutes ago: due a minute ago.
  info->InitTransferTimes();
  info->firstTransferTime -= boost::posix_time::minutes(2);
  info->lastTransferTime -= boost::posix_time::minutes(2);
  ASSERT_TRUE(env.store->ReplaceTransferBaseInfo(info));

  const auto scheduler = CRetryTransferManagerThread::GetInstance();
  ASSERT_TRUE(scheduler);
  scheduler->LoadTransfer();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto report = server.server->FileReportOf("relaunched", "", "relaunched.bin");
        return report && report->completed;
      },
      120s));
  EXPECT_EQ(velo::testkit::Sha256Hex(ReadFile(server.server->FilePath("relaunched", "", "relaunched.bin"))),
            velo::testkit::Sha256Hex(ReadFile(source)));
  // It ran as the first retry.
  ASSERT_TRUE(WaitUntil([&] { return !env.manager->HasUploadThread("relaunched"); }, 60s));
  EXPECT_FALSE(scheduler->FindRetryTransfer(L"relaunched"));
}

}  // namespace
