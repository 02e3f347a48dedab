#include "common/CryptoHelper.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <cryptopp/aes.h>
#include <cryptopp/base64.h>
#include <cryptopp/crc.h>
#include <cryptopp/hex.h>
#include <cryptopp/modes.h>
#include <cryptopp/oaep.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

#include "common/StringConvert.h"

namespace {

// Crypto++'s Base64Encoder breaks lines at 72 columns with a line feed after
// each full line and one at the end; stored digests and exported keys keep
// exactly that layout.
constexpr int kBase64LineLength = 72;

// Seeded from the operating system on every call: the helpers share nothing.
void ReseedPool(CryptoPP::AutoSeededRandomPool& rng) { rng.Reseed(false, 32); }

// Crypto++ builds its OAEP padding objects lazily, once per process, without
// a lock: two threads taking their first RSA step together race on it (two
// upload jobs decrypting their first server answers at once). RSA steps are
// few and short, so they simply take turns.
std::mutex& RsaLock() {
  static std::mutex lock;
  return lock;
}

template <typename Encryptor>
std::string RsaEncryptWith(const std::string& plain, const CryptoPP::RSA::PublicKey& publicKey) {
  std::string result;
  if (plain.empty()) return result;
  try {
    std::lock_guard<std::mutex> turn(RsaLock());
    CryptoPP::AutoSeededRandomPool rng;
    ReseedPool(rng);
    Encryptor encryptor(publicKey);
    const size_t pieceLength = encryptor.FixedMaxPlaintextLength();
    if (pieceLength == 0) return result;
    for (size_t offset = 0; offset < plain.size(); offset += pieceLength) {
      const std::string piece = plain.substr(offset, pieceLength);
      CryptoPP::StringSource source(piece, true,
          new CryptoPP::PK_EncryptorFilter(rng, encryptor, new CryptoPP::StringSink(result)));
    }
  } catch (const CryptoPP::Exception&) {
    // A ciphertext missing some pieces would decrypt to a truncated message
    // without any sign of it, so nothing is returned.
    result.clear();
  }
  return result;
}

template <typename Decryptor>
std::string RsaDecryptWith(const std::string& cipher, const CryptoPP::RSA::PrivateKey& privateKey,
                           bool& failed) {
  std::string result;
  if (cipher.empty()) return result;
  try {
    std::lock_guard<std::mutex> turn(RsaLock());
    CryptoPP::AutoSeededRandomPool rng;
    ReseedPool(rng);
    Decryptor decryptor(privateKey);
    const size_t pieceLength = decryptor.FixedCiphertextLength();
    if (pieceLength == 0) {
      failed = true;
      return std::string();
    }
    for (size_t offset = 0; offset < cipher.size(); offset += pieceLength) {
      const std::string piece = cipher.substr(offset, pieceLength);
      CryptoPP::StringSource source(piece, true,
          new CryptoPP::PK_DecryptorFilter(rng, decryptor, new CryptoPP::StringSink(result)));
    }
  } catch (const CryptoPP::Exception&) {
    // Part of a message is not the message: the caller gets nothing and the flag.
    failed = true;
    return std::string();
  }
  return result;
}

std::string Base64Lines(const std::string& bytes) {
  std::string out;
  CryptoPP::StringSource source(bytes, true,
      new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), true, kBase64LineLength));
  return out;
}

template <typename Key>
bool ValidateKeyLevel3(const Key& key) {
  try {
    CryptoPP::AutoSeededRandomPool rng;
    ReseedPool(rng);
    return key.Validate(rng, 3);
  } catch (const CryptoPP::Exception&) {
    return false;
  }
}

}  // namespace

// ---- Base64 ----

std::string Base64EncodeBytes(const void* bytes, size_t count) {
  std::string out;
  if (bytes == nullptr || count == 0) return out;
  CryptoPP::ArraySource source(static_cast<const CryptoPP::byte*>(bytes), count, true,
      new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false));
  return out;
}

std::string Base64Encode(const std::string& bytes) { return Base64EncodeBytes(bytes.data(), bytes.size()); }

std::string Base64Decode(const std::string& text) {
  std::string out;
  if (text.empty()) return out;
  CryptoPP::StringSource source(text, true,
      new CryptoPP::Base64Decoder(new CryptoPP::StringSink(out)));
  return out;
}

void Base64DecodeToBuffer(const std::string& text, void* buffer, size_t bufferSize) {
  if (text.empty() || buffer == nullptr || bufferSize == 0) return;
  // ArraySink drops what does not fit.
  CryptoPP::StringSource source(text, true,
      new CryptoPP::Base64Decoder(
          new CryptoPP::ArraySink(static_cast<CryptoPP::byte*>(buffer), bufferSize)));
}

// ---- AES-256-CBC ----

std::string AesEncryptToBase64(const AesKeyIv& keyIv, AesPadding padding, const std::string& plain) {
  std::string out;
  try {
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption encryption(
        keyIv.key, sizeof keyIv.key, keyIv.iv);  // the IV is one block: 16 bytes
    CryptoPP::StringSource source(plain, true,
        new CryptoPP::StreamTransformationFilter(encryption,
            new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false), padding));
  } catch (const CryptoPP::Exception&) {
    out.clear();
  }
  return out;
}

std::wstring AesEncryptToBase64W(const AesKeyIv& keyIv, AesPadding padding, const std::wstring& plain) {
  return Utf8ToWide(AesEncryptToBase64(keyIv, padding, WideToUtf8(plain)));
}

