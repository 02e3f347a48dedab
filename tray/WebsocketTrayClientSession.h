#pragma once
// CWebsocketTrayClientSession: one TLS WebSocket connection from the service
// to a user's tray program on 127.0.0.1. The client (CWebsocketTrayClient)
// makes one per user and runs its I/O context on the user's session thread;
// the session connects step by step (resolve, TCP, TLS 1.2, WebSocket), then
// reads the tray's messages in a loop and routes each answer "uuid#payload"
// through its CTrayAnswerDispatch.
//
// Ownership: always held by boost::shared_ptr; every pending operation holds
// one, so the session lives until its last operation has completed. The
// session holds its I/O context and makes its own TLS context (TLS 1.2
// client, the tray's certificate not verified: the listener check before the
// connection stands in for it), so neither can go before the stream that
// uses them, whichever thread lets the session go last.
// Concurrency: everything that touches the stream runs on the session's
// strand, on the session thread: the steps, the read loop, the dispatch of
// answers and the writes. Write and Close are called from other threads and
// post their work to the strand: writes leave one at a time, in the order
// they were posted, while the one read stays pending. The pending maps have
// their own lock (CTrayAnswerDispatch). open/ended are atomics read by any
// thread.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "common/SessionCloseWait.h"
#include "tray/TrayAnswerDispatch.h"

// A new client TLS context for connections to a tray: TLS 1.2, the tray's
// certificate not verified (the listener check before each connection
// stands in for it).
boost::asio::ssl::context MakeTrayClientTls();

class CWebsocketTrayClientSession
    : public boost::enable_shared_from_this<CWebsocketTrayClientSession> {
 public:
  using Stream = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;
  // Called on the session thread when the stream has opened and when the
  // session has ended.
  using StateListener = std::function<void()>;

  // The context is run by the caller (the session thread); it must not be
  // run any more once the session has been let go. writeWait bounds how
  // long Write waits for its turn and its completion.
  CWebsocketTrayClientSession(boost::shared_ptr<boost::asio::io_context> io,
                              std::chrono::milliseconds writeWait);
  ~CWebsocketTrayClientSession();
  CWebsocketTrayClientSession(const CWebsocketTrayClientSession&) = delete;
  CWebsocketTrayClientSession& operator=(const CWebsocketTrayClientSession&) = delete;

  // Before Run only.
  void SetStateListener(StateListener listener);
  // Stores the user and host and starts resolving (port as decimal text).
  void Run(const std::wstring& user, const std::string& host, int port);

  // Sends one message (a single frame; text, or binary when the last message
  // read was binary) and waits until it has left. An empty message sends
  // nothing and succeeds. False when the stream is not open or the write
  // failed or did not end within the bound.
  bool Write(const std::string& message);
  // Starts the close handshake (code 1000) when the stream is open and waits
  // at most one second for it to end.
  void Close();
  // Ends whatever the session still does: the connection is closed at once,
  // so every pending operation completes and the I/O context runs out of
  // work.
  void Shutdown();

  // The WebSocket stream is open: handshakes done, no close begun or seen.
  bool IsOpen() const { return open_; }
  // The session will do nothing more.
  bool HasEnded() const { return ended_; }

  // The session's pending requests and the routing of the tray's answers;
  // safe from any thread.
  CTrayAnswerDispatch& Pending() { return dispatch_; }

 private:
  struct QueuedWrite {
    std::string message;
    std::shared_ptr<std::promise<bool>> done;
  };

  void OnResolve(boost::beast::error_code ec, boost::asio::ip::tcp::resolver::results_type results);
  void OnConnect(boost::beast::error_code ec, boost::asio::ip::tcp::endpoint endpoint);
  void OnSslHandshake(boost::beast::error_code ec);
  void OnHandshake(boost::beast::error_code ec);
  void DoRead();
  void OnRead(boost::beast::error_code ec, std::size_t bytes);
  void StartClose();
  void OnClose(boost::beast::error_code ec);
  void QueueWrite(QueuedWrite write);
  void WriteNext();
  void OnWrite(boost::beast::error_code ec);
  // The session is over: waiters answered as failed, the connection closed,
  // Close woken, the listener told.
  void End();
  void Notify();

  const std::chrono::milliseconds writeWait_;
  // Declared first: destroyed after everything that uses them.
  const boost::shared_ptr<boost::asio::io_context> io_;
  boost::asio::ssl::context tls_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::resolver resolver_;
  Stream stream_;
  boost::beast::flat_buffer buffer_;
  CTrayAnswerDispatch dispatch_;
  StateListener listener_;  // set before Run

  // Touched on the strand only.
  std::string host_;
  std::wstring user_;
  int port_ = 0;
  bool lastReadBinary_ = false;
  bool closing_ = false;
  std::deque<QueuedWrite> writes_;

  std::atomic<bool> open_{false};
  std::atomic<bool> ended_{false};

  CSessionCloseWait closeWait_;
};
