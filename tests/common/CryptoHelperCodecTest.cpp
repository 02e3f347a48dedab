// Base64, AES-256-CBC, SHA-512 and CRC-32 helpers, checked against the
// openssl and base64 command-line tools run on the same bytes.
#include "common/CryptoHelper.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/StringConvert.h"
#include "tests/support/TestSupport.h"

namespace {

using velo::test::ReadFile;
using velo::test::RunProcess;
using velo::test::TempDir;
using velo::test::WriteFile;

// The tests write an input to a file, run these programs on it and compare their output with the
// helper's. The paths are absolute, so the search path plays no part, and a program missing there
// makes the checks on its result fail.
const char* const kOpenssl = "/usr/bin/openssl";
const char* const kBase64 = "/usr/bin/base64";

// With zero padding a plaintext that already fills its last block gets no extra block, while PKCS
// padding adds between 1 and 16 bytes. The expected sizes and the trimming rules below follow from
// that difference.
constexpr AesPadding kZeros = CryptoPP::BlockPaddingSchemeDef::ZEROS_PADDING;
constexpr AesPadding kPkcs = CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING;

// Makes test bytes readable in failure messages. The backslash itself is escaped too, so a literal
// backslash can't be mistaken for the start of an escape: the bytes 'a', 0x00 come out as a\x00.
std::string Printable(const std::string& bytes) {
  std::string out;
  char buf[8];
  // The loop variable must be unsigned: where char is signed, a byte such as 0xED would turn
  // negative and print as FFFFFFED instead of ED.
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

// openssl takes -K and -iv as hex digits, so a 32-byte key becomes 64 digits and a 16-byte IV
// becomes 32.
std::string Hex(const uint8_t* bytes, size_t count) { return HexEncodeLower(bytes, count); }

// Runs a tool whose result goes to a file or to stdout; a tool failure fails
// the test at the call site.
std::string Tool(const std::string& program, const std::vector<std::string>& args) {
  const auto result = RunProcess(program, args);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so can't
  // be used in a function that returns a string. The caller therefore goes on with whatever output
  // there is.
  EXPECT_EQ(result.exitCode, 0) << program << " failed: " << result.output;
  return result.output;
}

std::string AllBytes() {
  std::string s;
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop would not
  // end.
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// Inputs shared by the codec tables: empty, every length around a Base64
// quantum and an AES block, zero bytes and high bytes inside.
std::vector<std::string> SampleInputs() {
  // Entries with zero bytes need the constructor that takes a length; built from a plain literal
  // they would stop at the first zero byte.
  return {
      "",
      "f",
      "fo",
      "foo",
      "foob",
      "fooba",
      "foobar",
      std::string("\0", 1),
      std::string("a\0b\0\0", 5),
      "0123456789abcde",                   // 15
      "0123456789abcdef",                  // 16
      "0123456789abcdef0",                 // 17
      "0123456789abcdef0123456789abcdef",  // 32
      "  leading blanks",
      "\xED\x95\x9C\xEA\xB8\x80 text",
      AllBytes(),
      std::string(1000, 'x') + AllBytes(),
  };
}

// Builds the same key and IV on each call, so the helper and openssl work on equal material. Sums
// past 255 wrap in the cast: key byte 14 is 160 + 98 = 258, stored as 2. The bytes within the key
// differ from one another, as do those within the IV, so a shifted or swapped byte changes the
// ciphertext.
AesKeyIv TestKey() {
  AesKeyIv k{};
  for (int i = 0; i < 32; ++i) k.key[i] = static_cast<uint8_t>(0xA0 + i * 7);
  for (int i = 0; i < 16; ++i) k.iv[i] = static_cast<uint8_t>(0x11 * i + 3);
  return k;
}

// openssl's AES-256-CBC of the file's bytes, as single-line Base64 from base64.
std::string OpensslAesBase64(const TempDir& dir, const AesKeyIv& k, const std::string& plain, bool pkcs) {
  // The fixed names "plain" and "cipher" are overwritten on each call, so callers can loop over
  // inputs with one directory.
  WriteFile(dir / "plain", plain);
  std::vector<std::string> args = {"enc", "-aes-256-cbc", "-K", Hex(k.key, 32), "-iv", Hex(k.iv, 16),
                                   "-in", (dir / "plain").string(), "-out", (dir / "cipher").string()};
  // openssl enc applies PKCS padding unless told otherwise. With -nopad it refuses input that
  // isn't a multiple of 16 bytes, so for pkcs == false the caller must fill up the plaintext
  // first.
  if (!pkcs) args.push_back("-nopad");
  Tool(kOpenssl, args);
  // With -w 0 base64 writes no line feed, not even at the end, so the result can be compared
  // directly with the helper's single line.
  return Tool(kBase64, {"-w", "0", (dir / "cipher").string()});
}

}  // namespace

// ---- Base64 ----

TEST(CryptoHelperBase64, SingleLineMatchesBase64Tool) {
  TempDir dir;
  for (const std::string& input : SampleInputs()) {
    SCOPED_TRACE("input: " + Printable(input.substr(0, 40)) + " (" + std::to_string(input.size()) + " bytes)");
    WriteFile(dir / "in", input);
    const std::string expected = Tool(kBase64, {"-w", "0", (dir / "in").string()});
    EXPECT_EQ(Base64Encode(input), expected);
    // The pointer-and-length form must agree with the string form, also for inputs with zero bytes
    // inside, where the length alone marks the end.
    EXPECT_EQ(Base64EncodeBytes(input.data(), input.size()), expected);
    EXPECT_EQ(Base64Encode(input).find('\n'), std::string::npos);
    EXPECT_EQ(Base64Decode(expected), input);
  }
}

TEST(CryptoHelperBase64, DecodesLineBrokenTextOfOtherTools) {
  // openssl base64 breaks at 64 columns, base64 at 76 and CR LF may appear:
  // every layout decodes, since characters outside the alphabet are skipped.
  TempDir dir;
  // 756 bytes give 1008 Base64 characters, so there are many line breaks at either width, and the
  // last line is a short one: 48 characters at 64 columns, 20 at 76.
  const std::string input = std::string(500, 'q') + AllBytes();
  WriteFile(dir / "in", input);
  const std::string openssl64 = Tool(kOpenssl, {"base64", "-in", (dir / "in").string()});
  // Confirms that the text really is broken at column 64; otherwise the decode below would prove
  // nothing about line breaks.
  ASSERT_EQ(openssl64.find('\n'), 64u);
  EXPECT_EQ(Base64Decode(openssl64), input);
  const std::string wrapped76 = Tool(kBase64, {(dir / "in").string()});
  EXPECT_EQ(Base64Decode(wrapped76), input);
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy\r\n"), "foobar");
  EXPECT_EQ(Base64Decode(" Zm9v\tYm*Fy "), "foobar");
  EXPECT_EQ(Base64Decode(""), "");
}

// The limit passed to the decoder counts output bytes. Text that decodes to more is cut off there
// without an error, and a shorter result leaves the rest of the buffer as it was.
TEST(CryptoHelperBase64, DecodeToBufferDropsWhatDoesNotFit) {
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += static_cast<char>(i + 1);
  const std::string text = Base64Encode(forty);

  // 32 bytes for the result and 16 as a guard zone. The data bytes run from 1 to 40, so none
  // equals the 0xEE filler, and an overrun by the 8 surplus bytes would show at index 32.
  uint8_t buffer[48];
  std::memset(buffer, 0xEE, sizeof buffer);
  Base64DecodeToBuffer(text, buffer, 32);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 32), forty.substr(0, 32));
  for (size_t i = 32; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xEE) << "byte " << i << " written";

