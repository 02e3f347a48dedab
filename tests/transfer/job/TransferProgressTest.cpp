// The progress record: the speed shown, its bend toward a reference, the
// idle branches, the average and the file-name lists.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "transfer/job/TransferProgress.h"

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// The speed shown is bent by hundredths of the reference, here 10000000 / 100 = 100000 per unit.
// Above 95 units it is pulled down, from 90 to 95 it stays, and below 90 it is raised toward 90.
TEST(TransferProgressTest, AdjustSpeedTable) {
  struct Case {
    uint64_t transferred, speed, reference, total, expected;
    const char* what;
  };
  // In the first row the jitter is 123456789 % 100000 = 56789, so 9500000 - 56789 = 9443211. In
  // the fifth, (51000000 - 1000000) / 5000000 leaves 10 s, and a tenth of the 40 missing units is
  // 4 units, giving 5400000. A reference of 99 makes the unit 0, which must not become a divisor.
  const Case cases[] = {
      {123456789, 9800000, 10000000, 0, 9443211, "above 95 %: pulled to 95 % less the jitter"},
      {123456789, 9200000, 10000000, 0, 9200000, "from 90 %: unchanged"},
      {123456789, 9500000, 10000000, 0, 9500000, "exactly 95 %: unchanged"},
      {0, 5000000, 10000000, 0, 5000000 + 40 * 100000, "no seconds left: the whole step"},
      {1000000, 5000000, 10000000, 51000000, 5000000 + 4 * 100000, "10 s left: a tenth of the step"},
      {123456789, 9800000, 0, 0, 9800000, "no reference"},
      {123456789, 9800000, 99, 0, 9800000, "reference below 100: no unit"},
      {123456789, 0, 10000000, 200000000, 0, "speed 0 is not divided by"},
  };
  for (const Case& c : cases) {
    // A new record for each row, since AddTotalBytes adds up and the total decides the seconds
    // left.
    CTransferProgress progress(nullptr, nullptr);
    progress.AddTotalBytes(c.total);
    EXPECT_EQ(progress.AdjustSpeed(c.transferred, c.speed, c.reference), c.expected) << c.what;
  }
}

// The instant is passed in, so intervals are exact and no test sleeps. The byte count given to
// CalculateAt includes bytes completed before the run; a first call at t0 sets the start of the
// first interval.
class CalculateTest : public ::testing::Test {
 protected:
  const ptime t0 = time_from_string("2026-01-01 10:00:00.000");
  CTransferProgress progress{nullptr, nullptr};
};

TEST_F(CalculateTest, NothingMovedGivesZeroAndNoSample) {
  // The 500 bytes were done before the run, so the run itself has moved 500 - 500 = 0 bytes.
  progress.AddCompletedBytes(500);
  EXPECT_EQ(progress.CalculateAt(t0, 500, 0, false, 0), 0u);
  EXPECT_TRUE(progress.GetSamples().empty());
}

TEST_F(CalculateTest, MovedBytesCountTheirIntervalAndSample) {
  progress.CalculateAt(t0, 0, 0, false, 0);
  EXPECT_EQ(progress.CalculateAt(t0 + milliseconds(500), 1000, 0, false, 0), 2000u);
  // The speed covers the whole run: 4000 bytes in 1.5 s, cut down to 2666. The sample covers the
  // last interval alone: 3000 bytes in 1 s.
  EXPECT_EQ(progress.CalculateAt(t0 + milliseconds(1500), 4000, 0, false, 0), 2666u);
  EXPECT_EQ(progress.GetSamples(), (std::vector<uint64_t>{2000, 3000}));
}

TEST_F(CalculateTest, IdleWithoutCapAddsNoTimeAndNoSample) {
  progress.CalculateAt(t0, 0, 0, false, 0);
  progress.CalculateAt(t0 + milliseconds(1000), 1000, 0, false, 0);
  // The 4 idle seconds are left out, so the speed stays 1000 bytes over 1 s; counting them would
  // show 200.
  EXPECT_EQ(progress.CalculateAt(t0 + milliseconds(5000), 1000, 0, false, 0), 1000u);
  EXPECT_EQ(progress.GetSamples().size(), 1u);
  EXPECT_EQ(progress.GetAccumulatedTime(), milliseconds(1000));
}

