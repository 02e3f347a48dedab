#pragma once
// The byte records of the archives a compressed upload sends: every archive
// is a ZIP64 archive whatever its size, entry names are UTF-8 with the
// Unicode Path field repeating them, and each local header reserves its
// extra field for sizes filled in once the entry's data are written.
//
// Each builder appends its record to `out` and returns the bytes appended.
// Names must fit the 16-bit length fields with their extra blocks
// (kZipMaxNameLength); the builders do not check it, the writer does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/FileAccount.h"

// Longest entry name whose central record extra field still fits 16 bits.
constexpr size_t kZipMaxNameLength = 65535 - 37;

// Any 32-bit size or offset field of this value is found in the ZIP64 field.
constexpr uint32_t kZip32Escape = 0xFFFFFFFFu;

// DOS date (high half) and time (low half) of a Unix time, as UTC.
uint32_t MakeDosDateTimeFromUnix(int64_t unixSeconds);
// The DOS date and time of a file's or folder's last write, looked at with
// the account's rights; the current local time when the times cannot be
// read.
uint32_t MakeDosDateTime(const std::wstring& path,
                         const velo::platform::FileAccount& account = velo::platform::FileAccount::Service());

// CRC-32 of the name's bytes, as the Unicode Path field carries it.
uint32_t ZipNameCrc(const std::string& name);

// Local header with its n + 29 byte extra area reserved (zero-filled); the
// extra field proper is WriteLocalExtraField, written over that area later.
size_t WriteLocalFileHeader(std::vector<uint8_t>* out, const std::string& name,
                            uint64_t uncompressedSize, uint32_t dosDateTime,
                            uint32_t crc);
// The n + 29 bytes of a local header's extra area: ZIP64 sizes, then the
// Unicode Path field.
size_t WriteLocalExtraField(std::vector<uint8_t>* out, const std::string& name,
                            uint64_t uncompressedSize, uint64_t compressedSize);
// Central directory record. Each 32-bit size or offset at or above the escape
// value is escaped on its own, and the ZIP64 block holds exactly the escaped
// fields (uncompressed, compressed, offset).
size_t WriteCentralDirectoryHeader(std::vector<uint8_t>* out, const std::string& name,
                                   uint64_t uncompressedSize, uint64_t compressedSize,
                                   uint32_t dosDateTime, uint32_t crc,
                                   uint64_t localHeaderOffset, bool folder);
// ZIP64 end of central directory record and its locator (76 bytes).
size_t WriteZip64EndRecords(std::vector<uint8_t>* out, uint64_t entryCount,
                            uint64_t centralDirectorySize,
                            uint64_t centralDirectoryOffset);
// Classic end record (22 bytes); its directory offset is always escaped, and a
// count or size that does not fit is escaped too, so readers take the ZIP64
// record's values.
size_t WriteEndOfCentralDirectory(std::vector<uint8_t>* out, uint64_t entryCount,
                                  uint64_t centralDirectorySize);
