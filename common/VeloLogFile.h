#pragma once
// CVeloLogFile: the system's one small file class. It owns a descriptor
// opened on a wide path and offers 64-bit positioning, reads, writes and
// whole-text writes. Despite the name it serves every file read or written
// byte by byte: logs, configuration and policy files, partial downloads,
// slices, probe files and checksummed files.
//
// Ownership: the object owns its descriptor and closes it on destruction. It
// can be moved but not copied; share it through boost::shared_ptr.
// Concurrency: no locking; one thread at a time, or whoever holds the lock
// that guards the object.
#include <cstdint>
#include <string>

#include "platform/CrtFile.h"

// The C run-time open flag names, carrying the POSIX values (see CrtFile.h).
using velo::platform::_O_APPEND;
using velo::platform::_O_BINARY;
using velo::platform::_O_CREAT;
using velo::platform::_O_EXCL;
using velo::platform::_O_RDONLY;
using velo::platform::_O_RDWR;
using velo::platform::_O_TEXT;
using velo::platform::_O_TRUNC;
using velo::platform::_O_WRONLY;

class CVeloLogFile {
 public:
  // A closed object; Open or OpenA opens it.
  CVeloLogFile() = default;
  // Opens at once; IsOpen() tells whether that worked. Never throws for a
  // file that cannot be opened.
  CVeloLogFile(const std::wstring& path, int flags);
  CVeloLogFile(int flags, const std::string& utf8Path);
  ~CVeloLogFile();

  CVeloLogFile(CVeloLogFile&& other) noexcept;
  CVeloLogFile& operator=(CVeloLogFile&& other) noexcept;
  CVeloLogFile(const CVeloLogFile&) = delete;
  CVeloLogFile& operator=(const CVeloLogFile&) = delete;

  // Stores the path and opens it with the flags; true when open afterwards.
  // A descriptor still open from an earlier open is closed first.
  bool Open(const std::wstring& path, int flags);
  bool OpenA(int flags, const std::string& utf8Path);
  bool IsOpen() const { return fd != -1; }
  // The path given to the last open.
  const std::wstring& GetPath() const { return path; }

  // New position counted from the start of the file, or -1 (not open, error).
  int64_t Seek(int64_t offset);
  // Seeks to size, then sets the file's length there. True only when both
  // the seek and the size change succeeded.
  bool Truncate(int64_t size);
  // Bytes read, 0 at the end of the file, -1 on error, when not open, or
  // when buffer is null.
  int Read(void* buffer, int count);
  // Everything from the current position to the end; empty when not open. A
  // read error ends the reading and keeps what was read. For small files.
  std::string ReadAll();
  // Bytes written; 0 for a count of 0; -1 on error, when not open, or when
  // bytes is null.
  int Write(const void* bytes, int count);
  // True when every byte was written (an empty string writes nothing).
  bool WriteAll(const std::string& bytes);
  // Writes the text up to its first NUL as UTF-8, without a byte-order mark.
  bool WriteText(const std::wstring& text);
  // Composes a log entry from the flag bits (1: time stamp and tab, 2: the
  // HTTP header line, 4: the separator line) around the text and writes it
  // as WriteText does. Flags 0 write the text unchanged.
  bool WriteEntry(int flags, const std::wstring& text);
  // False when not open or when the close fails; the descriptor is given up
  // either way, since Linux releases it even when close() reports an error.
  bool Close();

 private:
  int fd = -1;         // -1 when no file is open
  std::wstring path;   // the path given to the last open
};