TEST_F(CalculateTest, IdleWithCapCountsTheWaitAndSamplesZero) {
  progress.CalculateAt(t0, 0, 50, false, 0);
  progress.CalculateAt(t0 + milliseconds(1000), 1000, 50, false, 0);
  // With a rate cap the pause counts as part of the transfer: 1000 bytes over 2 s give 500, and
  // the idle second leaves a sample of 0.
  EXPECT_EQ(progress.CalculateAt(t0 + milliseconds(2000), 1000, 50, false, 0), 500u);
  EXPECT_EQ(progress.GetSamples(), (std::vector<uint64_t>{1000, 0}));
}

TEST_F(CalculateTest, ZeroIntervalsGiveNumbersNotACrash) {
  // Every call at the same instant: no whole millisecond is ever counted.
  progress.CalculateAt(t0, 0, 0, true, 10000000);
  EXPECT_EQ(progress.CalculateAt(t0, 1000, 0, true, 10000000), 0u);
  EXPECT_EQ(progress.CalculateAt(t0, 1000, 0, true, 10000000), 0u);
  EXPECT_EQ(progress.CalculateAt(t0, 1000, 50, false, 0), 0u);
  EXPECT_EQ(progress.CalculateAt(t0, 2000, 0, false, 0), 0u);
  // Three samples from five calls. The first call moved nothing and the third was idle without a
  // cap, so neither leaves one; the two that moved bytes and the idle one with a cap each add 0.
  EXPECT_EQ(progress.GetSamples(), (std::vector<uint64_t>{0, 0, 0}));
}

TEST_F(CalculateTest, ACountThatWentBackSamplesZero) {
  progress.CalculateAt(t0, 0, 0, false, 0);
  progress.CalculateAt(t0 + milliseconds(1000), 5000, 0, false, 0);
  // From 5000 back to 3000 the unsigned difference would wrap to a huge rate, so the sample has to
  // be 0.
  progress.CalculateAt(t0 + milliseconds(2000), 3000, 0, false, 0);
  EXPECT_EQ(progress.GetSamples(), (std::vector<uint64_t>{5000, 0}));
}

TEST(TransferProgressTest, AReaderSeesTheSampledFigureWithoutMovingTheSamples) {
  // Three records with the same history: one is read, one is sampled at
  // the same instant, one is left alone. The reader sees the figure the
  // sample gives, and leaves its record as it was: its next sample is the
  // one of the record nobody touched.
  struct Case {
    const char* what;
    uint64_t completed, before, now;  // bytes done before the run, at t0 + 1 s, at t0 + 3 s
    int32_t limitRate;
    bool adjust;
    uint64_t reference;
  };
  const Case cases[] = {
      {"bytes moved", 0, 1000, 7000, 0, false, 0},
      {"bytes moved, bent toward a reference", 0, 1000, 7000, 0, true, 10000},
      {"idle without a cap", 0, 1000, 1000, 0, false, 0},
      {"idle with a cap", 0, 1000, 1000, 50, false, 0},
      {"nothing moved in this run", 5000, 5000, 5000, 0, false, 0},
  };
  const ptime t0 = time_from_string("2026-01-01 10:00:00.000");
  for (const Case& c : cases) {
    // The untouched record is needed for comparison: the sampled one has moved its last instant to
    // t0 + 3 s and can't show what the reader's next sample should be.
    CTransferProgress read(nullptr, nullptr), sampled(nullptr, nullptr), untouched(nullptr, nullptr);
    for (CTransferProgress* record : {&read, &sampled, &untouched}) {
      record->AddTotalBytes(100000);
      record->AddCompletedBytes(c.completed);
      record->CalculateAt(t0, c.completed, c.limitRate, false, 0);
      record->CalculateAt(t0 + milliseconds(1000), c.before, c.limitRate, false, 0);
    }
    const auto samples = read.GetSamples();
    const auto counted = read.GetAccumulatedTime();
    const ptime at = t0 + milliseconds(3000);
    const uint64_t shown = read.GetCurrentSpeedAt(at, c.now, c.limitRate, c.adjust, c.reference);
    // A second read at the same instant gives the same figure, so the first read has used nothing
    // up. In the first row that is 7000 bytes over 3 s, 2333.
    EXPECT_EQ(read.GetCurrentSpeedAt(at, c.now, c.limitRate, c.adjust, c.reference), shown) << c.what;
    EXPECT_EQ(shown, sampled.CalculateAt(at, c.now, c.limitRate, c.adjust, c.reference)) << c.what;
    EXPECT_EQ(read.GetSamples(), samples) << c.what;
    EXPECT_EQ(read.GetAccumulatedTime(), counted) << c.what;
    const ptime later = t0 + milliseconds(4000);
    // The next sample must reach back to t0 + 1 s and not to the read at t0 + 3 s. In the first
    // row it is 10000 bytes over 3 s, 3333; had the read moved the record on, it would be 4000.
    EXPECT_EQ(read.CalculateAt(later, c.now + 4000, c.limitRate, false, 0),
              untouched.CalculateAt(later, c.now + 4000, c.limitRate, false, 0))
        << c.what;
    EXPECT_EQ(read.GetSamples(), untouched.GetSamples()) << c.what;
  }
}

