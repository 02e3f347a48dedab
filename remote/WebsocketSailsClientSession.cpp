/*
 * Makes one client WebSocket link through a chain of asynchronous steps in which each handler
 * starts the next: resolve, connect, TLS handshake if the URL asks for it, WebSocket handshake,
 * then a read loop. The stream, the write queue and the closing flags are touched on one strand
 * and so need no lock, while other threads post to it and wait on a promise or on the close wait.
 * Run must post the first step before RunIo starts, because the context returns as soon as it has
 * no work. Each way of ending the link clears open_, which turns away further writes.
 */
#include "remote/WebsocketSailsClientSession.h"

#include <cstdio>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/format.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/VeloLog.h"
#include "remote/SailsFrame.h"
#include "service/VelosvcConfig.h"
#include "tray/TrayParkedRequest.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Applies afresh to each TCP connect attempt and to the TLS handshake; the WebSocket handshake
// uses Beast's own timeouts instead.
constexpr auto kStepTimeout = std::chrono::seconds(30);
// A first try and three retries.
constexpr int kWriteAttempts = 4;

// The format needs exactly two placeholders, a number and then a string: boost::format throws when
// the count of arguments differs from the count of placeholders.
void LogStepError(const char* format, const beast::error_code& ec) {
  CVeloLog log;
  log.WriteA(CVeloLog::kLine, (boost::format(format) % ec.value() % ec.message()).str());
}

}  // namespace

// The resolver and both streams get the strand as their executor, so completion handlers run on it
// without being bound one by one.
CWebsocketSailsClientSession::CWebsocketSailsClientSession(asio::ssl::context tls,
                                                           std::chrono::milliseconds writeWait)
    : writeWait_(writeWait),
      tls_(std::move(tls)),
      strand_(asio::make_strand(io_)),
      resolver_(strand_),
      plain_(strand_),
      tlsStream_(strand_, tls_) {}

CWebsocketSailsClientSession::~CWebsocketSailsClientSession() = default;

void CWebsocketSailsClientSession::Run(const std::string& url) {
  const SailsUrl parsed = ParseSailsUrl(url);
  linking_ = true;
  // The URL's parts are stored on the strand, ahead of the first step that reads them.
  // shared_from_this needs a shared_ptr that already owns the session, so Run cannot be called
  // from a constructor.
  asio::post(strand_, [self = shared_from_this(), parsed] {
    self->host_ = parsed.host;
    self->useTls_ = parsed.tls;
    self->resolver_.async_resolve(parsed.host, parsed.port,
                                  [self](beast::error_code ec, tcp::resolver::results_type results) {
                                    self->OnResolve(ec, std::move(results));
                                  });
  });
}

void CWebsocketSailsClientSession::RunIo() {
  io_.run();
  // Stopped with operations pending: end them, so that their handlers (which
  // hold the session) run and go.
  Shutdown();
  // Once run has returned, a further run would return at once without this restart. The second run
  // then carries out the posted Shutdown and drains the handlers it completes.
  io_.restart();
  io_.run();
}

void CWebsocketSailsClientSession::StopIo() { io_.stop(); }

void CWebsocketSailsClientSession::OnResolve(beast::error_code ec, tcp::resolver::results_type results) {
  if (LinkStepEnds("OnResolve %d - %s\r\n", ec)) return;
  // Kept in a member because the walk over the endpoints resumes by index from a later handler.
  endpoints_ = std::move(results);
  if (useTls_)
    ConnectFrom(beast::get_lowest_layer(tlsStream_), 0);
  else
    ConnectFrom(beast::get_lowest_layer(plain_), 0);
}

