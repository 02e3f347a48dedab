#pragma once
// AES-256-CBC with PKCS #7 padding and Base64 through OpenSSL: the peer's side
// of encrypted fields and answers, independent of the client's own helpers.
#include <string>

namespace velo::test {

std::string OpenSslAesEncryptBase64(const unsigned char* key, const unsigned char* iv,
                                    const std::string& plain);
// Empty with `ok` false when the text does not decrypt.
std::string OpenSslAesDecryptBase64(const unsigned char* key, const unsigned char* iv,
                                    const std::string& base64, bool& ok);

}  // namespace velo::test
