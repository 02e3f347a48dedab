// Zip record builders: little-endian fields appended to a byte vector.
#include "page/upload/ZipRecord.h"

#include <ctime>

#include <zlib.h>

#include "common/StringConvert.h"
#include "common/SystemFileHelper.h"

namespace {

constexpr uint16_t kVersion = 20;
constexpr uint16_t kVersionZip64 = 45;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kIdZip64 = 0x0001;
constexpr uint16_t kIdUnicodePath = 0x7075;

// Shifting picks the bytes, low one first, so the layout doesn't depend on the host's byte order:
// 0x7075 goes out as 75 70.
void Put16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Put64(std::vector<uint8_t>* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutBytes(std::vector<uint8_t>* out, const std::string& s) {
  out->insert(out->end(), s.begin(), s.end());
}

// A value equal to the escape is escaped too, since a reader could not tell it from the marker.
// The comparison must stay the same as the one that decides what goes into the ZIP64 block.
uint32_t Low32OrEscape(uint64_t v) {
  return v >= kZip32Escape ? kZip32Escape : static_cast<uint32_t>(v);
}

// The field's data are a version byte, a 4-byte CRC and the name, hence size + 5. With the 4-byte
// id and length the block takes size + 9 bytes, which the local and central extra lengths count
// on.
void PutUnicodePath(std::vector<uint8_t>* out, const std::string& name) {
  Put16(out, kIdUnicodePath);
  Put16(out, static_cast<uint16_t>(name.size() + 5));
  out->push_back(1);
  Put32(out, ZipNameCrc(name));
  PutBytes(out, name);
}

// Packs hour, minute and half seconds into the low 16 bits, and year since 1980, month from 1 and
// day into the high 16. 2024-03-15 10:30:20 gives time 0x53CA and date 0x586F, so 0x586F53CA; an
// odd second is lost.
uint32_t DosDateTimeOf(const std::tm& tm) {
  int year = tm.tm_year + 1900;
  if (year >= 1980) {
    year -= 1980;
  } else if (year >= 80) {
    year -= 80;
  }
  uint32_t time = static_cast<uint32_t>(tm.tm_hour * 2048 + tm.tm_min * 32 + tm.tm_sec / 2) & 0xFFFFu;
  uint32_t date = static_cast<uint32_t>(year * 512 + (tm.tm_mon + 1) * 32 + tm.tm_mday) & 0xFFFFu;
  return (date << 16) | time;
}

}  // namespace

uint32_t MakeDosDateTimeFromUnix(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // A time whose year doesn't fit in tm gives 0.
  if (gmtime_r(&t, &tm) == nullptr) return 0;
  return DosDateTimeOf(tm);
}

uint32_t MakeDosDateTime(const std::wstring& path, const velo::platform::FileAccount& account) {
  int64_t lastWrite = 0;
  if (GetFileTimesW(path, nullptr, nullptr, &lastWrite, account)) return MakeDosDateTimeFromUnix(lastWrite);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return DosDateTimeOf(tm);
}

uint32_t ZipNameCrc(const std::string& name) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(name.data()), static_cast<uInt>(name.size())));
}

// The length depends on the name alone: 30 fixed bytes, the name, then size + 29. A 5-byte name
// takes 69 bytes, so the writer's second pass covers the first header exactly and leaves the
// entry's data untouched.
size_t WriteLocalFileHeader(std::vector<uint8_t>* out, const std::string& name,
                            uint64_t uncompressedSize, uint32_t dosDateTime, uint32_t crc) {
  size_t start = out->size();
  Put32(out, 0x04034b50);
  Put16(out, kVersion);
  Put16(out, kFlagUtf8);
  // An empty file or a folder has no data bytes at all, and even an empty deflate stream would
  // need some, so it must be marked stored.
  Put16(out, uncompressedSize == 0 ? kMethodStored : kMethodDeflate);
  Put32(out, dosDateTime);
  Put32(out, crc);
  Put32(out, kZip32Escape);
  Put32(out, kZip32Escape);
  Put16(out, static_cast<uint16_t>(name.size()));
  Put16(out, static_cast<uint16_t>(name.size() + 29));
  PutBytes(out, name);
  out->insert(out->end(), name.size() + 29, 0);
  return out->size() - start;
}

