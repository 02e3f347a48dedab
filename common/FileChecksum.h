#pragma once
// CFileChecksum: the integrity values that uploads announce and downloads
// verify, as the texts the transfer servers compare them with:
//   CRC-32  zlib crc32 from 0, unsigned decimal ("3421780262")
//   MD5     32 lower-case hex digits
//   SHA-1   40 lower-case hex digits
// Each call opens the file anew and reads it in 20,480-byte blocks, so one
// object may compute several values in turn, and objects may run on several
// threads at once. An empty text means no value could be computed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/FileAccount.h"

class CFileChecksum {
 public:
  // The file is opened with the account's rights: a job's own files with
  // the service's, a source a page named with the requester's.
  explicit CFileChecksum(const std::wstring& path,
                         velo::platform::FileAccount account = velo::platform::FileAccount::Service());

  // The range starts at offset and covers length bytes; a length of 0 means
  // the file's whole size (not the size minus the offset). A range that runs
  // past the end of the file covers the bytes up to the end.
  std::wstring GetCrc32(int64_t offset, int64_t length) const;
  std::wstring GetMd5(int64_t offset, int64_t length) const;
  std::wstring GetSha1(int64_t offset, int64_t length) const;

 private:
  std::wstring path;
  velo::platform::FileAccount account;
};

// CRunningDigest: an MD5 or SHA-1 value fed with bytes as they pass (a
// download's writer feeds each block it writes), given in CFileChecksum's
// text form. A failure of the digest library makes Finish answer empty.
class CRunningDigest {
 public:
  enum class Kind { kMd5, kSha1 };
  explicit CRunningDigest(Kind kind);
  ~CRunningDigest();
  CRunningDigest(const CRunningDigest&) = delete;
  CRunningDigest& operator=(const CRunningDigest&) = delete;

  Kind GetKind() const { return kind; }
  void Update(const void* bytes, size_t count);
  // The value of the bytes fed; the digest takes no more bytes after it.
  std::wstring Finish();

 private:
  struct State;
  const Kind kind;
  std::unique_ptr<State> state;
};
