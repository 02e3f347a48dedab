// The sizes a job runs with, decided once from its options for an upload
// and a download, and the slice size of each of its files.
#include <gtest/gtest.h>

#include <climits>

#include "common/PropertyDataBase.h"
#include "transfer/job/JobSettings.h"

namespace {

using Direction = JobSettings::Direction;

// Tables of named rows fix the sizes a job derives from its options. The first test writes a row
// into a fresh CPropertyDataBase and asks Decide for the slice size and session count. The last
// one hands a FileSlicing straight to FileSliceSize, and between them SessionLimitRate is checked
// on plain numbers. Rows share no state, so their order does not matter.
struct DecideCase {
  const char* name;
  Direction direction;
  int64_t sliceOption;
  int32_t sessionOption;
  bool highSpeed, preSigned;
  int64_t slice;
  int32_t sessions;
};

// The single-session rule comes before the pre-signed minimum: without high speed the slice
// becomes kSingle, and a pre-signed job then raises it to kPreSigned, still with one session.
// Values below 1 are replaced for downloads only; an upload's -5 comes out as -5.
TEST(JobSettingsTest, TheJobsSizesFollowItsOptions) {
  constexpr int64_t kSingle = JobSettings::kSingleSessionSliceSize;
  constexpr int64_t kPreSigned = JobSettings::kPreSignedMinSliceSize;
  const DecideCase cases[] = {
      {"upload as asked", Direction::kUpload, 1048576, 4, true, false, 1048576, 4},
      {"download as asked", Direction::kDownload, 1048576, 4, true, false, 1048576, 4},
      {"not high-speed: one session of the single size", Direction::kUpload, 1048576, 4, false, false, kSingle, 1},
      {"download not high-speed", Direction::kDownload, 9999999, 8, false, false, kSingle, 1},
      {"pre-signed raises a small slice", Direction::kUpload, 1048576, 2, true, true, kPreSigned, 2},
      {"pre-signed keeps a larger slice", Direction::kDownload, 8 * 1048576, 2, true, true, 8 * 1048576, 2},
      {"pre-signed raises the single size too", Direction::kUpload, 1048576, 2, false, true, kPreSigned, 1},
      {"a download's slice below 1 is the single size", Direction::kDownload, 0, 3, true, false, kSingle, 3},
      {"a download's sessions below 1 are one", Direction::kDownload, 1048576, 0, true, false, 1048576, 1},
      {"an upload's slice below 1 stays as given", Direction::kUpload, -5, 3, true, false, -5, 3},
      {"an upload's sessions stay as given", Direction::kUpload, 1048576, 0, true, false, 1048576, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CPropertyDataBase options;
    options.isHighSpeed = c.highSpeed;
    options.preSignedUrl = c.preSigned;
    // Each direction has its own pair of options; the other pair keeps its defaults here.
    if (c.direction == Direction::kUpload) {
      options.uss = c.sliceOption;
      options.usc = c.sessionOption;
    } else {
      options.dss = c.sliceOption;
      options.dsc = c.sessionOption;
    }
    const JobSettings settings = JobSettings::Decide(options, c.direction);
    EXPECT_EQ(settings.sliceSize, c.slice);
    EXPECT_EQ(settings.sessions, c.sessions);
  }
}

// The cap counts in units of 1024: 100 * 1024 / 4 = 25600.
TEST(JobSettingsTest, TheSessionsShareTheJobsSpeedCap) {
  EXPECT_EQ(JobSettings::SessionLimitRate(100, 4), 25600);
  EXPECT_EQ(JobSettings::SessionLimitRate(100, 0), 102400) << "fewer than one session take the whole rate";
  EXPECT_EQ(JobSettings::SessionLimitRate(0, 4), 0);
  EXPECT_EQ(JobSettings::SessionLimitRate(INT32_MAX, 1), INT32_MAX) << "a rate past the range is capped";
}

struct FileCase {
  const char* name;
  // The braces in the rows fill this in order: the job's maximum, the file's size, its first slice
  // (0 for none), pre-signed, encrypted.
  JobSettings::FileSlicing file;
  int64_t slice;
};

// Rounding to 16 comes after the cut to the file, so an encrypted slice can be larger than the
// file: 20 bytes give 32. For pre-signed parts, 100000001 / 10000 rounds up to 10001, since 10000
// would need one part too many.
TEST(JobSettingsTest, AFilesSliceSizeFollowsTheJobAndTheFile) {
  const int64_t kDefault = CPropertyDataBase::kDefaultSliceSize;
  const FileCase cases[] = {
      {"the job's maximum", {1000, 5000, 0, false, false}, 1000},
      {"cut to the file", {1000, 300, 0, false, false}, 300},
      {"an empty file", {1000, 0, 0, false, false}, 0},
      {"a maximum below 1 is the default", {0, 100 * 1048576, 0, false, false}, kDefault},
      {"the file's first slice rules", {1000, 5000, 700, false, false}, 700},
      {"at most 10,000 pre-signed parts", {1000, 100000000, 0, true, false}, 10000},
      {"pre-signed parts round up", {1000, 100000001, 0, true, false}, 10001},
      {"few pre-signed parts keep the maximum", {1000, 5000, 0, true, false}, 1000},
      {"encrypted: a multiple of 16", {1000, 5000, 0, false, true}, 1008},
      {"encrypted and cut to a small file", {1000, 20, 0, false, true}, 32},
      {"encrypted, already a multiple", {1024, 5000, 0, false, true}, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JobSettings::FileSliceSize(c.file), c.slice);
  }
}

}  // namespace
