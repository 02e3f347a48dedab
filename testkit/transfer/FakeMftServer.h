#pragma once
// A fake MFT server for tests and trials: takes the agent's MFT message
// posts (multipart/form-data with "_action", "_jsonData" and, when sent,
// "_fileList" and "_virtualFileList") on HTTP/1.1 (Boost.Beast), one thread
// per connection, and answers 200 {"success":true} unless told otherwise:
// a default answer and a queue of one-shot answers (status, body, a delay,
// or a close without an answer), plus a random delay range drawn from a
// seed. Every request is kept in memory and, when a log path is given,
// written as one JSON line (flushed) before it is answered, so a log read
// after the agent was killed holds every request the agent got out.
// Optional TLS with a self-signed certificate for 127.0.0.1 and localhost,
// which is also the CA a client trusts. Binds loopback addresses only.
// Written on Boost.Beast, OpenSSL and rapidjson, never on the agent's code.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace velo::testkit {

struct MftAnswer {
  int status = 200;
  std::string body = "{\"success\":true}";
  int delayMs = 0;     // before answering
  bool close = false;  // close the connection instead of answering
};

struct FakeMftServerOptions {
  std::string bindAddress = "127.0.0.1";
  uint16_t port = 0;  // 0: a free port
  bool tls = false;
  std::filesystem::path logPath;  // empty: no log file
  // Each answer waits a further random delay in [delayMinMs, delayMaxMs].
  int delayMinMs = 0;
  int delayMaxMs = 0;
  unsigned seed = 1;
  MftAnswer answer;  // the default answer
};

// One request as received.
struct MftRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  bool multipart = false;
  std::map<std::string, std::string> fields;  // form fields by name, bytes as sent
  std::vector<std::string> fieldOrder;         // field names in arrival order
  int answeredStatus = 0;                       // 0 when the connection was closed
  std::string Field(const std::string& name) const {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  }
  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

class FakeMftServer {
 public:
  explicit FakeMftServer(FakeMftServerOptions options);
  ~FakeMftServer();
  FakeMftServer(const FakeMftServer&) = delete;
  FakeMftServer& operator=(const FakeMftServer&) = delete;

  // Binds and listens; throws std::runtime_error when it cannot.
  void Start();
  // Stops accepting, closes every connection and joins every thread.
  void Stop();

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>/mft" (https with TLS).
  std::string Url() const;
  // The certificate (PEM) a client trusts with TLS; empty without.
  const std::string& certificatePem() const { return certificatePem_; }

  void SetAnswer(const MftAnswer& answer);
  // Answers used one each, before the default one.
  void QueueAnswers(const std::vector<MftAnswer>& answers);

  std::vector<MftRequest> Requests() const;
  size_t RequestCount() const;
  // Waits until at least count requests came; false after bound.
  bool WaitForRequests(size_t count, std::chrono::milliseconds bound) const;

  // One log line as written (a JSON object): "action", "jsonData",
  // "fileList", "virtualFileList", "target", "status".
  static std::string LogLine(const MftRequest& request, int status);

 private:
  struct Impl;
  MftAnswer NextAnswer(int& extraDelayMs);
  void Record(MftRequest& request, int status);
  void Accept();
  void Serve(int index);

  FakeMftServerOptions options_;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::string certificatePem_;

  mutable std::mutex mutex_;
  mutable std::condition_variable requestArrived_;
  MftAnswer answer_;
  std::deque<MftAnswer> queued_;
  std::mt19937 random_;
  std::vector<MftRequest> requests_;
  std::ofstream log_;
  bool stopping_ = false;
};

}  // namespace velo::testkit
