/*
 * Takes each new TCP connection from the listening socket to a WebSocket session. Control runs
 * through a chain of short-lived objects: the listener accepts, a detector peeks at the first
 * bytes, a plain or TLS session reads one HTTP request, and an accepted upgrade becomes the
 * WebSocket session. Each hand-over moves the stream, and its strand with it, to the next object
 * and passes on the account slot before that object starts. Pending operations hold their object
 * by shared pointer, so a step that returns without starting another lets go of its connection.
 */
#include "server/WebsocketUpgrade.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/make_shared.hpp>

#include "server/HttpConnection.h"
#include "server/OriginPolicy.h"
#include "server/WebsocketSession.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// The upgrade request as the page policy reads a request: its headers.
class CUpgradeRequest : public CHttpConnection {
 public:
  explicit CUpgradeRequest(const http::request<http::string_body>& request) : request_(request) {}
  const std::string& Method() const override { return empty_; }
  const std::string& Uri() const override { return empty_; }
  const std::string& QueryString() const override { return empty_; }
  // An absent header gives nullopt, while a header sent without a value gives an empty string.
  // Beast matches names without regard to case, and of repeated headers it returns the first.
  std::optional<std::string> Header(const std::string& name) const override {
    const auto found = request_.find(name);
    if (found == request_.end()) return std::nullopt;
    return std::string(found->value());
  }
  long long Read(char*, std::size_t) override { return 0; }
  bool Write(const char*, std::size_t) override { return false; }
  std::string RemoteAddress() const override { return {}; }
  int RemotePort() const override { return 0; }
  int LocalPort() const override { return 0; }

 private:
  // Held by reference, so this view must not outlive the request; OnRead uses it only while the
  // parser still owns the message.
  const http::request<http::string_body>& request_;
  // The accessors above return references, so they need a member to refer to rather than a
  // temporary.
  const std::string empty_;
};

}  // namespace

// --- CListener ---

CListener::CListener(boost::shared_ptr<CWebsocketServerCore> core, const tcp::endpoint& endpoint)
    : core_(std::move(core)), acceptor_(net::make_strand(core_->io)) {
  // A failed step throws nothing: it is logged and the constructor returns before listening_ is
  // set, after which Port() gives 0 and Run() does nothing.
  boost::system::error_code error;
  // Captures error by reference, so each call judges the step that has just run.
  const auto failed = [&error](const char* step) {
    if (error) WebsocketFail(step, error);
    return static_cast<bool>(error);
  };
  acceptor_.open(endpoint.protocol(), error);
  if (failed("open")) return;
  // Must come before bind, which is where the option takes effect.
  acceptor_.set_option(net::socket_base::reuse_address(true), error);
  if (failed("set_option")) return;
  acceptor_.bind(endpoint, error);
  if (failed("bind")) return;
  acceptor_.listen(net::socket_base::max_listen_connections, error);
  if (failed("listen")) return;
  listening_ = true;
  // Asked of the socket rather than taken from the endpoint argument: with port 0 the system picks
  // the port, and only the bound socket knows it.
  const tcp::endpoint bound = acceptor_.local_endpoint(error);
  if (!error) ownListener_.Set(bound.address().to_string(), bound.port());
}

int CListener::Port() const {
  if (!listening_) return 0;
  boost::system::error_code error;
  const tcp::endpoint local = acceptor_.local_endpoint(error);
  return error ? 0 : local.port();
}

void CListener::Run() {
  if (!listening_) return;
  net::dispatch(acceptor_.get_executor(), [self = shared_from_this()] { self->DoAccept(); });
}

// Closing the acceptor ends a pending accept with operation_aborted, on which OnAccept returns
// without starting another.
void CListener::Close() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  ownListener_.Clear();
}

void CListener::DoAccept() {
  // Each connection gets a strand of its own, so its handlers never overlap, while those of
  // different connections may run in parallel.
  acceptor_.async_accept(
      net::make_strand(core_->NextContext()),
      [self = shared_from_this()](const boost::system::error_code& error, WebsocketTcpStream::socket_type socket) {
        self->OnAccept(error, std::move(socket));
      });
}

