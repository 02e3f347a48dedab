#pragma once
// A small TLS WebSocket client for the tests of the velotray stand-in: it
// connects to 127.0.0.1 without verifying the tray's certificate, sends text
// messages and reads answers, every step bounded by a time-out. Written for
// the tests alone, apart from the service's tray client.
#include <memory>
#include <optional>
#include <string>

namespace velo::test {

struct TrayMessage {
  std::string data;
  bool binary = false;
};

class TrayTestClient {
 public:
  TrayTestClient();
  ~TrayTestClient();
  TrayTestClient(const TrayTestClient&) = delete;
  TrayTestClient& operator=(const TrayTestClient&) = delete;

  // TLS and WebSocket handshakes on target "/"; false on failure or after
  // timeoutMs.
  bool Connect(int port, int timeoutMs = 5000);
  bool Send(const std::string& text, int timeoutMs = 5000);
  // The next message; nothing when none came within timeoutMs or the
  // connection ended.
  std::optional<TrayMessage> Read(int timeoutMs = 5000);
  // True when the tray closed the connection (close frame or end of stream)
  // within timeoutMs.
  bool WaitClosed(int timeoutMs = 5000);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velo::test
