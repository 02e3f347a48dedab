/*
 * Connects to a user's tray program, exchanges WebSocket messages with it and takes the connection
 * down again. Run starts a chain in which each completed step starts the next: resolve, TCP
 * connect, TLS handshake, connection check, WebSocket handshake, then a read loop that hands
 * messages to the dispatch. Writes go through a queue whose front entry is the one being sent. A
 * failed connecting step, read or close leads to End; a failed write answers its callers but does
 * not itself end the session.
 */
#include "tray/WebsocketTrayClientSession.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/format.hpp>
#include <cstdio>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/StringConvert.h"
#include "common/VeloLog.h"
#include "service/ComponentLog.h"
#include "tray/VelotrayManager.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Limits the TCP connect and the TLS handshake separately: the deadline is set anew before each.
constexpr auto kStepTimeout = std::chrono::seconds(30);

void LogError(const std::string& line) {
  CVeloLog log;
  log.WriteA(CVeloLog::kLine, line + "\r\n");
}

void LogDebug(const std::string& line) {
  WriteComponentLogWith([&] { return Utf8ToWide(line) + L"\r\n"; });
}

}  // namespace

asio::ssl::context MakeTrayClientTls() {
  asio::ssl::context tls(asio::ssl::context::tlsv12_client);
  tls.set_verify_mode(asio::ssl::verify_none);
  return tls;
}

// The strand is made from the member io_, because the parameter has already been moved from by
// then. Resolver and stream share that strand, so their handlers never run at the same time.
CWebsocketTrayClientSession::CWebsocketTrayClientSession(boost::shared_ptr<asio::io_context> io,
                                                         std::chrono::milliseconds writeWait)
    : writeWait_(writeWait),
      io_(std::move(io)),
      tls_(MakeTrayClientTls()),
      strand_(asio::make_strand(*io_)),
      resolver_(strand_),
      stream_(strand_, tls_),
      dispatch_(LogError, LogDebug) {}

CWebsocketTrayClientSession::~CWebsocketTrayClientSession() = default;

void CWebsocketTrayClientSession::SetStateListener(StateListener listener) {
  listener_ = std::move(listener);
}

// Needs a session already held by a shared_ptr, since shared_from_this is called here. The fields
// are stored inside the posted work, so only the strand touches them.
void CWebsocketTrayClientSession::Run(const std::wstring& user, const std::string& host, int port) {
  asio::post(strand_, [self = shared_from_this(), user, host, port] {
    self->user_ = user;
    self->host_ = host;
    self->port_ = port;
    self->resolver_.async_resolve(
        host, std::to_string(port),
        [self](beast::error_code ec, tcp::resolver::results_type results) {
          self->OnResolve(ec, std::move(results));
        });
  });
}

void CWebsocketTrayClientSession::OnResolve(beast::error_code ec, tcp::resolver::results_type results) {
  // A Shutdown may have run while the resolve was pending, so ended_ is tested even on success;
  // otherwise a new connection would be opened after the teardown.
  if (ec || ended_) return End();
  beast::get_lowest_layer(stream_).expires_after(kStepTimeout);
  beast::get_lowest_layer(stream_).async_connect(
      results, [self = shared_from_this()](beast::error_code ec, tcp::endpoint endpoint) {
        self->OnConnect(ec, endpoint);
      });
}

void CWebsocketTrayClientSession::OnConnect(beast::error_code ec, tcp::endpoint endpoint) {
  if (ec || ended_) return End();
  beast::get_lowest_layer(stream_).expires_after(kStepTimeout);
  // The server name has to be set before the handshake starts, and while host_ is still the bare
  // name without a port.
  if (!SSL_set_tlsext_host_name(stream_.next_layer().native_handle(), host_.c_str())) {
    const beast::error_code sni(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    std::fputs(sni.message().c_str(), stdout);
    return End();
  }
  host_ += ':' + std::to_string(endpoint.port());
  stream_.next_layer().async_handshake(
      asio::ssl::stream_base::client,
      [self = shared_from_this()](beast::error_code ec) { self->OnSslHandshake(ec); });
}

void CWebsocketTrayClientSession::OnSslHandshake(beast::error_code ec) {
  if (ended_) return;  // ended from outside: not a handshake failure
  if (ec) {
    CVeloLog log;
    log.WriteA(CVeloLog::kLine,
               (boost::format("OnSslHandshake %d - %s\r\n") % ec.value() % ec.message()).str());
    return End();
  }
  // The tray answered the handshake, so it has accepted: the socket
  // connected must be its, not another account's that took the port after
  // the listener was checked. Nothing is sent before.
  boost::system::error_code local;
  // The local port tells this very connection apart from others to the same tray port. If it
  // cannot be read, the connection is refused as well.
  const int localPort = beast::get_lowest_layer(stream_).socket().local_endpoint(local).port();
  if (local || !CVelotrayManager::IsTrayConnection(user_, port_, localPort)) {
    CVeloLog log;
    log.Write(CVeloLog::kError, CVeloLog::kLine,
              (boost::wformat(L"tray port %d refused for %ls: not the user's tray program\r\n") % port_ % user_)
                  .str());
    return End();
  }
  // The WebSocket stream's own timeouts take over here; a step deadline left running would cut off
  // the long-lived read.
  beast::get_lowest_layer(stream_).expires_never();
  stream_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  stream_.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.set(beast::http::field::user_agent, "velolink"); }));
  // A request leaves as one frame, whatever its size.
  stream_.auto_fragment(false);
  stream_.async_handshake(host_, "/", [self = shared_from_this()](beast::error_code ec) {
    self->OnHandshake(ec);
  });
}

