/*
 * Computes a CRC-32, MD5 or SHA-1 over a byte range of a file, read with a given account's rights,
 * and returns it as text. One block reader feeds the checksums through a callback; the two digests
 * go through an OpenSSL context that can also be fed piece by piece. Blocks must arrive in file
 * order, and an empty text means failure, since even an empty range has a non-empty checksum.
 */
#include "common/FileChecksum.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <boost/filesystem.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "common/CryptoHelper.h"
#include "common/StringConvert.h"
#include "common/VeloLogFile.h"

namespace {

constexpr int kReadBlock = 20480;

// Feeds the bytes of the range to consume(). False when the file cannot be
// read: missing, a folder, a failing size query, open, seek or read error.
// The file is looked at and opened with the account's rights; it is read
// through the open descriptor.
bool ReadRange(const std::wstring& path, const velo::platform::FileAccount& account, int64_t offset,
               int64_t length, const std::function<void(const unsigned char*, size_t)>& consume) {
  const std::string utf8Path = WideToUtf8(path);
  if (length < 0) return false;
  CVeloLogFile file;
  const bool opened = velo::platform::RunAsAccount(
      account,
      [&] {
        try {
          const boost::filesystem::path p(utf8Path);
          if (!boost::filesystem::exists(p) || boost::filesystem::is_directory(p)) return false;
          // Length 0 stands for the whole file size, not the size less the offset: at offset 100
          // of a 1000-byte file it becomes 1000, and the loop ends at the end of the file after
          // 900 bytes.
          if (length == 0) length = static_cast<int64_t>(boost::filesystem::file_size(p));
        } catch (const boost::filesystem::filesystem_error&) {
          return false;
        }
        return true;
      },
      false);
  if (!opened || !file.OpenAsAccount(path, _O_BINARY, account)) return false;
  if (file.Seek(offset) == -1) return false;

  std::vector<unsigned char> buffer(kReadBlock);
  int64_t remaining = length;
  while (remaining > 0) {
    const int want = remaining < kReadBlock ? static_cast<int>(remaining) : kReadBlock;
    const int got = file.Read(buffer.data(), want);
    // Earlier blocks have already reached consume() by now, so on false the caller must drop what
    // it has accumulated.
    if (got < 0) return false;
    // The file ended before the range did: the range covers what exists.
    if (got == 0) break;
    consume(buffer.data(), static_cast<size_t>(got));
    remaining -= got;
  }
  return true;
}

std::wstring Digest(const std::wstring& path, const velo::platform::FileAccount& account, int64_t offset,
                    int64_t length, CRunningDigest::Kind kind) {
  CRunningDigest digest(kind);
  const bool read =
      ReadRange(path, account, offset, length, [&](const unsigned char* p, size_t n) { digest.Update(p, n); });
  return read ? digest.Finish() : L"";
}

}  // namespace

CFileChecksum::CFileChecksum(const std::wstring& path, velo::platform::FileAccount account)
    : path(path), account(std::move(account)) {}

std::wstring CFileChecksum::GetCrc32(int64_t offset, int64_t length) const {
  uLong crc = crc32(0L, Z_NULL, 0);
  const bool read = ReadRange(path, account, offset, length, [&](const unsigned char* p, size_t n) {
    crc = crc32(crc, p, static_cast<uInt>(n));
  });
  if (!read) return L"";
  // The value is written in decimal, unlike Crc32Hex: the bytes "123456789" give "3421780262".
  return std::to_wstring(static_cast<uint32_t>(crc));
}

std::wstring CFileChecksum::GetMd5(int64_t offset, int64_t length) const {
  return Digest(path, account, offset, length, CRunningDigest::Kind::kMd5);
}

std::wstring CFileChecksum::GetSha1(int64_t offset, int64_t length) const {
  return Digest(path, account, offset, length, CRunningDigest::Kind::kSha1);
}

struct CRunningDigest::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  // True only between a successful start and the first failure or Finish().
  bool good = false;
};

CRunningDigest::CRunningDigest(Kind kind) : kind(kind), state(std::make_unique<State>()) {
  state->good = state->context &&
                EVP_DigestInit_ex(state->context.get(), kind == Kind::kMd5 ? EVP_md5() : EVP_sha1(), nullptr) == 1;
}

// Defined here because unique_ptr needs the complete State to delete it.
CRunningDigest::~CRunningDigest() = default;

void CRunningDigest::Update(const void* bytes, size_t count) {
  // A failed update is remembered rather than reported: later bytes are ignored and Finish()
  // returns an empty text.
  if (state->good && count > 0 && EVP_DigestUpdate(state->context.get(), bytes, count) != 1) state->good = false;
}

std::wstring CRunningDigest::Finish() {
  if (!state->good) return L"";
  // Cleared before finalising, as the context cannot be continued afterwards; a second Finish()
  // gives an empty text.
  state->good = false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(state->context.get(), digest, &size) != 1) return L"";
  return Utf8ToWide(HexEncodeLower(digest, size));
}
