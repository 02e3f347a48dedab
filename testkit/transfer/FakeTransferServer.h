#pragma once
// A transfer server for tests and trials: the server side of the agent's
// upload protocol on HTTP/1.1 (Boost.Beast), one thread per connection,
// bodies streamed (file parts written at their offset as they arrive),
// optional TLS with a self-signed certificate made at start. It binds a
// loopback address, keeps what it received under its root folder (see
// TransferStore), logs every request (see RequestLog) and injects the
// faults of a script (see FaultScript).
//
// Routes: requests without a form (file fetches, per-file actions, listings,
// the storage port's ranges and PUTs; see DownloadActions) go to the routes
// registered for them; every other path takes protocol requests, named by
// their "_action" field; "/_control/..." answers loopback peers only:
//   GET  /_control/counters       per-action and per-file counters (JSON)
//   GET  /_control/faults         the rules and how often each matched
//   POST /_control/faults         replaces the rules with the body's script
//   POST /_control/faults/clear   removes every rule
//   POST /_control/relay/<id>     replaces the relay script of relay
//                                 transfer <id> with the body
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "testkit/transfer/ActionRequest.h"
#include "testkit/transfer/DownloadActions.h"
#include "testkit/transfer/FaultScript.h"
#include "testkit/transfer/PeerKeys.h"
#include "testkit/transfer/RequestLog.h"
#include "testkit/transfer/TransferStore.h"
#include "testkit/transfer/UploadActions.h"

namespace velo::testkit {

struct EncodedAnswer;

struct FakeTransferServerOptions {
  std::filesystem::path root;
  std::string bindAddress = "127.0.0.1";
  uint16_t port = 0;  // 0: a free port
  // The main port speaks TLS; a plain port is opened beside it (the target
  // of https-to-http redirects).
  bool tls = false;
  // The agent's own key pair (raw 32 and 16 bytes), for requests encrypted
  // before a meta key was issued.
  std::string jobKey, jobIv;
  UploadSettings upload;
  DownloadSettings download;
  std::string faultScript;  // JSON, may be empty
};

struct FileReport {
  FileCounters counters;
  uint64_t size = 0, streamSize = 0, heldBytes = 0;
  bool completed = false;
  std::string resumeObject;
};

class FakeTransferServer {
 public:
  explicit FakeTransferServer(FakeTransferServerOptions options);
  ~FakeTransferServer();
  FakeTransferServer(const FakeTransferServer&) = delete;
  FakeTransferServer& operator=(const FakeTransferServer&) = delete;

  // Binds and starts listening; throws std::runtime_error when it cannot.
  void Start();
  // Stops accepting, ends every connection and joins every thread.
  void Stop();

  uint16_t port() const { return port_; }
  uint16_t plainPort() const { return plainPort_; }
  // The plain port standing for a storage service: pre-signed URLs point
  // here.
  uint16_t storagePort() const { return storagePort_; }
  // scheme://address:port of the main port.
  std::string baseUrl() const;
  // A URL the agent can post to.
  std::string url() const { return baseUrl() + "/transfer"; }
  std::filesystem::path logPath() const { return log_.path(); }
  std::filesystem::path certificatePath() const;

  bool SetFaults(const std::string& json, std::string& error);
  void ClearFaults();
  // Replaces the relay script of a relay transfer (a non-empty JSON list of
  // answers, one per poll, the last repeated).
  bool SetRelayScript(const std::string& relayTransferId, const std::string& json, std::string& error);

  ActionCounters CountersOf(const std::string& action) const;
  // The connections whose serving has not ended. With none, every request
  // that reached the server is in the log: a request is logged once its
  // scripted delay is over, before its connection can end.
  size_t OpenConnectionCount();
  std::optional<FileReport> FileReportOf(const std::string& transferId, const std::string& folder,
                                         const std::string& name);
  std::string CountersJson() const;
  std::filesystem::path FilePath(const std::string& transferId, const std::string& folder,
                                 const std::string& name) const;

  // Further actions register here before Start.
  ActionRegistry& actions() { return registry_; }
  DownloadContext& downloads() { return *downloadContext_; }

 private:
  struct Listener;
  struct Connection;

  void AcceptLoop(Listener& listener);
  void Serve(const std::shared_ptr<Connection>& connection);
  template <class Stream>
  void ServeStream(Stream& stream, Connection& connection);
  template <class Stream>
  bool WriteAnswer(Stream& stream, const std::string& action, const EncodedAnswer& answer, bool keepOpen,
                   const FaultRule* fault, LogEntry& entry, char* piece);
  template <class Stream>
  bool ServeControl(Stream& stream, Connection& connection, const RequestHead& head, const std::string& body,
                    bool keepAlive);
  void CloseConnection(Connection& connection, bool reset);
  void ReapConnections(bool all);
  // Sleeps unless the server stops first; false when it stopped.
  bool Wait(uint64_t milliseconds);

  const FakeTransferServerOptions options_;
  TransferStore store_;
  PeerKeys keys_;
  FaultScript faults_;
  RequestLog log_;
  ActionRegistry registry_;
  UploadContext uploadContext_;
  std::unique_ptr<DownloadContext> downloadContext_;
  std::unique_ptr<struct TlsContextHolder> tls_;
  uint16_t port_ = 0, plainPort_ = 0, storagePort_ = 0;

  std::vector<std::unique_ptr<Listener>> listeners_;
  std::atomic<bool> stopping_{false};
  std::mutex stopMutex_;
  std::condition_variable stopCondition_;

  std::mutex connectionsMutex_;  // guards connections_ and each one's socket closing
  std::list<std::shared_ptr<Connection>> connections_;
};

}  // namespace velo::testkit
