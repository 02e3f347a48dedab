/*
 * Encrypts to Base64 and decrypts from it by calling OpenSSL directly. Both public functions go
 * through one cipher routine: encryption runs the cipher and then encodes, decryption decodes and
 * then runs the cipher. Success travels through an `ok` flag, which stays false when any step
 * fails.
 */
#include "tests/request/TestCipher.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace velo::test {

namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string Crypt(bool encrypt, const unsigned char* key, const unsigned char* iv,
                  const std::string& in, bool& ok) {
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // Padding adds at most one 16-byte block, so 32 spare bytes are enough in both directions.
  std::vector<unsigned char> out(in.size() + 32);
  int written = 0, last = 0;
  // The chain stops at the first failing call. On decryption the final call checks the padding,
  // which is where a wrong key normally shows.
  ok = EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
       EVP_CipherUpdate(context.get(), out.data(), &written,
                        reinterpret_cast<const unsigned char*>(in.data()),
                        static_cast<int>(in.size())) == 1 &&
       EVP_CipherFinal_ex(context.get(), out.data() + written, &last) == 1;
  if (!ok) return {};
  return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(written + last));
}

}  // namespace

std::string OpenSslAesEncryptBase64(const unsigned char* key, const unsigned char* iv,
                                    const std::string& plain) {
  bool ok = false;
  const std::string cipher = Crypt(true, key, iv, plain, ok);
  // Every 3 bytes become 4 characters, plus one byte for the terminating zero that EVP_EncodeBlock
  // writes. 16 cipher bytes give 4 * 6 + 1 = 25, and the returned length is 24.
  std::vector<unsigned char> text(4 * ((cipher.size() + 2) / 3) + 1);
  const int length = EVP_EncodeBlock(text.data(), reinterpret_cast<const unsigned char*>(cipher.data()),
                                     static_cast<int>(cipher.size()));
  return std::string(reinterpret_cast<char*>(text.data()), static_cast<size_t>(length));
}

std::string OpenSslAesDecryptBase64(const unsigned char* key, const unsigned char* iv,
                                    const std::string& base64, bool& ok) {
  ok = false;
  if (base64.empty() || base64.size() % 4 != 0) return {};
  std::vector<unsigned char> bytes(base64.size());
  int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                               static_cast<int>(base64.size()));
  if (length < 0) return {};
  // EVP_DecodeBlock counts each "=" as a decoded zero byte. 24 characters ending in "==" give 18,
  // and the two corrections bring that back to 16; without them the cipher would see a partial
  // block.
  if (base64.back() == '=') --length;
  if (base64.size() >= 2 && base64[base64.size() - 2] == '=') --length;
  return Crypt(false, key, iv, std::string(reinterpret_cast<char*>(bytes.data()), length), ok);
}

}  // namespace velo::test
