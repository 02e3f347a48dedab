/*
 * Loads the server's RSA key and the issued meta keys when constructed, and rewrites the stored
 * key list whenever a new pair is issued. IssueMetaKey and Candidates share that list under one
 * mutex, so one thread can look up keys while another issues them. The list runs oldest first in
 * memory and on disk, and is reversed only when it is handed out.
 */
#include "testkit/transfer/PeerKeys.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testkit/transfer/TransferStore.h"

namespace velo::testkit {

namespace fs = std::filesystem;

namespace {

// A missing file and an empty one both give an empty string, so the constructor needs no separate
// existence check on a first start.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

PeerKeys::PeerKeys(fs::path keyFolder, std::string jobKey, std::string jobIv)
    : folder_(std::move(keyFolder)), job_{"", std::move(jobKey), std::move(jobIv)} {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace, ec);
  const fs::path keyPath = folder_ / "server-key.pem";
  serverKey_ = RsaKey::FromPrivatePem(ReadAll(keyPath));
  if (!serverKey_.valid()) {
    serverKey_ = RsaKey::Generate(2048);
    std::string error;
    // Construction fails when a new key cannot be stored, because the next start would generate a
    // different one and could not unwrap keys the agent had wrapped for this one.
    if (!ReplaceFile(keyPath, serverKey_.PrivatePem(), 0600, error)) throw std::runtime_error(error);
  }
  rapidjson::Document d;
  const std::string text = ReadAll(folder_ / "meta-keys.json");
  d.Parse(text.c_str());
  if (!d.HasParseError() && d.IsArray()) {
    for (const auto& entry : d.GetArray()) {
      if (!entry.IsObject() || !entry.HasMember("transferId") || !entry["transferId"].IsString() ||
          !entry.HasMember("key") || !entry["key"].IsString() || !entry.HasMember("iv") || !entry["iv"].IsString())
        continue;
      AesKeyPair pair;
      pair.transferId = entry["transferId"].GetString();
      // Entries that do not decode to a 32-byte key and a 16-byte IV are dropped here, so what is
      // loaded always fits AES-256-CBC.
      if (Base64Decode(entry["key"].GetString(), pair.key) && Base64Decode(entry["iv"].GetString(), pair.iv) &&
          pair.key.size() == 32 && pair.iv.size() == 16)
        metaKeys_.push_back(std::move(pair));
    }
  }
}

AesKeyPair PeerKeys::IssueMetaKey(const std::string& transferId) {
  AesKeyPair pair{transferId, RandomBytes(32), RandomBytes(16)};
  std::lock_guard<std::mutex> lock(mutex_);
  metaKeys_.push_back(pair);
  // Saved while the lock is still held, so the stored list matches the one in memory.
  SaveMetaKeysLocked();
  return pair;
}

std::vector<AesKeyPair> PeerKeys::Candidates() const {
  std::vector<AesKeyPair> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // After issuing A, B and C this yields C, B, A, and the job pair follows below.
    out.assign(metaKeys_.rbegin(), metaKeys_.rend());
  }
  if (job_.key.size() == 32 && job_.iv.size() == 16) out.push_back(job_);
  return out;
}

// The caller must hold mutex_, as metaKeys_ is walked here without locking. Base64 keeps the raw
// key bytes, which may include zeros, intact in JSON.
void PeerKeys::SaveMetaKeysLocked() {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartArray();
  for (const auto& pair : metaKeys_) {
    w.StartObject();
    w.Key("transferId");
    w.String(pair.transferId.c_str(), static_cast<rapidjson::SizeType>(pair.transferId.size()));
    w.Key("key");
    w.String(Base64Encode(pair.key).c_str());
    w.Key("iv");
    w.String(Base64Encode(pair.iv).c_str());
    w.EndObject();
  }
  w.EndArray();
  std::string error;
  ReplaceFile(folder_ / "meta-keys.json", buffer.GetString(), 0600, error);
}

}  // namespace velo::testkit
