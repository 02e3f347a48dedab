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
#include "tests/page/MftReportSupport.h"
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

  const auto statuses = ExpectDeliveredReports(mft, env.data, "reported", size);
  ASSERT_FALSE(statuses.empty());
  // The file listed before the job's run counts once in its total.
  EXPECT_NE(statuses.back().find("\"TotalBytes\":\"" + std::to_string(size) + "\""), std::string::npos)
      << statuses.back();
  // The delivered completion removed the transfer's settings row.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Sqlite3(env.data / "mftInfo" / "propertyDataInfo", "SELECT count(*) FROM mft_propertyData_table") ==
               "0";
      },
      10s));
}

}  // namespace
