// Zip record builders against expected bytes: sizes and offsets below, at and
// above the 32-bit escape, and names with non-ASCII characters.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "page/upload/ZipRecord.h"

namespace {

// Little-endian hex of a value of `bytes` bytes.
std::string Le(uint64_t v, int bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < bytes; ++i) {
    // Takes the lowest byte first, but writes the high digit first within a byte: Le(44, 2) gives
    // "2c00".
    uint8_t b = static_cast<uint8_t>(v >> (8 * i));
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  for (uint8_t b : bytes) s += Le(b, 1);
  return s;
}

std::string Hex(const std::string& bytes) {
  return Hex(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// The Unicode Path block: id, n + 5, version 1, name CRC, name.
std::string UnicodePath(const std::string& name, uint32_t nameCrc) {
  // The id 0x7075 is stored low byte first. The length covers the version byte, the 4 CRC bytes
  // and the name, so with the 4 bytes of id and length the whole block takes n + 9.
  return "7570" + Le(name.size() + 5, 2) + "01" + Le(nameCrc, 4) + Hex(name);
}

// The first value 32 bits can't hold. The escape 0xFFFFFFFF is one less and can't stand for itself
// either.
constexpr uint64_t k4G = 1ull << 32;
constexpr uint32_t kTime = 0x58A46C21;

TEST(ZipRecordTest, CentralDirectoryHeaderEscapesEachFieldOnItsOwnValue) {
  // "日本/é.txt" in UTF-8; "a.txt" has the CRC-32 0xC1EBF7BA.
  const std::string ascii = "a.txt";
  const std::string wide = "\xE6\x97\xA5\xE6\x9C\xAC/\xC3\xA9.txt";
  const uint32_t asciiCrc = 0xC1EBF7BAu;
  struct Row {
    const char* what;
    std::string name;
    uint64_t uncompressed, compressed, offset;
    bool folder;
    // In hex, so its size() is twice the number of bytes.
    std::string zip64;  // expected ZIP64 block, empty when none
  };
  // A value of 0xFFFFFFFF or more moves into the ZIP64 block, 8 bytes each, in the order
  // uncompressed, compressed, offset. Values that fit stay out of the block: "at the escape" moves
  // one and has length 8, "sizes above" two and 16, "all above" three and 24.
  const std::vector<Row> rows = {
      {"small", ascii, 100, 60, 0, false, ""},
      {"empty", ascii, 0, 0, 7, false, ""},
      {"folder", "d/", 0, 0, 1234, true, ""},
      {"just below", ascii, 0xFFFFFFFEull, 0xFFFFFFFEull, 0xFFFFFFFEull, false, ""},
      {"at the escape", ascii, 0xFFFFFFFFull, 5, 0, false,
       "0100" "0800" + Le(0xFFFFFFFFull, 8)},
      {"sizes above", ascii, k4G + 1, k4G + 2, 10, false,
       "0100" "1000" + Le(k4G + 1, 8) + Le(k4G + 2, 8)},
      {"all above", ascii, k4G + 1, k4G + 2, k4G + 3, false,
       "0100" "1800" + Le(k4G + 1, 8) + Le(k4G + 2, 8) + Le(k4G + 3, 8)},
      {"offset only", ascii, 10, 8, k4G, false, "0100" "0800" + Le(k4G, 8)},
      {"compressed only", ascii, 0xF0000000ull, k4G + 9, 0, false,
       "0100" "0800" + Le(k4G + 9, 8)},
      {"non-ASCII", wide, 3, 5, 0, false, ""},
  };
  // Checked against a known value first, because the rows below take their expected name CRC from
  // ZipNameCrc itself.
  EXPECT_EQ(ZipNameCrc(ascii), asciiCrc);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<uint8_t> out;
    size_t n = WriteCentralDirectoryHeader(&out, r.name, r.uncompressed, r.compressed, kTime,
                                           0xDEADBEEF, r.offset, r.folder);
    const std::string unicode = UnicodePath(r.name, ZipNameCrc(r.name));
    // An empty entry is stored (0), others are deflated (8). The uncompressed size decides.
    const uint16_t method = r.uncompressed == 0 ? 0 : 8;
    auto field32 = [](uint64_t v) { return Le(v >= 0xFFFFFFFFull ? 0xFFFFFFFFull : v, 4); };
    // The fixed fields hold the compressed size before the uncompressed one, the reverse of the
    // ZIP64 block. The extra length halves the hex digits: for "small" the Unicode block has 28
    // digits, so 14 bytes.
    std::string expected = "504b0102" "1400" "1400" "0008" + Le(method, 2) + Le(kTime, 4) +
                           Le(0xDEADBEEF, 4) + field32(r.compressed) + field32(r.uncompressed) +
                           Le(r.name.size(), 2) + Le((r.zip64.size() + unicode.size()) / 2, 2) +
                           "0000" "0000" "0000" + Le(r.folder ? 0x10 : 0x20, 4) +
                           field32(r.offset) + Hex(r.name) + r.zip64 + unicode;
    EXPECT_EQ(Hex(out), expected);
    EXPECT_EQ(n, out.size());
  }
}

TEST(ZipRecordTest, LocalHeaderReservesItsExtraAreaAndTheExtraFieldFillsIt) {
  const std::string name = "\xC3\xA9t\xC3\xA9.txt";  // "été.txt"
  std::vector<uint8_t> header;
  size_t n = WriteLocalFileHeader(&header, name, 5, kTime, 0x01020304);
  // 30 fixed bytes, the name, then an extra area of a 20-byte ZIP64 block and the n + 9 of the
  // Unicode Path block. The name has 9 bytes in UTF-8, so the header takes 30 + 9 + 38 = 77.
  ASSERT_EQ(n, 30 + name.size() + name.size() + 29);
  // Both sizes are escaped even for 5 bytes, which sends readers to the extra area. That area is
  // left out of this comparison.
  EXPECT_EQ(Hex(std::vector<uint8_t>(header.begin(), header.begin() + 30 + name.size())),
            "504b0304" "1400" "0008" "0800" + Le(kTime, 4) + "04030201" "ffffffff" "ffffffff" +
                Le(name.size(), 2) + Le(name.size() + 29, 2) + Hex(name));
  std::vector<uint8_t> stored;
  WriteLocalFileHeader(&stored, name, 0, kTime, 0);
  EXPECT_EQ(stored[8], 0) << "an empty entry is stored";

  std::vector<uint8_t> extra;
  // Must come out exactly as long as the area the header reserved, or it would not fit in its
  // place before the entry's data. Both sizes are written, though 77 would fit 32 bits.
  ASSERT_EQ(WriteLocalExtraField(&extra, name, k4G + 5, 77), name.size() + 29);
  EXPECT_EQ(Hex(extra), "0100" "1000" + Le(k4G + 5, 8) + Le(77, 8) +
                            UnicodePath(name, ZipNameCrc(name)));
}

TEST(ZipRecordTest, EndRecordsPointAtTheDirectory) {
  struct Row {
    uint64_t count, size, offset;
    std::string classicCountAndSize;
  };
  // 65535 is itself the 16-bit escape, so it looks the same as 70000 here. Count and size are
  // escaped separately: the last row keeps its count of 1 while its size becomes ffffffff.
  const std::vector<Row> rows = {
      {3, 200, 1000, "0300" "0300" + Le(200, 4)},
      {65535, 200, 1000, "ffff" "ffff" + Le(200, 4)},
      {70000, 200, k4G + 1, "ffff" "ffff" + Le(200, 4)},
      {1, k4G, 10, "0100" "0100" "ffffffff"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.count);
    std::vector<uint8_t> out;
    // 56 bytes of ZIP64 end record and 20 of locator. The next call appends to the same buffer and
    // returns just its own 22.
    ASSERT_EQ(WriteZip64EndRecords(&out, r.count, r.size, r.offset), 76u);
    ASSERT_EQ(WriteEndOfCentralDirectory(&out, r.count, r.size), 22u);
    // The record's length field leaves out the signature and itself: 56 - 12 = 44. The locator
    // points right behind the directory, at 1000 + 200 = 1200 in the first row. The classic
    // directory offset is ffffffff even where it would fit.
    EXPECT_EQ(Hex(out), "504b0606" + Le(44, 8) + "1400" "2d00" "00000000" "00000000" +
                            Le(r.count, 8) + Le(r.count, 8) + Le(r.size, 8) + Le(r.offset, 8) +
                            "504b0607" "00000000" + Le(r.offset + r.size, 8) + "01000000" +
                            "504b0506" "0000" "0000" + r.classicCountAndSize + "ffffffff" "0000");
  }
}

TEST(ZipRecordTest, DosDateTimeFromUtc) {
  struct Row {
    int64_t unix;
    uint32_t expected;
  };
  // 2024-03-05 13:45:31 UTC: date (44 << 9 | 3 << 5 | 5), time (13 << 11 | 45 << 5 | 15).
  // 1980-01-01 00:00:00 UTC: the smallest DOS date.
  const std::vector<Row> rows = {
      {1709646331, (uint32_t{44 << 9 | 3 << 5 | 5} << 16) | (13 << 11 | 45 << 5 | 15)},
      {315532800, (uint32_t{0 << 9 | 1 << 5 | 1} << 16)},
  };
  for (const Row& r : rows) EXPECT_EQ(MakeDosDateTimeFromUnix(r.unix), r.expected) << r.unix;
}

}  // namespace
