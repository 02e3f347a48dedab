// The job's MFT reporter: what reaches the callback, and what never does.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <ctime>
#include <string>
#include <vector>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "tests/common/LogTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "transfer/job/MFTReporter.h"
#include "transfer/job/TransferProgress.h"
#include "transfer/model/TransferErrorInfo.h"
#include "transfer/model/UploadFileInfo.h"

namespace {

namespace pt = boost::posix_time;
using velo::test::ServerUnderTest;
using velo::test::ScopedEnvironment;
using velo::test::TempDir;

// Each test drives a CMFTReporter and reads back the messages its send callback collected, so what
// counts is how many came, with which action and which fields. The reporter shares the options
// object with the test, and a change to it takes effect at the next call. Tests that depend on the
// progress interval or on probes send the start message first, because both are counted from it.
// Two derived fixtures add a clock the test moves and a fake transfer server that logs the probes
// it gets.
class MFTReporterTest : public ::testing::Test {
 protected:
  MFTReporterTest() {
    options->transferId = "mft-job";
    // The URL must not be empty, or the reporter makes no message at all.
    options->MFTServerURL = L"http://127.0.0.1:9/mft";
    reporter.SetSendCallback([this](boost::shared_ptr<CMFTTransferInfo> message) {
      sent.push_back(message);
      return true;
    });
  }
  // The cast gives null for a message of another type and at() throws past the end, so check the
  // size of sent before reading fields through this.
  boost::shared_ptr<CMFTTransferStatusInfo> Status(size_t i) const {
    return boost::dynamic_pointer_cast<CMFTTransferStatusInfo>(sent.at(i));
  }
  std::string Json(size_t i) const { return WideToUtf8(sent.at(i)->jsonText); }

  // Has to stay above reporter, whose initializer uses it: members are built in the order they are
  // declared.
  boost::shared_ptr<CPropertyDataBase> options = boost::make_shared<CPropertyDataBase>();
  // The second argument is the direction, and comes out as isUpload in the messages.
  CMFTReporter reporter{options, true};
  CTransferProgress progress{nullptr, nullptr};
  std::vector<boost::shared_ptr<CMFTTransferInfo>> sent;
};

// The URL is cleared after the reporter was built, which shows that it is looked up on every send
// and not once at construction.
TEST_F(MFTReporterTest, NoMftServerNoMessage) {
  options->MFTServerURL.clear();
  reporter.SendStartTransferInfo(true, 0, L"h", L"id", L"g");
  reporter.SendTransferStatusInfo(2, &progress, L"h", L"id", L"g", TransferErrorInfo());
  reporter.SendServerInfo(boost::make_shared<CUploadFileInfo>(), L"h", L"id", L"g", L"", L"", false);
  EXPECT_TRUE(sent.empty());
}

// Status 5 is an end state. Once it has gone out, the cancel (3) and the progress report (1) that
// follow are dropped, which leaves two messages for five fields of error and time to be checked
// on.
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
  // An end state carries a real time; a progress report leaves endTime at a special value such as
  // not_a_date_time.
  EXPECT_FALSE(status->endTime.is_special());
}

// The start message starts the interval, so with 60000 ms the first progress report is held back.
// Setting the interval to 0 makes the next one due at once.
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

