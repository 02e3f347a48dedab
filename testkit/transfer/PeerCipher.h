#pragma once
// The fake peers' own cryptography, written on OpenSSL and zlib and kept
// apart from the agent's helpers, so a fault in the agent's cipher code can
// never hide behind the same fault on the server side.
//
// Text forms: Base64 is the standard alphabet with "=" padding; the decoder
// skips line breaks and blanks. AES is AES-256-CBC with PKCS #7 padding. RSA
// is OAEP over SHA-1 (MGF1 SHA-1), applied block by block to texts longer
// than one block.
#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace velo::testkit {

// Single-line Base64 when lineLength is 0; otherwise a line feed after every
// lineLength characters and one at the end.
std::string Base64Encode(const std::string& bytes, size_t lineLength = 0);
// False when the text holds characters outside the alphabet (line breaks and
// blanks aside) or a length that is not a whole number of quads.
bool Base64Decode(const std::string& text, std::string& bytes);

// Empty with ok false when the key or IV has the wrong size or the text does
// not decrypt (bad length, bad padding).
std::string AesEncrypt(const std::string& key, const std::string& iv, const std::string& plain);
std::string AesDecrypt(const std::string& key, const std::string& iv, const std::string& cipher,
                       bool& ok);
std::string AesEncryptBase64(const std::string& key, const std::string& iv, const std::string& plain);
std::string AesDecryptBase64(const std::string& key, const std::string& iv, const std::string& base64,
                             bool& ok);

// AES-256-CBC decryption of a stream fed piece by piece; Final checks the
// PKCS #7 padding.
class AesStreamDecryptor {
 public:
  AesStreamDecryptor(const std::string& key, const std::string& iv);
  ~AesStreamDecryptor();
  AesStreamDecryptor(const AesStreamDecryptor&) = delete;
  AesStreamDecryptor& operator=(const AesStreamDecryptor&) = delete;
  bool ok() const { return ok_; }
  // Appends the plaintext of the piece to out.
  bool Update(const char* data, size_t size, std::string& out);
  bool Final(std::string& out);

 private:
  EVP_CIPHER_CTX* context_ = nullptr;
  bool ok_ = false;
};

std::string RandomBytes(size_t count);

// An RSA key pair (or a public key alone).
class RsaKey {
 public:
  RsaKey();
  ~RsaKey();
  RsaKey(RsaKey&&) noexcept;
  RsaKey& operator=(RsaKey&&) noexcept;

  static RsaKey Generate(int bits = 2048);
  // The X.509 SubjectPublicKeyInfo in DER, as Base64 (either layout).
  static RsaKey FromPublicBase64(const std::string& text);
  static RsaKey FromPrivatePem(const std::string& pem);

  bool valid() const { return key_ != nullptr; }
  // DER SubjectPublicKeyInfo as Base64 lines of 72 characters.
  std::string PublicBase64() const;
  std::string PrivatePem() const;
  // Cuts the plaintext into pieces of the largest size one OAEP block holds
  // and appends each piece's ciphertext (one modulus length each).
  std::string EncryptOaepSha1(const std::string& plain, bool& ok) const;
  std::string DecryptOaepSha1(const std::string& cipher, bool& ok) const;
  EVP_PKEY* get() const { return key_; }

 private:
  explicit RsaKey(EVP_PKEY* key) : key_(key) {}
  EVP_PKEY* key_ = nullptr;
};

// Running CRC-32, MD5 and SHA-1 of a byte stream.
class StreamDigests {
 public:
  StreamDigests();
  ~StreamDigests();
  StreamDigests(const StreamDigests&) = delete;
  StreamDigests& operator=(const StreamDigests&) = delete;
  void Update(const char* data, size_t size);
  void Finish();
  // The unsigned CRC-32 in decimal digits (the form the agent's checksum
  // helper gives), MD5 and SHA-1 in lower-case hex.
  std::string crc32Decimal() const { return crc32_; }
  std::string md5Hex() const { return md5_; }
  std::string sha1Hex() const { return sha1_; }

 private:
  unsigned long crc_ = 0;
  EVP_MD_CTX* md5Context_ = nullptr;
  EVP_MD_CTX* sha1Context_ = nullptr;
  std::string crc32_, md5_, sha1_;
};

std::string HexLower(const std::string& bytes);
std::string Sha256Hex(const std::string& bytes);
// Constant-time comparison of two secrets.
bool SecretEquals(const std::string& a, const std::string& b);

// A self-signed certificate for 127.0.0.1 and localhost, made at start.
struct TlsIdentity {
  std::string certificatePem;
  std::string privateKeyPem;
};
TlsIdentity MakeSelfSignedIdentity();

}  // namespace velo::testkit