// Tries the endpoints from index next on. A failure known at once moves the loop on; one reported
// later comes back through the handler with next + 1. With three endpoints, the first refused as
// an own listener and the second failing to connect, the handler sees next = 1, and as 2 < 3 it
// calls ConnectFrom(lowest, 2). If the third fails as well, 3 < 3 is false and OnConnect gets that
// error.
template <class Lowest>
void CWebsocketSailsClientSession::ConnectFrom(Lowest& lowest, std::size_t next) {
  auto it = endpoints_.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(std::min(next, endpoints_.size())));
  // This is the error reported for an empty list; otherwise the last skipped endpoint's error
  // takes its place.
  beast::error_code ec = asio::error::not_found;
  for (; it != endpoints_.end(); ++it, ++next) {
    const tcp::endpoint endpoint = it->endpoint();
    if (velo::platform::ReachesOwnListener(endpoint.data(), static_cast<socklen_t>(endpoint.size()))) {
      CVeloLog log;
      log.WriteA(CVeloLog::kLine, "OnConnect refused: " +
                                      velo::platform::OwnListenerRefusal(endpoint.data(),
                                                                         static_cast<socklen_t>(endpoint.size())) +
                                      "\r\n");
      ec = asio::error::connection_refused;
      continue;
    }
    beast::error_code ignored;
    // The socket may still be open from the previous endpoint's attempt, and opening an open
    // socket fails.
    lowest.socket().close(ignored);
    lowest.socket().open(endpoint.protocol(), ec);
    if (ec) continue;
    ownSocket_.Reset(lowest.socket().native_handle());
    lowest.expires_after(kStepTimeout);
    // An aborted connect or an ended session stops the walk, so that a shutdown opens no further
    // socket. A connect that runs out of time reports Beast's timeout error instead of
    // operation_aborted, so the next endpoint is still tried.
    lowest.async_connect(endpoint, [self = shared_from_this(), &lowest, endpoint, next](beast::error_code failed) {
      // A failed endpoint leaves the next one to try, as a connect to the
      // whole list would.
      if (failed && failed != asio::error::operation_aborted && !self->ended_ && next + 1 < self->endpoints_.size())
        return self->ConnectFrom(lowest, next + 1);
      self->OnConnect(failed, endpoint);
    });
    return;
  }
  // Reached only with an error set and no connect pending, so OnConnect returns before it would
  // use the empty endpoint.
  OnConnect(ec, tcp::endpoint());
}

void CWebsocketSailsClientSession::OnConnect(beast::error_code ec, tcp::endpoint endpoint) {
  if (LinkStepEnds("OnConnect %d - %s\r\n", ec)) return;
  {
    // Written on the strand but read by HostHeader from other threads, hence the lock. The port is
    // the one actually reached: host h on port 443 gives "h:443".
    std::lock_guard<std::mutex> lock(hostHeaderMutex_);
    hostHeader_ = host_ + ":" + std::to_string(endpoint.port());
  }
  if (!useTls_) return StartHandshake(plain_);
  // Set again so that the TLS handshake gets its full time and not what the connect left over.
  beast::get_lowest_layer(tlsStream_).expires_after(kStepTimeout);
  // The server name travels in the first TLS message, so it has to be set before the handshake
  // starts. On failure the link ends here, with linking_ cleared by hand because this path does
  // not go through LinkStepEnds.
  if (!SSL_set_tlsext_host_name(tlsStream_.next_layer().native_handle(), host_.c_str())) {
    const beast::error_code sni(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    std::fputs((sni.message() + "\n").c_str(), stderr);
    linking_ = false;
    return;
  }
  // The certificate must name the host the URL gave (an address matches the
  // certificate's IP entries).
  if (CVelosvcConfig::ConfiguredTls().verifyPeer)
    tlsStream_.next_layer().set_verify_callback(asio::ssl::host_name_verification(host_));
  tlsStream_.next_layer().async_handshake(
      asio::ssl::stream_base::client,
      [self = shared_from_this()](beast::error_code ec) { self->OnSslHandshake(ec); });
}

void CWebsocketSailsClientSession::OnSslHandshake(beast::error_code ec) {
  if (LinkStepEnds("OnSslHandshake %d - %s\r\n", ec)) return;
  StartHandshake(tlsStream_);
}

template <class Stream>
void CWebsocketSailsClientSession::StartHandshake(Stream& stream) {
  // The deadline set for the connect or the TLS handshake would otherwise still run and cut off
  // the open connection. From here the WebSocket stream's own timeouts take over.
  beast::get_lowest_layer(stream).expires_never();
  stream.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  stream.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.set(beast::http::field::user_agent, kSailsUserAgent); }));
  // An event leaves as one frame, whatever its size.
  stream.auto_fragment(false);
  // Beast does not read the host string after the starting call returns, so the temporary copy is
  // enough.
  stream.async_handshake(HostHeader(), kSailsRequestTarget,
                         [self = shared_from_this()](beast::error_code ec) { self->OnHandshake(ec); });
}

void CWebsocketSailsClientSession::OnHandshake(beast::error_code ec) {
  if (LinkStepEnds("OnHandshake %d - %s\r\n", ec)) return;
  // open_ is set before linking_ is cleared, so another thread never finds both false while a link
  // is succeeding.
  open_ = true;
  linking_ = false;
  DoRead();
}

// A step that succeeded still ends the chain when Shutdown ran meanwhile; without an error nothing
// is logged.
bool CWebsocketSailsClientSession::LinkStepEnds(const char* format, const beast::error_code& ec) {
  if (!ec && !ended_) return false;
  if (ec) LogStepError(format, ec);
  linking_ = false;
  return true;
}