// All bytes moved is not yet a finished job: 1000 of 1000 shows 99 until the status is 2. An empty
// job has no total to divide by and shows 0 even when complete, and 333 of 1000 is cut to 33.
TEST_F(MFTReporterTest, PercentIsHundredOnlyForACompletedJob) {
  struct Case {
    int status;
    uint64_t done, total;
    int32_t percent;
  };
  for (const Case& c : {Case{2, 1000, 1000, 100}, Case{3, 1000, 1000, 99}, Case{1, 1000, 1000, 99},
                        Case{2, 0, 0, 0}, Case{4, 333, 1000, 33}}) {
    // Every case needs its own reporter, because an end status such as 2 silences the one that
    // sent it.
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

// Reports must leave the job's own speed figures alone. The only sample is 4000 bytes / 2 s =
// 2000, taken about 8 s before now; a report that sampled too would add an entry to the list and
// push the accumulated time past 2 s.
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

// The server id stored on the file decides. The second call brings a new host but the same id, so
// nothing is sent and the file keeps host-a.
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

// The reporter on a clock the test moves; times are milliseconds after the
// start message.
class MFTReporterClockTest : public MFTReporterTest {
 protected:
  // The local clock goes first, the UTC clock second. Both lambdas read the members when called,
  // so a later At() is seen by the reporter without setting the clock again.
  MFTReporterClockTest() {
    reporter.SetClock([this] { return localNow; }, [this] { return utcNow; });
  }
  // Moves both clocks to the same distance from the start, which keeps them 9 hours apart; the
  // time is absolute, not added to the last one.
  void At(int milliseconds) {
    localNow = localStart + pt::milliseconds(milliseconds);
    utcNow = utcStart + pt::milliseconds(milliseconds);
  }

  // The two start times stand above localNow and utcNow because those are initialized from them.
  const pt::ptime localStart{boost::gregorian::date(2026, 3, 1), pt::hours(9)};
  const pt::ptime utcStart{boost::gregorian::date(2026, 3, 1), pt::hours(0)};
  pt::ptime localNow = localStart;
  pt::ptime utcNow = utcStart;
};

// A report that is held back does not restart the interval. In the first row 7000 is only 1000 ms
// after the report at 6000 and is dropped, yet 11000 goes out because it is measured from 6000,
// not from 7000. Exactly 5000 ms is enough, 4999 is not.
TEST_F(MFTReporterClockTest, ProgressIntervalOnTheReportersClock) {
  struct Step {
    int at;  // ms after the start message
    bool sent;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
  };
  const Row rows[] = {
      {"6 s after the start, 1 s later, 5 s after the first", {{6000, true}, {7000, false}, {11000, true}}},
      {"3 s after the start", {{3000, false}}},
      {"exactly the interval", {{5000, true}, {9999, false}, {10000, true}}},
  };
  options->mtInterval = 5000;
  for (const Row& row : rows) {
    CMFTReporter one(options, true);
    one.SetClock([this] { return localNow; }, [this] { return utcNow; });
    size_t count = 0;
    one.SetSendCallback([&](boost::shared_ptr<CMFTTransferInfo>) {
      ++count;
      return true;
    });
    // The row before left the clock at its last step, so it goes back to 0 before the start
    // message sets the interval's beginning.
    At(0);
    one.SendStartTransferInfo(true, 0, L"", L"", L"");
    ASSERT_EQ(count, 1u) << row.name;
    for (const Step& step : row.steps) {
      const size_t before = count;
      At(step.at);
      one.SendTransferStatusInfo(1, &progress, L"", L"", L"", TransferErrorInfo());
      EXPECT_EQ(count - before, step.sent ? 1u : 0u) << row.name << ", at " << step.at << " ms";
    }
  }
}

// The cancel goes out after 1000 ms although the interval is 5000, since end states do not wait
// for it. Moving on to 60000 makes sure that the progress report is dropped because of the cancel
// and not because it came too early.
TEST_F(MFTReporterClockTest, AfterACancelNeitherErrorNorProgressIsSent) {
  options->mtInterval = 5000;
  reporter.SendStartTransferInfo(true, 0, L"", L"", L"");
  At(1000);
  reporter.SendTransferStatusInfo(3, &progress, L"", L"", L"", TransferErrorInfo());
  At(60000);
  reporter.SendTransferStatusInfo(5, &progress, L"", L"", L"", TransferErrorInfo());
  reporter.SendTransferStatusInfo(1, &progress, L"", L"", L"", TransferErrorInfo());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Status(1)->action, MFT_ACTION_TRANSFER_CANCEL);
}

TEST_F(MFTReporterClockTest, StartCarriesTheOptionsAndAnEndStateItsTimes) {
  options->product = L"VELOTRA NX";
  options->securityMode = 1;
  options->userId = L"user1";
  options->isHighSpeed = false;
  options->browserInfo = "Chrome \xC3\xA9";
  options->paramMap[L"UserPart"] = L"p";
  // Half a second before the clock's start, so the end state at 90000 ms lies 90.5 s after it and
  // shows that TransferTime is cut to 90, not rounded.
  options->firstTransferTime = utcStart - pt::milliseconds(500);
  reporter.SendStartTransferInfo(true, options->securityMode, L"host", L"server-1", L"group");
  At(90000);
  reporter.SendTransferStatusInfo(2, &progress, L"host", L"server-1", L"group", TransferErrorInfo());

  ASSERT_EQ(sent.size(), 2u);
  rapidjson::Document start;
  start.Parse(Json(0).c_str());
  ASSERT_FALSE(start.HasParseError()) << Json(0);
  EXPECT_STREQ(start["Product"].GetString(), "VELOTRA NX");
  EXPECT_STREQ(start["UserID"].GetString(), "user1");
  EXPECT_STREQ(start["IsSecurity"].GetString(), "true");
  EXPECT_STREQ(start["HighSpeedMode"].GetString(), "false");
  EXPECT_STREQ(start["Browser_Version"].GetString(), "Chrome \xC3\xA9");
  // Only the prefix is checked, as the hours depend on the time zone of the machine. It also fits
  // zones west of UTC, whose text starts with "GMT+-".
  EXPECT_EQ(std::string(start["GMT"].GetString()).rfind("GMT+", 0), 0u);
  EXPECT_EQ(start["StartTime"].GetInt64(), ToUnixSeconds(options->firstTransferTime));
  EXPECT_STREQ(start["ExtraData"]["UserPart"].GetString(), "p");

  const std::string status = Json(1);
  // Compared as raw text, so that the order of the three members is checked along with their
  // values.
  const std::string times = R"("TransferTime":90,"EndTime":)" + std::to_string(ToUnixSeconds(utcNow)) +
                            R"(,"TransferStatus":"transferComplete")";
  EXPECT_NE(status.find(times), std::string::npos) << status;
}

// With firstTransferTime never set, a progress report still writes TransferTime as 0, while an end
// state leaves the member out.
TEST_F(MFTReporterClockTest, ProgressCarriesNoEndTimeAndAnUnsetStartNoTransferTime) {
  options->mtInterval = 0;
  reporter.SendTransferStatusInfo(1, &progress, L"", L"", L"", TransferErrorInfo());
  reporter.SendTransferStatusInfo(5, &progress, L"", L"", L"", TransferErrorInfo());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Json(0).find("EndTime"), std::string::npos) << Json(0);
  EXPECT_NE(Json(0).find(R"("TransferTime":0,)"), std::string::npos) << Json(0);
  EXPECT_EQ(Json(1).find("TransferTime"), std::string::npos) << "no first start: " << Json(1);
  EXPECT_NE(Json(1).find(R"("EndTime":)"), std::string::npos) << Json(1);
}