  std::memset(buffer, 0xEE, sizeof buffer);
  Base64DecodeToBuffer(Base64Encode("abc"), buffer, sizeof buffer);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "abc");
  // No terminating zero is written, so callers have to know the decoded length themselves.
  EXPECT_EQ(buffer[3], 0xEE);
}

// ---- SHA-512 in Base64 lines ----

TEST(CryptoHelperSha512, MatchesOpensslDigestIn72ColumnLines) {
  TempDir dir;
  std::vector<std::string> inputs = SampleInputs();
  // UTF-16LE text has a zero after each ASCII character: these 17 characters become 34 bytes, half
  // of them zero.
  inputs.push_back(WideToUtf16LEBytes(L"00:1A:2B:3C:4D:5E"));
  for (const std::string& input : inputs) {
    SCOPED_TRACE("input: " + Printable(input.substr(0, 40)) + " (" + std::to_string(input.size()) + " bytes)");
    WriteFile(dir / "in", input);
    Tool(kOpenssl, {"dgst", "-sha512", "-binary", "-out", (dir / "digest").string(), (dir / "in").string()});
    const std::string expected = Tool(kBase64, {"-w", "72", (dir / "digest").string()});
    const std::string text = Sha512Base64(input);
    EXPECT_EQ(text, expected);
    // The 64 digest bytes make 88 Base64 characters, laid out as 72 + line feed + 16 + line feed =
    // 90. ASSERT stops the test here because the index checks below would read past a shorter
    // text.
    ASSERT_EQ(text.size(), 90u);
    EXPECT_EQ(text[72], '\n');
    EXPECT_EQ(text[89], '\n');
    EXPECT_EQ(text.find('\n'), 72u);
    // Not openssl base64's 64 columns: keys are cut out of this exact layout.
    const std::string openssl64 = Tool(kOpenssl, {"base64", "-in", (dir / "digest").string()});
    // The 64-column layout is also 90 characters long (64 + 1 + 24 + 1), so the size check can't
    // tell the two apart; the position of the first line feed does.
    EXPECT_NE(text, openssl64);
    EXPECT_EQ(Base64Decode(text), Base64Decode(openssl64));
  }
}

