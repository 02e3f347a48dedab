/*
 * Works out slice sizes, session counts and rate shares by arithmetic alone, keeping no state
 * between calls. Decide applies its rules in sequence, so a later one can override an earlier one.
 * FileSliceSize fits the job's maximum to one file.
 */
#include "transfer/job/JobSettings.h"

#include <algorithm>
#include <climits>

#include "common/PropertyDataBase.h"

JobSettings JobSettings::Decide(const CPropertyDataBase& options, Direction direction) {
  JobSettings settings;
  if (direction == Direction::kUpload) {
    settings.sliceSize = options.uss;
    settings.sessions = options.usc;
  } else {
    // A page may send 0 sessions or a slice size below 1.
    settings.sliceSize = options.dss >= 1 ? options.dss : kSingleSessionSliceSize;
    settings.sessions = std::max<int32_t>(options.dsc, 1);
  }
  if (!options.isHighSpeed) {
    settings.sliceSize = kSingleSessionSliceSize;
    settings.sessions = 1;
  }
  if (options.maxSessionCount > 0) settings.sessions = std::min(settings.sessions, options.maxSessionCount);
  // Comes last so that it also lifts the 2 MiB single-session size to 5 MiB.
  if (options.IsPreSignedUrl() && settings.sliceSize < kPreSignedMinSliceSize)
    settings.sliceSize = kPreSignedMinSliceSize;
  return settings;
}

int32_t JobSettings::SessionLimitRate(int32_t limitRateKiB, int32_t sessions) {
  // The 64-bit product keeps 3,000,000 KiB, or 3,072,000,000 bytes, from overflowing before the
  // division.
  const int64_t rate = static_cast<int64_t>(limitRateKiB) * 1024 / std::max<int32_t>(sessions, 1);
  return static_cast<int32_t>(std::clamp<int64_t>(rate, INT32_MIN, INT32_MAX));
}

int64_t JobSettings::FileSliceSize(const FileSlicing& file) {
  // A job whose maximum is unusable slices by the option's default instead
  // of making slices of no bytes.
  const uint64_t maximum =
      file.jobMaximum >= 1 ? file.jobMaximum : static_cast<uint64_t>(CPropertyDataBase::kDefaultSliceSize);
  const uint64_t size = file.fileSize > 0 ? static_cast<uint64_t>(file.fileSize) : 0;
  uint64_t slice = file.existingSliceSize > 0 ? static_cast<uint64_t>(file.existingSliceSize) : maximum;
  if (file.limitPreSignedParts) {
    // Here parts holds the bytes each part needs, rounded up: 60,000,000,001 bytes over 10,000
    // parts gives 6,000,001. For an encrypted file the last step makes that 6,000,016.
    const uint64_t parts = size / kMaxPreSignedParts + (size % kMaxPreSignedParts != 0 ? 1 : 0);
    if (parts > maximum) slice = parts;
  }
  if (slice > size) slice = size;
  if (file.encrypted && slice % 16 != 0) slice += 16 - slice % 16;
  return static_cast<int64_t>(slice);
}