// The hours fill two characters including a minus sign, hence "+-5" without a zero. Minutes are
// always 00, so +5:30 becomes 05:00.
TEST(MFTGmtTextTest, WholeHoursFromUtcTruncated) {
  struct Row {
    const char* zone;
    const wchar_t* text;
  };
  const Row rows[] = {
      {"Asia/Tokyo", L"GMT+09:00"},
      {"UTC", L"GMT+00:00"},
      {"America/New_York", L"GMT+-5:00"},  // January: standard time
      {"Asia/Kolkata", L"GMT+05:00"},      // +5:30
  };
  const std::time_t january = 1768478400;  // 2026-01-15 12:00 UTC
  for (const Row& row : rows) {
    {
      ScopedEnvironment zone("TZ", row.zone);
      // The C library takes up a changed TZ only when tzset runs.
      tzset();
      const auto text = MakeMFTGmtText(january);
      ASSERT_TRUE(text.has_value()) << row.zone;
      EXPECT_EQ(*text, row.text) << row.zone;
    }
    // Called once more after the inner scope has ended, so that the zone of the last row does not
    // stay in force for later tests.
    tzset();
  }
}

// The response time: one probe per server id after each start message,
// against the fake transfer server.
class MFTReporterProbeTest : public MFTReporterTest {
 protected:
  void SetUp() override { velo::test::SetLogRoot(logs.path().string()); }
  // Moves the log root away before the temporary folder is removed with the fixture's members.
  void TearDown() override { velo::test::SetLogRoot("C:\\Logs\\"); }