TEST(CryptoHelperSha512, KeyAndIvCutFromTheTextIncludeTheLineFeeds) {
  // Callers take the first 32 characters as key and the 16 that begin 19
  // before the end as IV. In the 90-character layout that IV starts with the
  // last character of the first line, then its line feed.
  const std::string text = Sha512Base64("ab");
  AesKeyIv k{};
  std::memcpy(k.key, text.data(), 32);
  // 90 - 19 = 71, so the IV covers characters 71 to 86: the end of the first line, its line feed
  // and 14 characters of the second line. It stops just before the closing "==" at 87 and 88.
  std::memcpy(k.iv, text.data() + text.size() - 19, 16);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(k.iv), 16), text.substr(71, 16));
  EXPECT_EQ(k.iv[1], '\n');  // character 72 is the first line feed
  const std::string cipher = AesEncryptToBase64(k, kZeros, "secret");
  EXPECT_EQ(AesDecryptFromBase64(k, kZeros, cipher), "secret");
}

// ---- CRC-32 ----

TEST(CryptoHelperCrc32, HexOfTheDigestBytes) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The customary CRC-32 of "123456789" is CBF43926. The helper prints the digest bytes in stored
  // order, low byte first, hence 26 39 F4 CB.
  const std::vector<Case> cases = {
      {"123456789", "2639F4CB"},
      {"", "00000000"},
      {"The quick brown fox jumps over the lazy dog", "39A34F41"},  // CRC 414FA339
  };
  for (const auto& c : cases) EXPECT_EQ(Crc32Hex(c.input), c.expected) << "input: " << c.input;

  // Against zlib's crc32 for the rest: value bytes least significant first.
  for (const std::string& input : SampleInputs()) {
    const uLong value = crc32(0L, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(input.size()));
    // Eight hex digits and the terminating zero.
    char expected[9];
    std::snprintf(expected, sizeof expected, "%02X%02X%02X%02X", static_cast<unsigned>(value & 0xFF),
                  static_cast<unsigned>((value >> 8) & 0xFF), static_cast<unsigned>((value >> 16) & 0xFF),
                  static_cast<unsigned>((value >> 24) & 0xFF));
    EXPECT_EQ(Crc32Hex(input), expected) << "input: " << Printable(input.substr(0, 40));
  }
}

// ---- AES-256-CBC ----

TEST(CryptoHelperAes, PkcsPaddingMatchesOpenssl) {
  TempDir dir;
  const AesKeyIv k = TestKey();
  for (const std::string& input : SampleInputs()) {
    SCOPED_TRACE("input: " + Printable(input.substr(0, 40)) + " (" + std::to_string(input.size()) + " bytes)");
    const std::string expected = OpensslAesBase64(dir, k, input, true);
    // The ciphertexts can be compared byte for byte because CBC with a given key and IV has no
    // random part.
    const std::string text = AesEncryptToBase64(k, kPkcs, input);
    EXPECT_EQ(text, expected);
    // The flag has to be reset for each input, since the helper doesn't clear it. For the empty
    // input it is also what separates an empty plaintext from a failure.
    bool failed = false;
    EXPECT_EQ(AesDecryptFromBase64(k, kPkcs, expected, failed), input);
    EXPECT_FALSE(failed);
  }
}