// Keeps the accept loop going: apart from a stop or an aborted accept, each outcome, a failed
// accept included, reaches the DoAccept at the end.
void CListener::OnAccept(const boost::system::error_code& error, WebsocketTcpStream::socket_type socket) {
  // The stop closed the listening socket: no next accept.
  if (core_->Stopping() || error == net::error::operation_aborted) return;
  if (error) {
    WebsocketFail("accept", error);
  } else {
    // Answers are small and go out at once, not after the peer's ACK.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const tcp::endpoint remote = socket.remote_endpoint(ignored);
    const tcp::endpoint local = socket.local_endpoint(ignored);
    const PortOwner owner = GetConnectionOwner(
        ConnectionEnds{remote.address().to_string(), remote.port(), local.address().to_string(), local.port()});
    // Counted from here to its end; an account over its bound closes its
    // oldest idle connection (this one when it is the only one).
    const auto slot = std::make_shared<CWebsocketAccountSlot>(core_, socket.get_executor());
    // When Count refuses, nothing takes the socket over and it closes as it is destroyed.
    if (slot->Count(CAccountConnections::AccountOf(owner))) {
      const auto detect = boost::make_shared<CDetectSession>(core_, std::move(socket));
      // Set before Run, since the detection may complete on another thread and OnDetect reads the
      // slot.
      detect->SetAccountSlot(slot);
      detect->Run();
    }
  }
  DoAccept();
}

// --- CDetectSession ---

CDetectSession::CDetectSession(boost::shared_ptr<CWebsocketServerCore> core,
                               WebsocketTcpStream::socket_type socket)
    : CWebsocketConnection(std::move(core)), stream_(std::move(socket)) {}

void CDetectSession::Run() {
  // Done here and not in the constructor, because shared_from_this needs an existing shared_ptr
  // owner.
  Register(shared_from_this());
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->OnRun(); });
}

void CDetectSession::CloseSocket() {
  boost::system::error_code ignored;
  stream_.socket().close(ignored);
}

void CDetectSession::OnRun() {
  // Bounds the detection: a peer that connects and sends nothing ends it with a time-out error,
  // which OnDetect logs.
  stream_.expires_after(CWebsocketServerCore::kStepTimeout);
  beast::async_detect_ssl(stream_, buffer_,
                          [self = shared_from_this()](const boost::system::error_code& error, bool isTls) {
                            self->OnDetect(error, isTls);
                          });
}

void CDetectSession::OnDetect(const boost::system::error_code& error, bool isTls) {
  if (error) {
    if (error != net::error::operation_aborted) WebsocketFail("detect", error);
    return;
  }
  // The slot keeps this state through the TLS handshake and the HTTP request, until the WebSocket
  // accept marks it idle.
  if (AccountSlot()) AccountSlot()->Set(CAccountConnections::State::kIncomplete);
  if (isTls) {
    // The detection leaves the bytes it read in buffer_. They belong to the TLS handshake or the
    // HTTP request, so they must travel with the stream.
    const auto next = boost::make_shared<CHttpSslSession>(core_, std::move(stream_), std::move(buffer_));
    next->SetAccountSlot(AccountSlot());
    next->Run();
  } else {
    const auto next = boost::make_shared<CHttpSession>(core_, std::move(stream_), std::move(buffer_));
    next->SetAccountSlot(AccountSlot());
    next->Run();
  }
}

// --- The request reader ---

template <class Derived>
void CHttpSessionBase<Derived>::DoRead() {
  // A Beast parser handles a single message, so each read starts with a fresh one and sets its
  // limits anew.
  parser_.emplace();
  // In bytes; a longer header makes the read fail, and OnRead logs it and drops the connection.
  parser_->header_limit(8192);
  parser_->body_limit(kMaxRequestBody);
  // Starts a new time window, so the request does not share what the detection or handshake left
  // of theirs.
  beast::get_lowest_layer(Self().Stream()).expires_after(CWebsocketServerCore::kStepTimeout);
  // Bytes already in buffer_ are parsed first; on a plain connection the detection may have read
  // the whole request.
  http::async_read(Self().Stream(), buffer_, *parser_,
                   [self = Self().shared_from_this()](const boost::system::error_code& error, std::size_t bytes) {
                     self->OnRead(error, bytes);
                   });
}

