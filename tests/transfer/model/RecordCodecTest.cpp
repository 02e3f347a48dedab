// The column codec against the openssl command line: with a fixed adapter
// address, install secret and key text, the stored forms of texts and of a
// 16-byte block equal what openssl computes from the same derivation, and
// every byte comes back.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/InstallSecret.h"
#include "tests/support/TestSupport.h"
#include "transfer/model/RecordProtection.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using velo::test::ReadFile;
using velo::test::RunProcess;
using velo::test::WriteFile;

constexpr char kMacText[] = "02:00:5E:10:00:01";
constexpr char kKeyText[] = "0b6a7c1e-2f44-4a8e-9c3d-5e6f7a8b9c0d";

std::string FixedSecret() {
  std::string secret;
  for (int i = 0; i < 32; ++i) secret.push_back(static_cast<char>(0xA0 + i));
  return secret;
}

// A configuration folder holding a fixed secret and adapter address, in use
// while the object lives.
class FixedInstall {
 public:
  FixedInstall() {
    const fs::path keys = dir_.path() / "keys";
    fs::create_directories(keys);
    fs::permissions(keys, fs::perms::owner_all);
    WriteFile(keys / "record.key", FixedSecret());
    WriteFile(keys / "adapter.mac", kMacText);
    fs::permissions(keys / "record.key", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(keys / "adapter.mac", fs::perms::owner_read | fs::perms::owner_write);
    SetInstallSecretFolder(dir_.path().string());
  }
  // Back to the default, below whichever root is set then.
  ~FixedInstall() { SetInstallSecretFolder(""); }
  const fs::path& path() const { return dir_.path(); }

 private:
  velo::test::TempDir dir_;
};

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : bytes) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