TEST(CryptoHelperAes, ZerosPaddingMatchesOpensslOverZeroFilledInput) {
  TempDir dir;
  const AesKeyIv k = TestKey();
  for (const std::string& input : SampleInputs()) {
    SCOPED_TRACE("input: " + Printable(input.substr(0, 40)) + " (" + std::to_string(input.size()) + " bytes)");
    std::string filled = input;
    // Rounds up to whole blocks: 15 becomes 16, 16 stays 16, 17 becomes 32 and 0 stays 0. This
    // does by hand what the helper's zero padding does, since openssl runs with -nopad here.
    filled.resize((input.size() + 15) / 16 * 16, '\0');
    const std::string expected = OpensslAesBase64(dir, k, filled, false);
    EXPECT_EQ(AesEncryptToBase64(k, kZeros, input), expected);

    // Decryption drops trailing zero bytes, then leading blanks.
    std::string back = input;
    const size_t end = back.find_last_not_of('\0');
    // A string of zero bytes alone has no last non-zero byte; npos then means erasing from 0,
    // which leaves it empty.
    back.erase(end == std::string::npos ? 0 : end + 1);
    const size_t start = back.find_first_not_of(' ');
    // Text that is empty or holds nothing but blanks has no first non-blank character and is left
    // unchanged.
    if (start != std::string::npos) back.erase(0, start);
    bool failed = false;
    EXPECT_EQ(AesDecryptFromBase64(k, kZeros, expected, failed), back);
    EXPECT_FALSE(failed);
  }
}

TEST(CryptoHelperAes, OpensslDecryptsWhatWeEncrypt) {
  TempDir dir;
  const AesKeyIv k = TestKey();
  const std::string input = "\xED\x95\x9C\xEA\xB8\x80 and some more text to span blocks";
  // The file gets the raw ciphertext, as openssl is called without its Base64 option. openssl also
  // checks the PKCS padding, so bad padding would already show as a failed exit code.
  WriteFile(dir / "cipher", Base64Decode(AesEncryptToBase64(k, kPkcs, input)));
  Tool(kOpenssl, {"enc", "-d", "-aes-256-cbc", "-K", Hex(k.key, 32), "-iv", Hex(k.iv, 16), "-in",
                  (dir / "cipher").string(), "-out", (dir / "plain").string()});
  EXPECT_EQ(ReadFile(dir / "plain"), input);
}

// One block of 16 bytes is 24 Base64 characters and two blocks are 44. PKCS needs a whole extra
// block for a full one, and one block even for empty input, where zero padding yields nothing.
TEST(CryptoHelperAes, SizesOfOneBlock) {
  const AesKeyIv k = TestKey();
  const std::string sixteen = "0123456789abcdef";
  EXPECT_EQ(AesEncryptToBase64(k, kZeros, sixteen).size(), 24u);
  EXPECT_EQ(AesEncryptToBase64(k, kPkcs, sixteen).size(), 44u);
  EXPECT_EQ(AesEncryptToBase64(k, kZeros, ""), "");
  EXPECT_EQ(AesEncryptToBase64(k, kPkcs, "").size(), 24u);
}

// Zero padding doesn't record the original length, so zeros at the end of the plaintext are lost
// with the padding. Trailing blanks and zeros inside the text survive, and a zero uncovered by
// removing a leading blank stays as well.
TEST(CryptoHelperAes, ZerosPaddingTrimsZerosThenLeadingBlanks) {
  struct Case {
    std::string plain;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  hello", "hello"},
      {"hello  ", "hello  "},
      {std::string("abc\0\0", 5), "abc"},
      {std::string("\0\0\0", 3), ""},
      {"   ", "   "},  // blanks only stay
      {std::string("  a b \0", 7), "a b "},
      {std::string(" \0x", 3), std::string("\0x", 2)},
  };
  const AesKeyIv k = TestKey();
  for (const auto& c : cases) {
    EXPECT_EQ(AesDecryptFromBase64(k, kZeros, AesEncryptToBase64(k, kZeros, c.plain)), c.expected)
        << "plain: " << Printable(c.plain);
  }
}

