/*
 * Gives tests the receiving end of what the tray link forwards. RegisterKeyedForwarder puts a
 * recording forwarder with a fresh public key in place, and DecryptForwarded later opens the
 * recorded texts with the matching private key.
 */
#include "tests/tray/TrayRecorders.h"

#include <boost/make_shared.hpp>

#include "common/CryptoHelper.h"
#include "common/StringConvert.h"

namespace velo::test {

bool RecordingResumeReceiver::SetResumeDialogResult(const std::string& transferId,
                                                    const std::wstring& answer) {
  Add(transferId + "|" + WideToUtf8(answer));
  return true;
}

boost::shared_ptr<RecordingForwarder> RegisterKeyedForwarder(CryptoPP::RSA::PrivateKey* privateKey) {
  CryptoPP::RSA::PublicKey publicKey;
  // On failure nothing is registered and the caller gets null, so tests must check the pointer.
  if (!GenerateRsaKeyPair(*privateKey, publicKey)) return nullptr;
  const auto forwarder = boost::make_shared<RecordingForwarder>(true, publicKey);
  SetTrayDispatchForwarder(forwarder);
  return forwarder;
}

std::string DecryptForwarded(const std::string& text, const std::string& uuid,
                             const CryptoPP::RSA::PrivateKey& privateKey) {
  const std::string prefix = "{\"uuid\":\"" + uuid + "\",\"data\":\"";
  const std::string suffix = "\"}";
  // The length test comes first: it keeps prefix and suffix from overlapping and the subtraction
  // below from wrapping around.
  if (text.size() < prefix.size() + suffix.size() || text.rfind(prefix, 0) != 0 ||
      text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
    return "<not forwarded data>";
  bool failed = false;
  const std::string plain = RsaDecrypt(
      Base64Decode(text.substr(prefix.size(), text.size() - prefix.size() - suffix.size())), privateKey,
      false, failed);
  return failed ? "<not forwarded data>" : plain;
}

}  // namespace velo::test
