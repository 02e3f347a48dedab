#pragma once
// The dispatch-server stand-in of testkit/dispatch (a Sails app on Node.js)
// as the tests run it: started on a free port of 127.0.0.1 in a folder of
// the test, its JSON-lines log read back, its control routes called, and
// stopped (or killed and started again on the same port) by the test.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <rapidjson/document.h>

namespace velo::test {

struct DispatchPeerOptions {
  int pingIntervalMs = 25000;
  int pingTimeoutMs = 60000;
  // Both set: the app serves HTTPS with them.
  std::filesystem::path tlsKey;
  std::filesystem::path tlsCert;
};

// The member's text, "<none>" when the value is no object or the member is
// missing or no string.
std::string MemberText(const rapidjson::Value& object, const char* name);
// The channel of an agent that is not paired: the MAC address of the
// adapter holding the local IPv4 address.
std::string MacChannel();

// POSTs a body to a path on 127.0.0.1:port (HTTP/1.1, closed after the
// answer); the answer's status (0 when nothing answered) and body.
int HttpPost(int port, const std::string& path, const std::string& contentType, const std::string& body,
             std::string* answer = nullptr);

// The dispatch client of the process as a test starts from: no client, not
// stopping, not paired, no pairing code or command URL, host.conf kept as
// readable JSON.
void ResetDispatchClientScene();
// What the service does once after its start, connect and register, and
// then up to `ms` for the session to be registered: a loaded machine may
// need more than the five polls for the server's "40", and the sync thread
// then registers the session once it connected.
bool LinkDispatchClient(int ms = 30000);
// After the test: the client released, no server URL and no paired id.
void ClearDispatchClientScene();

class DispatchPeer {
 public:
  // The app's folder: the one the build names, with its node_modules.
  static std::filesystem::path AppDir();
  // Why the app cannot run here; empty when it can.
  static std::string Unavailable();

  DispatchPeer(std::filesystem::path folder, DispatchPeerOptions options);
  ~DispatchPeer();
  DispatchPeer(const DispatchPeer&) = delete;
  DispatchPeer& operator=(const DispatchPeer&) = delete;

  // Starts the app (on the last port when `samePort` and there was one) and
  // waits until it listens; the reason when it did not.
  std::string Start(bool samePort = false);
  // Ends the app (SIGTERM, then SIGKILL) and waits for it.
  void Stop();

  int Port() const { return port_; }
  // The app's process while it runs, else 0.
  pid_t Pid() const { return pid_; }
  // "http://127.0.0.1:<port>" (https with TLS).
  std::string Url() const;

  // Every log line so far, parsed.
  std::vector<std::shared_ptr<rapidjson::Document>> Log() const;
  // The lines of a type ("handshake", "close", "event", "reply"), and of
  // "event" lines those of one event name.
  std::vector<std::shared_ptr<rapidjson::Document>> Lines(const std::string& type) const;
  std::vector<std::shared_ptr<rapidjson::Document>> Events(const std::string& event) const;

  // POSTs the JSON body to a control route; the answer's status (0 when the
  // app could not be reached) and body.
  int Control(const std::string& path, const std::string& json, std::string* body = nullptr) const;

 private:
  std::string StartOnce(bool samePort);
  const std::filesystem::path folder_;
  const DispatchPeerOptions options_;
  // The log's lines read so far and the bytes they took.
  mutable std::mutex logMutex_;
  mutable std::vector<std::shared_ptr<rapidjson::Document>> log_;
  mutable size_t logRead_ = 0;
  pid_t pid_ = 0;
  int port_ = 0;
};

}  // namespace velo::test
