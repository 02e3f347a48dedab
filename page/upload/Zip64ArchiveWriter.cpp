// CZip64ArchiveWriter: entry data, the directory and the in-place header pass.
#include "page/upload/Zip64ArchiveWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <zlib.h>

#include "common/StringConvert.h"
#include "page/upload/ZipRecord.h"

namespace {

constexpr size_t kChunk = 131072;
constexpr size_t kWindow = 32768;
constexpr size_t kFlushAt = 262144;

// Reads until the buffer is full or the source ends; -1 on a read error.
ssize_t ReadFull(int fd, uint8_t* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

bool WriteAllAt(int fd, const uint8_t* data, size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

CZip64ArchiveWriter::~CZip64ArchiveWriter() { Abort(); }

bool CZip64ArchiveWriter::Open(const std::wstring& archivePath) {
  if (fd_ >= 0 || finished_) return false;
  path_ = WideToUtf8(archivePath);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    path_.clear();
    return false;
  }
  offset_ = 0;
  buffer_.clear();
  entries_.clear();
  return true;
}

bool CZip64ArchiveWriter::AddFolder(const std::wstring& sourcePath, std::string entryName) {
  if (entryName.empty() || entryName.back() != '/') entryName.push_back('/');
  return BeginEntry(sourcePath, std::move(entryName), true);
}

bool CZip64ArchiveWriter::AddFile(const std::wstring& sourcePath, const std::string& entryName, uint64_t maxBytes) {
  int src = velo::platform::OpenAsAccount(sourceAccount_, WideToUtf8(sourcePath), O_RDONLY);
  if (src < 0) return Fail();
  struct stat info {};
  if (::fstat(src, &info) != 0) {
    ::close(src);
    return Fail();
  }
  const uint64_t limit = std::min(maxBytes, static_cast<uint64_t>(std::max<off_t>(info.st_size, 0)));
  bool ok = BeginEntry(sourcePath, entryName, false) && Deflate(src, limit, &entries_.back());
  ::close(src);
  return ok ? true : Fail();
}

bool CZip64ArchiveWriter::BeginEntry(const std::wstring& sourcePath, std::string name,
                                     bool folder) {
  if (fd_ < 0 || name.empty() || name.size() > kZipMaxNameLength) return Fail();
  Entry entry;
  entry.name = std::move(name);
  entry.folder = folder;
  entry.localHeaderOffset = offset_;
  entry.dosDateTime = MakeDosDateTime(sourcePath, sourceAccount_);
  // The sizes, method and CRC are provisional here; Finish writes the
  // header again with what the data pass produced.
  std::vector<uint8_t> header;
  WriteLocalFileHeader(&header, entry.name, 0, entry.dosDateTime, 0);
  entries_.push_back(std::move(entry));
  return Append(header.data(), header.size()) || Fail();
}

bool CZip64ArchiveWriter::Deflate(int sourceFd, uint64_t limit, Entry* entry) {
  // Buffers are kept across entries: many small files are the common case.
  cur_.resize(kChunk);
  next_.resize(kChunk);
  out_.resize(kChunk);
  std::vector<uint8_t>& cur = cur_;
  std::vector<uint8_t>& next = next_;
  std::vector<uint8_t>& out = out_;
  std::vector<uint8_t>& window = window_;
  window.clear();
  uint64_t left = limit;
  // The next block of the source, never past the limit.
  const auto readBlock = [&](uint8_t* data) {
    const ssize_t got = ReadFull(sourceFd, data, static_cast<size_t>(std::min<uint64_t>(kChunk, left)));
    if (got > 0) left -= static_cast<uint64_t>(got);
    return got;
  };
  const auto stop = [&] {
    if (stopRequested_ && stopRequested_()) stopped_ = true;
    return stopped_;
  };
  if (stop()) return false;
  ssize_t n = readBlock(cur.data());
  if (n < 0) return false;
  if (n == 0) return true;  // nothing read: a stored empty entry

  z_stream strm{};
  if (deflateInit2(&strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  bool ok = true;
  uint32_t crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  while (ok && n > 0) {
    // The window handed to zlib is the bytes it already compressed, kept in
    // memory: a second read of the source could differ from them if the
    // source changed, and a dictionary the reader never saw corrupts data.
    if (entry->uncompressedSize >= kWindow &&
        deflateSetDictionary(&strm, window.data(), static_cast<uInt>(window.size())) != Z_OK) {
      ok = false;
      break;
    }
    // Read one chunk ahead, so the stream is finished exactly where the
    // reading ends: the source's end, or the size it had when it was
    // opened (a file that keeps growing is not followed for ever).
    if (stop()) {
      ok = false;
      break;
    }
    ssize_t m = readBlock(next.data());
    if (m < 0) {
      ok = false;
      break;
    }
    const int flush = m == 0 ? Z_FINISH : Z_SYNC_FLUSH;
    crc = static_cast<uint32_t>(crc32(crc, cur.data(), static_cast<uInt>(n)));
    strm.next_in = cur.data();
    strm.avail_in = static_cast<uInt>(n);
    do {
      strm.next_out = out.data();
      strm.avail_out = static_cast<uInt>(out.size());
      int rc = deflate(&strm, flush);
      if (rc == Z_STREAM_ERROR) {
        ok = false;
        break;
      }
      size_t produced = out.size() - strm.avail_out;
      if (produced > 0 && !Append(out.data(), produced)) {
        ok = false;
        break;
      }
      entry->compressedSize += produced;
    } while (strm.avail_out == 0);
    entry->uncompressedSize += static_cast<uint64_t>(n);
    window.insert(window.end(), cur.begin(), cur.begin() + n);
    if (window.size() > kWindow) window.erase(window.begin(), window.end() - kWindow);
    std::swap(cur, next);
    n = m;
  }
  deflateEnd(&strm);
  entry->crc = crc;
  return ok;
}

bool CZip64ArchiveWriter::Finish() {
  if (fd_ < 0 || finished_) return false;
  const uint64_t directoryOffset = offset_;
  std::vector<uint8_t> record;
  for (const Entry& e : entries_) {
    record.clear();
    WriteCentralDirectoryHeader(&record, e.name, e.uncompressedSize, e.compressedSize,
                                e.dosDateTime, e.crc, e.localHeaderOffset, e.folder);
    if (!Append(record.data(), record.size())) return Fail();
  }
  const uint64_t directorySize = offset_ - directoryOffset;
  record.clear();
  WriteZip64EndRecords(&record, entries_.size(), directorySize, directoryOffset);
  WriteEndOfCentralDirectory(&record, entries_.size(), directorySize);
  if (!Append(record.data(), record.size()) || !Flush()) return Fail();

  for (const Entry& e : entries_) {
    record.clear();
    WriteLocalFileHeader(&record, e.name, e.uncompressedSize, e.dosDateTime, e.crc);
    record.resize(30 + e.name.size());
    WriteLocalExtraField(&record, e.name, e.uncompressedSize, e.compressedSize);
    if (!WriteAllAt(fd_, record.data(), record.size(), static_cast<off_t>(e.localHeaderOffset)))
      return Fail();
  }
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    ::unlink(path_.c_str());
    path_.clear();
    return false;
  }
  finished_ = true;
  return true;
}

void CZip64ArchiveWriter::Abort() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
  }
  buffer_.clear();
}

bool CZip64ArchiveWriter::Append(const void* data, size_t size) {
  if (fd_ < 0) return false;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  buffer_.insert(buffer_.end(), p, p + size);
  offset_ += size;
  return buffer_.size() < kFlushAt || Flush();
}

bool CZip64ArchiveWriter::Flush() {
  if (fd_ < 0) return false;
  const off_t at = static_cast<off_t>(offset_ - buffer_.size());
  bool ok = WriteAllAt(fd_, buffer_.data(), buffer_.size(), at);
  buffer_.clear();
  return ok;
}

bool CZip64ArchiveWriter::Fail() {
  Abort();
  return false;
}
