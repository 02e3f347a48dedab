/*
 * Provides the cryptography of a transfer peer on top of OpenSSL and zlib: AES-256-CBC in one call
 * or as a stream, RSA with OAEP, base64, running checksums, and a self-signed certificate for the
 * loopback address. Most failures come back as an empty string, an empty key or a false flag,
 * while key generation, random bytes and some certificate steps throw. The base64 forms wrap the
 * raw ones, and both directions of the one-call AES share a single routine. The stream classes
 * keep state between calls: feed the pieces in order, then finish once.
 */
#include "testkit/transfer/PeerCipher.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <stdexcept>
#include <vector>

namespace velo::testkit {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the 6-bit value of a character, or -1 when it is outside the alphabet. Padding is also -1,
// so the decoder must handle "=" before it calls this.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Runs AES-256-CBC in either direction with OpenSSL's default PKCS#7 padding. The key must be 32
// bytes and the iv 16. A failure returns an empty string with ok false, which the flag tells apart
// from an empty plain text correctly decrypted.
std::string Crypt(bool encrypt, const std::string& key, const std::string& iv, const std::string& in,
                  bool& ok) {
  ok = false;
  if (key.size() != 32 || iv.size() != 16) return {};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                          &EVP_CIPHER_CTX_free);
  // Padding adds 1 to 16 bytes, so a 16-byte plain text becomes 32 bytes. The extra 32 bytes leave
  // room for that in both directions, and the resize below cuts the result to what was written.
  std::string out(in.size() + 32, '\0');
  int written = 0, last = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The chain stops at the first failing step. The final call writes after the bytes of the
  // update; when decrypting it also checks the padding, which is where a wrong key usually shows.
  ok = context && EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr,
                                    reinterpret_cast<const unsigned char*>(key.data()),
                                    reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) == 1 &&
       EVP_CipherUpdate(context.get(), o, &written, reinterpret_cast<const unsigned char*>(in.data()),
                        static_cast<int>(in.size())) == 1 &&
       EVP_CipherFinal_ex(context.get(), o + written, &last) == 1;
  if (!ok) return {};
  out.resize(static_cast<size_t>(written + last));
  return out;
}

using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Call it after the encrypt or decrypt init, and keep the padding first, as the digest setters
// need OAEP mode. SHA-1 is set for both the OAEP label and the mask; the other side has to use the
// same pair.
bool SetOaepSha1(EVP_PKEY_CTX* context) {
  return EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_OAEP_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(context, EVP_sha1()) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(context, EVP_sha1()) > 0;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to the BIO's own memory, so the text is copied out before the BIO is freed.
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// Ends the digest: the context takes no more data without a new init. Returns an empty string on
// failure.
std::string DigestHex(EVP_MD_CTX* context) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context, digest, &size) != 1) return {};
  return HexLower(std::string(reinterpret_cast<char*>(digest), size));
}

}  // namespace

// With a lineLength of 0 the text is one line. Otherwise a line break follows each lineLength
// characters, padding included, and a non-empty result ends with exactly one break.
std::string Base64Encode(const std::string& bytes, size_t lineLength) {
  std::string out;
  out.reserve(bytes.size() * 4 / 3 + 4 + (lineLength ? bytes.size() / lineLength + 2 : 0));
  size_t column = 0;
  auto put = [&](char c) {
    out += c;
    if (lineLength != 0 && ++column == lineLength) {
      out += '\n';
      column = 0;
    }
  };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    put(kAlphabet[(v >> 6) & 63]);
    put(kAlphabet[v & 63]);
  }
  if (i < bytes.size()) {
    // One or two bytes are left over. The single byte 0x4D gives v = 0x4D0000, whose top two
    // groups are 19 and 16, hence "TQ==". With two bytes the third character carries data and one
    // "=" remains.
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    put(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
    put('=');
  }
  // A last line that is exactly full already got its break from put, leaving column at 0.
  if (lineLength != 0 && column != 0) out += '\n';
  return out;
}

