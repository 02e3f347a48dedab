#pragma once
// The keys of the fake transfer server: the job key and IV given at start
// (the agent's own pair, used until a meta key is issued), the meta keys it
// issued per transfer, and its own RSA key pair (sent as encrypt_key so the
// agent can wrap an encrypted file's key). The issued keys and the RSA key
// are kept under <root>/.keys (owner-only) so that a restarted server still
// reads requests of transfers that began before.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "testkit/transfer/PeerCipher.h"

namespace velo::testkit {

struct AesKeyPair {
  std::string transferId;  // empty for the job pair
  std::string key, iv;     // 32 and 16 bytes
};

class PeerKeys {
 public:
  // jobKey and jobIv are raw bytes (32 and 16) or both empty.
  PeerKeys(std::filesystem::path keyFolder, std::string jobKey, std::string jobIv);

  AesKeyPair IssueMetaKey(const std::string& transferId);
  // The pairs a request may be encrypted with: the issued meta keys, newest
  // first, then the job pair when there is one.
  std::vector<AesKeyPair> Candidates() const;
  const RsaKey& serverKey() const { return serverKey_; }

 private:
  void SaveMetaKeysLocked();

  const std::filesystem::path folder_;
  const AesKeyPair job_;
  RsaKey serverKey_;
  mutable std::mutex mutex_;
  std::vector<AesKeyPair> metaKeys_;  // oldest first
};

}  // namespace velo::testkit
