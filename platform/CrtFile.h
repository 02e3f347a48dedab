#pragma once
// Low-level file descriptors in the shape of the Windows C run-time calls the
// system was written against (_wsopen_s, _read, _write, _lseeki64, _chsize_s,
// _close), built on POSIX descriptors. Positions and sizes are 64-bit.
//
// Open flags: the C run-time names are kept so callers can keep writing
// "_O_BINARY | _O_RDWR | _O_CREAT", but each carries the value of the POSIX
// flag with the same meaning, so a flag word means the same whichever
// spelling built it. _O_BINARY and _O_TEXT are 0: POSIX files have one mode
// and no line-end translation.
//
// Share mode: every file is opened deny-none, which is what POSIX descriptors
// always are; other descriptors and processes may read and write the file at
// the same time. Created files get read and write permission (0666 less the
// umask). Descriptors are not inherited by programs the service starts.
#include <sys/uio.h>

#include <cstdint>
#include <string>

namespace velo::platform {

// Values of the Linux open(2) flags (checked against <fcntl.h> in CrtFile.cpp).
inline constexpr int _O_RDONLY = 00;
inline constexpr int _O_WRONLY = 01;
inline constexpr int _O_RDWR = 02;
inline constexpr int _O_CREAT = 0100;
inline constexpr int _O_EXCL = 0200;
inline constexpr int _O_TRUNC = 01000;
inline constexpr int _O_APPEND = 02000;
inline constexpr int _O_BINARY = 0;
inline constexpr int _O_TEXT = 0;

// Opens the file named by a UTF-8 path. Returns the descriptor, or -1 with
// errno set.
int CrtOpen(const std::string& utf8Path, int flags);

// Reads up to count bytes (count >= 0). Returns the number read, 0 at the end
// of the file, -1 on error. A read interrupted by a signal is retried.
int CrtRead(int fd, void* buffer, int count);

// Writes up to count bytes (count >= 0). Returns the number written (possibly
// fewer than asked) or -1 on error. Interrupted writes are retried.
int CrtWrite(int fd, const void* buffer, int count);

// Writes every byte of the parts, one after the other, at offset without
// moving the descriptor's position (partial and interrupted writes go on
// where they stopped). True when all were written; false with errno set.
// The parts array may be changed on the way.
bool CrtWriteAllAt(int fd, struct iovec* parts, int partCount, int64_t offset);

// Moves the position to offset bytes from the start of the file. Returns the
// new position or -1.
int64_t CrtSeekFromStart(int fd, int64_t offset);

// Sets the file length to size bytes, extending with zeros or cutting off.
// Returns 0 on success, else an errno value.
int CrtChangeSize(int fd, int64_t size);

// The length of the open file in bytes (_filelengthi64), or -1 with errno set.
int64_t CrtFileLength(int fd);

// Closes the descriptor. Returns 0, or -1 on error.
int CrtClose(int fd);

}  // namespace velo::platform
