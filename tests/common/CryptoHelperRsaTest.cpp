// RSA key generation, export, import and blockwise RSA-OAEP, checked against
// openssl on the same keys.
#include "common/CryptoHelper.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace {

using velo::test::ReadFile;
using velo::test::RunProcess;
using velo::test::TempDir;
using velo::test::WriteFile;

// openssl serves as the second party: it reads keys exported by the helper, decrypts what the
// helper encrypts and encrypts messages for it. OAEP mixes in random bytes, so two ciphertexts of
// one message differ and the tests compare decrypted text instead.
const char* const kOpenssl = "/usr/bin/openssl";
const char* const kBase64 = "/usr/bin/base64";

std::string Tool(const std::string& program, const std::vector<std::string>& args) {
  const auto result = RunProcess(program, args);
  // A non-zero exit code marks the test as failed but doesn't stop it, since ASSERT can't be used
  // in a function returning a value. The tool's output goes into the message.
  EXPECT_EQ(result.exitCode, 0) << program << " failed: " << result.output;
  return result.output;
}

// Test data that repeats only after 256 bytes, because the factor 31 is odd: it begins 7, 38, 69.
// Neighbouring RSA blocks therefore differ, and a swapped or repeated block shows in the
// comparison.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  return s;
}

// Without a digest option openssl uses SHA-1 for OAEP. For SHA-256 both the OAEP digest and the
// mask generation digest are named, as the two sides must agree on both.
std::vector<std::string> OaepOptions(bool sha256) {
  std::vector<std::string> opts = {"-pkeyopt", "rsa_padding_mode:oaep"};
  if (sha256) {
    opts.insert(opts.end(), {"-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt", "rsa_mgf1_md:sha256"});
  }
  return opts;
}

// Key generation with level-3 validation is slow, so the suite makes its keys
// once: one pair with the helper under test and one "other" pair with openssl.
class CryptoHelperRsa : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = std::make_unique<Keys>();
    // The outcome is stored rather than checked here; the key generation test asserts it.
    keys_->generated = GenerateRsaKeyPair(keys_->privateKey, keys_->publicKey);

    // The other key has the same 2048 bits, so ciphertext blocks of 256 bytes fit it too and the
    // wrong-key case isn't rejected for its length.
    Tool(kOpenssl, {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-outform", "DER",
                    "-out", (keys_->dir / "other.der").string()});
    // Crypto++ reads private keys as PKCS #8; genpkey writes DER as PKCS #1.
    Tool(kOpenssl, {"pkcs8", "-topk8", "-nocrypt", "-inform", "DER", "-in", (keys_->dir / "other.der").string(),
                    "-outform", "DER", "-out", (keys_->dir / "other8.der").string()});
    // The argument true pumps the whole DER through during construction. That matters because the
    // source only points into the string, and the temporary returned by ReadFile is gone after
    // this statement.
    CryptoPP::StringSource der(ReadFile(keys_->dir / "other8.der"), true);
    keys_->otherPrivate.BERDecode(der);

    // Our private key as PKCS #8 DER for openssl.
    std::string pkcs8;
    CryptoPP::StringSink sink(pkcs8);
    // StringSink appends directly to pkcs8, so the string is complete as soon as DEREncode
    // returns.
    keys_->privateKey.DEREncode(sink);
    WriteFile(keys_->dir / "ours.der", pkcs8);
  }
  // Destroys the keys and the directory object after the suite's last test, rather than leaving
  // them to static destruction.
  static void TearDownTestSuite() { keys_.reset(); }

  // Held through a pointer, so no directory or key object is created before the suite's setup
  // runs.
  struct Keys {
    TempDir dir;
    bool generated = false;
    CryptoPP::RSA::PrivateKey privateKey;
    CryptoPP::RSA::PublicKey publicKey;
    CryptoPP::RSA::PrivateKey otherPrivate;
  };
  // Shared by the whole suite, so a test must copy a key before changing it. Files under dir() are
  // shared too; each test writes the ones it needs itself, apart from ours.der, which comes from
  // the setup.
  static std::unique_ptr<Keys> keys_;

  const TempDir& dir() const { return keys_->dir; }
};

std::unique_ptr<CryptoHelperRsa::Keys> CryptoHelperRsa::keys_;

}  // namespace