// Skips blanks and line breaks, so wrapped text is accepted. False for a foreign character,
// misplaced padding or an incomplete group of four; bytes may then hold what was decoded up to
// that point. Empty text succeeds with no bytes, so callers that need data test for that
// themselves.
bool Base64Decode(const std::string& text, std::string& bytes) {
  bytes.clear();
  unsigned quad = 0;
  int count = 0, padding = 0;
  for (unsigned char c : text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      ++count;
      // Padding shifts in zero bits so that the data bits keep their place: "TQ==" ends as
      // 0x4D0000, and with two paddings just the top byte, 0x4D, is taken.
      quad <<= 6;
    } else {
      const int v = Base64Value(c);
      if (v < 0 || padding != 0) return false;
      quad = (quad << 6) | static_cast<unsigned>(v);
      ++count;
    }
    if (count == 4) {
      if (padding > 2) return false;
      bytes += static_cast<char>((quad >> 16) & 0xFF);
      if (padding < 2) bytes += static_cast<char>((quad >> 8) & 0xFF);
      if (padding < 1) bytes += static_cast<char>(quad & 0xFF);
      quad = 0;
      count = 0;
      // From here a further letter fails the padding test above, and more "=" either exceed 2 at
      // the next full group or leave count non-zero at the end.
      if (padding != 0) padding = 3;  // nothing may follow a padded quad
    }
  }
  return count == 0;
}

std::string AesEncrypt(const std::string& key, const std::string& iv, const std::string& plain) {
  bool ok = false;
  // The flag can be dropped here: a successful encryption is at least one 16-byte block, even for
  // an empty plain text, so an empty result means failure.
  return Crypt(true, key, iv, plain, ok);
}

std::string AesDecrypt(const std::string& key, const std::string& iv, const std::string& cipher, bool& ok) {
  return Crypt(false, key, iv, cipher, ok);
}

std::string AesEncryptBase64(const std::string& key, const std::string& iv, const std::string& plain) {
  return Base64Encode(AesEncrypt(key, iv, plain));
}

std::string AesDecryptBase64(const std::string& key, const std::string& iv, const std::string& base64,
                             bool& ok) {
  ok = false;
  std::string cipher;
  // Padded CBC output is a non-zero multiple of 16 bytes, so other lengths are refused before the
  // cipher runs.
  if (base64.empty() || !Base64Decode(base64, cipher) || cipher.empty() || cipher.size() % 16 != 0) return {};
  return AesDecrypt(key, iv, cipher, ok);
}

// A wrong key or iv length does not throw; it leaves ok_ false, and Update and Final then return
// false.
AesStreamDecryptor::AesStreamDecryptor(const std::string& key, const std::string& iv) {
  context_ = EVP_CIPHER_CTX_new();
  ok_ = context_ != nullptr && key.size() == 32 && iv.size() == 16 &&
        EVP_DecryptInit_ex(context_, EVP_aes_256_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv.data())) == 1;
}

AesStreamDecryptor::~AesStreamDecryptor() { EVP_CIPHER_CTX_free(context_); }

// Appends to out what can be decrypted so far. The last full block is held back, as it may be the
// padding: feeding 16 bytes first yields nothing until more data or Final comes. On failure out
// returns to its former length and ok_ stays false for later calls.
bool AesStreamDecryptor::Update(const char* data, size_t size, std::string& out) {
  if (!ok_) return false;
  const size_t before = out.size();
  out.resize(before + size + 32);
  int written = 0;
  ok_ = EVP_DecryptUpdate(context_, reinterpret_cast<unsigned char*>(out.data() + before), &written,
                          reinterpret_cast<const unsigned char*>(data), static_cast<int>(size)) == 1;
  out.resize(before + (ok_ ? static_cast<size_t>(written) : 0));
  return ok_;
}

