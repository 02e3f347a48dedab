#pragma once
// JobSettings: the sizes a job runs with, decided once from its options
// before the workers start, the same way for an upload and a download. The
// rules that shape them live here too, so the slice size of a job and of
// each of its files has one source.
#include <cstdint>

class CPropertyDataBase;

struct JobSettings {
  enum class Direction { kUpload, kDownload };

  // A job that is not high-speed: one session of this slice size.
  static constexpr int64_t kSingleSessionSliceSize = 2097152;
  // Pre-signed storage takes no part below this (but the last): the
  // storage's smallest multipart part.
  static constexpr int64_t kPreSignedMinSliceSize = 5242880;
  // A pre-signed upload has at most this many parts.
  static constexpr uint64_t kMaxPreSignedParts = 10000;

  // The job's largest slice, in bytes. An upload's "uss" below 1 stays as
  // given; the job's maximum then reads it as 0, which the per-file rule
  // takes as the default.
  int64_t sliceSize = kSingleSessionSliceSize;
  // Sessions the job starts with.
  int32_t sessions = 1;

  // From "uss"/"usc" (upload) or "dss"/"dsc" (download), "isHighSpeed"
  // and the pre-signed mode. A download reads a size below 1 as the
  // single-session size and a count below 1 as one session; an upload
  // keeps its count as given. Neither starts more than "maxSessionCount".
  static JobSettings Decide(const CPropertyDataBase& options, Direction direction);

  // The job's "limitRate" (KiB per second) shared by the sessions, in
  // bytes per second (the whole rate for fewer than one session).
  static int32_t SessionLimitRate(int32_t limitRateKiB, int32_t sessions);

  // One file's slice size: the job's maximum (the option's default when it
  // is below 1), or the length the file's first regular slice already has;
  // raised so a pre-signed upload needs no more than kMaxPreSignedParts
  // parts; cut to the file's size; rounded up to a multiple of 16 for an
  // encrypted file.
  struct FileSlicing {
    uint64_t jobMaximum = 0;
    int64_t fileSize = 0;
    int64_t existingSliceSize = 0;  // above 0 when the file has slices
    bool limitPreSignedParts = false;
    bool encrypted = false;
  };
  static int64_t FileSliceSize(const FileSlicing& file);
};