// The samples are sorted and the upper half is averaged, with the middle one included when their
// number is odd: 5, 1, 9 gives (5 + 9) / 2 = 7, and 10, 40, 20, 30 gives (30 + 40) / 2 = 35. No
// samples give 0.
TEST(TransferProgressTest, AverageOfTheUpperHalf) {
  struct Case {
    std::vector<uint64_t> rates;
    uint64_t expected;
  };
  const Case cases[] = {{{}, 0}, {{42}, 42}, {{5, 1, 9}, 7}, {{10, 40, 20, 30}, 35}};
  for (const Case& c : cases) {
    CTransferProgress progress(nullptr, nullptr);
    const ptime t0 = time_from_string("2026-01-01 10:00:00.000");
    progress.CalculateAt(t0, 0, 0, false, 0);
    uint64_t bytes = 0;
    for (size_t i = 0; i < c.rates.size(); ++i) {
      bytes += c.rates[i];
      // The calls are one second apart and the byte count is a running sum, so each sample equals
      // its rate from the table.
      progress.CalculateAt(t0 + boost::posix_time::seconds(i + 1), bytes, 0, false, 0);
    }
    EXPECT_EQ(progress.GetAverageSpeed(), c.expected) << c.rates.size() << " samples";
  }
}

TEST(TransferProgressTest, FileNamesMoveFromTransferringToCompleted) {
  CTransferProgress progress(nullptr, nullptr);
  progress.AddTransferringFile(L"a");
  // The same name added twice counts once, which leaves two files in transfer.
  progress.AddTransferringFile(L"a");
  progress.AddTransferringFile(L"b");
  EXPECT_EQ(progress.GetTransferringFileCount(), 2);
  progress.MoveToCompletedFiles(L"a");
  // A name that was not in transfer still enters the completed list, so that list holds two and
  // the other loses "a" alone.
  progress.MoveToCompletedFiles(L"never-started");
  EXPECT_EQ(progress.GetTransferringFileCount(), 1);
  EXPECT_EQ(progress.GetCompletedFileCount(), 2);
}

TEST(TransferProgressTest, ByteCountsNeverGoBelowZero) {
  CTransferProgress progress(nullptr, nullptr);
  progress.AddTransferredBytes(10);
  // 10 - 25 in unsigned arithmetic would wrap to a huge count; the record stops at 0.
  progress.SubtractTransferredBytes(25);
  EXPECT_EQ(progress.GetTransferredBytes(), 0u);
  progress.AddCompletedBytes(3);
  progress.SubtractCompletedBytes(4);
  EXPECT_EQ(progress.GetCompletedBytes(), 0u);
}

}  // namespace
