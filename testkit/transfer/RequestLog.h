#pragma once
// The fake transfer server's request log: one JSON object per line for
// every request (action, fields in received order with their raw and
// decrypted values, file parts by name and size, headers, peer address, body
// bytes, answer, fault, notes), and the per-action counters. Bodies and
// file-part bytes are never logged.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "testkit/transfer/ActionRequest.h"

namespace velo::testkit {

struct ActionCounters {
  uint64_t requests = 0;
  uint64_t bytesReceived = 0;  // request-body bytes
  int64_t firstByteMs = 0, lastByteMs = 0;
  uint64_t bytesSent = 0;  // answer-body bytes
  int64_t firstSentMs = 0, lastSentMs = 0;
};

struct LogEntry {
  const ActionRequest* request = nullptr;
  std::string action;
  uint64_t bodyBytes = 0;
  int status = 0;             // 0 when no answer went out
  std::string answerCode;     // the answer's file_code, when tagged
  std::string answerForm;     // "plain", "aes" or "rsa"
  std::string outcome;        // "answered", "answer cut", "cut", "reset", "stalled", "closed", "refused"
  std::string fault;          // what a scripted rule did
  std::string error;          // why a request was refused with 400
};

class RequestLog {
 public:
  explicit RequestLog(std::filesystem::path path);
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  void Write(const LogEntry& entry);
  void Count(const std::string& action, uint64_t bodyBytes, bool newRequest);
  void CountSent(const std::string& action, uint64_t bytes);
  std::map<std::string, ActionCounters> Counters() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  const std::filesystem::path path_;
  int fd_ = -1;
  mutable std::mutex mutex_;
  uint64_t sequence_ = 0;
  std::map<std::string, ActionCounters> counters_;
};

}  // namespace velo::testkit
