// The page download job on its own: the options it hands over (the page's
// integrity, time-out and virtual-transfer values; the service-only values
// left as they were), the page state words, and the resume answer kept for
// a dialog no one waits on.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <boost/make_shared.hpp>

#include "common/CryptoHelper.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "page/download/WebpageDownloadTransferThread.h"
#include "tests/page/ActivateTestSupport.h"
#include "transfer/model/WebpageDownloadTransferInfo.h"

namespace {

using velo::test::ActivateEnvironment;

boost::shared_ptr<CWebpageDownloadTransferInfo> PageRequest(const std::string& members) {
  auto info = boost::make_shared<CWebpageDownloadTransferInfo>("opt-1");
  info->requestParams = Utf8ToWide(R"({"action":"download","transferID":"opt-1","downloadPath":"/tmp/x")" +
                                   members + "}");
  info->ParseWebpageRequest();
  return info;
}

TEST(WebpageDownloadTransferThread, OptionsCarryThePagesValuesAndLeaveTheServiceOnlyOnes) {
  ActivateEnvironment env;
  const std::string key = Base64Encode(std::string(32, 'K'));
  const std::string iv = Base64Encode(std::string(16, 'V'));
  const struct {
    const char* why;
    std::string members;
    bool pageFlags;
    int minSeconds;
    int secondsPerBytes;
    uint64_t bytes;
  } cases[] = {
      {"the page's values",
       R"(,"downloadIntegrity":true,"downloadIntegrityFile":true,"virtualTransfer":true,)"
       R"("timeout":{"minSeconds":90,"seconds":7,"bytes":4096},"advanced":{"key":")" +
           key + R"(","iv":")" + iv +
           R"("},"downloadSliceInfoUrl":"http://relay.test/s","relayTransferId":"relay-1","newRelayTransfer":true,)"
           R"("useDownloadFileSliceCompleted":true)",
       true, 90, 7, 4096},
      {"no page values: the request's defaults", "", false, 60, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CWebpageDownloadTransferThread job(PageRequest(c.members));
    job.MakePropertyData();
    const CPropertyDataBase& options = *job.GetPropertyData();
    EXPECT_EQ(options.downloadIntegrity, c.pageFlags);
    EXPECT_EQ(options.downloadIntegrityFile, c.pageFlags);
    EXPECT_EQ(options.disableClientIO, c.pageFlags);
    EXPECT_EQ(options.disableServerIO, c.pageFlags);
    EXPECT_EQ(options.disableDB, c.pageFlags);
    EXPECT_EQ(options.socketTimeoutSecond, c.minSeconds);
    EXPECT_EQ(options.socketTimeoutSecondsPerBytes, c.secondsPerBytes);
    EXPECT_EQ(options.socketTimeoutBytes, c.bytes);
    // What the tray never takes from these options keeps its value.
    EXPECT_TRUE(std::all_of(std::begin(options.fileKey), std::end(options.fileKey), [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(std::begin(options.fileIv), std::end(options.fileIv), [](auto b) { return b == 0; }));
    EXPECT_TRUE(options.downloadSliceInfoUrl.empty());
    EXPECT_TRUE(options.relayTransferId.empty());
    EXPECT_FALSE(options.newRelayTransfer);
    EXPECT_FALSE(options.isDownloadFileSliceCompleted);
    EXPECT_TRUE(options.reportServerInfo);
    // The base's copies are made.
    EXPECT_EQ(options.transferId, "opt-1");
  }
}

TEST(WebpageDownloadTransferThread, StateWordsAndUnknownNumbersReadReady) {
  const struct {
    int state;
    const wchar_t* word;
  } cases[] = {{0, L"Ready"},  {1, L"Transferring"}, {2, L"Complete"}, {3, L"Cancel"},
               {4, L"Pause"},  {5, L"Error"},        {6, L"Ready"},    {7, L"Ready"},
               {-1, L"Ready"}};
  for (const auto& c : cases) EXPECT_EQ(CWebpageDownloadTransferThread::StateWord(c.state), c.word) << c.state;
}

TEST(WebpageDownloadTransferThread, TheHandShakeReleasesOnTheSecondSideAndARestartClearsIt) {
  ActivateEnvironment env;
  CWebpageDownloadTransferThread job(PageRequest(""));
  EXPECT_FALSE(job.SetEraseRequested());
  EXPECT_TRUE(job.SetFinalStateReported());
  job.ResetTransfer();
  EXPECT_FALSE(job.SetFinalStateReported());
  EXPECT_TRUE(job.SetEraseRequested());

  // The resume answer stays for a signal no one waits on.
  job.SetResumeAnswer(L"{\"result\":\"overwrite\"}");
  EXPECT_TRUE(job.SignalResumeDialogResult());
  EXPECT_EQ(job.GetResumeAnswer(), L"{\"result\":\"overwrite\"}");
}

}  // namespace
