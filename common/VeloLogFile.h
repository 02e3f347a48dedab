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
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/CrtFile.h"
#include "platform/FileAccount.h"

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

// One slice of a file's AES-256-CBC encryption, in plain values: the slice
// records live above the file object, so their owner copies these in and
// stores the result back (EncryptFileSliceData in transfer/model does that).
struct EncryptSliceRange {
  std::wstring encryptFilePath;  // created, or emptied, for the encrypted bytes
  int64_t startOffset = 0;       // first plain byte of the slice
  int64_t endOffset = -1;        // last plain byte, inclusive
  std::array<uint8_t, 16> beginning{};  // CBC chaining value the slice starts from
  bool last = false;             // the slice ends the file: add the PKCS #7 padding
};

struct EncryptSliceResult {
  int64_t transferEndOffset = 0;   // last byte of the slice in the encrypted stream
  std::array<uint8_t, 16> last{};  // last cipher block written; the next slice chains from it
};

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
  // Opens a file that a page or a local program named, with the account's
  // rights, as platform/FileAccount.h's OpenAsAccount does: only a regular
  // file, never through the kernel's links of /proc.
  bool OpenAsAccount(const std::wstring& path, int flags, const velo::platform::FileAccount& account);
  // Opens relative (UTF-8 text below folder, "/" between names) as one step
  // with its check: no link is followed on the way or at the end and the
  // open cannot leave the folder, so a folder swapped for a link after the
  // caller checked the path cannot redirect it (platform/NoFollowFile.h).
  // Only a regular file opens. The stored path is folder joined with
  // relative.
  bool OpenBeneath(const std::wstring& folder, const std::wstring& relative, int flags);
  // OpenBeneath for a file made for a user (a download target): a file it
  // creates gets 0644 whatever the service's umask, which keeps the
  // service's own files from other accounts but must not keep a user from
  // the files fetched for them.
  bool OpenBeneathForUser(const std::wstring& folder, const std::wstring& relative, int flags);
  // Opens one of the service's own files (logs, markers, state) as
  // platform/NoFollowFile.h's OpenStateFile does: below VELOTRA_ROOT no link
  // is followed anywhere under the root, elsewhere not at the file's own
  // name, and only a regular file opens (a FIFO never makes it wait).
  bool OpenState(const std::wstring& path, int flags);
  bool IsOpen() const { return fd != -1; }
  // The path given to the last open.
  const std::wstring& GetPath() const { return path; }

  // New position counted from the start of the file, or -1 (not open, error).
  int64_t Seek(int64_t offset);
  // Seeks to size, then sets the file's length there. True only when both
  // the seek and the size change succeeded.
  bool Truncate(int64_t size);
  // The open file's length in bytes, or -1 (not open, error).
  int64_t Length() const;
  // Bytes read, 0 at the end of the file, -1 on error, when not open, or
  // when buffer is null.
  int Read(void* buffer, int count);
  // Everything from the current position to the end; empty when not open. A
  // read error ends the reading and keeps what was read. For small files.
  std::string ReadAll();
  // Bytes written; 0 for a count of 0; -1 on error, when not open, or when
  // bytes is null.
  int Write(const void* bytes, int count);
  // Writes every byte at offset without moving the position (one
  // positioned write when the system takes it whole). False on error, when
  // not open, or when bytes is null with a count.
  bool WriteAt(int64_t offset, const void* bytes, size_t count);
  // The same for parts that lie one after the other in the file from
  // offset: one vectored write. The parts array may be changed on the way.
  bool WritePartsAt(int64_t offset, struct iovec* parts, int partCount);
  // True when every byte was written (an empty string writes nothing).
  bool WriteAll(const std::string& bytes);
  // Writes the text up to its first NUL as UTF-8, without a byte-order mark.
  bool WriteText(const std::wstring& text);
  // Composes a log entry from the flag bits (1: time stamp and tab, 2: the
  // HTTP header line, 4: the separator line) around the text and writes it
  // as WriteText does. Flags 0 write the text unchanged.
  bool WriteEntry(int flags, const std::wstring& text);
  // Encrypts one slice of this file (the plain source, open for reading)
  // with the 32-byte key, continuing the file's CBC chain from
  // range.beginning, and writes the encrypted bytes to range.encryptFilePath
  // from its start. Reads, encrypts and writes 1 MiB at a time, so memory
  // stays at two 1 MiB buffers whatever the slice's size; the buffers are
  // made at the first slice and kept for the file's next slices. Chained in file
  // order, each slice beginning with the previous slice's result.last, the
  // encrypted files put together are the encryption of the whole file with
  // PKCS #7 padding; every slice but the last must hold a multiple of 16
  // bytes for that, and the last grows by its padding (1 to 16 bytes).
  //
  // True with result filled when every byte was read and written. False,
  // with result untouched, when the key is missing or all zero, the range is
  // empty or breaks the chain (a slice other than the last whose length is
  // not a multiple of 16), the output cannot be created, written or closed,
  // or the source cannot be read up to endOffset; the output file may then
  // be incomplete. Moves this file's position.
  bool EncryptSlice(const uint8_t* key32, const EncryptSliceRange& range, EncryptSliceResult& result);

  // False when not open or when the close fails; the descriptor is given up
  // either way, since Linux releases it even when close() reports an error.
  bool Close();

 private:
  int fd = -1;         // -1 when no file is open
  std::wstring path;   // the path given to the last open
  // EncryptSlice's input and cipher buffers, one after the other; not
  // zero-filled, as every byte used is read or computed first.
  std::unique_ptr<uint8_t[]> encryptBuffers;
};