// open_ is set before Notify, so a listener that asks IsOpen gets true. Until then Write refuses
// its messages.
void CWebsocketTrayClientSession::OnHandshake(beast::error_code ec) {
  if (ec || ended_) return End();
  open_ = true;
  Notify();
  DoRead();
}

void CWebsocketTrayClientSession::DoRead() {
  stream_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
    self->OnRead(ec, bytes);
  });
}

void CWebsocketTrayClientSession::OnRead(beast::error_code ec, std::size_t) {
  if (ec == websocket::error::closed) {
    // The tray sent a close frame: answer it, then the session ends.
    open_ = false;
    // When this side began the close, OnClose is already due and will call End, so nothing is
    // started twice.
    if (!closing_) StartClose();
    return;
  }
  if (ec) {
    if (ec == asio::error::connection_reset) {
      if (const auto forwarder = GetTrayDispatchForwarder(); forwarder && forwarder->HasSession())
        forwarder->RemoveFinishedCommands();
    } else if (ec == websocket::error::message_too_big) {
      LogError("tray message over the size limit dropped; the tray session ends");
    }
    return End();
  }
  // Kept for WriteNext, which sends in the same kind, text or binary, as the last message read.
  lastReadBinary_ = !stream_.got_text();
  const std::string message = beast::buffers_to_string(buffer_.data());
  // The next read appends to the buffer, so without this the old message would be dispatched again
  // in front of the new one.
  buffer_.consume(buffer_.size());
  try {
    dispatch_.Dispatch(message);
  } catch (const std::exception& e) {
    // A waiter that throws must not end the read loop of every other one.
    LogError(std::string("tray answer not delivered: ") + e.what());
  }
  // The next read starts only after the dispatch returns, so answers are routed one at a time in
  // the order they arrived.
  DoRead();
}

// Clearing open_ first makes QueueWrite refuse whatever is posted after the close has begun.
void CWebsocketTrayClientSession::StartClose() {
  closing_ = true;
  open_ = false;
  stream_.async_close(websocket::close_code::normal,
                      [self = shared_from_this()](beast::error_code ec) { self->OnClose(ec); });
}

void CWebsocketTrayClientSession::OnClose(beast::error_code ec) {
  if (!ec) {
    buffer_.consume(buffer_.size());
    if (const auto forwarder = GetTrayDispatchForwarder(); forwarder && forwarder->HasSession())
      forwarder->RemoveFinishedCommands();
  }
  End();
}

// May be reached from several handlers; the exchange lets only the first caller through. Closing
// the socket makes pending operations complete with an error, and those handlers come back here
// harmlessly. Both flags are final before the listener is told.
void CWebsocketTrayClientSession::End() {
  open_ = false;
  if (ended_.exchange(true)) return;
  beast::error_code ignored;
  resolver_.cancel();
  beast::get_lowest_layer(stream_).socket().close(ignored);
  dispatch_.EndAll();
  closeWait_.MarkClosed();
  Notify();
}

void CWebsocketTrayClientSession::Notify() {
  if (listener_) listener_();
}

bool CWebsocketTrayClientSession::Write(const std::string& message) {
  if (message.empty()) return true;
  if (!open_) return false;
  // The promise is shared with the queue entry, so it outlives this call when the wait below times
  // out. A timeout does not take the message back: it may still be sent after false was returned.
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> result = done->get_future();
  if (strand_.running_in_this_thread()) {
    // Asked from the session's own dispatch (a waiter's reply that sends
    // again): the write is queued; waiting here would wait for itself.
    QueueWrite({message, done});
    return true;
  }
  asio::post(strand_, [self = shared_from_this(), write = QueuedWrite{message, done}]() mutable {
    self->QueueWrite(std::move(write));
  });
  if (result.wait_for(writeWait_) != std::future_status::ready) return false;
  try {
    return result.get();
  } catch (const std::future_error&) {
    return false;  // the context went away with the write still queued
  }
}

void CWebsocketTrayClientSession::QueueWrite(QueuedWrite write) {
  // Tested again because the stream may have closed between Write's own test and this posted work.
  if (!open_) {
    write.done->set_value(false);
    return;
  }
  writes_.push_back(std::move(write));
  // A size of one means no write is under way. With more, OnWrite starts the next, so two writes
  // never overlap on the stream.
  if (writes_.size() == 1) WriteNext();
}

void CWebsocketTrayClientSession::WriteNext() {
  stream_.text(!lastReadBinary_);
  // The buffer only points into the front entry, which therefore stays in the queue until OnWrite
  // removes it.
  stream_.async_write(asio::buffer(writes_.front().message),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnWrite(ec); });
}

void CWebsocketTrayClientSession::OnWrite(beast::error_code ec) {
  writes_.front().done->set_value(!ec);
  writes_.pop_front();
  // One failure fails the whole queue: with three entries, the first gets its own false and the
  // other two get theirs here, so no caller waits out its full time.
  if (ec) {
    for (QueuedWrite& left : writes_) left.done->set_value(false);
    writes_.clear();
    return;
  }
  if (!writes_.empty()) WriteNext();
}

void CWebsocketTrayClientSession::Close() {
  if (!open_) return;
  // The test is repeated on the strand, where closing_ may be read, so two callers start one close
  // handshake. End wakes the wait through MarkClosed.
  closeWait_.PostAndWait(strand_, [self = shared_from_this()] {
    if (self->open_ && !self->closing_) self->StartClose();
  });
}

void CWebsocketTrayClientSession::Shutdown() {
  asio::post(strand_, [self = shared_from_this()] { self->End(); });
}