// Reads one whole message into buffer_. A stream allows one pending read at a time, so the next
// one starts only after OnRead has handled the last.
void CWebsocketSailsClientSession::DoRead() {
  auto read = [&](auto& stream) {
    stream.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
      self->OnRead(ec, bytes);
    });
  };
  if (useTls_)
    read(tlsStream_);
  else
    read(plain_);
}

void CWebsocketSailsClientSession::OnRead(beast::error_code ec, std::size_t) {
  if (ec == websocket::error::closed) {
    // The server closed: answer it; the reading ends.
    if (!closing_) StartClose();
    return;
  }
  if (ec == asio::error::connection_reset || ec == asio::error::would_block ||
      ec == asio::error::connection_aborted) {
    // These errors mean the connection itself broke, so besides waking Close the link is dropped.
    MarkClosed();
    DropLink();
    return;
  }
  if (ec) {
    // Also a stop or a forced close ending the read: the stream is no
    // longer open, which the sync thread notices.
    MarkClosed();
    if (ec != asio::error::operation_aborted) LogStepError("%d - %s\r\n", ec);
    return;
  }
  // WriteNext sends later frames in the same kind, text or binary, as the last message received.
  lastReadBinary_ = useTls_ ? !tlsStream_.got_text() : !plain_.got_text();
  const std::string text = beast::buffers_to_string(buffer_.data());
  // async_read appends to the buffer, so the message is copied out and removed before the next
  // read.
  buffer_.consume(buffer_.size());
  bool more = true;
  // A message that throws is logged and skipped: more stays true and the reading goes on.
  try {
    more = HandleMessage(text);
  } catch (const std::exception& e) {
    CVeloLog log;
    log.WriteA(CVeloLog::kLine, std::string("dispatch message not handled: ") + e.what() + "\r\n");
  }
  if (!more) {
    // Data no key decrypts: the link is renewed by the sync thread.
    if (!closing_) StartClose();
    return;
  }
  DoRead();
}

// Call on the strand, and only while closing_ is false, since a stream takes one close operation.
// async_close itself reads on until the peer's close frame, so no read of ours needs to be
// pending.
void CWebsocketSailsClientSession::StartClose() {
  closing_ = true;
  open_ = false;
  auto close = [&](auto& stream) {
    stream.async_close(websocket::close_code::normal,
                       [self = shared_from_this()](beast::error_code ec) { self->OnClose(ec); });
  };
  if (useTls_)
    close(tlsStream_);
  else
    close(plain_);
}

void CWebsocketSailsClientSession::OnClose(beast::error_code) {
  buffer_.consume(buffer_.size());
  MarkClosed();
}

// open_ goes false first, so that a thread woken from Close already sees the stream as not open.
void CWebsocketSailsClientSession::MarkClosed() {
  open_ = false;
  closeWait_.MarkClosed();
}

void CWebsocketSailsClientSession::Close() {
  if (!open_) return;
  // The state is tested again on the strand because the server's close or a failed read may come
  // between the first test and this handler.
  closeWait_.PostAndWait(strand_, [self = shared_from_this()] {
    if (self->open_ && !self->closing_) self->StartClose();
  });
}

void CWebsocketSailsClientSession::Shutdown() {
  asio::post(strand_, [self = shared_from_this()] {
    // Set before the sockets close, so that the handlers completing afterwards neither go on with
    // the chain nor try another endpoint.
    self->ended_ = true;
    self->open_ = false;
    beast::error_code ignored;
    self->resolver_.cancel();
    beast::get_lowest_layer(self->plain_).socket().close(ignored);
    beast::get_lowest_layer(self->tlsStream_).socket().close(ignored);
    self->MarkClosed();
  });
}

beast::error_code CWebsocketSailsClientSession::WriteOnce(const std::string& frame) {
  if (!open_) return asio::error::not_connected;
  auto done = std::make_shared<std::promise<beast::error_code>>();
  std::future<beast::error_code> result = done->get_future();
  // An empty error from this branch says that the frame was handed to the queue, not that it has
  // left.
  if (strand_.running_in_this_thread()) {
    // From the session's own handlers: waiting here would wait for itself.
    QueueWrite({frame, done});
    return {};
  }
  asio::post(strand_, [self = shared_from_this(), write = QueuedWrite{frame, done}]() mutable {
    self->QueueWrite(std::move(write));
  });
  // The promise is shared with the queued write, so a completion arriving after this wait has
  // ended still finds it alive.
  if (result.wait_for(writeWait_) != std::future_status::ready) return asio::error::timed_out;
  try {
    return result.get();
  } catch (const std::future_error&) {
    return asio::error::operation_aborted;  // the context went with the write queued
  }
}

