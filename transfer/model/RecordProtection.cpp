#include "transfer/model/RecordProtection.h"

#include <algorithm>
#include <cstring>

#include "common/CryptoHelper.h"
#include "common/InstallSecret.h"
#include "common/StringConvert.h"
#include "common/SystemHelper.h"

namespace {

// Key and IV are cut out of the digest text, line feeds counted: the first 32
// characters, and the 16 that begin 19 characters before its end.
constexpr size_t kIvFromEnd = 19;

// PKCS #7 padding keeps every byte of the text: zero padding would drop a
// password's leading blanks or trailing zero bytes on the way back.
constexpr AesPadding kRecordPadding = CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING;

bool BuildRecordKey(const std::string& keyText, AesKeyIv& keyIv) {
  std::string secret;
  if (!GetInstallSecret(secret)) return false;
  // The address kept with the secret, not the adapter of the moment: records
  // stay readable when the adapters change or the network is down.
  std::string mac;
  if (!GetInstallMacText(mac)) return false;
  mac.erase(std::remove(mac.begin(), mac.end(), ':'), mac.end());
  const std::string digest = Sha512Base64(secret + InterleaveStrings(mac, keyText));
  if (digest.size() < sizeof(keyIv.key) || digest.size() < kIvFromEnd) return false;
  std::memcpy(keyIv.key, digest.data(), sizeof(keyIv.key));
  std::memcpy(keyIv.iv, digest.data() + digest.size() - kIvFromEnd, sizeof(keyIv.iv));
  return true;
}

}  // namespace

std::string EncryptRecordString(const std::string& keyText, const std::string& text) {
  if (text.empty()) return {};
  AesKeyIv keyIv{};
  if (!BuildRecordKey(keyText, keyIv)) return {};
  const std::string cipher = AesEncryptToBase64(keyIv, kRecordPadding, text);
  return cipher.empty() ? std::string() : Base64Encode(cipher);
}

std::string EncryptRecordText(const std::string& keyText, const std::wstring& text) {
  return EncryptRecordString(keyText, WideToUtf8(text));
}

std::string DecryptRecordString(const std::string& keyText, const std::string& protectedText) {
  if (protectedText.empty()) return {};
  AesKeyIv keyIv{};
  if (!BuildRecordKey(keyText, keyIv)) return {};
  return AesDecryptFromBase64(keyIv, kRecordPadding, Base64Decode(protectedText));
}

std::wstring DecryptRecordText(const std::string& keyText, const std::string& protectedText) {
  return Utf8ToWide(DecryptRecordString(keyText, protectedText));
}

std::string EncryptDBBytes(const std::string& keyText, const void* data, size_t length) {
  if (length == 0) return {};
  AesKeyIv keyIv{};
  if (!BuildRecordKey(keyText, keyIv)) return {};
  return AesEncryptToBase64(keyIv, kRecordPadding, Base64EncodeBytes(data, length));
}

bool DecryptDBBytes(const std::string& keyText, const std::string& stored, void* buffer, size_t size) {
  if (stored.empty()) return true;
  AesKeyIv keyIv{};
  if (!BuildRecordKey(keyText, keyIv)) return false;
  bool failed = false;
  const std::string base64 = AesDecryptFromBase64(keyIv, kRecordPadding, stored, failed);
  if (failed || base64.empty()) return false;
  Base64DecodeToBuffer(base64, buffer, size);
  return true;
}