TEST_F(CryptoHelperRsa, GeneratesValid2048BitKeysWithExponent17) {
  ASSERT_TRUE(keys_->generated);
  // The exact size matters beyond this test: the 256-byte blocks and the message limits used below
  // follow from it.
  EXPECT_EQ(keys_->publicKey.GetModulus().BitCount(), 2048u);
  EXPECT_EQ(keys_->publicKey.GetPublicExponent(), CryptoPP::Integer(17));
  EXPECT_EQ(keys_->publicKey.GetModulus(), keys_->privateKey.GetModulus());
  EXPECT_TRUE(ValidateRsaKey(keys_->publicKey));
  EXPECT_TRUE(ValidateRsaKey(keys_->privateKey));
}

TEST_F(CryptoHelperRsa, ValidationRejectsBrokenKeys) {
  CryptoPP::RSA::PublicKey evenModulus;
  // An RSA modulus is a product of odd primes and so is odd; adding 1 makes it even while the
  // exponent stays valid.
  evenModulus.Initialize(keys_->publicKey.GetModulus() + 1, 17);
  EXPECT_FALSE(ValidateRsaKey(evenModulus));

  CryptoPP::RSA::PrivateKey wrongExponent = keys_->privateKey;
  // Adding 2 keeps the private exponent odd, so a parity check alone would not notice; what breaks
  // is its relation to the public exponent.
  wrongExponent.SetPrivateExponent(keys_->privateKey.GetPrivateExponent() + 2);
  EXPECT_FALSE(ValidateRsaKey(wrongExponent));

  // Default-constructed keys have a modulus of zero. Validation must answer false for them instead
  // of throwing.
  EXPECT_FALSE(ValidateRsaKey(CryptoPP::RSA::PublicKey()));
  EXPECT_FALSE(ValidateRsaKey(CryptoPP::RSA::PrivateKey()));
}

TEST_F(CryptoHelperRsa, ExportIsSubjectPublicKeyInfoIn72ColumnLines) {
  const std::string text = KeyToBase64(keys_->publicKey);
  // 292 bytes of DER: five lines of 72 characters and one of 32.
  ASSERT_EQ(text.size(), 5 * 73 + 33u);
  for (size_t line = 0; line < 6; ++line) {
    // A full line takes 73 characters with its line feed, so the feeds sit at 72, 145 and so on up
    // to 364. The short sixth line ends at 397, the last character.
    const size_t end = line < 5 ? line * 73 + 72 : text.size() - 1;
    EXPECT_EQ(text[end], '\n') << "line " << line;
  }
  const std::string der = Base64Decode(text);
  // The length depends on the exponent: 17 takes one byte in DER, while 65537 would take three and
  // give 294 bytes.
  ASSERT_EQ(der.size(), 292u);
  WriteFile(dir() / "pub.der", der);
  EXPECT_EQ(Tool(kBase64, {"-w", "72", (dir() / "pub.der").string()}), text);

  // openssl reads it as an RSA public key and writes the same DER back.
  Tool(kOpenssl, {"pkey", "-pubin", "-inform", "DER", "-in", (dir() / "pub.der").string(), "-outform", "DER",
                  "-out", (dir() / "pub2.der").string()});
  // Getting identical bytes back shows that the export already has the encoding openssl itself
  // would choose.
  EXPECT_EQ(ReadFile(dir() / "pub2.der"), der);
  const std::string dump =
      Tool(kOpenssl, {"pkey", "-pubin", "-inform", "DER", "-in", (dir() / "pub.der").string(), "-text", "-noout"});
  EXPECT_NE(dump.find("Exponent: 17 (0x11)"), std::string::npos) << dump;
}

TEST_F(CryptoHelperRsa, ImportReadsEveryLayout) {
  const std::string text = KeyToBase64(keys_->publicKey);
  std::string oneLine;
  for (char c : text)
    if (c != '\n') oneLine += c;
  WriteFile(dir() / "import.der", Base64Decode(text));
  const std::string openssl64 = Tool(kOpenssl, {"base64", "-in", (dir() / "import.der").string()});

  for (const std::string& form : {text, oneLine, openssl64}) {
    // The numbers inside the key are compared, not the text, since the three forms differ only in
    // their line breaks.
    const CryptoPP::RSA::PublicKey key = LoadPublicKeyFromBase64(form);
    EXPECT_EQ(key.GetModulus(), keys_->publicKey.GetModulus()) << form;
    EXPECT_EQ(key.GetPublicExponent(), keys_->publicKey.GetPublicExponent()) << form;
  }
  // This is valid Base64 for "hello world" but not a key. Import reports bad input, the empty text
  // included, by an exception, unlike decryption with its flag, so callers must be ready to catch
  // it.
  EXPECT_THROW(LoadPublicKeyFromBase64("aGVsbG8gd29ybGQ="), CryptoPP::BERDecodeErr);
  EXPECT_THROW(LoadPublicKeyFromBase64(""), CryptoPP::BERDecodeErr);
}

