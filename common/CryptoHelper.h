#pragma once
// Cipher and codec helpers over Crypto++: Base64, AES-256-CBC for short texts,
// blockwise RSA-OAEP, RSA key generation, export and import, a SHA-512 digest in
// Base64 and a CRC-32 in hexadecimal.
//
// Every std::string here is a byte string: ciphertexts, digests and keys travel
// in it unchanged, zero bytes included. The text forms (line breaks, hex case,
// padding) are part of stored files and of what peers receive, so they must not
// change.
//
// The helpers keep no state: each call builds its own pipeline and random
// generator, so they may run on any number of threads at once. Keys passed in
// are only read. Meant for short texts and single keys, never for file data.
#include <cstddef>
#include <cstdint>
#include <string>

#include <cryptopp/filters.h>
#include <cryptopp/rsa.h>

// Key and initialisation vector of AES-256-CBC, owned and filled by the caller;
// the helpers only read it. The layout (key, then IV, no gaps) is relied on by
// callers that fill it as one 48-byte block.
struct AesKeyIv {
  uint8_t key[32];
  uint8_t iv[16];
};
static_assert(sizeof(AesKeyIv) == 48, "AesKeyIv is 32 key bytes followed by 16 IV bytes");

// Padding of the AES helpers: ZEROS_PADDING for the configuration texts,
// transfer records and stores, PKCS_PADDING for encrypted HTTP answers and
// request fields.
using AesPadding = CryptoPP::BlockPaddingSchemeDef::BlockPaddingScheme;

// ---- Base64 (standard alphabet, "=" padding) ----
// Encoders give the single-line form (no line breaks). Decoders skip every
// character outside the alphabet, line breaks included, so both the single-line
// form and the 72-column form decode; they never fail. Empty in, empty out.
std::string Base64EncodeBytes(const void* bytes, size_t count);
std::string Base64Encode(const std::string& bytes);
std::string Base64Decode(const std::string& text);
// Writes the decoded bytes into the buffer; bytes beyond bufferSize are dropped.
void Base64DecodeToBuffer(const std::string& text, void* buffer, size_t bufferSize);

// ---- AES-256-CBC of short texts ----
// Single-line Base64 of the ciphertext. With ZEROS_PADDING the last block is
// filled with zero bytes (a multiple of 16 gets no extra block, empty gives
// empty); with PKCS_PADDING 1 to 16 padding bytes are always added.
// Returns an empty text when the cipher fails.
std::string AesEncryptToBase64(const AesKeyIv& keyIv, AesPadding padding, const std::string& plain);
// The same for the UTF-8 bytes of wide text; the Base64 result comes back wide.
std::wstring AesEncryptToBase64W(const AesKeyIv& keyIv, AesPadding padding, const std::wstring& plain);
// Plaintext of a Base64 ciphertext. With ZEROS_PADDING all trailing zero bytes
// are removed and then the leading blanks (a text of blanks only is kept as it
// is). A ciphertext that does not decrypt (length not a multiple of 16, a bad
// PKCS #7 padding block, Base64 text that holds no ciphertext at all) gives an
// empty text, never a partial one; the second form also sets failed to true
// (it never sets it to false), so that an empty plaintext can be told apart.
std::string AesDecryptFromBase64(const AesKeyIv& keyIv, AesPadding padding, const std::string& base64);
std::string AesDecryptFromBase64(const AesKeyIv& keyIv, AesPadding padding, const std::string& base64,
                                 bool& failed);

// ---- RSA-OAEP, blockwise ----
// OAEP over SHA-256 when sha256 is true, over SHA-1 otherwise (MGF1 with the
// same hash). The input is cut into pieces of the scheme's maximum plaintext
// length (214 bytes for a 2048-bit key with SHA-1, 190 with SHA-256) and the
// ciphertexts (each the modulus length) are concatenated. Empty input, an
// unusable key or a failing cipher give an empty result.
std::string RsaEncrypt(const std::string& plain, const CryptoPP::RSA::PublicKey& publicKey, bool sha256);
// Mirror image: pieces of the modulus length, plaintexts concatenated. When a
// piece does not decrypt (wrong key, damaged or short piece) failed is set to
// true and the result is empty; failed is never set to false.
std::string RsaDecrypt(const std::string& cipher, const CryptoPP::RSA::PrivateKey& privateKey, bool sha256,
                       bool& failed);
// RsaEncrypt of a 32-byte file key or a 16-byte file IV.
std::string RsaEncryptFileKey(const uint8_t* key32, const CryptoPP::RSA::PublicKey& publicKey, bool sha256);
std::string RsaEncryptFileIv(const uint8_t* iv16, const CryptoPP::RSA::PublicKey& publicKey, bool sha256);

// ---- RSA keys ----
// A 2048-bit key pair with the public exponent 17. True only when both keys
// pass validation at level 3; the keys stay filled either way. An exception of
// the generation itself reaches the caller.
bool GenerateRsaKeyPair(CryptoPP::RSA::PrivateKey& privateKey, CryptoPP::RSA::PublicKey& publicKey);
// Validation at level 3; false when the key fails it or Crypto++ raises.
bool ValidateRsaKey(const CryptoPP::RSA::PublicKey& key);
bool ValidateRsaKey(const CryptoPP::RSA::PrivateKey& key);
// The public key as X.509 SubjectPublicKeyInfo in DER, as Base64 lines: a line
// feed after every 72 characters and one at the end.
std::string KeyToBase64(const CryptoPP::RSA::PublicKey& publicKey);
// Reads the text of KeyToBase64 (with or without line breaks). Text that is
// not a SubjectPublicKeyInfo raises CryptoPP::BERDecodeErr.
CryptoPP::RSA::PublicKey LoadPublicKeyFromBase64(const std::string& base64);

// ---- Hex ----
// Two lower-case hex digits per byte, no separators; empty for no bytes.
std::string HexEncodeLower(const void* bytes, size_t count);

// ---- Digests ----
// SHA-512 digest as Base64 lines: 72 characters, a line feed, 16 characters and
// a line feed (90 characters). Callers cut keys out of this text, line feeds
// counted, so its layout is fixed.
std::string Sha512Base64(const std::string& bytes);
// CRC-32 (ISO-HDLC, as zlib) as Crypto++'s CRC32 delivers it: the four bytes of
// the value least significant first, 8 upper-case hex digits ("123456789" gives
// "2639F4CB").
std::string Crc32Hex(const std::string& bytes);
