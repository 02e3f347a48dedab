#include "server/BeastConnection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <algorithm>
#include <cstring>
#include <limits>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Request lines and headers of pages and trays are small; cookies of a
// local page can add some.
constexpr std::uint32_t kHeaderLimit = 65536;
// What one wait for a request's first bytes reads at most.
constexpr std::size_t kFirstRead = 4096;
// A read buffer larger than this is given back between requests.
constexpr std::size_t kKeptBuffer = 64 * 1024;
// The pieces a body is read into.
constexpr std::size_t kBodyPiece = 256 * 1024;

}  // namespace

CBeastConnection::CBeastConnection(tcp::socket socket, asio::ssl::context* tls, std::chrono::milliseconds timeout)
    : timeout_(timeout), expiry_(socket.get_executor()) {
  beast::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (!ec) {
    remoteAddress_ = remote.address().to_string();
    remotePort_ = remote.port();
  }
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (!ec) {
    localAddress_ = local.address().to_string();
    localPort_ = local.port();
  }
  // Replies are written whole; none should wait for the peer's ACK.
  socket.set_option(tcp::no_delay(true), ec);
  if (tls != nullptr)
    tls_.emplace(CDeadlineSocket(std::move(socket)), *tls);
  else
    plain_.emplace(std::move(socket));
}

CBeastConnection::~CBeastConnection() { Close(); }

CDeadlineSocket& CBeastConnection::Deadline() { return tls_ ? tls_->next_layer() : *plain_; }

tcp::socket& CBeastConnection::Lowest() { return Deadline().lowest_layer(); }

int CBeastConnection::NativeHandle() { return Lowest().native_handle(); }

template <class Operation>
void CBeastConnection::OnStream(Operation operation) {
  if (tls_)
    operation(*tls_);
  else
    operation(*plain_);
}

void CBeastConnection::Expire(std::chrono::milliseconds timeout) {
  const unsigned generation = ++expiryGeneration_;
  expiry_.expires_after(timeout);
  expiry_.async_wait([weak = weak_from_this(), generation](const beast::error_code& ec) {
    const auto self = weak.lock();
    // A wait that was due before it was replaced or stopped runs anyway:
    // the connection may be a worker's by then.
    if (ec || !self || self->expiryGeneration_ != generation) return;
    self->Close();
  });
}

void CBeastConnection::StopExpiry() {
  ++expiryGeneration_;
  expiry_.cancel();
}

void CBeastConnection::AsyncWaitForBytes(Step done) {
  if (buffer_.size() > 0) {
    asio::post(expiry_.get_executor(), [done = std::move(done)] { done({}); });
    return;
  }
  auto onRead = [this, self = shared_from_this(), done = std::move(done)](const beast::error_code& ec, std::size_t n) {
    buffer_.commit(n);
    done(ec);
  };
  // Before the handshake the bytes are the handshake's, read as they come.
  if (!HandshakeDone())
    Lowest().async_read_some(buffer_.prepare(kFirstRead), std::move(onRead));
  else
    OnStream([&](auto& stream) { stream.async_read_some(buffer_.prepare(kFirstRead), std::move(onRead)); });
}

void CBeastConnection::AsyncHandshake(Step done) {
  if (HandshakeDone()) {
    asio::post(expiry_.get_executor(), [done = std::move(done)] { done({}); });
    return;
  }
  tls_->async_handshake(asio::ssl::stream_base::server, buffer_.data(),
                        [this, self = shared_from_this(), done = std::move(done)](const beast::error_code& ec,
                                                                                   std::size_t used) {
                          buffer_.consume(used);
                          handshakeDone_ = !ec;
                          // Bytes past the handshake that it did not take
                          // are no request a client would send.
                          if (!ec && buffer_.size() > 0) return done(asio::error::invalid_argument);
                          done(ec);
                        });
}

void CBeastConnection::AsyncReadHeader(Step done) {
  malformed_ = false;
  refused_ = false;
  // Until AsyncReadBody has read it all.
  bodyWhole_ = false;
  bodyMissing_ = 0;
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  // The request modules judge the body's length themselves.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  unreadHeader_.clear();
  method_.clear();
  uri_.clear();
  query_.clear();
  auto onHeader = [this, self = shared_from_this(), done = std::move(done)](const beast::error_code& ec, std::size_t) {
    if (ec) {
      malformed_ = ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message;
      // A malformed request still gets its reply; the connection ends after it.
      failed_ = !malformed_;
      if (malformed_) KeepUnreadHeader();
    } else {
      TakeRequestLine();
    }
    done(ec);
  };
  OnStream([&](auto& stream) { http::async_read_header(stream, buffer_, *parser_, std::move(onHeader)); });
}

std::uint64_t CBeastConnection::BodyToRead() const {
  if (!parser_ || parser_->is_done() || method_ != "POST" || parser_->chunked()) return 0;
  const auto length = parser_->content_length();
  if (!length || *length > kMaxBody) return 0;
  return *length;
}

void CBeastConnection::NextBodyPiece() {
  // The last piece is filled before a new one is made, so a client that
  // sends a byte at a time costs no more than its body.
  if (!body_.empty() && lastFill_ < body_.back().size()) return;
  body_.emplace_back(static_cast<std::size_t>(std::min<std::uint64_t>(bodyMissing_, kBodyPiece)), '\0');
  lastFill_ = 0;
}

void CBeastConnection::TakeBufferedBody() {
  while (bodyMissing_ > 0 && buffer_.size() > 0) {
    NextBodyPiece();
    std::string& piece = body_.back();
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size() - lastFill_, bodyMissing_));
    const std::size_t n = asio::buffer_copy(asio::buffer(piece.data() + lastFill_, room), buffer_.data());
    buffer_.consume(n);
    lastFill_ += n;
    bodyMissing_ -= n;
  }
}

