#pragma once
// A page's WebSocket client for the local WebSocket server's tests, on
// Boost.Beast: plain or TLS (the certificate is not checked) to
// 127.0.0.1:port, the upgrade request with the headers a test names. Every
// step is bounded, so a server that never answers fails the step instead of
// hanging the test.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velo::test {

class WebsocketTestClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Connects and sends the upgrade request; Open() tells whether the
  // server accepted it. The Host header is "127.0.0.1:<port>" unless the
  // headers name one.
  WebsocketTestClient(int port, bool tls, const Headers& headers = {});
  ~WebsocketTestClient();
  WebsocketTestClient(const WebsocketTestClient&) = delete;
  WebsocketTestClient& operator=(const WebsocketTestClient&) = delete;

  bool Open() const;
  // The error of the upgrade (empty when it was accepted).
  std::string UpgradeError() const;
  // The "Server" header of the handshake response.
  std::string ServerHeader() const;

  // Sends one message; false when the write failed.
  bool Send(const std::string& text, bool binary = false);
  // Reads the next message; false when none came within the limit or the
  // connection ended. *binary tells its kind.
  bool Read(std::string* text, bool* binary = nullptr,
            std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next message's text, or "<no message: reason>".
  std::string Next(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Sends a close frame and waits (bounded) for the server's.
  void Close();
  // Drops the TCP connection at once with a reset, as a killed browser's
  // system would.
  void Reset();
  // The client's own port (the server's remote port).
  int LocalPort() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velo::test