TEST(CryptoHelperAes, WideTextIsEncipheredAsUtf8) {
  const AesKeyIv k = TestKey();
  // The last character lies outside the 16-bit range: a surrogate pair where wchar_t has 16 bits,
  // one unit where it has 32. Its UTF-8 form is four bytes either way, so the ciphertext doesn't
  // depend on the platform.
  const std::wstring wide = L"\uD55C\uAE00 caf\u00E9 \U0001F600";
  const std::wstring text = AesEncryptToBase64W(k, kPkcs, wide);
  EXPECT_EQ(WideToUtf8(text), AesEncryptToBase64(k, kPkcs, WideToUtf8(wide)));
  EXPECT_EQ(AesDecryptFromBase64(k, kPkcs, WideToUtf8(text)), WideToUtf8(wide));
}

TEST(CryptoHelperAes, FailedDecryptionGivesNothingAndSaysSo) {
  const AesKeyIv k = TestKey();
  AesKeyIv other = TestKey();
  // One changed bit is enough to make this a different key.
  other.key[0] ^= 0x01;
  // 57 bytes, so either padding fills up to 64 bytes of ciphertext, which is 88 Base64 characters.
  const std::string plain = "a text long enough to need three AES blocks of ciphertext";
  const std::string pkcs = AesEncryptToBase64(k, kPkcs, plain);
  const std::string zeros = AesEncryptToBase64(k, kZeros, plain);

  // Last ciphertext byte flipped: the final block's padding no longer checks
  // while the first blocks decrypt fine; nothing of them may come back.
  std::string badPadding = Base64Decode(pkcs);
  badPadding.back() ^= 0x5A;

  const std::string truncated = pkcs.substr(0, 60);  // 45 bytes
  std::string foreign = pkcs;
  // 85 of the 86 digits remain, which is 63 whole bytes and no longer a multiple of the block
  // size.
  foreign[5] = '!';  // skipped by the decoder: one character short

  struct Case {
    const char* name;
    AesPadding padding;
    std::string text;
    const AesKeyIv* key;
  };
  // The wrong key is tried with PKCS because zero padding has no pattern that could expose it.
  // "!!!!" and "====" decode to no bytes at all, yet count as failures because the text itself
  // wasn't empty.
  const std::vector<Case> cases = {
      {"bad padding block", kPkcs, Base64Encode(badPadding), &k},
      {"wrong key", kPkcs, pkcs, &other},
      {"truncated Base64, PKCS", kPkcs, truncated, &k},
      {"truncated Base64, zeros", kZeros, zeros.substr(0, zeros.size() - 4), &k},
      {"foreign character in Base64", kPkcs, foreign, &k},
      {"Base64 decoding to 5 bytes", kZeros, "aGVsbG8=", &k},
      {"no Base64 at all", kZeros, "!!!!", &k},
      {"empty ciphertext, PKCS", kPkcs, "====", &k},
  };
  for (const auto& c : cases) {
    bool failed = false;
    EXPECT_EQ(AesDecryptFromBase64(*c.key, c.padding, c.text, failed), "") << c.name;
    EXPECT_TRUE(failed) << c.name;
    EXPECT_EQ(AesDecryptFromBase64(*c.key, c.padding, c.text), "") << c.name;
  }

  // The flag is only ever raised, and an empty text is no failure.
  bool failed = true;
  // A successful call leaves a raised flag alone, so one flag can collect the outcome of several
  // decryptions and be checked once at the end.
  EXPECT_EQ(AesDecryptFromBase64(k, kPkcs, pkcs, failed), plain);
  EXPECT_TRUE(failed);
  failed = false;
  EXPECT_EQ(AesDecryptFromBase64(k, kZeros, "", failed), "");
  EXPECT_FALSE(failed);
}

TEST(CryptoHelperHex, TwoLowerCaseDigitsPerByte) {
  struct Case {
    std::string bytes;
    std::string hex;
  };
  // Covers leading zeros, which must not be dropped, bytes from 0x80 up, which must not be
  // sign-extended, and a zero byte in the middle.
  const Case cases[] = {
      {"", ""},
      {std::string(1, '\0'), "00"},
      {"\x01\x7f\x80\xff", "017f80ff"},
      {"\xAB\xcd\xEF", "abcdef"},
      {std::string("a\0b", 3), "610062"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexEncodeLower(c.bytes.data(), c.bytes.size()), c.hex) << c.hex;
  // A null pointer gives an empty string even with a non-zero count, instead of being read.
  EXPECT_EQ(HexEncodeLower(nullptr, 4), "");
}