void CBeastConnection::AsyncReadBody(Step done) {
  const std::uint64_t length = BodyToRead();
  body_.clear();
  lastFill_ = firstTaken_ = 0;
  bodyMissing_ = length;
  bodyWhole_ = length == 0;
  if (length == 0) {
    asio::post(expiry_.get_executor(), [done = std::move(done)] { done({}); });
    return;
  }
  TakeBufferedBody();
  // A client that waits for leave to send its body (curl does for larger
  // forms) gets it now, unless the body came already.
  const auto expect = Header("Expect");
  if (bodyMissing_ > 0 && expect && beast::iequals(*expect, "100-continue")) {
    auto self = shared_from_this();
    auto text = std::make_shared<const std::string>("HTTP/1.1 100 Continue\r\n\r\n");
    OnStream([&](auto& stream) {
      asio::async_write(stream, asio::buffer(*text),
                        [this, self, text, done = std::move(done)](const beast::error_code& ec, std::size_t) mutable {
                          if (ec) return done(ec);
                          ReadBodyPiece(std::move(done));
                        });
    });
    return;
  }
  ReadBodyPiece(std::move(done));
}

void CBeastConnection::ReadBodyPiece(Step done) {
  if (bodyMissing_ == 0) {
    bodyWhole_ = true;
    asio::post(expiry_.get_executor(), [done = std::move(done)] { done({}); });
    return;
  }
  NextBodyPiece();
  std::string& piece = body_.back();
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size() - lastFill_, bodyMissing_));
  auto onRead = [this, self = shared_from_this(), done = std::move(done)](const beast::error_code& ec,
                                                                           std::size_t n) mutable {
    lastFill_ += n;
    bodyMissing_ -= n;
    if (ec) return done(ec);
    ReadBodyPiece(std::move(done));
  };
  OnStream([&](auto& stream) { stream.async_read_some(asio::buffer(piece.data() + lastFill_, room), std::move(onRead)); });
}

void CBeastConnection::Trim() {
  body_.clear();
  body_.shrink_to_fit();
  lastFill_ = firstTaken_ = 0;
  if (buffer_.capacity() > kKeptBuffer && buffer_.size() <= kKeptBuffer) buffer_.shrink_to_fit();
}

void CBeastConnection::TakeRequestLine() {
  const auto& request = parser_->get();
  method_ = std::string(request.method_string());
  const std::string target(request.target());
  const std::size_t question = target.find('?');
  uri_ = target.substr(0, question);
  query_ = question == std::string::npos ? std::string() : target.substr(question + 1);
}

void CBeastConnection::KeepUnreadHeader() {
  // The parser keeps the request line and the fields before the one it
  // refused; that one and the rest of the header are still in the buffer.
  if (!parser_->get().target().empty()) TakeRequestLine();
  const std::string unread = beast::buffers_to_string(buffer_.data());
  unreadHeader_ = unread.substr(0, std::min(unread.find("\r\n\r\n"), static_cast<std::size_t>(kHeaderLimit)));
}

std::optional<std::string> CBeastConnection::Header(const std::string& name) const {
  if (!parser_) return std::nullopt;
  const auto& fields = parser_->get().base();
  const auto found = fields.find(name);
  if (found != fields.end()) return std::string(found->value());
  // A malformed request: the first line of the unread header of that name.
  for (std::size_t at = 0; at < unreadHeader_.size();) {
    std::size_t end = unreadHeader_.find("\r\n", at);
    if (end == std::string::npos) end = unreadHeader_.size();
    const std::string line = unreadHeader_.substr(at, end - at);
    at = end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || !beast::iequals(line.substr(0, colon), name)) continue;
    const std::size_t value = line.find_first_not_of(" \t", colon + 1);
    const std::size_t last = line.find_last_not_of(" \t");
    return value == std::string::npos ? std::string() : line.substr(value, last + 1 - value);
  }
  return std::nullopt;
}

long long CBeastConnection::Read(char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size && !body_.empty()) {
    std::string& first = body_.front();
    const std::size_t filled = body_.size() == 1 ? lastFill_ : first.size();
    const std::size_t n = std::min(size - got, filled - firstTaken_);
    std::memcpy(buffer + got, first.data() + firstTaken_, n);
    got += n;
    firstTaken_ += n;
    if (firstTaken_ < first.size()) break;
    body_.pop_front();
    firstTaken_ = 0;
  }
  return got > 0 ? static_cast<long long>(got) : -1;
}

bool CBeastConnection::Write(const char* data, std::size_t size) {
  if (failed_) return false;
  beast::error_code ec;
  OnStream([&](auto& stream) {
    Deadline().ExpiresAfter(timeout_);
    asio::write(stream, asio::buffer(data, size), ec);
  });
  if (ec) failed_ = true;
  return !ec;
}

bool CBeastConnection::KeepAlive() const {
  // A body the watcher did not read (chunked, too large, refused, or of a
  // method that has none) would be read as the next request: the
  // connection ends instead.
  if (failed_ || refused_ || closeAfterReply_ || !parser_ || !parser_->is_header_done()) return false;
  const bool noBody = parser_->is_done() || (BodyToRead() > 0 && bodyWhole_);
  return noBody && parser_->get().keep_alive();
}

void CBeastConnection::Close() {
  beast::error_code ignored;
  auto& socket = Lowest();
  if (!socket.is_open()) return;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}
