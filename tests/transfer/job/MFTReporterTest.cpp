// The job's MFT reporter: what reaches the callback, and what never does.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <vector>

#include "common/PropertyDataBase.h"
#include "transfer/job/MFTReporter.h"
#include "transfer/job/TransferProgress.h"
#include "transfer/model/TransferErrorInfo.h"
#include "transfer/model/UploadFileInfo.h"

namespace {

class MFTReporterTest : public ::testing::Test {
 protected:
  MFTReporterTest() {
    options->transferId = "mft-job";
    options->MFTServerURL = L"http://127.0.0.1:9/mft";
    reporter.SetSendCallback([this](boost::shared_ptr<CMFTTransferInfo> message) {
      sent.push_back(message);
      return true;
    });
  }
  boost::shared_ptr<CMFTTransferStatusInfo> Status(size_t i) const {
    return boost::dynamic_pointer_cast<CMFTTransferStatusInfo>(sent.at(i));
  }

  boost::shared_ptr<CPropertyDataBase> options = boost::make_shared<CPropertyDataBase>();
  CMFTReporter reporter{options, true};
  CTransferProgress progress{nullptr, nullptr};
  std::vector<boost::shared_ptr<CMFTTransferInfo>> sent;
};

TEST_F(MFTReporterTest, NoMftServerNoMessage) {
  options->MFTServerURL.clear();
  reporter.SendStartTransferInfo(true, 0, L"h", L"id", L"g");
  reporter.SendTransferStatusInfo(2, &progress, L"h", L"id", L"g", TransferErrorInfo());
  reporter.SendServerInfo(boost::make_shared<CUploadFileInfo>(), L"h", L"id", L"g", L"", L"", false);
  EXPECT_TRUE(sent.empty());
}

TEST_F(MFTReporterTest, StartThenEndStatusThenNothingMore) {
  reporter.SendStartTransferInfo(true, 1, L"host", L"server-1", L"group");
  TransferErrorInfo error(10, 5);
  error.SetType(L"Runtime");
  error.SetCode(10003);
  error.SetMessage(L"Failed to create schedule thread.");
  reporter.SendTransferStatusInfo(5, &progress, L"host", L"server-1", L"group", error);
  reporter.SendTransferStatusInfo(3, &progress, L"host", L"server-1", L"group", error);
  reporter.SendTransferStatusInfo(1, &progress, L"host", L"server-1", L"group", error);

  ASSERT_EQ(sent.size(), 2u);
  auto start = boost::dynamic_pointer_cast<CMFTStartTransferInfo>(sent[0]);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->action, MFT_ACTION_START_TRANSFER);
  EXPECT_EQ(start->transferId, "mft-job");
  EXPECT_TRUE(start->isUpload);
  EXPECT_TRUE(start->isSecurity);
  EXPECT_EQ(start->serverId, L"server-1");
  auto status = Status(1);
  EXPECT_EQ(status->action, MFT_ACTION_TRANSFER_ERROR);
  EXPECT_EQ(status->transferStatus, 5);
  EXPECT_EQ(status->errorCode, 10003);
  EXPECT_EQ(status->errorType, L"Runtime");
  EXPECT_FALSE(status->endTime.is_special());
}

TEST_F(MFTReporterTest, ProgressGoesOutAtMostOncePerInterval) {
  options->mtInterval = 60000;
  reporter.SendStartTransferInfo(true, 0, L"", L"", L"");
  reporter.SendTransferStatusInfo(1, &progress, L"", L"", L"", TransferErrorInfo());
  EXPECT_EQ(sent.size(), 1u) << "too early after the start";
  options->mtInterval = 0;
  reporter.SendTransferStatusInfo(1, &progress, L"", L"", L"", TransferErrorInfo());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Status(1)->action, MFT_ACTION_TRANSFER_STATUS);
  EXPECT_TRUE(Status(1)->endTime.is_special());
}

TEST_F(MFTReporterTest, PercentIsHundredOnlyForACompletedJob) {
  struct Case {
    int status;
    uint64_t done, total;
    int32_t percent;
  };
  for (const Case& c : {Case{2, 1000, 1000, 100}, Case{3, 1000, 1000, 99}, Case{1, 1000, 1000, 99},
                        Case{2, 0, 0, 0}, Case{4, 333, 1000, 33}}) {
    CMFTReporter one(options, false);
    std::vector<boost::shared_ptr<CMFTTransferInfo>> got;
    one.SetSendCallback([&](boost::shared_ptr<CMFTTransferInfo> m) {
      got.push_back(m);
      return true;
    });
    CTransferProgress figures(nullptr, nullptr);
    figures.AddTotalBytes(c.total);
    figures.AddTransferredBytes(c.done);
    options->mtInterval = 0;
    one.SendTransferStatusInfo(c.status, &figures, L"", L"", L"", TransferErrorInfo());
    ASSERT_EQ(got.size(), 1u);
    auto status = boost::dynamic_pointer_cast<CMFTTransferStatusInfo>(got[0]);
    EXPECT_EQ(status->transferPercent, c.percent) << "status " << c.status << " " << c.done << "/" << c.total;
    EXPECT_FALSE(status->isUpload);
  }
}

TEST_F(MFTReporterTest, StatusReportsReadTheSpeedWithoutTakingASample) {
  // One sample taken by the job: 4000 bytes in 2 s.
  const auto t0 = boost::posix_time::microsec_clock::local_time() - boost::posix_time::seconds(10);
  progress.CalculateAt(t0, 0, 0, false, 0);
  progress.AddTransferredBytes(4000);
  progress.CalculateAt(t0 + boost::posix_time::seconds(2), 4000, 0, false, 0);
  options->mtInterval = 0;
  for (int32_t limitRate : {0, 50}) {
    options->limitRate = limitRate;
    reporter.SendTransferStatusInfo(1, &progress, L"", L"", L"", TransferErrorInfo());
  }
  progress.AddTransferredBytes(2000);  // moved since the sample
  reporter.SendTransferStatusInfo(1, &progress, L"", L"", L"", TransferErrorInfo());

  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(Status(0)->transferSpeed, 2000) << "idle without a cap: the bytes over the time counted";
  EXPECT_EQ(progress.GetSamples(), (std::vector<uint64_t>{2000}));
  EXPECT_EQ(progress.GetAccumulatedTime(), boost::posix_time::seconds(2));
}

TEST_F(MFTReporterTest, ServerInfoOnlyWhenTheServerChanges) {
  auto file = boost::make_shared<CUploadFileInfo>();
  reporter.SendServerInfo(file, L"host-a", L"server-a", L"", L"37.5", L"", false);
  reporter.SendServerInfo(file, L"host-b", L"server-a", L"", L"", L"", false);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->action, MFT_ACTION_TRANSFER_SERVER_INFO);
  EXPECT_EQ(file->GetServerHost(), L"host-a");
  EXPECT_EQ(file->GetServerLatitude(), L"37.5");
  options->reportServerInfo = false;
  reporter.SendServerInfo(file, L"host-c", L"server-c", L"", L"", L"", false);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(file->GetServerId(), L"server-c") << "the file keeps the new server all the same";
}

TEST(MFTReporterReportTest, WithoutACallbackReportIsTrueAndWritesNothing) {
  CMFTReporter reporter(boost::make_shared<CPropertyDataBase>(), true);
  struct Probe : CMFTTransferInfo {
    void WriteJson() override { jsonText = L"written"; }
  };
  auto message = boost::make_shared<Probe>();
  EXPECT_TRUE(reporter.Report(message));
  EXPECT_TRUE(message->jsonText.empty());
}

}  // namespace
