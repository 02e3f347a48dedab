// A whole download job whose owner lets a file's error stand: the owner's
// handler leaves the decision for later and answers "stop" from its own
// thread, as a page thread does; the job then ends in error with the error
// it was shown, and fetches nothing more.
#include <gtest/gtest.h>

#include <thread>

#include "common/StringConvert.h"
#include "tests/transfer/download/WholeDownloadJobTest.h"

namespace {

using namespace velo::test;

class DownloadManagerDecisionTest : public WholeDownloadJobTest {};

TEST_F(DownloadManagerDecisionTest, AnOwnerThatAnswersStopEndsTheJobWithTheReportedError) {
  AddPlain("/files/missing.bin", 1000, "missing.bin");
  Job(false);
  std::thread owner;
  manager->SetErrorReportCallback([&](TransferErrorInfo& error) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      errors.push_back(error);
    }
    // Only the first report is answered; the job ends on it.
    if (!owner.joinable()) owner = std::thread([&] { manager->SetErrorStop(false); });
    return false;
  });
  RunJob();
  if (owner.joinable()) owner.join();

  EXPECT_TRUE(Saw("error")) << JobLog();
  EXPECT_TRUE(Saw("end"));
  EXPECT_FALSE(Saw("complete"));
  const auto reported = Errors();
  ASSERT_EQ(reported.size(), 1u) << JobLog();
  const TransferErrorInfo jobError = manager->GetErrorInfo();
  EXPECT_EQ(jobError.code, 404);
  EXPECT_EQ(jobError.code, reported[0].code);
  EXPECT_EQ(jobError.type, reported[0].type);
  EXPECT_EQ(jobError.url, reported[0].url);
  EXPECT_EQ(LinesOf("getFile").size() + LinesOf("rangeSlice").size(), 1u) << "the missing file is asked for once";
  EXPECT_TRUE(NoFinalContent("missing.bin"));
}

}  // namespace