// Releases the held-back block without its padding. False when the data did not end on a block
// boundary or the padding is wrong, so text already given out by Update counts as complete only
// after this succeeds.
bool AesStreamDecryptor::Final(std::string& out) {
  if (!ok_) return false;
  const size_t before = out.size();
  out.resize(before + 32);
  int written = 0;
  ok_ = EVP_DecryptFinal_ex(context_, reinterpret_cast<unsigned char*>(out.data() + before), &written) == 1;
  out.resize(before + (ok_ ? static_cast<size_t>(written) : 0));
  return ok_;
}

// Throws when the generator fails, since the buffer would otherwise go out as zero bytes.
std::string RandomBytes(size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("no random bytes");
  return bytes;
}

RsaKey::RsaKey() = default;
// The object owns key_. Null stands for an empty key and is accepted by EVP_PKEY_free.
RsaKey::~RsaKey() { EVP_PKEY_free(key_); }
RsaKey::RsaKey(RsaKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
RsaKey& RsaKey::operator=(RsaKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = other.key_;
    // Cleared so that the two objects do not free the same key.
    other.key_ = nullptr;
  }
  return *this;
}

RsaKey RsaKey::Generate(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (key == nullptr) throw std::runtime_error("RSA key generation failed");
  return RsaKey(key);
}

// Expects the base64 of a DER public key structure, line breaks allowed, as PublicBase64 writes
// it. Text that does not decode, or a key of another type than RSA, gives an empty RsaKey and no
// exception.
RsaKey RsaKey::FromPublicBase64(const std::string& text) {
  std::string der;
  if (!Base64Decode(text, der) || der.empty()) return RsaKey();
  // d2i_PUBKEY advances the pointer it is given, hence a separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (key != nullptr && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  return RsaKey(key);
}

RsaKey RsaKey::FromPrivatePem(const std::string& pem) {
  // The BIO reads pem's memory in place without copying it, so pem has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  if (!bio) return RsaKey();
  return RsaKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string RsaKey::PublicBase64() const {
  if (key_ == nullptr) return {};
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself, and it must go back through OPENSSL_free.
  const int size = i2d_PUBKEY(key_, &der);
  if (size <= 0) return {};
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(size));
  OPENSSL_free(der);
  return Base64Encode(bytes, 72);
}

std::string RsaKey::PrivatePem() const {
  if (key_ == nullptr) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  // The null cipher argument writes the private key unencrypted.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  return BioText(bio.get());
}

// Splits a long text into pieces, encrypts them one by one and joins the blocks, which
// DecryptOaepSha1 takes apart again. An empty text gives an empty result with ok true.
std::string RsaKey::EncryptOaepSha1(const std::string& plain, bool& ok) const {
  ok = false;
  if (key_ == nullptr) return {};
  const size_t modulus = static_cast<size_t>(EVP_PKEY_get_size(key_));
  if (modulus <= 42) return {};
  // OAEP costs two 20-byte SHA-1 digests and 2 bytes per block. A 2048-bit key has 256-byte blocks
  // and so takes 214 bytes at a time: 300 bytes go as 214 and 86 and come out as 512. The check
  // above keeps this from reaching zero or wrapping.
  const size_t piece = modulus - 2 * 20 - 2;
  std::string out;
  for (size_t at = 0; at < plain.size(); at += piece) {
    PkeyContext context(EVP_PKEY_CTX_new(key_, nullptr), &EVP_PKEY_CTX_free);
    if (!context || EVP_PKEY_encrypt_init(context.get()) <= 0 || !SetOaepSha1(context.get())) return {};
    const size_t length = std::min(piece, plain.size() - at);
    std::string block(modulus, '\0');
    size_t written = block.size();
    if (EVP_PKEY_encrypt(context.get(), reinterpret_cast<unsigned char*>(block.data()), &written,
                         reinterpret_cast<const unsigned char*>(plain.data() + at), length) <= 0)
      return {};
    block.resize(written);
    out += block;
  }
  ok = true;
  return out;
}