TEST_F(CryptoHelperRsa, BlockwiseRoundTripsAcrossExportAndImport) {
  const CryptoPP::RSA::PublicKey imported = LoadPublicKeyFromBase64(KeyToBase64(keys_->publicKey));
  struct Case {
    bool sha256;
    size_t size;
    size_t blocks;
  };
  // OAEP leaves 256 - 2 * hash size - 2 bytes per block: 214 with SHA-1 and 190 with SHA-256. The
  // sizes sit on both sides of these limits; 700 bytes need three blocks of 214 and a fourth for
  // the remaining 58.
  const std::vector<Case> cases = {
      {false, 1, 1},   {false, 32, 1},  {false, 214, 1}, {false, 215, 2}, {false, 428, 2},
      {false, 700, 4}, {true, 1, 1},    {true, 190, 1},  {true, 191, 2},  {true, 600, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sha256 ? "SHA-256" : "SHA-1") + ", " + std::to_string(c.size) + " bytes");
    const std::string plain = Pattern(c.size);
    const std::string cipher = RsaEncrypt(plain, imported, c.sha256);
    EXPECT_EQ(cipher.size(), c.blocks * 256);
    bool failed = false;
    EXPECT_EQ(RsaDecrypt(cipher, keys_->privateKey, c.sha256, failed), plain);
    EXPECT_FALSE(failed);
  }
  bool failed = false;
  // Empty input makes no block at all, so the ciphertext is empty too and decrypting it is no
  // failure.
  EXPECT_EQ(RsaEncrypt("", imported, false), "");
  EXPECT_EQ(RsaDecrypt("", keys_->privateKey, false, failed), "");
  EXPECT_FALSE(failed);
}

TEST_F(CryptoHelperRsa, OpensslDecryptsEachBlockWeEncrypt) {
  for (bool sha256 : {false, true}) {
    SCOPED_TRACE(sha256 ? "SHA-256" : "SHA-1");
    // 500 bytes need three blocks with either hash: 214 + 214 + 72 with SHA-1, 190 + 190 + 120
    // with SHA-256.
    const std::string plain = Pattern(500);
    const std::string cipher = RsaEncrypt(plain, keys_->publicKey, sha256);
    ASSERT_EQ(cipher.size() % 256, 0u);
    std::string joined;
    // pkeyutl handles one RSA block per call, so the ciphertext is cut into 256-byte pieces and
    // the plaintexts are joined in the same order.
    for (size_t offset = 0; offset < cipher.size(); offset += 256) {
      WriteFile(dir() / "block", cipher.substr(offset, 256));
      std::vector<std::string> args = {"pkeyutl", "-decrypt", "-inkey", (dir() / "ours.der").string(),
                                       "-keyform", "DER", "-in", (dir() / "block").string(),
                                       "-out", (dir() / "plain").string()};
      for (const auto& o : OaepOptions(sha256)) args.push_back(o);
      Tool(kOpenssl, args);
      joined += ReadFile(dir() / "plain");
    }
    EXPECT_EQ(joined, plain);
  }
}

TEST_F(CryptoHelperRsa, DecryptsWhatOpensslEncryptsForTheExportedKey) {
  WriteFile(dir() / "exported.der", Base64Decode(KeyToBase64(keys_->publicKey)));
  for (bool sha256 : {false, true}) {
    SCOPED_TRACE(sha256 ? "SHA-256" : "SHA-1");
    // 100 bytes stay below both block limits, because openssl encrypts a single block here.
    const std::string plain = Pattern(100);
    WriteFile(dir() / "msg", plain);
    std::vector<std::string> args = {"pkeyutl", "-encrypt", "-pubin", "-keyform", "DER", "-inkey",
                                     (dir() / "exported.der").string(), "-in", (dir() / "msg").string(),
                                     "-out", (dir() / "msg.enc").string()};
    for (const auto& o : OaepOptions(sha256)) args.push_back(o);
    Tool(kOpenssl, args);
    bool failed = false;
    EXPECT_EQ(RsaDecrypt(ReadFile(dir() / "msg.enc"), keys_->privateKey, sha256, failed), plain);
    EXPECT_FALSE(failed);
  }
}

