// A command upload whose request names an MFT server: the job's start and
// status messages reach the fake MFT server through the MFT manager, in the
// order the job stored them, the last one the completion with the file's
// bytes, and the MFT store is empty afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testkit/transfer/FakeMftServer.h"
#include "tests/page/ActivateTestSupport.h"
#include "tests/store/StoreTestSupport.h"

namespace {

using namespace velo::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ActivateMftReportsTest, ACommandUploadReportsItsStartAndStatusesToTheMftServer) {
  ActivateEnvironment env;
  ServerUnderTest server{VerifyingServer()};
  velo::testkit::FakeMftServer mft{velo::testkit::FakeMftServerOptions{}};
  mft.Start();
  const fs::path source = env.root.path() / "reported.bin";
  const size_t size = 600 * 1024 + 7;
  WriteFile(source, RandomText(size, 21));
  const auto info = UploadRequest("reported", server.server->url(), FilesOf(source), 262144,
                                  R"(,"monitorServer":)" + JsonQuote(mft.Url()));
  ASSERT_TRUE(info);
  env.manager->PushUpload(info);
  ASSERT_TRUE(env.Drain());
  ASSERT_TRUE(env.manager->HasUploadThread("reported"));
  ASSERT_TRUE(WaitUntil([&] { return !env.manager->HasUploadThread("reported"); }, 120s));

  const fs::path messages = env.data / "mftInfo" / "mftInfo";
  // Delivered rows are deleted: the store empties once the last one went.
  ASSERT_TRUE(WaitUntil(
      [&] { return mft.RequestCount() > 0 && Sqlite3(messages, "SELECT count(*) FROM mft_main_table") == "0"; },
      30s));
  const auto requests = mft.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests.front().Field("_action"), "StartTransfer");
  EXPECT_NE(requests.front().Field("_jsonData").find("\"TransferId\":\"reported\""), std::string::npos);
  std::vector<std::string> statuses;
  for (const auto& r : requests)
    if (r.Field("_action") == "TransferStatus") statuses.push_back(r.Field("_jsonData"));
  ASSERT_FALSE(statuses.empty());
  const std::string& last = statuses.back();
  EXPECT_NE(last.find("\"TransferStatus\":\"transferComplete\""), std::string::npos) << last;
  EXPECT_NE(last.find("\"TransferBytes\":\"" + std::to_string(size) + "\""), std::string::npos) << last;
  // The file listed before the job's run counts once in its total.
  EXPECT_NE(last.find("\"TotalBytes\":\"" + std::to_string(size) + "\""), std::string::npos) << last;
  EXPECT_NE(last.find("\"TransferPercent\":\"100\""), std::string::npos) << last;
  EXPECT_EQ(requests.back().Field("_jsonData"), last);
  for (const auto& r : requests) EXPECT_EQ(r.answeredStatus, 200);
  // The delivered completion removed the transfer's settings row.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Sqlite3(env.data / "mftInfo" / "propertyDataInfo", "SELECT count(*) FROM mft_propertyData_table") ==
               "0";
      },
      10s));
}

}  // namespace
