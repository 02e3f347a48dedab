#pragma once
// CZip64ArchiveWriter: packs files and folders into one ZIP64 archive in a
// single forward pass, for compressed uploads. Entry data are raw deflate
// streams of the bytes actually read (a source that grows or shrinks while
// it is packed still gives a valid archive of what was read); the local
// headers are completed in place once the central directory is written.
//
// The archive is created 0600 and must not exist before; it holds the
// user's files, so it is removed on every failure and when the writer goes
// without Finish. Not thread-safe: one caller at a time.
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/FileAccount.h"

class CZip64ArchiveWriter {
 public:
  struct Entry {
    std::string name;
    uint64_t localHeaderOffset = 0;
    uint64_t uncompressedSize = 0;
    uint64_t compressedSize = 0;
    uint32_t crc = 0;
    uint32_t dosDateTime = 0;
    bool folder = false;
  };

  CZip64ArchiveWriter() = default;
  ~CZip64ArchiveWriter();
  CZip64ArchiveWriter(const CZip64ArchiveWriter&) = delete;
  CZip64ArchiveWriter& operator=(const CZip64ArchiveWriter&) = delete;

  // Creates the archive file; false when it exists or cannot be created.
  bool Open(const std::wstring& archivePath);
  // Whose rights the sources are opened and looked at with (the archive
  // itself is the service's): the service's own until set.
  void SetSourceAccount(velo::platform::FileAccount account) { sourceAccount_ = std::move(account); }
  // Asked between the blocks of an entry's data: true ends the packing at
  // once (the entry fails, the archive is removed). A large source is then
  // never packed to its end after the job was told to stop.
  void SetStopCheck(std::function<bool()> stopRequested) { stopRequested_ = std::move(stopRequested); }
  // A folder entry; a "/" is added to the name when it has none. The time
  // comes from sourcePath (the current time when it cannot be read).
  bool AddFolder(const std::wstring& sourcePath, std::string entryName);
  // A file entry holding the deflated bytes of sourcePath as read now, at
  // most maxBytes of them and never more than the file held when it was
  // opened (a file that keeps growing, or one the kernel makes up as it is
  // read, still ends). Only a regular file is packed. False when the source
  // cannot be opened or read, is no regular file, the stop check said stop,
  // or the archive cannot be written; the archive is removed then and every
  // later call fails.
  bool AddFile(const std::wstring& sourcePath, const std::string& entryName,
               uint64_t maxBytes = std::numeric_limits<uint64_t>::max());
  // The last AddFile failed because the stop check said stop.
  bool Stopped() const { return stopped_; }
  // Writes the central directory and end records and completes the local
  // headers; false (archive removed) on a write failure.
  bool Finish();
  // Closes and removes the archive unless Finish succeeded.
  void Abort();

  const std::vector<Entry>& Entries() const { return entries_; }
  uint64_t ArchiveSize() const { return offset_; }

 private:
  bool BeginEntry(const std::wstring& sourcePath, std::string name, bool folder);
  bool Deflate(int sourceFd, uint64_t limit, Entry* entry);
  bool Append(const void* data, size_t size);
  bool Flush();
  bool Fail();

  std::string path_;
  velo::platform::FileAccount sourceAccount_;
  std::function<bool()> stopRequested_;
  bool stopped_ = false;
  int fd_ = -1;
  bool finished_ = false;
  uint64_t offset_ = 0;  // bytes of the archive so far, buffered included
  std::vector<uint8_t> buffer_;
  std::vector<Entry> entries_;
  std::vector<uint8_t> cur_, next_, out_, window_;  // data pass buffers
};
