#include "common/VeloLogFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include "common/PathHelper.h"
#include "common/StringConvert.h"
#include "common/VeloLog.h"
#include "platform/NoFollowFile.h"

CVeloLogFile::CVeloLogFile(const std::wstring& path, int flags) { Open(path, flags); }

CVeloLogFile::CVeloLogFile(int flags, const std::string& utf8Path) { OpenA(flags, utf8Path); }

CVeloLogFile::~CVeloLogFile() { Close(); }

CVeloLogFile::CVeloLogFile(CVeloLogFile&& other) noexcept
    : fd(std::exchange(other.fd, -1)),
      path(std::move(other.path)),
      encryptBuffers(std::move(other.encryptBuffers)) {}

CVeloLogFile& CVeloLogFile::operator=(CVeloLogFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd = std::exchange(other.fd, -1);
    path = std::move(other.path);
    encryptBuffers = std::move(other.encryptBuffers);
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

bool CVeloLogFile::OpenAsAccount(const std::wstring& newPath, int flags, const velo::platform::FileAccount& account) {
  Close();
  path = newPath;
  fd = velo::platform::OpenAsAccount(account, WideToUtf8(path), flags);
  return fd != -1;
}

bool CVeloLogFile::OpenA(int flags, const std::string& utf8Path) {
  return Open(Utf8ToWide(utf8Path), flags);
}

bool CVeloLogFile::OpenState(const std::wstring& newPath, int flags) {
  Close();
  path = newPath;
  fd = velo::platform::OpenStateFile(WideToUtf8(path), flags, 0666);
  return fd != -1;
}

bool CVeloLogFile::OpenBeneath(const std::wstring& folder, const std::wstring& relative, int flags) {
  Close();
  path = JoinPathW(folder, relative);
  // Files made here get the same bits as through Open (0666 less the umask).
  fd = velo::platform::OpenInFolder(WideToUtf8(folder), WideToUtf8(relative), flags, 0666);
  return fd != -1;
}

bool CVeloLogFile::OpenBeneathForUser(const std::wstring& folder, const std::wstring& relative, int flags) {
  if ((flags & _O_CREAT) == 0) return OpenBeneath(folder, relative, flags);
  // Made here (exclusively), or there already: only a file this call made
  // has its mode set. A file removed between the two tries is made anew.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (OpenBeneath(folder, relative, flags | _O_EXCL)) {
      ::fchmod(fd, 0644);
      return true;
    }
    if (errno != EEXIST) return false;
    if (OpenBeneath(folder, relative, flags & ~(_O_CREAT | _O_EXCL))) return true;
    if (errno != ENOENT) return false;
  }
  return false;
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

int64_t CVeloLogFile::Length() const {
  if (fd == -1) return -1;
  return velo::platform::CrtFileLength(fd);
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

bool CVeloLogFile::WriteAt(int64_t offset, const void* bytes, size_t count) {
  if (count == 0) return fd != -1;
  if (bytes == nullptr) return false;
  struct iovec part {
    const_cast<void*>(bytes), count
  };
  return WritePartsAt(offset, &part, 1);
}

bool CVeloLogFile::WritePartsAt(int64_t offset, struct iovec* parts, int partCount) {
  if (fd == -1 || offset < 0) return false;
  return velo::platform::CrtWriteAllAt(fd, parts, partCount, offset);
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
  // The logs call this with flags 0 under a kind's lock, on an entry they
  // composed already: write it as it is rather than copy it there.
  if ((flags & 7) == 0) return WriteText(text);
  return WriteText(CVeloLog::ComposeEntry(CVeloLog::kHttp, flags, text));
}

namespace {

constexpr int kAesBlock = 16;
// Chunk of plain bytes read, encrypted and written at a time.
constexpr int kEncryptChunk = 1048576;

// Reads until count bytes are in or the file gives no more. A short result
// therefore means the end of the file (or a read error, as -1).
int ReadFull(CVeloLogFile& file, uint8_t* buffer, int count) {
  int done = 0;
  while (done < count) {
    const int n = file.Read(buffer + done, count - done);
    if (n < 0) return -1;
    if (n == 0) break;
    done += n;
  }
  return done;
}

// Writes all count bytes, again after every partial write.
bool WriteFull(CVeloLogFile& file, const uint8_t* bytes, int count) {
  int done = 0;
  while (done < count) {
    const int n = file.Write(bytes + done, count - done);
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

}  // namespace

bool CVeloLogFile::EncryptSlice(const uint8_t* key32, const EncryptSliceRange& range, EncryptSliceResult& result) {
  if (fd == -1 || key32 == nullptr) return false;
  // A zero key means the file's key was never filled in; encrypting with it
  // would send data anyone can read.
  if (std::all_of(key32, key32 + 32, [](uint8_t b) { return b == 0; })) return false;
  const int64_t start = range.startOffset;
  const int64_t end = range.endOffset;
  if (start < 0 || end < start) return false;
  // Only the last slice may end inside a cipher block: anywhere else the
  // next slice would chain from a block that is never sent.
  if (!range.last && (end - start + 1) % kAesBlock != 0) return false;

  CVeloLogFile out(range.encryptFilePath, _O_BINARY | _O_WRONLY | _O_CREAT | _O_TRUNC);
  if (!out.IsOpen()) return false;
  if (Seek(start) != start) return false;

  // The input keeps one block of room for the padding of the final chunk.
  constexpr size_t kBufferSize = kEncryptChunk + kAesBlock;
  if (!encryptBuffers) encryptBuffers.reset(new uint8_t[2 * kBufferSize]);
  uint8_t* const in = encryptBuffers.get();
  uint8_t* const cipher = in + kBufferSize;
  std::array<uint8_t, 16> chain = range.beginning;
  try {
    // One CBC pass over the slice: the mode keeps the running chaining
    // value from one chunk to the next, so every chunk but the final one
    // holds whole blocks and needs no padding of its own.
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption aes(key32, 32, range.beginning.data());
    int64_t offset = start;
    while (offset <= end) {
      const int chunk = static_cast<int>(std::min<int64_t>(kEncryptChunk, end - offset + 1));
      const int n = ReadFull(*this, in, chunk);
      // A source shorter than the slice has changed since the slice was cut.
      if (n != chunk) return false;
      offset += n;
      int length = n;
      if (range.last && offset > end) {
        const int pad = kAesBlock - n % kAesBlock;
        std::memset(in + n, pad, static_cast<size_t>(pad));
        length += pad;
      }
      aes.ProcessData(cipher, in, static_cast<size_t>(length));
      if (!WriteFull(out, cipher, length)) return false;
      std::memcpy(chain.data(), cipher + length - kAesBlock, kAesBlock);
    }
  } catch (const CryptoPP::Exception&) {
    return false;
  }
  if (!out.Close()) return false;

  const int64_t length = end - start + 1;
  result.transferEndOffset = range.last ? end + (kAesBlock - length % kAesBlock) : end;
  result.last = chain;
  return true;
}

bool CVeloLogFile::Close() {
  if (fd == -1) return false;
  const int rc = velo::platform::CrtClose(fd);
  fd = -1;
  return rc == 0;
}