std::string RsaKey::DecryptOaepSha1(const std::string& cipher, bool& ok) const {
  ok = false;
  if (key_ == nullptr) return {};
  const size_t modulus = static_cast<size_t>(EVP_PKEY_get_size(key_));
  // Blocks are exactly as long as the modulus, so another length cannot come from this key's
  // encryption.
  if (cipher.empty() || cipher.size() % modulus != 0) return {};
  std::string out;
  for (size_t at = 0; at < cipher.size(); at += modulus) {
    PkeyContext context(EVP_PKEY_CTX_new(key_, nullptr), &EVP_PKEY_CTX_free);
    if (!context || EVP_PKEY_decrypt_init(context.get()) <= 0 || !SetOaepSha1(context.get())) return {};
    std::string block(modulus, '\0');
    size_t written = block.size();
    if (EVP_PKEY_decrypt(context.get(), reinterpret_cast<unsigned char*>(block.data()), &written,
                         reinterpret_cast<const unsigned char*>(cipher.data() + at), modulus) <= 0)
      return {};
    // A block shrinks to its plain length, for example 214 and then 86 bytes, so the pieces join
    // without gaps. One bad block discards the whole result.
    block.resize(written);
    out += block;
  }
  ok = true;
  return out;
}

StreamDigests::StreamDigests() {
  // With a null buffer zlib returns the starting value for a new checksum.
  crc_ = crc32(0L, Z_NULL, 0);
  md5Context_ = EVP_MD_CTX_new();
  sha1Context_ = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md5Context_, EVP_md5(), nullptr);
  EVP_DigestInit_ex(sha1Context_, EVP_sha1(), nullptr);
}

StreamDigests::~StreamDigests() {
  EVP_MD_CTX_free(md5Context_);
  EVP_MD_CTX_free(sha1Context_);
}

// Feeds the same bytes to three running checksums. The cut between calls does not matter: "ab"
// then "c" gives the same result as "abc".
void StreamDigests::Update(const char* data, size_t size) {
  // zlib takes a 32-bit length.
  for (size_t at = 0; at < size;) {
    const size_t piece = std::min<size_t>(size - at, 1u << 30);
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(data + at), static_cast<uInt>(piece));
    at += piece;
  }
  EVP_DigestUpdate(md5Context_, data, size);
  EVP_DigestUpdate(sha1Context_, data, size);
}

// Call it once, after the last Update, as it ends both digest contexts. The CRC becomes unsigned
// decimal text, so 0xFFFFFFFF reads "4294967295", while the digests are lowercase hex.
void StreamDigests::Finish() {
  crc32_ = std::to_string(static_cast<uint32_t>(crc_));
  md5_ = DigestHex(md5Context_);
  sha1_ = DigestHex(sha1Context_);
}

std::string HexLower(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps the index in range for bytes above 0x7F: 0xAF gives digits 10 and 15,
  // "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return HexLower(std::string(reinterpret_cast<char*>(digest), size));
}

// The time CRYPTO_memcmp takes does not depend on where the contents differ. Lengths are compared
// first because it reads the same number of bytes from both.
bool SecretEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

TlsIdentity MakeSelfSignedIdentity() {
  RsaKey key = RsaKey::Generate(2048);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  if (!cert) throw std::runtime_error("no certificate object");
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  const std::string serial = RandomBytes(8);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()),
                          *reinterpret_cast<const uint64_t*>(serial.data()) >> 1);
  // Valid from an hour ago, which tolerates a client clock running slightly behind, until 30 days
  // (2,592,000 seconds) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                             -1, 0);
  // Issuer and subject are the same name, as the certificate is signed with its own key.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  // Clients match the host against these alternative names, so both the address and "localhost"
  // are listed. X509_add_ext stores a copy, which is why ext is freed here.
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name,
                                                "IP:127.0.0.1,DNS:localhost")) {
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last, because the signature covers the fields and extensions set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) throw std::runtime_error("certificate signing failed");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  return TlsIdentity{BioText(bio.get()), key.PrivatePem()};
}

}  // namespace velo::testkit
