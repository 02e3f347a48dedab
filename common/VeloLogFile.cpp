#include "common/VeloLogFile.h"

#include <utility>

#include "common/StringConvert.h"
#include "common/VeloLog.h"

CVeloLogFile::CVeloLogFile(const std::wstring& path, int flags) { Open(path, flags); }

CVeloLogFile::CVeloLogFile(int flags, const std::string& utf8Path) { OpenA(flags, utf8Path); }

CVeloLogFile::~CVeloLogFile() { Close(); }

CVeloLogFile::CVeloLogFile(CVeloLogFile&& other) noexcept
    : fd(std::exchange(other.fd, -1)), path(std::move(other.path)) {}

CVeloLogFile& CVeloLogFile::operator=(CVeloLogFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd = std::exchange(other.fd, -1);
    path = std::move(other.path);
  }
  return *this;
}

bool CVeloLogFile::Open(const std::wstring& newPath, int flags) {
  // Reopening an object must not leak the descriptor it already holds.
  Close();
  path = newPath;
  fd = velo::platform::CrtOpen(WideToUtf8(path), flags);
  return fd != -1;
}

bool CVeloLogFile::OpenA(int flags, const std::string& utf8Path) {
  return Open(Utf8ToWide(utf8Path), flags);
}

int64_t CVeloLogFile::Seek(int64_t offset) {
  if (fd == -1) return -1;
  return velo::platform::CrtSeekFromStart(fd, offset);
}

bool CVeloLogFile::Truncate(int64_t size) {
  if (fd == -1) return false;
  if (velo::platform::CrtSeekFromStart(fd, size) == -1) return false;
  return velo::platform::CrtChangeSize(fd, size) == 0;
}

int CVeloLogFile::Read(void* buffer, int count) {
  if (fd == -1 || buffer == nullptr) return -1;
  return velo::platform::CrtRead(fd, buffer, count);
}

std::string CVeloLogFile::ReadAll() {
  std::string all;
  if (fd == -1) return all;
  char block[4096];
  for (;;) {
    const int n = velo::platform::CrtRead(fd, block, sizeof block);
    if (n <= 0) break;
    all.append(block, static_cast<size_t>(n));
  }
  return all;
}

int CVeloLogFile::Write(const void* bytes, int count) {
  if (fd == -1 || bytes == nullptr) return -1;
  if (count == 0) return 0;
  return velo::platform::CrtWrite(fd, bytes, count);
}

bool CVeloLogFile::WriteAll(const std::string& bytes) {
  if (fd == -1) return false;
  if (bytes.empty()) return true;
  size_t done = 0;
  while (done < bytes.size()) {
    const size_t left = bytes.size() - done;
    const int chunk = left > 0x40000000u ? 0x40000000 : static_cast<int>(left);
    const int n = velo::platform::CrtWrite(fd, bytes.data() + done, chunk);
    // 0 bytes written for a non-empty request would otherwise spin forever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool CVeloLogFile::WriteText(const std::wstring& text) {
  if (fd == -1) return false;
  if (text.empty()) return true;
  return WriteAll(WideToUtf8(text));
}

bool CVeloLogFile::WriteEntry(int flags, const std::wstring& text) {
  return WriteText(CVeloLog::ComposeEntry(2, flags, text));
}

bool CVeloLogFile::Close() {
  if (fd == -1) return false;
  const int rc = velo::platform::CrtClose(fd);
  fd = -1;
  return rc == 0;
}
