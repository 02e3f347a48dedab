#pragma once
// What every connection of the local WebSocket server shares: the one I/O
// context that the server's threads run, the TLS context, the page origins
// that may open a session, and the list of live connections that a stop
// closes.
//
// Ownership: the server and every connection hold the core (shared), so the
// I/O context outlives each socket that is registered with it, also a page
// session that the tray link still holds after the server stopped.
// Concurrency: the I/O context and the list are safe from any thread;
// `allowedOrigins` and the TLS context are fixed before the threads start.
// connectionsMutex guards `connections` and `stopping`; it is never held
// while a connection is closed or destroyed.
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>

class CWebsocketConnection;

// The executor of every connection, its strand, by its own type: the
// type-erased executor of beast::tcp_stream allocates and counts references
// each time an operation copies or adapts it, several times per message and
// more with each layer of the TLS stack.
using WebsocketExecutor = boost::asio::strand<boost::asio::io_context::executor_type>;
using WebsocketTcpStream = boost::beast::basic_stream<boost::asio::ip::tcp, WebsocketExecutor>;

class CWebsocketServerCore {
 public:
  // Threads that run the I/O context: the server thread and its workers.
  static constexpr int kThreadCount = 50;
  // Bound of each step before a session: detection, TLS handshake, request.
  static constexpr std::chrono::seconds kStepTimeout{30};

  explicit CWebsocketServerCore(std::vector<std::string> origins);
  CWebsocketServerCore(const CWebsocketServerCore&) = delete;
  CWebsocketServerCore& operator=(const CWebsocketServerCore&) = delete;

  // Adds a live connection; Close reaches it until it is destroyed. A
  // connection made after the stop began is closed at once.
  void Register(const boost::shared_ptr<CWebsocketConnection>& connection,
                std::list<boost::weak_ptr<CWebsocketConnection>>::iterator* entry);
  void Unregister(std::list<boost::weak_ptr<CWebsocketConnection>>::iterator entry);
  // Stop: marks the core stopping and closes the socket of every live
  // connection. Called only while no thread runs the I/O context.
  void CloseAll();
  bool Stopping() const { return stopping.load(); }

  // A page session silent this long is pinged, silent as long again after
  // the ping it times out: half of Beast's suggested server idle time-out,
  // with its keep-alive pings. Fixed before the first session opens.
  std::chrono::steady_clock::duration idlePing = std::chrono::seconds(150);

  boost::asio::io_context io{kThreadCount};
  boost::asio::ssl::context tls{boost::asio::ssl::context::tlsv12};
  const std::vector<std::string> allowedOrigins;

 private:
  std::atomic<bool> stopping{false};  // written under connectionsMutex
  std::mutex connectionsMutex;
  std::list<boost::weak_ptr<CWebsocketConnection>> connections;  // guarded by connectionsMutex
};

// One connection of the server (detection, upgrade request, or WebSocket
// session). Holds the core for as long as it lives: as a base class it is
// destroyed after the derived class's stream.
class CWebsocketConnection {
 public:
  explicit CWebsocketConnection(boost::shared_ptr<CWebsocketServerCore> core) : core_(std::move(core)) {}
  virtual ~CWebsocketConnection();
  CWebsocketConnection(const CWebsocketConnection&) = delete;
  CWebsocketConnection& operator=(const CWebsocketConnection&) = delete;

  // Closes the socket, so that pending operations end; called at the stop
  // while no thread runs the I/O context.
  virtual void CloseSocket() = 0;

 protected:
  // Call once, with the object's own shared pointer, before its first
  // operation.
  void Register(const boost::shared_ptr<CWebsocketConnection>& self);

  const boost::shared_ptr<CWebsocketServerCore> core_;

 private:
  bool registered_ = false;
  std::list<boost::weak_ptr<CWebsocketConnection>>::iterator entry_;
};

// Reports a failed step on the standard error stream: what, ": ", the
// error's message text and a line end, written at once.
void WebsocketFail(const char* what, const boost::system::error_code& error);
// The same with a message text of its own.
void WebsocketFail(const char* what, const std::string& message);