TEST_F(CryptoHelperRsa, FileKeyAndIvEncryptToOneBlock) {
  uint8_t fileKey[32];
  uint8_t fileIv[16];
  for (int i = 0; i < 32; ++i) fileKey[i] = static_cast<uint8_t>(255 - i);
  // The IV begins with a zero byte, so code that treated it as a C string would lose it.
  for (int i = 0; i < 16; ++i) fileIv[i] = static_cast<uint8_t>(i * 3);
  for (bool sha256 : {false, true}) {
    const std::string k = RsaEncryptFileKey(fileKey, keys_->publicKey, sha256);
    const std::string v = RsaEncryptFileIv(fileIv, keys_->publicKey, sha256);
    ASSERT_EQ(k.size(), 256u);
    ASSERT_EQ(v.size(), 256u);
    // One flag serves both decryptions: a failure in the first would still be visible after the
    // second.
    bool failed = false;
    EXPECT_EQ(RsaDecrypt(k, keys_->privateKey, sha256, failed), std::string(reinterpret_cast<char*>(fileKey), 32));
    EXPECT_EQ(RsaDecrypt(v, keys_->privateKey, sha256, failed), std::string(reinterpret_cast<char*>(fileIv), 16));
    EXPECT_FALSE(failed);
  }
}

TEST_F(CryptoHelperRsa, FailedDecryptionGivesNothingAndSaysSo) {
  const std::string plain = Pattern(300);  // two blocks with SHA-1
  const std::string cipher = RsaEncrypt(plain, keys_->publicKey, false);
  ASSERT_EQ(cipher.size(), 512u);

  std::string corrupt = cipher;
  // Byte 300 is byte 44 of the second block. The first block still yields 214 good bytes, which
  // must be discarded rather than returned.
  corrupt[300] ^= 0x40;  // second block damaged, first block fine

  struct Case {
    const char* name;
    std::string cipher;
    const CryptoPP::RSA::PrivateKey* key;
    bool sha256;
  };
  const CryptoPP::RSA::PrivateKey empty;
  // The 44 stray bytes make a length of 300, which is not a multiple of 256. The last case uses a
  // key without a modulus and must end in the flag, not in an exception.
  const std::vector<Case> cases = {
      {"wrong key", cipher, &keys_->otherPrivate, false},
      {"valid block then 44 bytes", cipher.substr(0, 256) + Pattern(44), &keys_->privateKey, false},
      {"damaged second block", corrupt, &keys_->privateKey, false},
      {"SHA-1 ciphertext read as SHA-256", cipher, &keys_->privateKey, true},
      {"key without material", cipher, &empty, false},
  };
  for (const auto& c : cases) {
    bool failed = false;
    EXPECT_EQ(RsaDecrypt(c.cipher, *c.key, c.sha256, failed), "") << c.name;
    EXPECT_TRUE(failed) << c.name;
  }

  // The flag is only ever raised.
  bool failed = true;
  EXPECT_EQ(RsaDecrypt(cipher, keys_->privateKey, false, failed), plain);
  EXPECT_TRUE(failed);
}

// RsaEncrypt has no failure flag, so an empty result for non-empty input is the caller's sign that
// nothing was encrypted.
TEST_F(CryptoHelperRsa, EncryptionWithoutAKeyGivesNothing) {
  EXPECT_EQ(RsaEncrypt("data", CryptoPP::RSA::PublicKey(), false), "");
  EXPECT_EQ(RsaEncrypt("data", CryptoPP::RSA::PublicKey(), true), "");
}

// Each test runs in a process of its own, so these are the process's first
// RSA steps: Crypto++ builds its padding objects on first use, which raced
// when two jobs decrypted their first answers at once (ThreadSanitizer).
TEST_F(CryptoHelperRsa, ThreadsTakingTheirFirstRsaStepsTogetherEachGetTheirMessage) {
  std::vector<std::thread> threads;
  // Ints rather than vector<bool>, which packs its elements into shared words, so that threads
  // writing neighbouring results would race. The size is fixed before the first thread starts, so
  // the elements don't move.
  std::vector<int> good(4, 0);
  for (size_t t = 0; t < good.size(); ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // Threads 0 and 2 use SHA-1, threads 1 and 3 SHA-256, so two threads meet on each kind of
      // padding.
      const bool sha256 = t % 2 == 1;
      // Lengths of 100 to 103 make the messages differ, so one thread receiving another's message
      // would be noticed.
      const std::string plain = Pattern(100 + t);
      bool failed = false;
      // The && makes sure that failed is read after the decryption has had its chance to set it.
      good[t] = RsaDecrypt(RsaEncrypt(plain, keys_->publicKey, sha256), keys_->privateKey, sha256, failed) == plain &&
                !failed;
    });
  }
  // Joining comes before the results are read, which makes the threads' writes visible here.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good, std::vector<int>(4, 1));
}