// Judges the one request of the connection. Each early return leaves no operation pending, so the
// session is not continued and the peer gets no HTTP response.
template <class Derived>
void CHttpSessionBase<Derived>::OnRead(const boost::system::error_code& error, std::size_t) {
  // The peer closed before sending any part of a request: not logged as a failure.
  if (error == http::error::end_of_stream) return Self().ShutdownSend();
  if (error) {
    if (error != net::error::operation_aborted) WebsocketFail("read", error);
    return;
  }
  if (core_->Stopping()) return;
  // Refers into the parser, so it and the headers view are good only until release() below.
  const auto& request = parser_->get();
  // Anything but an upgrade ends here, unanswered.
  if (!beast::websocket::is_upgrade(request)) return;
  const CUpgradeRequest headers(request);
  if (!IsLoopbackHost(headers.Header("Host"))) return WebsocketFail("upgrade", "Host is not this machine");
  const RequestOrigin origin = JudgeOrigin(headers, core_->allowedOrigins);
  // Only this verdict refuses; the others go on to the upgrade.
  if (origin.verdict == OriginVerdict::kUnlisted)
    return WebsocketFail("upgrade", "origin not in allowed_origins");
  boost::system::error_code ignored;
  auto& socket = beast::get_lowest_layer(Self().Stream()).socket();
  const tcp::endpoint remote = socket.remote_endpoint(ignored);
  const tcp::endpoint local = socket.local_endpoint(ignored);
  // An absent header becomes an empty string. With an Origin but no Referer, refererText stays
  // empty here and the session's constructor then fills it with the origin.
  const auto header = [&request](http::field field) {
    const auto found = request.find(field);
    return found == request.end() ? std::string() : std::string(found->value());
  };
  std::string originText = header(http::field::origin);
  std::string refererText = header(http::field::referer);
  // The header texts were copied out beforehand because release() moves the message away, and the
  // order in which arguments are evaluated is not fixed.
  Self().Upgrade(parser_->release(), std::move(originText), std::move(refererText),
                 ConnectionEnds{remote.address().to_string(), remote.port(), local.address().to_string(), local.port()});
}

// --- CHttpSession ---

CHttpSession::CHttpSession(boost::shared_ptr<CWebsocketServerCore> core, WebsocketTcpStream&& stream,
                           beast::flat_buffer buffer)
    : CHttpSessionBase(std::move(core), std::move(buffer)), stream_(std::move(stream)) {}

void CHttpSession::Run() {
  Register(shared_from_this());
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
}

void CHttpSession::CloseSocket() {
  boost::system::error_code ignored;
  stream_.socket().close(ignored);
}

void CHttpSession::ShutdownSend() {
  boost::system::error_code ignored;
  // Closes the sending direction only, so the peer sees the end of the stream.
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

void CHttpSession::Upgrade(Parser::value_type&& request, std::string origin, std::string referer,
                           ConnectionEnds ends) {
  const auto session =
      boost::make_shared<CWebsocketSession>(core_, std::move(stream_), std::move(ends), std::move(origin), std::move(referer));
  // Must precede Accept, whose completion marks the slot idle.
  session->SetAccountSlot(AccountSlot());
  session->Accept(request);
}

// --- CHttpSslSession ---

CHttpSslSession::CHttpSslSession(boost::shared_ptr<CWebsocketServerCore> core, WebsocketTcpStream&& stream,
                                 beast::flat_buffer buffer)
    : CHttpSessionBase(core, std::move(buffer)), stream_(std::move(stream), core->tls) {}

// Needs no dispatch: OnDetect calls it on the strand that the stream brought along.
void CHttpSslSession::Run() {
  Register(shared_from_this());
  beast::get_lowest_layer(stream_).expires_after(CWebsocketServerCore::kStepTimeout);
  // The bytes the detection read are the start of the handshake.
  stream_.async_handshake(net::ssl::stream_base::server, buffer_.data(),
                          [self = shared_from_this()](const boost::system::error_code& error, std::size_t used) {
                            self->OnHandshake(error, used);
                          });
}

void CHttpSslSession::CloseSocket() {
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream_).socket().close(ignored);
}

void CHttpSslSession::OnHandshake(const boost::system::error_code& error, std::size_t bytesUsed) {
  if (error) {
    if (error != net::error::operation_aborted) WebsocketFail("handshake", error);
    return;
  }
  // Drops what the handshake used, or DoRead would parse TLS bytes as HTTP. If the detection read
  // 300 bytes and the handshake used all 300, the request read starts with an empty buffer.
  buffer_.consume(bytesUsed);
  DoRead();
}

void CHttpSslSession::ShutdownSend() {
  // No TLS close: the sending side of the TCP socket only.
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
}

void CHttpSslSession::Upgrade(Parser::value_type&& request, std::string origin, std::string referer,
                              ConnectionEnds ends) {
  const auto session =
      boost::make_shared<CWebsocketSslSession>(core_, std::move(stream_), std::move(ends), std::move(origin), std::move(referer));
  session->SetAccountSlot(AccountSlot());
  session->Accept(request);
}

// The template's members are defined in this source file, so each derived session type needs its
// instantiation here to link.
template class CHttpSessionBase<CHttpSession>;
template class CHttpSessionBase<CHttpSslSession>;