void CWebsocketSailsClientSession::QueueWrite(QueuedWrite write) {
  if (!open_ || closing_) {
    write.done->set_value(asio::error::not_connected);
    return;
  }
  // The front entry is the write in progress. With A, B and C queued, A makes the size 1 and
  // starts; B and C only wait, and OnWrite pops A and starts B.
  writes_.push_back(std::move(write));
  if (writes_.size() == 1) WriteNext();
}

void CWebsocketSailsClientSession::WriteNext() {
  auto write = [&](auto& stream) {
    stream.text(!lastReadBinary_);
    // async_write does not copy the frame, so the entry stays at the front until OnWrite. Adding
    // to the back of a deque leaves references to its elements valid.
    stream.async_write(asio::buffer(writes_.front().frame),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnWrite(ec); });
  };
  if (useTls_)
    write(tlsStream_);
  else
    write(plain_);
}

void CWebsocketSailsClientSession::OnWrite(beast::error_code ec) {
  if (writes_.empty()) return;
  writes_.front().done->set_value(ec);
  writes_.pop_front();
  if (ec) {
    open_ = false;
    // The writes still waiting get the same error now instead of each caller sitting out its wait.
    return FailQueuedWrites(ec);
  }
  if (!writes_.empty()) WriteNext();
}

void CWebsocketSailsClientSession::FailQueuedWrites(beast::error_code ec) {
  for (QueuedWrite& left : writes_) left.done->set_value(ec);
  writes_.clear();
}

// Attempts follow one another without a pause: on a closed stream all four fail at once, while
// with the default wait of ten seconds they can block the caller for about forty.
bool CWebsocketSailsClientSession::Write(const std::string& json) {
  const std::string frame = SailsEventFrame(json);
  beast::error_code ec;
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    ec = WriteOnce(frame);
    if (!ec) return true;
  }
  LogStepError("Write %d - %s\r\n", ec);
  return false;
}

bool CWebsocketSailsClientSession::WriteWithNewKey(const std::string& json, const CryptoPP::RSA::PrivateKey& key) {
  // Set before the attempt, so it stays true when the write fails.
  registrationSent_ = true;
  const beast::error_code ec = WriteOnce(SailsEventFrame(json));
  if (ec) {
    LogStepError("Write %d - %s\r\n", ec);
    return false;
  }
  // Installed only after a successful write, so a failed registration leaves the current and
  // previous keys as they were.
  InstallPrivateKey(key);
  return true;
}

bool CWebsocketSailsClientSession::WriteAwaitingAck(const std::string& json, const std::string& uuid,
                                                    boost::shared_ptr<CTrayParkedRequest> request) {
  // Entered before the write: the acknowledgement may come before this
  // thread runs again.
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    // Drops answered requests so that the map does not grow with them.
    for (auto it = pendingReplies_.begin(); it != pendingReplies_.end();)
      it = it->second && it->second->IsAnswered() ? pendingReplies_.erase(it) : std::next(it);
    pendingReplies_[uuid] = request;
  }
  const beast::error_code ec = WriteOnce(SailsEventFrame(json));
  if (!ec) return true;
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    const auto found = pendingReplies_.find(uuid);
    // Another thread may have entered a different request under this uuid since, so only our own
    // entry is removed.
    if (found != pendingReplies_.end() && found->second == request) pendingReplies_.erase(found);
  }
  LogStepError("Write %d - %s\r\n", ec);
  return false;
}

void CWebsocketSailsClientSession::ForgetPendingReply(const boost::shared_ptr<CTrayParkedRequest>& request) {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  for (auto it = pendingReplies_.begin(); it != pendingReplies_.end();)
    it = it->second == request ? pendingReplies_.erase(it) : std::next(it);
}

size_t CWebsocketSailsClientSession::PendingReplyCount() const {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  return pendingReplies_.size();
}

// Returns a copy; it is empty until a connect has succeeded.
std::string CWebsocketSailsClientSession::HostHeader() const {
  std::lock_guard<std::mutex> lock(hostHeaderMutex_);
  return hostHeader_;
}

void CWebsocketSailsClientSession::SetConnected(bool connected) {
  boost::unique_lock<boost::shared_mutex> lock(connectedMutex_);
  connected_ = connected;
}

bool CWebsocketSailsClientSession::IsConnected() const {
  boost::shared_lock<boost::shared_mutex> lock(connectedMutex_);
  return connected_;
}

void CWebsocketSailsClientSession::SetRegistered(bool registered) {
  boost::unique_lock<boost::shared_mutex> lock(registeredMutex_);
  registered_ = registered;
}

bool CWebsocketSailsClientSession::IsRegistered() const {
  boost::shared_lock<boost::shared_mutex> lock(registeredMutex_);
  return registered_;
}