  // The new file has no server id yet, so its first SendServerInfo counts as a change of server.
  boost::shared_ptr<CUploadFileInfo> File(const std::string& id) {
    auto file = boost::make_shared<CUploadFileInfo>();
    file->SetUniqueId(id);
    file->SetUrl(Utf8ToWide(peer.server->url()));
    return file;
  }
  // Counts the speedCheck requests in the server's log, one JSON object per line. The checks run
  // in this order because rapidjson asserts on member access to a value that is not an object or
  // lacks the member.
  size_t Probes() const {
    size_t count = 0;
    for (const auto& line : peer.LogLines()) {
      rapidjson::Document entry;
      entry.Parse(line.c_str(), line.size());
      if (!entry.HasParseError() && entry.IsObject() && entry.HasMember("action") && entry["action"].IsString() &&
          std::string(entry["action"].GetString()) == "speedCheck")
        ++count;
    }
    return count;
  }
  // Only for indexes that hold a server message: the start message at 0 would make the cast null.
  std::wstring ResponseTime(size_t i) const {
    return boost::dynamic_pointer_cast<CMFTServerInfo>(sent.at(i))->serverResponseTime;
  }

  TempDir logs;
  ServerUnderTest peer;
};

// Two files on server-1 share one measurement, so both messages carry the same response time. The
// third call repeats the id its file already has and sends nothing. A second start message forgets
// the measurement, which brings the probe count to 2.
TEST_F(MFTReporterProbeTest, OneProbePerServerIdAndStart) {
  int lookups = 0;
  auto proxies = [&](const std::wstring&) {
    ++lookups;
    return std::vector<std::wstring>();
  };
  options->useProxy = true;
  reporter.SendStartTransferInfo(true, 0, L"", L"", L"");
  auto first = File("f-1");
  auto second = File("f-2");
  reporter.SendServerInfo(first, L"host", L"server-1", L"", L"", L"", true, proxies);
  reporter.SendServerInfo(second, L"host", L"server-1", L"", L"", L"", true, proxies);
  EXPECT_EQ(Probes(), 1u);
  EXPECT_GE(lookups, 1) << "the probe asks the manager's proxy look-up";
  reporter.SendServerInfo(first, L"host-b", L"server-1", L"", L"", L"", true, proxies);
  ASSERT_EQ(sent.size(), 3u) << "the unchanged server id reports nothing";
  EXPECT_EQ(ResponseTime(1), ResponseTime(2));
  EXPECT_EQ(first->GetServerHost(), L"host");
  EXPECT_NE(Json(1).find(R"("FileId":"f-1")"), std::string::npos) << Json(1);

  reporter.SendStartTransferInfo(true, 0, L"", L"", L"");
  reporter.SendServerInfo(File("f-3"), L"host", L"server-1", L"", L"", L"", true, proxies);
  EXPECT_EQ(Probes(), 2u) << "a new start measures again";
}

TEST(MFTReporterReportTest, WithoutACallbackReportIsTrueAndWritesNothing) {
  CMFTReporter reporter(boost::make_shared<CPropertyDataBase>(), true);
  // Its WriteJson leaves a trace in jsonText, so an empty text afterwards proves that Report never
  // asked for the JSON.
  struct Probe : CMFTTransferInfo {
    void WriteJson() override { jsonText = L"written"; }
  };
  auto message = boost::make_shared<Probe>();
  EXPECT_TRUE(reporter.Report(message));
  EXPECT_TRUE(message->jsonText.empty());
}

}  // namespace
