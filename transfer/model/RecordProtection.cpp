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

bool BuildRecordKey(const std::string& transferId, AesKeyIv& keyIv) {
  std::string secret;
  if (!GetInstallSecret(secret)) return false;
  // The address kept with the secret, not the adapter of the moment: records
  // stay readable when the adapters change or the network is down.
  std::string mac;
  if (!GetInstallMacText(mac)) return false;
  mac.erase(std::remove(mac.begin(), mac.end(), ':'), mac.end());
  const std::string digest = Sha512Base64(secret + InterleaveStrings(mac, transferId));
  if (digest.size() < sizeof(keyIv.key) || digest.size() < kIvFromEnd) return false;
  std::memcpy(keyIv.key, digest.data(), sizeof(keyIv.key));
  std::memcpy(keyIv.iv, digest.data() + digest.size() - kIvFromEnd, sizeof(keyIv.iv));
  return true;
}

}  // namespace

std::string EncryptRecordString(const std::string& transferId, const std::string& text) {
  if (text.empty()) return {};
  AesKeyIv keyIv{};
  if (!BuildRecordKey(transferId, keyIv)) return {};
  const std::string cipher = AesEncryptToBase64(keyIv, kRecordPadding, text);
  return cipher.empty() ? std::string() : Base64Encode(cipher);
}

std::string EncryptRecordText(const std::string& transferId, const std::wstring& text) {
  return EncryptRecordString(transferId, WideToUtf8(text));
}

std::string DecryptRecordString(const std::string& transferId, const std::string& protectedText) {
  if (protectedText.empty()) return {};
  AesKeyIv keyIv{};
  if (!BuildRecordKey(transferId, keyIv)) return {};
  return AesDecryptFromBase64(keyIv, kRecordPadding, Base64Decode(protectedText));
}

std::wstring DecryptRecordText(const std::string& transferId, const std::string& protectedText) {
  return Utf8ToWide(DecryptRecordString(transferId, protectedText));
}