size_t WriteLocalExtraField(std::vector<uint8_t>* out, const std::string& name,
                            uint64_t uncompressedSize, uint64_t compressedSize) {
  size_t start = out->size();
  Put16(out, kIdZip64);
  // Both sizes are present even when small, because the local header escapes both.
  Put16(out, 16);
  Put64(out, uncompressedSize);
  Put64(out, compressedSize);
  PutUnicodePath(out, name);
  return out->size() - start;
}

size_t WriteCentralDirectoryHeader(std::vector<uint8_t>* out, const std::string& name,
                                   uint64_t uncompressedSize, uint64_t compressedSize,
                                   uint32_t dosDateTime, uint32_t crc,
                                   uint64_t localHeaderOffset, bool folder) {
  const bool escUncompressed = uncompressedSize >= kZip32Escape;
  const bool escCompressed = compressedSize >= kZip32Escape;
  const bool escOffset = localHeaderOffset >= kZip32Escape;
  // Eight bytes per escaped field. A 5 GiB file packed to 1 GiB at offset 6 GiB escapes two, so 16
  // bytes of data and 20 with the block's header.
  const uint16_t zip64Data =
      static_cast<uint16_t>(8 * (escUncompressed + escCompressed + escOffset));
  // At most 4 + 24 + 9 = 37 bytes beside the name, so a longer name than kZipMaxNameLength would
  // wrap this 16-bit length.
  const uint16_t extraLength =
      static_cast<uint16_t>((zip64Data ? 4 + zip64Data : 0) + 4 + name.size() + 5);

  size_t start = out->size();
  Put32(out, 0x02014b50);
  Put16(out, kVersion);
  Put16(out, kVersion);
  Put16(out, kFlagUtf8);
  Put16(out, uncompressedSize == 0 ? kMethodStored : kMethodDeflate);
  Put32(out, dosDateTime);
  Put32(out, crc);
  // Compressed comes first here, but the ZIP64 block puts uncompressed first.
  Put32(out, Low32OrEscape(compressedSize));
  Put32(out, Low32OrEscape(uncompressedSize));
  Put16(out, static_cast<uint16_t>(name.size()));
  Put16(out, extraLength);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, 0);
  // DOS attributes: directory or archive.
  Put32(out, folder ? 0x10 : 0x20);
  Put32(out, Low32OrEscape(localHeaderOffset));
  PutBytes(out, name);
  if (zip64Data) {
    Put16(out, kIdZip64);
    Put16(out, zip64Data);
    if (escUncompressed) Put64(out, uncompressedSize);
    if (escCompressed) Put64(out, compressedSize);
    if (escOffset) Put64(out, localHeaderOffset);
  }
  PutUnicodePath(out, name);
  return out->size() - start;
}

size_t WriteZip64EndRecords(std::vector<uint8_t>* out, uint64_t entryCount,
                            uint64_t centralDirectorySize, uint64_t centralDirectoryOffset) {
  size_t start = out->size();
  Put32(out, 0x06064b50);
  // Counts what follows this field up to the locator: 12 bytes of versions and disk numbers and
  // four 8-byte values.
  Put64(out, 44);
  Put16(out, kVersion);
  Put16(out, kVersionZip64);
  Put32(out, 0);
  Put32(out, 0);
  Put64(out, entryCount);
  Put64(out, entryCount);
  Put64(out, centralDirectorySize);
  Put64(out, centralDirectoryOffset);
  Put32(out, 0x07064b50);
  Put32(out, 0);
  // The ZIP64 end record's own position, which holds only if it is appended right behind the
  // directory: a directory at 1000 of 300 bytes gives 1300.
  Put64(out, centralDirectoryOffset + centralDirectorySize);
  Put32(out, 1);
  return out->size() - start;
}

size_t WriteEndOfCentralDirectory(std::vector<uint8_t>* out, uint64_t entryCount,
                                  uint64_t centralDirectorySize) {
  size_t start = out->size();
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  // 65534 is the largest count written as it is; 65535 is already the escape.
  const uint16_t count = entryCount >= 0xFFFF ? 0xFFFF : static_cast<uint16_t>(entryCount);
  Put16(out, count);
  Put16(out, count);
  Put32(out, Low32OrEscape(centralDirectorySize));
  Put32(out, kZip32Escape);
  Put16(out, 0);
  return out->size() - start;
}