std::string AesDecryptFromBase64(const AesKeyIv& keyIv, AesPadding padding, const std::string& base64,
                                 bool& failed) {
  std::string plain;
  if (base64.empty()) return plain;
  const std::string cipher = Base64Decode(base64);
  if (cipher.empty()) {
    // Text was given but none of it was a ciphertext.
    failed = true;
    return plain;
  }
  try {
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption decryption(
        keyIv.key, sizeof keyIv.key, keyIv.iv);  // the IV is one block: 16 bytes
    CryptoPP::StringSource source(cipher, true,
        new CryptoPP::StreamTransformationFilter(decryption, new CryptoPP::StringSink(plain), padding));
  } catch (const CryptoPP::Exception&) {
    failed = true;
    return std::string();
  }
  if (padding == CryptoPP::BlockPaddingSchemeDef::ZEROS_PADDING) {
    // Zero padding cannot be told from trailing zero bytes of the text, so
    // every trailing zero goes; the stored texts never end in one.
    const size_t end = plain.find_last_not_of('\0');
    plain.erase(end == std::string::npos ? 0 : end + 1);
    const size_t start = plain.find_first_not_of(' ');
    if (start != std::string::npos) plain.erase(0, start);
  }
  return plain;
}

std::string AesDecryptFromBase64(const AesKeyIv& keyIv, AesPadding padding, const std::string& base64) {
  bool failed = false;
  return AesDecryptFromBase64(keyIv, padding, base64, failed);
}

// ---- RSA-OAEP ----

std::string RsaEncrypt(const std::string& plain, const CryptoPP::RSA::PublicKey& publicKey, bool sha256) {
  if (sha256) return RsaEncryptWith<CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA256>>::Encryptor>(plain, publicKey);
  return RsaEncryptWith<CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1>>::Encryptor>(plain, publicKey);
}

std::string RsaDecrypt(const std::string& cipher, const CryptoPP::RSA::PrivateKey& privateKey, bool sha256,
                       bool& failed) {
  if (sha256) {
    return RsaDecryptWith<CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA256>>::Decryptor>(cipher, privateKey, failed);
  }
  return RsaDecryptWith<CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1>>::Decryptor>(cipher, privateKey, failed);
}

namespace {

std::string RsaEncryptRaw(const uint8_t* bytes, size_t count, const CryptoPP::RSA::PublicKey& publicKey,
                          bool sha256) {
  if (bytes == nullptr) return std::string();
  // Only the modulus and exponent matter for encryption.
  CryptoPP::RSA::PublicKey rebuilt;
  rebuilt.Initialize(publicKey.GetModulus(), publicKey.GetPublicExponent());
  return RsaEncrypt(std::string(reinterpret_cast<const char*>(bytes), count), rebuilt, sha256);
}

}  // namespace

std::string RsaEncryptFileKey(const uint8_t* key32, const CryptoPP::RSA::PublicKey& publicKey, bool sha256) {
  return RsaEncryptRaw(key32, 32, publicKey, sha256);
}

std::string RsaEncryptFileIv(const uint8_t* iv16, const CryptoPP::RSA::PublicKey& publicKey, bool sha256) {
  return RsaEncryptRaw(iv16, 16, publicKey, sha256);
}

// ---- RSA keys ----

bool GenerateRsaKeyPair(CryptoPP::RSA::PrivateKey& privateKey, CryptoPP::RSA::PublicKey& publicKey) {
  CryptoPP::AutoSeededRandomPool rng;
  ReseedPool(rng);
  privateKey.GenerateRandomWithKeySize(rng, 2048);  // Crypto++'s default exponent is 17
  publicKey.AssignFrom(privateKey);
  try {
    return privateKey.Validate(rng, 3) && publicKey.Validate(rng, 3);
  } catch (const CryptoPP::Exception&) {
    return false;
  }
}

bool ValidateRsaKey(const CryptoPP::RSA::PublicKey& key) { return ValidateKeyLevel3(key); }

bool ValidateRsaKey(const CryptoPP::RSA::PrivateKey& key) { return ValidateKeyLevel3(key); }

std::string KeyToBase64(const CryptoPP::RSA::PublicKey& publicKey) {
  std::string out;
  CryptoPP::Base64Encoder encoder(new CryptoPP::StringSink(out), true, kBase64LineLength);
  publicKey.DEREncode(encoder);  // X.509 SubjectPublicKeyInfo
  encoder.MessageEnd();
  return out;
}

CryptoPP::RSA::PublicKey LoadPublicKeyFromBase64(const std::string& base64) {
  CryptoPP::RSA::PublicKey key;
  CryptoPP::StringSource source(Base64Decode(base64), true);
  key.BERDecode(source);
  return key;
}

// ---- Hex ----

std::string HexEncodeLower(const void* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  if (bytes == nullptr) return hex;
  const auto* in = static_cast<const uint8_t*>(bytes);
  hex.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    hex.push_back(kDigits[in[i] >> 4]);
    hex.push_back(kDigits[in[i] & 0x0f]);
  }
  return hex;
}

// ---- Digests ----

std::string Sha512Base64(const std::string& bytes) {
  std::string digest;
  CryptoPP::SHA512 hash;
  CryptoPP::StringSource source(bytes, true,
      new CryptoPP::HashFilter(hash, new CryptoPP::StringSink(digest)));
  return Base64Lines(digest);
}

std::string Crc32Hex(const std::string& bytes) {
  std::string out;
  CryptoPP::CRC32 crc;
  CryptoPP::StringSource source(bytes, true,
      new CryptoPP::HashFilter(crc, new CryptoPP::HexEncoder(new CryptoPP::StringSink(out), true)));
  return out;
}
