#pragma once
// The page sessions of the local WebSocket server: one per upgraded
// connection, plain (CWebsocketSession) or TLS (CWebsocketSslSession). A
// session reads the page's messages one at a time, hands each to a fresh
// CVeloWebsocketModule and writes its answer back; the tray link keeps the
// session and sends the tray's later answers through Reply.
//
// Order of one message: read, process, answer queued, then the next read,
// so the page's messages are answered in order (a message that asks the
// tray program is processed on its account's lane meanwhile, and its
// answer queued back on the strand; one its lane has no room for is
// answered as failed at once, and one still waiting there when the page
// goes is taken back). Exactly one read is pending
// between messages, and only the message path starts one: while more than
// kMaxQueuedBytes wait to be written the next read waits for the queue to
// drain, so a page that does not read its answers cannot pile them up here.
//
// Idle pages: a session with no sign of life from the page (a read begun,
// a control frame received) for the core's idlePing is pinged; silent for
// as long again, it times out: its socket is closed and the pending
// operation fails with Beast's time-out error. These are Beast's suggested
// server time-outs, kept by the session itself with one timer that is only
// touched when a window ends, since Beast re-arms its timer at every read
// (a cancelled wait handed to another thread for each message).
//
// Ownership: always held by boost::shared_ptr: by its pending read or
// write, by the module during one message, and by the tray link while a
// tray answer is due. The session ends (its socket closed) when a read or
// write fails; it is destroyed with its last holder. The idle timer holds
// it only weakly.
// Concurrency: everything that touches the stream runs on the connection's
// strand. Reply may be called from any thread: off the strand it posts the
// text there and returns before the write. Writes leave one at a time in
// the order they were queued. The fields below the stream are the strand's.
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/enable_shared_from_this.hpp>

#include "common/ConnectionOwner.h"
#include "server/WebsocketServerCore.h"
#include "tray/TrayLinkPeers.h"

class CWebsocketBaseSession : public CWebsocketConnection,
                              public CTrayPageSession,
                              public boost::enable_shared_from_this<CWebsocketBaseSession> {
 public:
  static constexpr std::size_t kMaxQueuedBytes = 4 << 20;

  // The constructor rule: an Origin without Referer makes the referer the
  // origin; a Referer without Origin makes the origin the referer cut
  // before the first "/" after "://".
  static void CompleteOriginAndReferer(std::string& origin, std::string& referer);

  // Sends the text to the page as one message of the kind of the page's
  // last message (binary after a binary one, else text); an empty text
  // sends nothing. Any thread; never waits for the write. A failed write
  // ends the session.
  void Reply(const std::string& text) override;
  // The session has ended: a tray answer would reach nobody.
  bool Gone() const override { return gone_.load(); }

  const std::string& Origin() const { return origin_; }
  const std::string& Referer() const { return referer_; }
  const std::string& RemoteAddress() const { return owner_->Ends().clientAddress; }
  int RemotePort() const { return owner_->Ends().clientPort; }

  // Completion handlers, run on the connection's strand: the WebSocket
  // accept (then the first read), a read, a write, an idle ping.
  void OnAccept(const boost::system::error_code& error);
  void OnRead(const boost::system::error_code& error, std::size_t bytes);
  void OnWrite(const boost::system::error_code& error, std::size_t bytes);
  void OnPingSent();

 protected:
  CWebsocketBaseSession(boost::shared_ptr<CWebsocketServerCore> core, const WebsocketExecutor& executor,
                        ConnectionEnds ends, std::string origin, std::string referer);

  // A sign of life from the page (on the strand).
  void MarkActive();

  // The stream's forms, plain or TLS.
  virtual void AsyncRead() = 0;
  virtual void AsyncWrite(const std::string& text, bool binary) = 0;
  virtual bool LastReadWasText() const = 0;
  virtual void Post(std::function<void()> work) = 0;
  // Sends an empty ping; its end, failed or not, calls OnPingSent.
  virtual void AsyncPing() = 0;
  // Closes the socket on the strand's behalf (pending operations end).
  virtual void Shut() = 0;

  boost::beast::flat_buffer buffer_;

 private:
  struct Outgoing {
    std::string text;
    bool binary = false;
  };
  void DoRead();
  // Runs one message of the page and queues its answer.
  void Handle(std::string message, bool binary);
  // Runs a message whose row asks the tray on its account's lane; its
  // answer is queued back on the strand, which then takes the next one.
  // False when the lane has no room (nothing will run).
  bool AskTray(std::string message);
  // The page's next message: the one read while the lane worked, else a
  // read.
  void NextMessage();
  // `answer`: the answer to the page's last message (the next one is then
  // taken); `fromLane`: it came from the account's lane, while a read was
  // pending.
  void Queue(std::string text, bool answer, bool fromLane = false);
  void WriteNext();
  void End();
  void WatchIdle(std::chrono::steady_clock::time_point until);
  void OnIdleTimer(const boost::system::error_code& error);
  // The error an operation ended with, as the page sees it: the first
  // failure after the idle time-out closed the socket is that time-out.
  boost::system::error_code Reported(const boost::system::error_code& error);

  std::string referer_;
  std::string origin_;
  // Who is at the page's end of the connection.
  const std::shared_ptr<CConnectionOwner> owner_;
  std::deque<Outgoing> outgoing_;
  std::size_t queuedBytes_ = 0;
  bool readWaits_ = false;  // the next read waits for the queue to drain
  bool accepted_ = false;  // the handshake is done: writes may start
  bool writing_ = false;
  bool lastBinary_ = false;
  bool ended_ = false;
  boost::asio::basic_waitable_timer<std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>,
                                    WebsocketExecutor>
      idleTimer_;
  std::chrono::steady_clock::time_point lastActive_;
  bool pinged_ = false;    // pinged since the last sign of life
  bool pinging_ = false;   // that ping is still being written
  bool timedOut_ = false;  // the idle watch closed the socket
  // The message waiting on, or running on, the account's lane.
  CAccountLanes::TicketPtr laneTicket_;
  // The page's message read meanwhile, handled after the lane's answer.
  struct Stashed {
    std::string text;
    bool binary = false;
  };
  std::optional<Stashed> stashed_;
  std::atomic<bool> gone_{false};  // set once the session ended; any thread reads it
};

// The session over a stream of the given lower layer.
template <class NextLayer>
class CWebsocketStreamSession : public CWebsocketBaseSession {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  CWebsocketStreamSession(boost::shared_ptr<CWebsocketServerCore> core, NextLayer&& stream, ConnectionEnds ends,
                          std::string origin, std::string referer);

  // Sets the WebSocket options (the suggested server time-outs, the
  // "Server: velolink" handshake header) and accepts the upgrade request.
  void Accept(const Request& request);
  void CloseSocket() override;

 protected:
  void AsyncRead() override;
  void AsyncWrite(const std::string& text, bool binary) override;
  bool LastReadWasText() const override { return ws_.got_text(); }
  void Post(std::function<void()> work) override;
  void Shut() override { CloseSocket(); }
  void AsyncPing() override;

 private:
  boost::beast::websocket::stream<NextLayer> ws_;
};

class CWebsocketSession final : public CWebsocketStreamSession<WebsocketTcpStream> {
 public:
  using CWebsocketStreamSession::CWebsocketStreamSession;
};

class CWebsocketSslSession final
    : public CWebsocketStreamSession<boost::beast::ssl_stream<WebsocketTcpStream>> {
 public:
  using CWebsocketStreamSession::CWebsocketStreamSession;
};