// The openssl command line's answer, trailing line breaks dropped.
std::string OpenSsl(const std::vector<std::string>& args) {
  const auto result = RunProcess("/usr/bin/openssl", args);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  std::string out = result.output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Key and IV built with openssl from the derivation as written down: the
// secret, then the adapter address without colons interleaved character by
// character with the key text; SHA-512 as 72-column Base64 lines; the key is
// the first 32 characters, the IV the 16 that begin 19 before the end.
struct OpenSslKey {
  std::string keyHex;
  std::string ivHex;
};

OpenSslKey DeriveWithOpenSsl(const fs::path& work, const std::string& keyText) {
  std::string mac;
  for (const char c : std::string(kMacText))
    if (c != ':') mac.push_back(c);
  std::string interleaved;
  for (size_t i = 0; i < std::max(mac.size(), keyText.size()); ++i) {
    if (i < mac.size()) interleaved.push_back(mac[i]);
    if (i < keyText.size()) interleaved.push_back(keyText[i]);
  }
  WriteFile(work / "material", FixedSecret() + interleaved);
  OpenSsl({"dgst", "-sha512", "-binary", "-out", (work / "digest").string(), (work / "material").string()});
  const std::string line = OpenSsl({"base64", "-A", "-in", (work / "digest").string()});
  EXPECT_EQ(line.size(), 88u);
  const std::string lines = line.substr(0, 72) + "\n" + line.substr(72) + "\n";
  EXPECT_EQ(lines.size(), 90u);
  return {Hex(lines.substr(0, 32)), Hex(lines.substr(lines.size() - 19, 16))};
}

// AES-256-CBC (PKCS #7) of a file's bytes as one Base64 line.
std::string OpenSslEncrypt(const fs::path& work, const OpenSslKey& key, const std::string& plain) {
  WriteFile(work / "plain", plain);
  return OpenSsl({"enc", "-aes-256-cbc", "-K", key.keyHex, "-iv", key.ivHex, "-a", "-A", "-in",
                  (work / "plain").string()});
}

std::string OpenSslBase64(const fs::path& work, const std::string& bytes) {
  WriteFile(work / "bytes", bytes);
  return OpenSsl({"base64", "-A", "-in", (work / "bytes").string()});
}

TEST(RecordCodec, StoredFormsEqualTheOpenSslCommandLine) {
  velo::test::ScopedVeloRoot root;
  FixedInstall install;
  const fs::path work = install.path();
  const OpenSslKey key = DeriveWithOpenSsl(work, kKeyText);

  std::string block;
  for (int i = 0; i < 16; ++i) block.push_back(static_cast<char>(i * 17));
  const std::string storedBlock = EncryptDBBytes(kKeyText, block.data(), block.size());
  EXPECT_EQ(storedBlock.size(), 44u);
  EXPECT_EQ(storedBlock, OpenSslEncrypt(work, key, OpenSslBase64(work, block)));

  const std::string text = "  C:\\data\\O'Neil \xc3\xa9t\xc3\xa9.txt";
  const std::string storedText = EncryptRecordString(kKeyText, text);
  EXPECT_EQ(storedText, OpenSslBase64(work, OpenSslEncrypt(work, key, text)));
  EXPECT_EQ(EncryptRecordText(kKeyText, L"  C:\\data\\O'Neil \u00e9t\u00e9.txt"), storedText);

  // Another key text (a host here) gives another key.
  const std::string host = "files.example.test";
  EXPECT_EQ(EncryptRecordString(host, text),
            OpenSslBase64(work, OpenSslEncrypt(work, DeriveWithOpenSsl(work, host), text)));
  EXPECT_NE(EncryptRecordString(host, text), storedText);
}

TEST(RecordCodec, EveryByteComesBack) {
  velo::test::ScopedVeloRoot root;
  FixedInstall install;

  const std::vector<std::string> texts = {"   leading blanks", "trailing zeros\0\0"s, "   ", "x",
                                          std::string(16, 'a'), std::string("\0\0", 2)};
  for (const std::string& text : texts) {
    SCOPED_TRACE(Hex(text));
    const std::string stored = EncryptRecordString(kKeyText, text);
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ(DecryptRecordString(kKeyText, stored), text);
  }

  const std::string block("\0\x01 \xff\0\0\0\0\0\0\0\0\0\0\0\0", 16);
  const std::string stored = EncryptDBBytes(kKeyText, block.data(), block.size());
  std::string back(16, 'z');
  EXPECT_TRUE(DecryptDBBytes(kKeyText, stored, back.data(), back.size()));
  EXPECT_EQ(back, block);
  // A smaller buffer takes what fits.
  std::string half(8, 'z');
  EXPECT_TRUE(DecryptDBBytes(kKeyText, stored, half.data(), half.size()));
  EXPECT_EQ(half, block.substr(0, 8));
  // An empty stored text leaves the buffer as it is; a damaged one too.
  std::string kept(16, 'k');
  EXPECT_TRUE(DecryptDBBytes(kKeyText, "", kept.data(), kept.size()));
  EXPECT_FALSE(DecryptDBBytes(kKeyText, "QUJD", kept.data(), kept.size()));
  EXPECT_EQ(kept, std::string(16, 'k'));
  EXPECT_EQ(EncryptDBBytes(kKeyText, block.data(), 0), "");
}

TEST(RecordCodec, WithoutTheSecretNothingIsCoded) {
  velo::test::ScopedVeloRoot root;
  velo::test::TempDir damaged;
  fs::create_directories(damaged.path() / "keys");
  WriteFile(damaged.path() / "keys" / "record.key", "short");
  SetInstallSecretFolder(damaged.path().string());
  const std::string block(16, 'b');
  const std::string storedBlock = EncryptDBBytes(kKeyText, block.data(), block.size());
  const std::string storedText = EncryptRecordString(kKeyText, "text");
  SetInstallSecretFolder("");
  EXPECT_EQ(storedBlock, "");
  EXPECT_EQ(storedText, "");
}

}  // namespace
