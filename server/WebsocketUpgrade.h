#pragma once
// The road of a connection of the local WebSocket server up to its session:
// CListener accepts on 127.0.0.1, CDetectSession tells a TLS handshake from
// plain bytes (so one port serves both), CHttpSession and CHttpSslSession
// read one HTTP request and turn a WebSocket upgrade of an allowed page into
// a page session (WebsocketSession.h). Anything else is closed unanswered.
//
// Each step has its 30-second bound. The request's header block is bounded
// by 8 KiB and its body (an upgrade has none) by kMaxRequestBody, so no
// connection makes the server hold more.
//
// Ownership: boost::shared_ptr, held by the pending operation; the listener
// is also held by the server, which closes it at the stop.
// Concurrency: each accepted connection runs on its own strand.
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/enable_shared_from_this.hpp>

#include "common/SystemHelper.h"
#include "platform/OwnSockets.h"
#include "server/WebsocketServerCore.h"

class CListener : public boost::enable_shared_from_this<CListener> {
 public:
  // Opens, binds and listens; a failed step is reported (Fail) and leaves
  // the listener without socket.
  CListener(boost::shared_ptr<CWebsocketServerCore> core, const boost::asio::ip::tcp::endpoint& endpoint);

  bool Listening() const { return listening_; }
  // The port it listens on (the system's choice for port 0); 0 when not.
  int Port() const;
  // Starts accepting.
  void Run();
  // Stop: closes the listening socket. Called while no thread runs the I/O
  // context.
  void Close();

 private:
  void DoAccept();
  void OnAccept(const boost::system::error_code& error, WebsocketTcpStream::socket_type socket);

  const boost::shared_ptr<CWebsocketServerCore> core_;
  boost::asio::ip::tcp::acceptor acceptor_;
  bool listening_ = false;
  // The service's own requests never reach this listener.
  velo::platform::OwnListenerRecord ownListener_;
};

class CDetectSession : public CWebsocketConnection, public boost::enable_shared_from_this<CDetectSession> {
 public:
  CDetectSession(boost::shared_ptr<CWebsocketServerCore> core, WebsocketTcpStream::socket_type socket);
  void Run();
  void CloseSocket() override;

 private:
  void OnRun();
  void OnDetect(const boost::system::error_code& error, bool isTls);

  WebsocketTcpStream stream_;
  boost::beast::flat_buffer buffer_;
};

// What the plain and the TLS request reader share; Derived gives Stream(),
// ShutdownSend() and Upgrade(request, origin, referer, ends).
template <class Derived>
class CHttpSessionBase : public CWebsocketConnection {
 public:
  // Bound of a request body: an upgrade request carries none.
  static constexpr std::uint64_t kMaxRequestBody = 8192;
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

 protected:
  CHttpSessionBase(boost::shared_ptr<CWebsocketServerCore> core, boost::beast::flat_buffer buffer)
      : CWebsocketConnection(std::move(core)), buffer_(std::move(buffer)) {}
  void DoRead();
  void OnRead(const boost::system::error_code& error, std::size_t bytes);

  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }
};

class CHttpSession : public CHttpSessionBase<CHttpSession>, public boost::enable_shared_from_this<CHttpSession> {
 public:
  CHttpSession(boost::shared_ptr<CWebsocketServerCore> core, WebsocketTcpStream&& stream,
               boost::beast::flat_buffer buffer);
  void Run();
  void CloseSocket() override;

 private:
  friend class CHttpSessionBase<CHttpSession>;
  WebsocketTcpStream& Stream() { return stream_; }
  void ShutdownSend();
  void Upgrade(Parser::value_type&& request, std::string origin, std::string referer, ConnectionEnds ends);

  WebsocketTcpStream stream_;
};

class CHttpSslSession : public CHttpSessionBase<CHttpSslSession>,
                        public boost::enable_shared_from_this<CHttpSslSession> {
 public:
  CHttpSslSession(boost::shared_ptr<CWebsocketServerCore> core, WebsocketTcpStream&& stream,
                  boost::beast::flat_buffer buffer);
  void Run();
  void CloseSocket() override;

 private:
  friend class CHttpSessionBase<CHttpSslSession>;
  void OnHandshake(const boost::system::error_code& error, std::size_t bytesUsed);
  boost::beast::ssl_stream<WebsocketTcpStream>& Stream() { return stream_; }
  void ShutdownSend();
  void Upgrade(Parser::value_type&& request, std::string origin, std::string referer, ConnectionEnds ends);

  boost::beast::ssl_stream<WebsocketTcpStream> stream_;
};
