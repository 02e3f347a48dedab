#pragma once
// What the fake transfer server holds under its root folder:
//
//   <root>/<transfer>/files/<folder>/<name>   the received file (plain)
//   <root>/<transfer>/.stream/<key>.bin       the received stream of an
//                                             encrypted upload
//   <root>/<transfer>/.progress/<key>.json    the file's progress record
//
// The progress record (ranges held, slices announced, part ETags issued,
// completeness) is replaced atomically (written beside, then renamed), and
// it only ever names bytes that were written before it, so the resume
// object built from it stays true when the agent or the server is killed.
// Transfer ids that are not plain folder names become "~" and a hash; file
// and folder names with "..", separators or a drive part are refused, so
// nothing is written outside the root.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testkit/transfer/RangeSet.h"

namespace velo::testkit {

int64_t NowMilliseconds();

struct FileCounters {
  uint64_t requests = 0;
  uint64_t bytesReceived = 0;       // file-part bytes, stored or not
  uint64_t bytesReceivedTwice = 0;  // of those, bytes the server held already
  int64_t firstByteMs = 0, lastByteMs = 0;  // Unix milliseconds, 0 before any
};

class FileRecord {
 public:
  FileRecord(std::string transferId, std::string folder, std::string name, std::filesystem::path plainPath,
             std::filesystem::path streamPath, std::filesystem::path progressPath);
  ~FileRecord();
  FileRecord(const FileRecord&) = delete;
  FileRecord& operator=(const FileRecord&) = delete;

  const std::string transferId, folder, name;
  const std::filesystem::path plainPath, streamPath, progressPath;

  // Everything below is guarded by mutex.
  std::mutex mutex;
  bool announced = false;  // a size is known
  uint64_t size = 0;
  bool encrypted = false;
  uint64_t streamSize = 0;  // the bytes that travel: the encrypted size when encrypted
  bool isFolder = false;
  bool merged = false;  // a merged stream: its size grows as files are packed into it
  std::string uploadId;
  RangeSet held;                              // of the stream
  std::map<uint64_t, uint64_t> slices;        // announced start -> last byte
  std::map<uint64_t, std::string> partETags;  // part number -> ETag issued
  std::map<uint64_t, uint64_t> partStarts;    // part number -> its first byte
  bool completed = false;
  FileCounters counters;

  // Under mutex: forget every byte and slice (a new upload of the file).
  void ResetLocked();
  // Under mutex: the file that holds the stream, opened (created) on first
  // use. -1 with errno on failure.
  int StreamDescriptorLocked();
  // The progress record as it stood at one moment, numbered in the order
  // the moments came.
  struct ProgressText {
    std::string text;
    uint64_t sequence = 0;
  };
  // Under mutex: the progress record's text as it stands. Cheap next to
  // writing it, so that sessions writing other slices of the file are not
  // held while the record goes to disk.
  ProgressText ProgressLocked();
  // Not under mutex: writes the text unless a later one was written
  // already (a later text names everything an earlier one did).
  bool WriteProgress(const ProgressText& progress, std::string& error);
  // Under mutex: writes the progress record at once (both steps above).
  bool SaveLocked(std::string& error);
  bool LoadFromDisk();
  // Under mutex: the resume object the getFileInfo answer carries, empty
  // when nothing is held.
  std::string ResumeObjectLocked() const;
  // Under mutex: the same as a list of the parts an ETag was issued for
  // ({"partNum", "eTag", "size": bytes held without a gap from the part's
  // first byte}), empty when there is none.
  std::string ResumePartsLocked() const;

 private:
  int fd_ = -1;  // guarded by mutex
  uint64_t progressTaken_ = 0;  // guarded by mutex

  // Orders the writes of the progress record (one side file at a time).
  std::mutex saveMutex_;
  uint64_t progressWritten_ = 0;  // guarded by saveMutex_
};

class TransferStore {
 public:
  explicit TransferStore(std::filesystem::path root);

  // The record of one file, loaded from its progress record when the server
  // saw it before; null with a reason when a name is not safe.
  std::shared_ptr<FileRecord> Open(const std::string& transferId, const std::string& folder,
                                   const std::string& name, std::string& error);
  // Creates the folder of an empty-folder entry.
  bool MakeFolder(const std::string& transferId, const std::string& folder, const std::string& name,
                  std::string& error);
  std::vector<std::shared_ptr<FileRecord>> Records() const;
  // Where a received file lies (whether or not it exists); empty when a name
  // is not safe.
  std::filesystem::path FilePath(const std::string& transferId, const std::string& folder,
                                 const std::string& name) const;
  const std::filesystem::path& root() const { return root_; }

  // A plain name: not empty, not "." or "..", no separator, no drive part,
  // no control character.
  static bool SafeName(const std::string& name);
  // The folder's components ("\" or "/" separated, empty ones dropped); false
  // when one is not a safe name.
  static bool SplitFolder(const std::string& folder, std::vector<std::string>& parts);
  static std::string TransferFolderName(const std::string& transferId);

 private:
  const std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FileRecord>> records_;
};

// Writes bytes to a side file and renames it over path.
bool ReplaceFile(const std::filesystem::path& path, const std::string& bytes, unsigned mode, std::string& error);

}  // namespace velo::testkit
