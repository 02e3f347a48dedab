#pragma once
// Recording stand-ins for what the tray link hands upward (the page
// sessions, parked page connections, the resume receiver and the dispatch
// forwarder), until the subsystems that implement them exist. Safe from any
// thread; the Wait helpers wait on a condition with a bound.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <cryptopp/rsa.h>

#include "tray/TrayLinkPeers.h"

namespace velo::test {

// Collects texts and lets a test wait for a number of them.
class TextRecord {
 public:
  void Add(std::string text) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      texts_.push_back(std::move(text));
    }
    changed_.notify_all();
  }
  std::vector<std::string> Texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }
  bool WaitCount(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return texts_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> texts_;
};

class RecordingPageSession : public CTrayPageSession, public TextRecord {
 public:
  void Reply(const std::string& text) override { Add(text); }
  bool Gone() const override { return gone; }
  bool gone = false;
};

// Records "<status>|<body>" for each reply, "file|<type>|<bytes>" for a file
// reply and "file failure" for a file failure.
class RecordingHttpConnection : public CTrayParkedRequest, public TextRecord {
 protected:
  void WriteReply(int status, const std::string& body) override { Add(std::to_string(status) + "|" + body); }
  void WriteFileReply(const std::string& contentType, const char* body, std::size_t size) override {
    Add("file|" + contentType + "|" + std::string(body, size));
  }
  void WriteFileFailure() override { Add("file failure"); }
};

class RecordingResumeReceiver : public CTrayResumeReceiver, public TextRecord {
 public:
  // Records "transferId|answer" (the answer back in UTF-8).
  bool SetResumeDialogResult(const std::string& transferId, const std::wstring& answer) override;
};

class RecordingForwarder : public CTrayDispatchForwarder {
 public:
  RecordingForwarder(bool session, CryptoPP::RSA::PublicKey key) : session_(session), key_(key) {}
  bool HasSession() override { return session_; }
  void Connect() override { connects.Add("connect"); }
  CryptoPP::RSA::PublicKey GetPublicKey() override { return key_; }
  bool Write(const std::string& json) override {
    written.Add(json);
    return true;
  }
  void RemoveExecuteCommand(const std::string& uuid) override { removed.Add(uuid); }
  void RemoveFinishedCommands() override { finished.Add("finished"); }

  TextRecord written;
  TextRecord removed;
  TextRecord finished;
  TextRecord connects;

 private:
  const bool session_;
  const CryptoPP::RSA::PublicKey key_;
};

// Makes a key pair and registers a recording forwarder that has a session
// and the pair's public key; the private key goes to *privateKey.
boost::shared_ptr<RecordingForwarder> RegisterKeyedForwarder(CryptoPP::RSA::PrivateKey* privateKey);

// The data of a forwarded object {"uuid":<uuid>,"data":<Base64>} decrypted
// with the private key; "<not forwarded data>" when the text has another
// form or does not decrypt.
std::string DecryptForwarded(const std::string& text, const std::string& uuid,
                             const CryptoPP::RSA::PrivateKey& privateKey);

}  // namespace velo::test
